// Help files that other compilers make, and damaged ones, through the help-site pages
// as a browser reads them: halibut's HTML Help file with upper-case sitemaps and only a
// sitemap index, searches for words outside ASCII sent in UTF-8 in a windows-1252
// WinHelp file (halibut) and CHM file (chmcmd), hits without a title, help files
// without a default topic, and damaged copies that still answer their searches; in
// headless Chromium, the search form finds those words and a WinHelp code paragraph
// keeps its columns.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "fixtures/kvChmHelpWriter.h"
#include "kvShell/kvShellBrowser.h"
#include "kvShell/kvShellSite.h"

namespace {

using namespace kvshelltest;
using kvtest::ChmHelpSpec;
using kvtest::ChmPage;
using kvtest::HttpResponse;

bool HaveHalibut() { return std::system("command -v halibut >/dev/null 2>&1") == 0; }

// The words outside ASCII of the search tests, as a document of halibut writes them.
const char* const kHalibutDocument = R"(\title Encoded Manual

\C{people} People

Herr M\u00FC{ue}ller lives in the \i{Hauptstra\u00DF{ss}e}, the main Stra\u00DF{ss}e of the town.

\C{money} Money

It costs \u20AC{EUR}42 in all, or is it what? See \k{people}.

\C{code} Code

\c usage:  tool [options]
\c     -a      all files
\c     -vv     verbose
)";

// Runs halibut on the document in Folder; false when it fails.
bool RunHalibut(const fs::path& folder, const std::string& option) {
    std::ofstream(folder / "doc.but", std::ios::binary) << kHalibutDocument;
    const std::string command = "cd '" + folder.string() + "' && halibut " + option + " doc.but >halibut.log 2>&1";
    return std::system(command.c_str()) == 0;
}

std::string Page1252(const std::string& title, const std::string& body) {
    return "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1252\"><title>" + title +
           "</title></head><body><p>" + body + "</p></body></html>";
}

// A CHM whose pages are windows-1252, one of them without a title.
kvtest::ChmProject Chm1252() {
    kvtest::ChmProject p;
    p.name = "cp1252";
    p.title = "Encoded";
    p.defaultTopic = "people.htm";
    p.files = {
        {"people.htm",
         Page1252("People", "Herr M\xFCller lives in the Hauptstra\xDF" "e, the main Stra\xDF" "e of the town.")},
        {"money.htm", Page1252("Money", "It costs \x80" "42 in all, or is it what?")},
        {"untitled.htm", Page1252("", "A page without a title, about zebras.")},
    };
    return p;
}

// The probe of the search form: each word of the query's "word" values typed into the
// form and sent; for each, the query the browser sent, the hits, and whether the first
// hit's topic shows the word.
constexpr char kSearchSteps[] = R"(
    const doc = main.contentDocument;
    const form = doc.querySelector('form[target="help-search"]');
    out.searches = [];
    for (const word of new URLSearchParams(location.search).getAll("word")) {
      const before = docOf("help-search").location.href;
      form.elements.keywords.value = word;
      form.requestSubmit();
      const search = await ready("help-search",
                                 d => d.location.href !== before && d.location.href.includes("__kvSearch"));
      const hits = Array.from(search.querySelectorAll('a[target="help-topic"]'));
      const seen = { word: word, sent: search.location.search, hits: hits.map(a => a.textContent) };
      if (hits.length) {
        frame("help-topic").contentWindow.location.replace("about:blank");
        await until(() => docOf("help-topic").location.href === "about:blank", "an empty topic frame");
        click(search, hits[0]);
        seen.shown = !!(await ready("help-topic", d => d.body && d.body.textContent.includes(word)));
      }
      out.searches.push(seen);
    }
)";

