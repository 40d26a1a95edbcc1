// The help site in a browser: headless Chromium loads the demo site (the user guide
// that the build compiles) in each built-in theme, and a probe page of the same origin
// drives it as a reader would: the theme's frames load, the contents frame shows the
// tree and opens a level, a contents link shows its topic, the index tab lists the
// keywords, the search form finds a word and a hit shows its topic. A large generated
// help file is read the same way: its deep contents by the names of its folders, its
// index of 1,844 pages by the pager, and its search, which runs for seconds and is
// refused while another walks the file. Screenshots of each theme and of the framed
// pages go to the test's output folder.
#include <gtest/gtest.h>

#include <regex>

#include "fixtures/kvSiteHelp.h"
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

// A suite of tests over one installation that kvhost serves, read in Chromium: the
// suite's SetUpTestSuite fills Suite() and starts its host; without Chromium the tests
// are skipped.
template <class Suite_>
class BrowserSuite : public ::testing::Test {
protected:
    static void TearDownTestSuite() { suite_.End(); }
    void SetUp() override {
        if (!HaveChromium()) GTEST_SKIP() << kNoChromium;
        ASSERT_TRUE(suite_.Started());
    }
    static SuiteHost& Suite() { return suite_; }
    static std::string Url(const std::string& path) { return HostUrl(suite_.host->Port(), path); }

private:
    static inline SuiteHost suite_;
};

class Browser : public BrowserSuite<Browser> {
protected:
    static void SetUpTestSuite() {
        if (!HaveChromium()) return;
        Suite().install = std::make_unique<ShellInstall>();
        const fs::path data = Suite().install->DefaultData();
        ShellInstall::Publish(KV_DEMO_CHM, data, "guide/en-us", "kvguide.chm");
        ShellInstall::Publish(KV_DEMO_CHM, data, "classic", "kvguide.chm");
        ShellInstall::WriteNodes(data, {{"guide", "en-us", "TRUE", "guide\\en-us", "kvguide.chm", "0"},
                                        {"classic", "", "TRUE", "classic", "kvguide.chm", "1"}});
        for (const std::string theme : {"0", "1"}) PlaceProbe(data, theme, "kvprobe.html", ProbePage(kWalk));
        Suite().host = Suite().install->Start();
    }
    // What the probe saw on the site, as JSON.
    static std::string Probe(const std::string& site) { return ProbeResult(Url("/" + site + "/kvprobe.html")); }
};

// A screenshot of the address into the test's screenshot folder.
void SaveScreenshot(const std::string& name, const std::string& url) {
    kvshelltest::Screenshot(fs::path(KV_SCREENSHOT_DIR) / name, url);
}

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
            SaveScreenshot("theme-" + site + "-" + step + ".png", Url("/" + site + "/kvprobe.html?stop=" + step));
        SaveScreenshot("theme-" + site + "-search.png", Url("/" + site + "/kvprobe.html"));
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
        SaveScreenshot(p.screenshot, Url(p.path));
    }
}

