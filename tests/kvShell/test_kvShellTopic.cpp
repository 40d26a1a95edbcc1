// The topic page end to end: stored files of help files with their MIME types, the
// redirect to the default topic, the sites and locales that first segments name, the
// answers 404, and many clients at once.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "kvShell/kvShellSite.h"

namespace {

using namespace kvshelltest;
using kvtest::HttpConnection;
using kvtest::HttpResponse;

// A stored path as a URL path: the blank written as "%20".
std::string UrlPath(const std::string& path) {
    std::string out;
    for (char c : path) out += c == ' ' ? std::string("%20") : std::string(1, c);
    return out;
}

std::string MimeOf(const std::string& path) {
    static const std::map<std::string, std::string> types{
        {".htm", "text/html"},  {".css", "text/css"}, {".js", "application/x-javascript"},
        {".txt", "text/plain"}, {".gif", "image/gif"}};
    return types.at(fs::path(path).extension().string());
}

TEST_F(StandardSites, EveryStoredFileIsAnsweredByteForByteWithItsType) {
    for (const auto& [path, bytes] : HelpEn().files) {
        HttpResponse r = Get(Ext + "/help/__kvTopics/" + UrlPath(path));
        ASSERT_EQ(r.Status, 200) << path;
        EXPECT_EQ(r.Header("Content-Type"), MimeOf(path)) << path;
        EXPECT_EQ(r.Body.size(), bytes.size()) << path;
        EXPECT_TRUE(r.Body == bytes) << path;
    }
    // The link's own query fields do not change the topic; "lfn" that is no number or
    // names no linked file means the help file itself.
    const std::string& intro = HelpEn().files.at("html/intro.htm");
    for (const std::string query : {"?window=main&lfn=-1", "?lfn=abc", "?lfn=7", "?popup=true", "?lfn="}) {
        HttpResponse r = Get(Ext + "/help/__kvTopics/html/intro.htm" + query);
        EXPECT_EQ(r.Status, 200) << query;
        EXPECT_EQ(r.Body, intro) << query;
    }
}

TEST_F(StandardSites, TheFirstSegmentNamesTheSiteAndItsLocale) {
    struct Case {
        std::string segment;
        int status;
        std::string which;  // the help file that answers
    } cases[] = {
        {"help", 200, "help en-us"},          // the site's default locale
        {"help_en-us", 200, "help en-us"},
        {"help_de-de", 200, "help de-de"},
        {"HELP_DE-DE", 200, "help de-de"},    // names and locales without regard to case
        {"help_fr-fr", 200, "help en-us"},    // a locale the site lacks: its default
        {"help_x_de-de", 200, "help de-de"},  // the first piece is the site, the last the locale
        {"default", 200, "other"},            // the main help site
        {"DeFault_zz", 200, "other"},
        {"other", 200, "other"},
        {"other_de-de", 200, "other"},
        {"nosuchsite", 404, ""},
        {"nofile", 404, ""},                  // a site without a help file
        {"broken", 404, ""},                  // a help file that no reader opens
        {"_de-de", 404, ""},                  // the site "de-de"
    };
    for (const Case& c : cases) {
        for (const std::string tail : {"", "/"}) {  // one trailing "/" does not count
            HttpResponse r = Get(Ext + "/" + c.segment + "/__kvTopics/html/which.htm" + tail);
            EXPECT_EQ(r.Status, c.status) << c.segment << tail;
            EXPECT_EQ(r.Body, c.which) << c.segment << tail;
        }
    }
}

TEST_F(StandardSites, AnEmptyTopicPathRedirectsToTheDefaultTopicOfTheSiteWithoutLocale) {
    struct Case {
        std::string path;
        std::string location;
    } cases[] = {
        {"/help/__kvTopics", "/help/__kvTopics/html/intro.htm?window=main&lfn=-1"},
        {"/help/__kvTopics/", "/help/__kvTopics/html/intro.htm?window=main&lfn=-1"},
        {"/help_en-us/__kvTopics/?lfn=3", "/help/__kvTopics/html/intro.htm?window=main&lfn=-1"},
        // The German file's default topic, under the site name alone.
        {"/help_de-de/__kvTopics", "/help/__kvTopics/html/start.htm?window=main&lfn=-1"},
        // Links carry the site's name as it is published, whatever the request's case;
        // "default" stands for the main help site.
        {"/HeLp/__kvTopics", "/help/__kvTopics/html/intro.htm?window=main&lfn=-1"},
        {"/HELP_DE-DE/__kvTopics", "/help/__kvTopics/html/start.htm?window=main&lfn=-1"},
        {"/default/__kvTopics/", "/other/__kvTopics/html/intro.htm?window=main&lfn=-1"},
    };
    for (const Case& c : cases) {
        HttpResponse r = Get(Ext + c.path);
        EXPECT_EQ(r.Status, 302) << c.path;
        EXPECT_EQ(r.Header("Location"), Ext + c.location) << c.path;
        EXPECT_EQ(r.Body, "") << c.path;
    }
    // A followed link without locale is answered from the site's default locale.
    HttpResponse followed = Get(Ext + "/help/__kvTopics/html/start.htm?window=main&lfn=-1");
    EXPECT_EQ(followed.Status, 200);
    EXPECT_EQ(followed.Body, HelpEn().files.at("html/start.htm"));
    // Sites without a help file have no default topic either.
    for (const std::string site : {"nofile", "nosuchsite", "broken"}) {
        HttpResponse r = Get(Ext + "/" + site + "/__kvTopics/");
        EXPECT_EQ(r.Status, 404) << site;
        EXPECT_EQ(r.Body, "") << site;
    }
}

// A damaged help file whose default topic holds raw control bytes: the redirect carries
// them percent-encoded, every time, and the link's other bytes as they are.
TEST(DamagedHelpFile, ADefaultTopicWithControlBytesRedirectsWithThemEncoded) {
    ShellInstall install;
    kvtest::TempDir work;
    HelpFile help = SiteHelpFile("damaged", "Damaged", "damaged");
    fs::path chm = Compile(help, work.path());
    ASSERT_FALSE(chm.empty());
    // The default topic in the system file: its length, then the text and a NUL.
    std::string bytes = kvtest::ReadFileBytes(chm);
    const std::string stored = std::string("\0html/intro.htm\0", 16);
    const std::size_t at = bytes.find(stored);
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at + 6, 5, std::string("\x01\x1f\r\n\x7f", 5));
    kvtest::RewriteFile(chm, bytes);
    ShellInstall::Publish(chm, install.DefaultData(), "damaged", "damaged.chm");
    ShellInstall::WriteNodes(install.DefaultData(), {{"damaged", "en-us", "TRUE", "damaged", "damaged.chm", "0"}});
    auto host = install.Start();
    ASSERT_TRUE(host->Started());
    for (int i = 0; i < 2; ++i) {
        HttpResponse r = kvtest::HttpGet(host->Port(), Ext + "/damaged/__kvTopics/");
        EXPECT_EQ(r.Status, 302) << r.Body;
        EXPECT_EQ(r.Header("Location"), Ext + "/damaged/__kvTopics/html/%01%1F%0D%0A%7F.htm?window=main&lfn=-1");
    }
    ExpectCleanStop(*host);
    std::error_code ec;
    EXPECT_TRUE(!fs::exists(install.DefaultData() / ".log", ec) || fs::is_empty(install.DefaultData() / ".log", ec));
}

