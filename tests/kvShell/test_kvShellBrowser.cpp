// The help site in a browser: headless Chromium loads the demo site (the user guide
// that the build compiles) in each built-in theme, and a probe page of the same origin
// drives it as a reader would: the theme's frames load, the contents frame shows the
// tree and opens a level, a contents link shows its topic, the index tab lists the
// keywords, the search form finds a word and a hit shows its topic. Screenshots of each
// theme and of the framed pages go to the test's output folder.
#include <gtest/gtest.h>

#include <regex>

#include "fixtures/kvToolRun.h"
#include "kvShell/kvShellPages.h"

namespace {

using namespace kvshellpages;

// The probe: the site's main page in a frame, driven by script; what it saw goes into
// the element "result" as JSON. With the query "stop=contents" or "stop=index" it stops
// after that step, so that a screenshot shows the site at that point.
constexpr char kProbe[] = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>probe</title>
<style>body { margin: 0; } iframe { border: 0; width: 1200px; height: 760px; display: block; }
pre { font: 11px monospace; white-space: pre-wrap; margin: 4px; }</style></head>
<body><iframe id="main" src="./"></iframe><pre id="result">running</pre>
<script>
(async function () {
  const out = {};
  const sleep = ms => new Promise(r => setTimeout(r, ms));
  async function until(test, what) {
    for (let i = 0; i < 400; ++i) {
      try { const v = test(); if (v) return v; } catch (e) { /* not there yet */ }
      await sleep(50);
    }
    throw new Error("timed out waiting for " + what);
  }
  const main = document.getElementById("main");
  const frame = name => main.contentDocument.querySelector('iframe[name="' + name + '"]');
  const docOf = name => frame(name).contentDocument;
  const ready = (name, test) => until(() => { const d = docOf(name);
    return d && d.readyState === "complete" && d.location.href !== "about:blank" && test(d) && d; }, name);
  const texts = d => Array.from(d.querySelectorAll("td, li")).map(e => e.textContent.trim()).filter(t => t);
  const stop = new URLSearchParams(location.search).get("stop");
  const click = (d, e) => e.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, view: d.defaultView }));
  try {
    await until(() => main.contentDocument && main.contentDocument.readyState === "complete" && frame("help-toc"), "main page");
    const doc = main.contentDocument;
    out.frames = Array.from(doc.querySelectorAll("iframe")).map(f => f.name);
    out.styleSheets = doc.styleSheets.length;
    out.images = Array.from(doc.images).map(i => i.complete && i.naturalWidth > 0);
    let toc = await ready("help-toc", d => d.querySelector("table"));
    out.contents = texts(toc);
    out.contentsStyled = toc.querySelectorAll('link[rel="stylesheet"]').length > 0;
    const first = await ready("help-topic", d => d.title);
    out.firstTopic = first.title;

    const marker = toc.querySelector('a[href*="cntTreeID="] div.contents-node-image');
    click(toc, marker.parentElement);
    toc = await ready("help-toc", d => d.location.search.includes("cntTreeID=") && d.querySelector("table"));
    out.level = texts(toc);
    const links = toc.querySelectorAll('a[target="help-topic"]');
    const link = links[links.length - 1];
    out.clicked = link.textContent;
    click(toc, link);
    out.followed = (await ready("help-topic", d => d.title && d.title !== out.firstTopic)).title;
    if (stop === "contents") throw "stopped";

    const tab = Array.from(doc.querySelectorAll('[role="tab"]')).find(t => t.textContent.trim() === "Index");
    click(doc, tab);
    out.index = texts(await ready("help-index", d => d.querySelector("ul")));
    if (stop === "index") throw "stopped";

    const form = doc.querySelector('form[target="help-search"]');
    form.elements.keywords.value = "locale";
    form.requestSubmit();
    const search = await ready("help-search", d => d.location.href.includes("__kvSearch") && d.querySelector("table"));
    out.search = texts(search);
    const before = docOf("help-topic").title;
    click(search, search.querySelector('a[target="help-topic"]'));
    out.searchTopic = (await ready("help-topic", d => d.title && d.title !== before)).title;
  } catch (e) {
    if (e !== "stopped") out.error = String(e);
  }
  document.getElementById("result").textContent = JSON.stringify(out);
  document.title = "done";
})();
</script></body></html>
)";