// The walk of the probe over the large help file. Contents: from the root down its
// first part's chain of ten levels, by the name of each folder that names no topic
// (by the icon of one that names a topic). Index: the pager at page 1; the box takes it
// to page 900; next, last; previous in a narrow pane. Search: a search shows its words and a
// turning sign while it runs, then its hits; one sent while another search walks the
// file is refused and says the server is busy. The pagers are summed up as their steps
// and numbers ("(‹)" a step that is off, "[900]" the current page). With the query
// "stop=contents", "stop=index" or "stop=running" it stops there for a screenshot (a
// search that runs for ever, in place of the real one).
constexpr char kLargeWalk[] = R"js(
    const doc = main.contentDocument;
    let toc = await ready("help-toc", d => d.querySelector("table"));
    out.folders = toc.querySelectorAll("a.kv-folder").length;
    out.path = [];
    for (let depth = 0; depth < 12; ++depth) {
      const icon = toc.querySelector('a[href*="cntTreeID="] .contents-node-image');
      if (!icon) break;
      const name = icon.closest("tr").cells[1].querySelector("a.kv-folder");
      out.path.push(name ? name.textContent : "(icon) " + icon.closest("tr").cells[1].textContent);
      const before = toc.location.href;
      click(toc, name || icon.parentElement);
      toc = await ready("help-toc", d => d.location.href !== before && d.querySelector("table"));
      if (stop === "contents" && depth === 2) throw "stopped";
    }
    out.deepest = texts(toc);

    const tab = Array.from(doc.querySelectorAll('[role="tab"]')).find(t => t.textContent.trim() === "Index");
    click(doc, tab);
    const pager = () => Array.from(docOf("help-index").querySelectorAll(".kv-pager-row > *")).map(e =>
      e.hasAttribute("aria-current") ? "[" + e.textContent + "]" : e.hasAttribute("aria-disabled") ? "(" + e.textContent + ")" : e.textContent).join(" ");
    const fits = () => { const d = docOf("help-index"); return d.querySelector(".kv-pager").scrollWidth <= d.documentElement.clientWidth; };
    const steps = () => Array.from(docOf("help-index").querySelectorAll(".kv-pager-row > a[aria-label]")).map(a => a.getAttribute("href"));
    let index = await ready("help-index", d => d.querySelector(".kv-pager"));
    out.pager1 = pager();
    out.fits1 = fits();
    out.rowHidden = index.querySelector("body > br + table").hidden;
    index.querySelector(".kv-pager-go input").value = "900";
    index.querySelector(".kv-pager-go").requestSubmit();
    index = await ready("help-index", d => d.location.search === "?pageidx=900" && d.querySelector(".kv-pager"));
    out.pager900 = pager();
    out.steps900 = steps();
    out.keyword900 = texts(index)[0];
    if (stop === "index") { index.querySelector(".kv-pager").scrollIntoView(); throw "stopped"; }
    click(index, index.querySelector('.kv-pager-row > [aria-label="Next page"]'));
    index = await ready("help-index", d => d.location.search === "?pageidx=901" && d.querySelector(".kv-pager"));
    out.pager901 = pager();
    click(index, index.querySelector('.kv-pager-row > [aria-label="Last page"]'));
    index = await ready("help-index", d => d.location.search === "?pageidx=1844" && d.querySelector(".kv-pager"));
    out.pagerLast = pager();
    doc.documentElement.style.setProperty("--sb-side-width", "180px");
    if (doc.querySelector(".cl-nav")) doc.querySelector(".cl-nav").style.width = "160px";
    await until(() => docOf("help-index").documentElement.clientWidth < 180, "the narrow pane");
    click(index, index.querySelector('.kv-pager-row > [aria-label="Previous page"]'));
    index = await ready("help-index", d => d.location.search === "?pageidx=1843" && d.querySelector(".kv-pager"));
    out.pagerNarrow = pager();
    out.fitsNarrow = fits();
    doc.documentElement.style.removeProperty("--sb-side-width");
    if (doc.querySelector(".cl-nav")) doc.querySelector(".cl-nav").style.width = "";

    click(doc, Array.from(doc.querySelectorAll('[role="tab"]')).find(t => t.textContent.trim() === "Search"));
    const form = doc.querySelector('[role="tabpanel"] form[target="help-search"]');
    const status = doc.querySelector("[data-kv-search-status]");
    const seen = () => ({ shown: !status.hidden && status.offsetHeight > 0, text: status.textContent,
                          turning: Array.from(status.querySelectorAll(".kv-spinner")).some(s => getComputedStyle(s).animationName !== "none"),
                          resultsShown: frame("help-search").offsetHeight > 0 });
    if (stop === "running") main.contentWindow.fetch = () => new Promise(() => {});
    form.elements.keywords.value = "sought";
    form.requestSubmit();
    out.running = seen();
    if (stop === "running") throw "stopped";
    const found = await ready("help-search", d => d.location.href.includes("__kvSearch") && d.querySelector("table"));
    out.answered = seen();
    out.foundAt = found.location.search;
    out.found = texts(found);
    out.foundStyled = found.querySelectorAll('link[rel="stylesheet"]').length > 0;
    click(found, found.querySelectorAll('a[target="help-topic"]')[1]);
    out.foundTopic = (await ready("help-topic", d => d.title === "Topic 0250")).title;
    // A search that walks the file; the form's search comes while it runs.
    for (let attempt = 0; attempt < 3; ++attempt) {
      const walk = fetch("__kvSearch?keywords=no+such+words");
      for (let i = 0; i < 2; ++i) await (await fetch("__kvTOC")).text();
      form.requestSubmit();
      await until(() => status.getAttribute("data-kv-state") !== "running", "the answer");
      out.walk = (await walk).status;
      if (status.getAttribute("data-kv-state") === "busy") break;
    }
    out.busy = seen();
)js";

