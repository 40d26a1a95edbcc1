// What kvShell sets up and reads while it runs, end to end: the data folder that
// "kvShell.config" names, the first requests of a fresh process arriving together, and
// data files changed while the server runs.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kvShell/kvShellSite.h"

namespace {

using namespace kvshelltest;
using kvtest::HttpGet;
using kvtest::HttpResponse;

std::string ConfigXml(const std::string& id, const std::string& value) {
    return "<?xml version=\"1.0\"?>\r\n<settings>\r\n  <setting id=\"Other\" value=\"x\"/>\r\n  <setting id=\"" + id +
           "\" value=\"" + value + "\"/>\r\n</settings>\r\n";
}

class ShellSetUp : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        chm_ = new kvtest::TempDir();
        help_ = new HelpFile(SiteHelpFile("help", "Help", "first"));
        second_ = new HelpFile(SiteHelpFile("second", "Second", "second"));
        helpChm_ = new fs::path(Compile(*help_, chm_->path()));
        secondChm_ = new fs::path(Compile(*second_, chm_->path()));
    }
    static void TearDownTestSuite() {
        delete help_;
        delete second_;
        delete helpChm_;
        delete secondChm_;
        delete chm_;
    }
    // Site "help" with the first help file in the data folder.
    static void PublishHelp(const fs::path& data) {
        ShellInstall::Publish(*helpChm_, data, "help", "help.chm");
        ShellInstall::WriteNodes(data, {{"help", "en-us", "TRUE", "help", "help.chm", "0"}});
    }

    static inline kvtest::TempDir* chm_ = nullptr;
    static inline HelpFile* help_ = nullptr;
    static inline HelpFile* second_ = nullptr;
    static inline fs::path* helpChm_ = nullptr;
    static inline fs::path* secondChm_ = nullptr;
};

