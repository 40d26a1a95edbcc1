// Help files that other compilers make, and damaged ones, through the help-site pages
// as a browser reads them: halibut's HTML Help file with upper-case sitemaps and only a
// sitemap index, searches for words outside ASCII sent in UTF-8 in a windows-1252
// WinHelp file (halibut) and CHM file (chmcmd), hits without a title, help files
// without a default topic, and damaged copies that still answer their searches.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "fixtures/kvChmHelpWriter.h"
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

Herr M\u00FC{ue}ller lives in the \i{Hauptstra\u00DF{ss}e}.

\C{money} Money

It costs \u20AC{EUR}42 in all, or is it what? See \k{people}.

\C{code} Code

\c usage:  tool [options]
\c     -a      all files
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
        {"people.htm", Page1252("People", "Herr M\xFCller lives in the Hauptstra\xDF" "e.")},
        {"money.htm", Page1252("Money", "It costs \x80" "42 in all, or is it what?")},
        {"untitled.htm", Page1252("", "A page without a title, about zebras.")},
    };
    return p;
}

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

}  // namespace