// The same large help file as two sites, one in each built-in theme, on a server where
// a search that would wait for another search of the same file is refused.
class LargeFileBrowser : public BrowserSuite<LargeFileBrowser> {
protected:
    static void SetUpTestSuite() {
        if (!HaveChromium()) return;
        Suite().install = std::make_unique<ShellInstall>(
            "<settings><setting id=\"MaxSearchWaiters\" value=\"0\"/></settings>");
        const fs::path data = Suite().install->DefaultData();
        kvtest::LargeHelpShape shape;
        shape.Keywords = 46100;  // 1,844 index pages
        kvtest::SiteHelpFormats().front().write(kvtest::LargeSiteHelp(shape), data / "large" / "large.chm");
        ShellInstall::WriteNodes(data, {{"large", "", "TRUE", "large", "large.chm", "0"},
                                        {"largeclassic", "", "TRUE", "large", "large.chm", "1"}});
        for (const std::string theme : {"0", "1"}) PlaceProbe(data, theme, "kvlarge.html", ProbePage(kLargeWalk));
        Suite().host = Suite().install->Start();
    }
};

// Text that a regular expression matches as it is.
std::string Literally(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

TEST_F(LargeFileBrowser, AReaderOpensDeepFoldersByNamePagesTheIndexAndSeesTheSearchRunInEachTheme) {
    // The pagers' windows are as wide as the pane takes: at least the current page, and
    // its neighbours where the pane is wide.
    const std::string expected =
        Literally(R"x({"folders":12,"path":["Part 1","Level 2 of part 1","(icon) Level 3 of part 1",)x"
                  R"x("Level 4 of part 1","(icon) Level 5 of part 1","Level 6 of part 1","(icon) Level 7 of part 1",)x"
                  R"x("Level 8 of part 1","(icon) Level 9 of part 1","Level 10 of part 1"],)x"
                  R"x("deepest":["Up Level","Topic 0031","Topic 0032","Topic 0033"],"pager1":"(«) (‹) [1] 2)x") +
        R"x(( \d+)*)x" + Literally(R"x( › »","fits1":true,"rowHidden":true,"pager900":"« ‹ )x") + R"x((\d+ )*)x" +
        Literally(R"x(899 [900] 901)x") + R"x(( \d+)*)x" +
        Literally(R"x( › »","steps900":["?pageidx=1","?pageidx=899","?pageidx=901","?pageidx=1844"],)x"
                  R"x("keyword900":"keyword 22475","pager901":"« ‹ )x") +
        R"x((\d+ )*)x" + Literally(R"x(900 [901] 902)x") + R"x(( \d+)*)x" + Literally(R"x( › »","pagerLast":"« ‹ )x") +
        R"x((\d+ )*)x" + Literally(R"x(1843 [1844] (›) (»)","pagerNarrow":"« ‹ )x") + R"x((\d+ )*)x" +
        Literally(R"x([1843])x") + R"x(( \d+)*)x" + Literally(R"x( › »","fitsNarrow":true,"running":{"shown":true,"text":"Searching for sought…","turning":true,)x"
                  R"x("resultsShown":false},"answered":{"shown":false,"text":"","turning":false,"resultsShown":true},)x"
                  R"x("foundAt":"?keywords=sought","found":["Topic 0000","Topic 0250","Topic 0500","Topic 0750",)x"
                  R"x("Topic 1000","Topic 1250","Topic 1500","Topic 1750","Topic 2000","Topic 2250","Topic 2500",)x"
                  R"x("Topic 2750"],"foundStyled":true,"foundTopic":"Topic 0250","walk":200,)x"
                  R"x("busy":{"shown":true,"text":"The server is busy and cannot search for sought now. Please try )x"
                  R"x(again in a few moments.","turning":false,"resultsShown":false}})x");
    const std::regex walk(expected);
    for (const std::string site : {"large", "largeclassic"}) {
        SCOPED_TRACE(site);
        const std::string probe = "/" + site + "/kvlarge.html";
        const std::string seen = ProbeResult(Url(probe));
        EXPECT_TRUE(std::regex_match(seen, walk)) << seen;
        for (const std::string step : {"contents", "index", "running"})
            SaveScreenshot("large-" + site + "-" + step + ".png", Url(probe + "?stop=" + step));
        SaveScreenshot("large-" + site + "-busy.png", Url(probe));
    }
    // Without the theme's script the index page keeps its row of every page's link.
    const std::string plain = Chromium("--dump-dom", Url("/large/__kvIndex?pageidx=900"));
    EXPECT_NE(plain.find("<td><a href=\"?pageidx=899\">899</a></td><td>900</td><td><a href=\"?pageidx=901\">901</a>"),
              std::string::npos)
        << plain;
    EXPECT_EQ(plain.find("kv-pager"), std::string::npos);
}

}  // namespace