TEST_F(ShellSetUp, TheDataFolderIsTheOneThatKvShellConfigNames) {
    struct Case {
        std::string name;
        std::string config;   // empty: no kvShell.config
        std::string data;     // relative to the installation's root
    } cases[] = {
        {"no configuration file", "", "bin/Data"},
        {"a relative path, the id in lower case", ConfigXml("datapath", "..\\Data2"), "Data2"},
        {"an absolute path, the id in upper case", ConfigXml("DATAPATH", "@ROOT@/elsewhere/data"), "elsewhere/data"},
        {"an empty value", ConfigXml("DataPath", ""), "bin/Data"},
        {"no such setting", ConfigXml("DataFolder", "..\\Data2"), "bin/Data"},
        {"a file that is no XML", "<settings><setting id=\"DataPath\"", "bin/Data"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShellInstall install;
        // An absolute path names a folder of the installation, known only now.
        std::string config = c.config;
        if (std::size_t at = config.find("@ROOT@"); at != std::string::npos) config.replace(at, 6, install.Root().string());
        if (!config.empty()) kvtest::RewriteFile(install.Bin() / "kvShell.config", config);
        const fs::path data = install.Root() / c.data;
        PublishHelp(data);
        auto host = install.Start();
        ASSERT_TRUE(host->Started());
        HttpResponse r = HttpGet(host->Port(), Ext + "/help/__kvTopics/html/which.htm");
        EXPECT_EQ(r.Status, 200);
        EXPECT_EQ(r.Body, "first");
        // The theme is unpacked into that data folder, and reports would go to its ".log".
        EXPECT_EQ(HttpGet(host->Port(), Ext + "/help/").Status, 200);
        EXPECT_TRUE(fs::exists(data / ".themes" / "0" / "index.html"));
        if (c.data != "bin/Data") {
            EXPECT_FALSE(fs::exists(install.DefaultData()));
        }
        ExpectCleanStop(*host);
    }
}

TEST_F(ShellSetUp, TheFirstRequestsArrivingTogetherAllSeeTheSetUpDone) {
    // Every request needs the data folder of the configuration (else it finds no site)
    // and the link prefix (else the redirect is not under the script name).
    for (int round = 0; round < 3; ++round) {
        ShellInstall install(ConfigXml("DataPath", "..\\Data"));
        PublishHelp(install.Root() / "Data");
        auto host = install.Start();
        ASSERT_TRUE(host->Started());
        constexpr int kClients = 24;
        std::atomic<int> ready{0}, good{0};
        std::vector<std::thread> clients;
        for (int i = 0; i < kClients; ++i) {
            clients.emplace_back([&] {
                kvtest::HttpConnection connection(host->Port());
                ready++;
                while (ready.load() < kClients) std::this_thread::yield();
                HttpResponse r = connection.Get(Ext + "/help/__kvTopics/");
                if (r.Status == 302 && r.Header("Location") == Ext + "/help/__kvTopics/html/intro.htm?window=main&lfn=-1")
                    good++;
            });
        }
        for (auto& t : clients) t.join();
        EXPECT_EQ(good.load(), kClients) << "round " << round;
        ExpectCleanStop(*host);
    }
}

TEST_F(ShellSetUp, ChangedDataFilesAreSeenWithoutARestart) {
    ShellInstall install;
    const fs::path data = install.DefaultData();
    ShellInstall::Publish(*helpChm_, data, "help", "help.chm");
    ShellInstall::Publish(*secondChm_, data, "late", "second.chm");
    ShellInstall::WriteNodes(data, {{"help", "en-us", "TRUE", "help", "help.chm", "0"}});
    auto host = install.Start();
    ASSERT_TRUE(host->Started());
    auto which = [&](const std::string& segment) {
        HttpResponse r = HttpGet(host->Port(), Ext + "/" + segment + "/__kvTopics/html/which.htm");
        return r.Status == 200 ? r.Body : std::to_string(r.Status);
    };
    EXPECT_EQ(which("help"), "first");
    EXPECT_EQ(which("late"), "404");
    EXPECT_EQ(which("default"), "first");  // no MainHelpSite: the first site
    EXPECT_EQ(HttpGet(host->Port(), Ext + "/late/").Status, 404);

    // A new site, made the main one.
    ShellInstall::WriteNodes(data, {{"help", "en-us", "TRUE", "help", "help.chm", "0"},
                                    {"late", "", "TRUE", "late", "second.chm", "1"}});
    ShellInstall::WriteSettings(data, {{"MainHelpSite", "late"}});
    EXPECT_EQ(which("late"), "second");
    EXPECT_EQ(which("default"), "second");
    HttpResponse theme = HttpGet(host->Port(), Ext + "/late/");
    EXPECT_EQ(theme.Status, 200);
    EXPECT_EQ(theme.Body, kvtest::ReadFileBytes(fs::path(KV_THEMES_DIR) / "1" / "index.html"));
    EXPECT_NE(HttpGet(host->Port(), Ext + "/?about").Body.find("<a href=\"late/\">Second</a>"), std::string::npos);

    // The site's help file changed to the other one, then the site removed.
    ShellInstall::WriteNodes(data, {{"help", "en-us", "TRUE", "late", "second.chm", "0"}});
    EXPECT_EQ(which("help"), "second");
    EXPECT_EQ(which("late"), "404");
    EXPECT_EQ(which("default"), "second");  // MainHelpSite names no site now: the first
    ExpectCleanStop(*host);
}

TEST_F(ShellSetUp, ARewriteOfTheSameSizeWithinOneFileTimeIsSeen) {
    ShellInstall install;
    const fs::path data = install.DefaultData();
    ShellInstall::Publish(*helpChm_, data, "aaaa", "help.chm");
    ShellInstall::Publish(*secondChm_, data, "bbbb", "help.chm");
    ShellInstall::WriteNodes(data, {{"help", "en-us", "TRUE", "aaaa", "help.chm", "0"}});
    auto host = install.Start();
    ASSERT_TRUE(host->Started());
    auto which = [&] {
        HttpResponse r = HttpGet(host->Port(), Ext + "/help/__kvTopics/html/which.htm");
        return r.Status == 200 ? r.Body : std::to_string(r.Status);
    };
    EXPECT_EQ(which(), "first");
    // The data files are replaced by renaming, so only the inode tells the two apart.
    const fs::path nodes = data / "kvNodes.xml";
    auto stamp = fs::last_write_time(nodes);
    auto size = fs::file_size(nodes);
    kvtest::RewriteFile(nodes, kvtest::NodesXml({{"help", "en-us", "TRUE", "bbbb", "help.chm", "0"}}));
    fs::last_write_time(nodes, stamp);
    ASSERT_EQ(fs::file_size(nodes), size);
    EXPECT_EQ(which(), "second");
    ExpectCleanStop(*host);
}

}  // namespace
