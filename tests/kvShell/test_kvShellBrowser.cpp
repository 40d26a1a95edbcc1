// The help site in a browser: headless Chromium loads the demo site (the user guide
// that the build compiles) in each built-in theme, and a probe page of the same origin
// drives it as a reader would: the theme's frames load, the contents frame shows the
// tree and opens a level, a contents link shows its topic, the index tab lists the
// keywords, the search form finds a word and a hit shows its topic. Screenshots of each
// theme and of the framed pages go to the test's output folder.
#include <gtest/gtest.h>

#include "kvShell/kvShellBrowser.h"
#include "kvShell/kvShellPages.h"

namespace {

using namespace kvshellpages;

// The walk of the probe: the theme's frames load, the contents frame shows the tree and
// opens a level, a contents link shows its topic, the index tab lists the keywords, the
// search form finds a word and a hit shows its topic. With the query "stop=contents" or
// "stop=index" it stops after that step, so that a screenshot shows the site at that point.
constexpr char kWalk[] = R"(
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
)";

class Browser : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!HaveChromium()) return;
        suite_.install = std::make_unique<ShellInstall>();
        const fs::path data = suite_.install->DefaultData();
        ShellInstall::Publish(KV_DEMO_CHM, data, "guide/en-us", "kvguide.chm");
        ShellInstall::Publish(KV_DEMO_CHM, data, "classic", "kvguide.chm");
        ShellInstall::WriteNodes(data, {{"guide", "en-us", "TRUE", "guide\\en-us", "kvguide.chm", "0"},
                                        {"classic", "", "TRUE", "classic", "kvguide.chm", "1"}});
        for (const std::string theme : {"0", "1"}) PlaceProbe(data, theme, "kvprobe.html", ProbePage(kWalk));
        suite_.host = suite_.install->Start();
    }
    static void TearDownTestSuite() { suite_.End(); }
    void SetUp() override {
        if (!HaveChromium()) GTEST_SKIP() << kNoChromium;
        ASSERT_TRUE(suite_.Started());
    }

    static std::string Url(const std::string& path) { return HostUrl(suite_.host->Port(), path); }
    static void Screenshot(const std::string& name, const std::string& url) {
        kvshelltest::Screenshot(fs::path(KV_SCREENSHOT_DIR) / name, url);
    }
    // What the probe saw on the site, as JSON.
    static std::string Probe(const std::string& site) { return ProbeResult(Url("/" + site + "/kvprobe.html")); }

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