class Browser : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!kvtest::ToolExists("chromium")) return;
        suite_.install = std::make_unique<ShellInstall>();
        const fs::path data = suite_.install->DefaultData();
        ShellInstall::Publish(KV_DEMO_CHM, data, "guide/en-us", "kvguide.chm");
        ShellInstall::Publish(KV_DEMO_CHM, data, "classic", "kvguide.chm");
        ShellInstall::WriteNodes(data, {{"guide", "en-us", "TRUE", "guide\\en-us", "kvguide.chm", "0"},
                                        {"classic", "", "TRUE", "classic", "kvguide.chm", "1"}});
        for (const std::string theme : {"0", "1"}) {
            fs::create_directories(data / ".themes" / theme);
            std::ofstream(data / ".themes" / theme / "kvprobe.html", std::ios::binary) << kProbe;
        }
        suite_.host = suite_.install->Start();
        fs::create_directories(KV_SCREENSHOT_DIR);
    }
    static void TearDownTestSuite() { suite_.End(); }
    void SetUp() override {
        if (!kvtest::ToolExists("chromium")) GTEST_SKIP() << "chromium is not installed (scripts/deps.sh installs it)";
        ASSERT_TRUE(suite_.Started());
    }

    static std::string Url(const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(suite_.host->Port()) + Ext + path;
    }
    // Runs headless Chromium on the address with the action's switch ("--dump-dom",
    // "--screenshot=<file>"); answers what it wrote on its standard output.
    static std::string Chromium(const std::string& action, const std::string& url) {
        kvtest::TempDir profile;
        const fs::path out = profile.path() / "stdout";
        const int code = kvtest::RunTool({"timeout", "120", "chromium", "--headless", "--no-sandbox", "--disable-gpu",
                                          "--no-first-run", "--disable-extensions", "--hide-scrollbars",
                                          "--user-data-dir=" + (profile.path() / "profile").string(),
                                          "--window-size=1200,900", "--virtual-time-budget=30000", action, url},
                                         out);
        EXPECT_EQ(code, 0) << action << " " << url;
        return kvtest::ReadFileBytes(out);
    }
    static void Screenshot(const std::string& name, const std::string& url) {
        const fs::path file = fs::path(KV_SCREENSHOT_DIR) / name;
        fs::remove(file);
        Chromium("--screenshot=" + file.string(), url);
        EXPECT_GT(fs::exists(file) ? fs::file_size(file) : 0, 1000u) << file;
        std::printf("screenshot: %s\n", file.c_str());
    }
    // What the probe saw on the site, as JSON.
    static std::string Probe(const std::string& site) {
        const std::string dom = Chromium("--dump-dom", Url("/" + site + "/kvprobe.html"));
        static const std::regex result("<pre id=\"result\">([^<]*)</pre>");
        std::smatch m;
        EXPECT_TRUE(std::regex_search(dom, m, result)) << dom;
        return m.size() > 1 ? m[1].str() : std::string();
    }

private:
    static inline SuiteHost suite_;
};

TEST_F(Browser, AReaderBrowsesLooksUpAndSearchesTheDemoSiteInEachTheme) {
    // What the probe saw: the theme's four frames, its style sheet and logo, the
    // contents frame styled by the theme, and what each step showed.
    const std::string expected =
        R"({"frames":["help-toc","help-index","help-search","help-topic"],"styleSheets":1,"images":[true],)"
        R"("contents":["Up Level","What this server is","Using the server"],"contentsStyled":true,)"
        R"("firstTopic":"What this server is",)"
        R"("level":["Up Level","Publishing a help file","Addresses of a help site"],)"
        R"("clicked":"Addresses of a help site","followed":"Addresses of a help site",)"
        R"("index":["about page","help file formats","kvNodes.xml","MainHelpSite","publishing","themes",)"
        R"("URL scheme","1"],"search":["Publishing a help file"],"searchTopic":"Publishing a help file"})";
    for (const std::string site : {"guide", "classic"}) {
        SCOPED_TRACE(site);
        EXPECT_EQ(Probe(site), expected);
        for (const std::string step : {"contents", "index"})
            Screenshot("theme-" + site + "-" + step + ".png", Url("/" + site + "/kvprobe.html?stop=" + step));
        Screenshot("theme-" + site + "-search.png", Url("/" + site + "/kvprobe.html"));
    }
}

TEST_F(Browser, TheFramedPagesShowTheirTextsAndTopicsShowTheirContent) {
    struct Page {
        std::string path, shows, screenshot;
    } pages[] = {
        {"/guide/__kvTOC", "What this server is</a></td></tr><tr><td><a href=\"__kvTOC?cntTreeID=2\">", "contents.png"},
        {"/guide/__kvTOC?cntTreeID=2", "Addresses of a help site</a>", "contents-level.png"},
        {"/guide/__kvIndex", "help file formats</a>", "index.png"},
        {"/guide/__kvSearch?keywords=theme", "Addresses of a help site</a>", "search.png"},
        {"/guide/__kvTopics/html/publish.htm", "<title>Publishing a help file</title>", "topic.png"},
    };
    for (const Page& p : pages) {
        SCOPED_TRACE(p.path);
        const std::string dom = Chromium("--dump-dom", Url(p.path));
        EXPECT_NE(dom.find(p.shows), std::string::npos) << dom;
        Screenshot(p.screenshot, Url(p.path));
    }
}

}  // namespace