// The probe of a topic's columns: the topic of the query's "topic" value in the topic
// frame; for each word of the query's "word" values (in the order of the text), its
// column (its left edge from the left edge of the first word, in widths of one
// character of the first word) and its line (counted from the first word's).
constexpr char kColumnSteps[] = R"(
    const query = new URLSearchParams(location.search);
    frame("help-topic").contentWindow.location.replace("__kvTopics/" + query.get("topic"));
    const topic = await ready("help-topic", d => d.location.href.includes(query.get("topic")) && d.body);
    const nodes = [];
    const walker = topic.createTreeWalker(topic.body, NodeFilter.SHOW_TEXT);
    for (let n; (n = walker.nextNode());) nodes.push(n);
    const text = nodes.map(n => n.data).join("");
    const box = (at, length) => {
      const range = topic.createRange();
      let start = 0;
      for (const n of nodes) {
        if (at < start + n.data.length) {
          range.setStart(n, at - start);
          range.setEnd(n, at - start + length);
          return { rect: range.getBoundingClientRect(), node: n };
        }
        start += n.data.length;
      }
      throw new Error("no text at " + at);
    };
    const words = query.getAll("word");
    let from = 0;
    const found = words.map(w => { const at = text.indexOf(w, from); if (at < 0) throw new Error("no " + w);
                                   from = at + w.length; return box(at, w.length); });
    out.font = topic.defaultView.getComputedStyle(found[0].node.parentElement).fontFamily;
    const first = found[0].rect, width = first.width / words[0].length;
    out.columns = found.map((f, i) => words[i] + "@" + Math.round((f.rect.left - first.left) / width * 10) / 10 + ":" +
                                      Math.round((f.rect.top - first.top) / first.height));
)";

// Hits of a search page: the texts of its links, in order.
std::vector<std::string> Hits(const std::string& body) {
    std::vector<std::string> hits;
    const std::string open = "target=\"help-topic\">";
    for (std::size_t at = body.find(open); at != std::string::npos; at = body.find(open, at + 1)) {
        const std::size_t start = at + open.size();
        hits.push_back(body.substr(start, body.find("</a>", start) - start));
    }
    return hits;
}

class OtherCompilers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        install_ = new ShellInstall();
        work_ = new kvtest::TempDir();
        const fs::path data = install_->DefaultData();
        std::vector<kvtest::NodeRecord> nodes;
        auto publish = [&](const std::string& site, const fs::path& file, const std::string& name) {
            ShellInstall::Publish(file, data, site, name);
            nodes.push_back({site, "", "TRUE", site, name, "0"});
        };
        haveHalibut_ = HaveHalibut();
        if (haveHalibut_) {
            fs::create_directories(work_->path() / "h");
            if (RunHalibut(work_->path() / "h", "--chm=halibut.chm --winhelp=halibut.hlp")) {
                publish("halibutchm", work_->path() / "h" / "halibut.chm", "halibut.chm");
                publish("halibuthlp", work_->path() / "h" / "halibut.hlp", "halibut.hlp");
                ShellInstall::Publish(work_->path() / "h" / "halibut.cnt", data, "halibuthlp", "halibut.cnt");
            }
        }
        const fs::path chm = kvtest::CompileChm(Chm1252(), work_->path());
        if (!chm.empty()) publish("cp1252", chm, "cp1252.chm");

        // No default topic; the contents' first topic lies below a heading.
        ChmHelpSpec noDefault;
        noDefault.title = "No default";
        noDefault.contentsFile = "toc.hhc";
        noDefault.files = {
            ChmPage("/first.htm", "First", "the first topic"),
            {"/toc.hhc",
             R"(<UL><LI><OBJECT type="text/sitemap"><param name="Name" value="Heading"></OBJECT><UL><LI>)"
             R"(<OBJECT type="text/sitemap"><param name="Name" value="First"><param name="Local" value="first.htm">)"
             R"(</OBJECT></UL></UL>)",
             1}};
        publish("nodefault", work_->Write("nodefault.chm", kvtest::WriteChmHelp(noDefault)), "nodefault.chm");
        // A file like a ".chw": no system file, no contents.
        ChmHelpSpec chw;
        chw.writeSystem = false;
        chw.files = {ChmPage("/a.htm", "A", "")};
        publish("chw", work_->Write("help.chw", kvtest::WriteChmHelp(chw)), "help.chw");

        // Damaged copies: a page whose data lies beyond the file, and a file cut short.
        ChmHelpSpec pages;
        pages.title = "Damaged";
        pages.files = {ChmPage("/a.htm", "Alpha", "common word", 0), ChmPage("/b.htm", "Beta", "common word", 0),
                       ChmPage("/c.htm", "Gamma", "common word", 0)};
        pages.files[1].length = 0x7FFFFF;
        publish("damaged", work_->Write("damaged.chm", kvtest::WriteChmHelp(pages)), "damaged.chm");
        pages.files[1].length.reset();
        // The compressed section's files lie last: Gamma's page cannot be read.
        pages.files[2].section = 1;
        const std::string whole = kvtest::WriteChmHelp(pages);
        publish("truncated", work_->Write("truncated.chm", whole.substr(0, whole.size() - 64)), "truncated.chm");

        ShellInstall::WriteNodes(data, nodes);
        PlaceProbe(data, "0", "kvsearch.html", ProbePage(kSearchSteps));
        PlaceProbe(data, "0", "kvcolumns.html", ProbePage(kColumnSteps));
        host_ = install_->Start().release();
    }
    static void TearDownTestSuite() {
        if (host_) ExpectCleanStop(*host_);
        delete host_;
        delete install_;
        delete work_;
        host_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(host_ && host_->Started()); }

    static HttpResponse Get(const std::string& target) { return kvtest::HttpGet(host_->Port(), Ext + target); }
    static std::string Search(const std::string& site, const std::string& query) {
        HttpResponse r = Get("/" + site + "/__kvSearch?keywords=" + query);
        EXPECT_EQ(r.Status, 200) << site << " " << query << "\n" << r.Body;
        return r.Body;
    }
    static int Dumps() {
        int dumps = 0;
        std::error_code ec;
        for (const auto& e : fs::recursive_directory_iterator(install_->Root(), ec))
            if (e.path().extension() == ".dmp") ++dumps;
        return dumps;
    }
    void RequireHalibut() {
        if (!haveHalibut_) GTEST_SKIP() << "halibut is not installed (scripts/deps.sh installs it)";
    }
    static std::string Url(const std::string& path) { return HostUrl(host_->Port(), path); }

    static inline ShellInstall* install_ = nullptr;
    static inline kvtest::TempDir* work_ = nullptr;
    static inline kvtest::KvHostProcess* host_ = nullptr;
    static inline bool haveHalibut_ = false;
};