// Each spelling is served by the one parser of the site (the data container's tests
// check that); here every spelling answers the same bytes.
TEST_F(StandardSites, EveryCaseOfASiteNameAnswersTheSameBytes) {
    const std::string& which = HelpEn().files.at("html/which.htm");
    int variants = 0;
    for (unsigned mask = 0; mask < 16; ++mask) {
        std::string site = "help";
        for (unsigned i = 0; i < 4; ++i)
            if (mask & (1u << i)) site[i] = static_cast<char>(site[i] - 'a' + 'A');
        for (const std::string locale : {"", "_en-us", "_EN-US"}) {
            const std::string segment = site + locale;
            HttpResponse r = Get(Ext + "/" + segment + "/__kvTopics/html/which.htm");
            EXPECT_EQ(r.Status, 200) << segment;
            EXPECT_EQ(r.Body, which) << segment;
            HttpResponse big = Get(Ext + "/" + segment + "/__kvTopics/html/big.htm");
            EXPECT_TRUE(big.Body == HelpEn().files.at("html/big.htm")) << segment;
            ++variants;
        }
    }
    EXPECT_EQ(variants, 48);
}

TEST_F(StandardSites, TopicsTheHelpFileLacksAnswer404WithAnEmptyBody) {
    for (const std::string path : {"nothing.htm", "html/nothing.htm", "html/sub/", "html/sub", "html/logo.gif/x",
                                   "html/two%2520words.htm"}) {
        HttpResponse r = Get(Ext + "/help/__kvTopics/" + path);
        EXPECT_EQ(r.Status, 404) << path;
        EXPECT_EQ(r.Body, "") << path;
    }
}

TEST_F(StandardSites, SixtyFourClientsReadTopicsOfTwoHelpFilesAtOnce) {
    struct Topic {
        std::string target;
        const std::string* bytes;
    };
    std::vector<Topic> topics;
    for (const auto& [site, help] : {std::pair<std::string, const HelpFile*>{"help", &HelpEn()}, {"other", &Other()}})
        for (const auto& [path, bytes] : help->files)
            topics.push_back({Ext + "/" + site + "/__kvTopics/" + UrlPath(path), &bytes});
    std::atomic<int> good{0}, bad{0};
    std::vector<std::thread> clients;
    constexpr int kClients = 64, kRequests = 25;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            std::mt19937 random(static_cast<unsigned>(c));
            HttpConnection connection(Port());  // keep-alive: one connection per client
            for (int i = 0; i < kRequests; ++i) {
                const Topic& t = topics[random() % topics.size()];
                HttpResponse r = connection.Get(t.target);
                (r.Status == 200 && r.Body == *t.bytes ? good : bad)++;
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(good.load(), kClients * kRequests);
}

}  // namespace