TEST_F(OtherCompilers, HalibutsHtmlHelpShowsItsContentsAndItsSitemapIndex) {
    RequireHalibut();
    const std::string contents = Get("/halibutchm/__kvTOC").Body;
    for (const char* title : {"Encoded Manual", "People", "Money", "Code"})
        EXPECT_NE(contents.find(title), std::string::npos) << title << "\n" << contents;
    const std::string index = Get("/halibutchm/__kvIndex").Body;
    EXPECT_NE(index.find(">Hauptstra"), std::string::npos) << index;
    EXPECT_NE(index.find("/halibutchm/__kvTopics/Chapter1.html"), std::string::npos) << index;
}

TEST_F(OtherCompilers, WordsOutsideAsciiSentInUtf8FindTheirTopics) {
    const struct {
        const char* query;  // as a browser sends the form's words
        const char* topic;
    } cases[] = {
        {"M%C3%BCller", "People"},
        {"Hauptstra%C3%9Fe", "People"},
        {"%E2%82%AC42", "Money"},
        {"M%FCller", "People"},  // no UTF-8: compared as sent, as the file's own bytes
    };
    std::vector<std::pair<std::string, std::string>> sites = {{"cp1252", "People"}};
    if (haveHalibut_) sites.push_back({"halibuthlp", "Chapter 1: People"});
    for (const auto& [site, people] : sites) {
        for (const auto& c : cases) {
            SCOPED_TRACE(site + " " + c.query);
            const std::vector<std::string> hits = Hits(Search(site, c.query));
            ASSERT_EQ(hits.size(), 1u);
            EXPECT_NE(hits[0].find(c.topic), std::string::npos) << hits[0];
        }
        // A letter that windows-1252 cannot hold matches nothing, not even a question
        // mark of the text; ASCII words as before.
        EXPECT_TRUE(Hits(Search(site, "what%CE%A9")).empty()) << site;
        EXPECT_TRUE(Hits(Search(site, "%CE%A9")).empty()) << site;
        EXPECT_EQ(Hits(Search(site, "what")).size(), 1u) << site;
    }
}

TEST_F(OtherCompilers, AHitWithoutATitleShowsItsPath) {
    EXPECT_EQ(Hits(Search("cp1252", "zebras")), std::vector<std::string>{"untitled.htm"});
}

TEST_F(OtherCompilers, WithoutADefaultTopicTheTopicPageOpensTheFirstContentsTopicOrAnswers404) {
    HttpResponse r = Get("/nodefault/__kvTopics/");
    EXPECT_EQ(r.Status, 302);
    const std::string location = r.Header("Location");
    EXPECT_NE(location.find("/nodefault/__kvTopics/first.htm"), std::string::npos) << location;
    EXPECT_NE(location.substr(location.find(Ext)), Ext + "/nodefault/__kvTopics/") << location;
    HttpResponse topic = kvtest::HttpGet(host_->Port(), location.substr(location.find(Ext)));
    EXPECT_EQ(topic.Status, 200);
    EXPECT_NE(topic.Body.find("the first topic"), std::string::npos);

    HttpResponse none = Get("/chw/__kvTopics/");
    EXPECT_EQ(none.Status, 404);
    EXPECT_TRUE(none.Body.empty());
}

TEST_F(OtherCompilers, DamagedCopiesAnswerTheirSearchesWithTheReadableHits) {
    const int before = Dumps();
    EXPECT_EQ(Hits(Search("damaged", "common")), (std::vector<std::string>{"Alpha", "Gamma"}));
    const std::string truncated = Search("truncated", "common");
    EXPECT_EQ(Hits(truncated), (std::vector<std::string>{"Alpha", "Beta"}));
    for (const std::string& page : {truncated, Get("/truncated/__kvIndex").Body, Get("/truncated/__kvTOC").Body,
                                    Get("/damaged/__kvTopics/b.htm").Body}) {
        EXPECT_EQ(page.find(".cpp"), std::string::npos) << page;
        EXPECT_EQ(page.find(", line "), std::string::npos) << page;
    }
    EXPECT_EQ(Dumps(), before);
}

TEST_F(OtherCompilers, TheSearchFormOfABrowserFindsWordsOutsideAscii) {
    if (!HaveChromium()) GTEST_SKIP() << kNoChromium;
    // The browser sends the words of the form in UTF-8, the encoding of the pages.
    std::vector<std::pair<std::string, std::string>> sites = {{"cp1252", "People"}};
    if (haveHalibut_) sites.push_back({"halibuthlp", "Chapter 1: People"});
    for (const auto& [site, people] : sites) {
        SCOPED_TRACE(site);
        const std::string money = site == "cp1252" ? "Money" : "Chapter 2: Money";
        // What the probe saw for a word: the query sent, the one hit, its topic showing the word.
        auto search = [](const std::string& word, const std::string& sent, const std::string& hit) {
            return R"({"word":")" + word + R"(","sent":"?keywords=)" + sent + R"(","hits":[")" + hit +
                   R"("],"shown":true})";
        };
        EXPECT_EQ(ProbeResult(Url("/" + site + "/kvsearch.html?word=M%C3%BCller&word=Stra%C3%9Fe&word=%E2%82%AC42")),
                  R"({"searches":[)" + search("M\xC3\xBCller", "M%C3%BCller", people) + "," +
                      search("Stra\xC3\x9F" "e", "Stra%C3%9Fe", people) + "," +
                      search("\xE2\x82\xAC" "42", "%E2%82%AC42", money) + "]}");
    }
}

TEST_F(OtherCompilers, AWinHelpCodeParagraphKeepsItsColumnsInABrowser) {
    if (!HaveChromium()) GTEST_SKIP() << kNoChromium;
    RequireHalibut();
    // Each word of the code at its column of the document's lines, on consecutive lines,
    // in a fixed-pitch font.
    const std::string probe = "/halibuthlp/kvcolumns.html?topic=t00000002&word=usage:&word=tool&word=%5Boptions%5D"
                              "&word=-a&word=all&word=files&word=-vv&word=verbose";
    const std::string seen = ProbeResult(Url(probe));
    EXPECT_NE(seen.find(R"("columns":["usage:@0:0","tool@8:0","[options]@13:0","-a@4:1","all@12:1","files@16:1",)"
                        R"("-vv@4:2","verbose@12:2"])"),
              std::string::npos)
        << seen;
    EXPECT_NE(seen.find("monospace"), std::string::npos) << seen;
    Screenshot(fs::path(KV_SCREENSHOT_DIR) / "winhelp-code-columns.png", Url("/halibuthlp/__kvTopics/t00000002"));
}

}  // namespace
