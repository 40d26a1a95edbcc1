// The installation that the end-to-end tests of kvShell serve from: a module folder of
// its own holding a copy of kvShell.so (so that "beside the module" is a folder of the
// test: kvShell.config, the default data folder Data/), help files compiled with chmcmd
// from projects that the tests write, the data files, and kvhost started over it.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/kvChmProject.h"
#include "fixtures/kvDataFiles.h"
#include "fixtures/kvHostProcess.h"
#include "fixtures/kvTempDir.h"

namespace kvshelltest {

namespace fs = std::filesystem;

inline const std::string Ext = "/kvShell.dll";

// Bytes of every value 0 to 255, NUL bytes among them, behind a picture's signature.
inline std::string BinaryBytes(std::size_t size, unsigned seed) {
    std::string bytes = "GIF89a";
    for (std::size_t i = 0; bytes.size() < size; ++i) bytes.push_back(static_cast<char>((i * 7 + seed) & 0xFF));
    return bytes;
}

inline std::string Page(const std::string& title, const std::string& body) {
    return "<html><head><title>" + title + "</title></head><body>\n" + body + "\n</body></html>\n";
}

// A help file of the tests: its project, and the stored bytes of each file by path.
struct HelpFile {
    kvtest::ChmProject project;
    std::map<std::string, std::string> files;
};

// A help file whose page "html/which.htm" says Which, whose title is Title, and which
// holds a page, a style sheet, a script, a text file, a picture with NUL bytes, a page
// in a folder, a page with a blank in its name and a large page.
inline HelpFile SiteHelpFile(const std::string& name, const std::string& title, const std::string& which,
                             const std::string& defaultTopic = "html/intro.htm") {
    HelpFile h;
    h.project.name = name;
    h.project.title = title;
    h.project.defaultTopic = defaultTopic;
    std::string big;
    for (int i = 0; big.size() < 300000; ++i) big += "<p>Line " + std::to_string(i) + " of " + which + ".</p>\n";
    h.files = {
        {"html/intro.htm", Page("Intro " + which, "<p>The first page of " + which + ".</p>")},
        {"html/start.htm", Page("Start " + which, "<p>Another page of " + which + ".</p>")},
        {"html/which.htm", which},
        {"html/style.css", "body { color: #123456; } /* " + which + " */\n"},
        {"html/script.js", "var which = '" + which + "';\n"},
        {"html/notes.txt", "Notes of " + which + "\r\n"},
        {"html/logo.gif", BinaryBytes(3000, static_cast<unsigned>(which.size()))},
        {"html/sub/page.htm", Page("Sub " + which, "<p>A page in a folder.</p>")},
        {"html/two words.htm", Page("Two words", "<p>A name with a blank.</p>")},
        {"html/big.htm", Page("Big " + which, big)},
    };
    for (const auto& [path, bytes] : h.files) h.project.files.push_back({path, bytes});
    return h;
}

// Compiles the help file into Folder; fails the test when chmcmd does not make it.
inline fs::path Compile(const HelpFile& h, const fs::path& folder) {
    fs::path chm = kvtest::CompileChm(h.project, folder);
    EXPECT_FALSE(chm.empty()) << "chmcmd did not compile " << h.project.name;
    return chm;
}

class ShellInstall {
public:
    // A module folder with kvShell.so, and kvShell.config when Config is not empty.
    explicit ShellInstall(const std::string& config = {}) {
        fs::create_directories(Bin());
        fs::copy_file(kvtest::KvHostProcess::BinaryFolder() / "kvShell.so", Bin() / "kvShell.so");
        if (!config.empty()) std::ofstream(Bin() / "kvShell.config", std::ios::binary) << config;
    }

    fs::path Root() const { return root_.path(); }
    fs::path Bin() const { return root_.path() / "bin"; }
    // The data folder kvShell uses without a DataPath setting.
    fs::path DefaultData() const { return Bin() / "Data"; }

    // Copies a help file into Data / Folder.
    static void Publish(const fs::path& chm, const fs::path& data, const std::string& folder, const std::string& fileName) {
        fs::create_directories(data / folder);
        fs::copy_file(chm, data / folder / fileName, fs::copy_options::overwrite_existing);
    }
    static void WriteNodes(const fs::path& data, const std::vector<kvtest::NodeRecord>& nodes) {
        kvtest::RewriteFile(data / "kvNodes.xml", kvtest::NodesXml(nodes));
    }
    static void WriteSettings(const fs::path& data, const std::vector<std::pair<std::string, std::string>>& settings) {
        kvtest::RewriteFile(data / "kvSettings.xml", kvtest::SettingsXml(settings));
    }

    std::unique_ptr<kvtest::KvHostProcess> Start() const {
        auto host = std::make_unique<kvtest::KvHostProcess>(
            std::vector<std::string>{"--no-access-log", (Bin() / "kvShell.so").string()});
        EXPECT_TRUE(host->Started()) << host->Stderr();
        return host;
    }

private:
    kvtest::TempDir root_;
};

// Stops the host and expects a clean end: exit code 0 and no sanitizer report.
inline void ExpectCleanStop(kvtest::KvHostProcess& host) {
    if (!host.Started()) return;
    int code = host.Stop(SIGTERM);
    EXPECT_EQ(code, 0) << host.Stderr();
    std::string err = host.Stderr();
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
}

}  // namespace kvshelltest

namespace kvshelltest {

// The sites that most tests read, in the data folder beside the module:
//   help   de-de  help\de-de\help.chm  "Hilfe"       (which: "help de-de", default topic html/start.htm)
//   help   en-us  help\en-us\help.chm  "Help"        (which: "help en-us"; marked default)
//   other         other\other.chm      "Other Help"  (which: "other"; theme 1)
//   nofile en-us  no help file
//   broken en-us  broken\broken.chm, which no reader opens
// and MainHelpSite "other".
class StandardSites : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        install_ = new ShellInstall();
        chm_ = new kvtest::TempDir();
        helpEn_ = new HelpFile(SiteHelpFile("help", "Help", "help en-us"));
        helpDe_ = new HelpFile(SiteHelpFile("hilfe", "Hilfe", "help de-de", "html/start.htm"));
        other_ = new HelpFile(SiteHelpFile("other", "Other Help", "other"));
        const fs::path data = install_->DefaultData();
        ShellInstall::Publish(Compile(*helpEn_, chm_->path()), data, "help/en-us", "help.chm");
        ShellInstall::Publish(Compile(*helpDe_, chm_->path()), data, "help/de-de", "help.chm");
        ShellInstall::Publish(Compile(*other_, chm_->path()), data, "other", "other.chm");
        ShellInstall::Publish(chm_->Write("broken.chm", "This is not a help file."), data, "broken", "broken.chm");
        ShellInstall::WriteNodes(data, {
                                           {"help", "de-de", "FALSE", "help\\de-de", "help.chm", "0"},
                                           {"help", "en-us", "TRUE", "help\\en-us", "help.chm", {}},
                                           {"other", "", "TRUE", "other", "other.chm", "1"},
                                           {"nofile", "en-us", "TRUE", "nofile", "", "0"},
                                           {"broken", "en-us", "TRUE", "broken", "broken.chm", "0"},
                                       });
        ShellInstall::WriteSettings(data, {{"MainHelpSite", "other"}});
        host_ = install_->Start().release();
    }
    static void TearDownTestSuite() {
        if (host_) ExpectCleanStop(*host_);
        delete host_;
        delete install_;
        delete chm_;
        delete helpEn_;
        delete helpDe_;
        delete other_;
        host_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(host_ && host_->Started()); }

    static kvtest::HttpResponse Get(const std::string& target) { return kvtest::HttpGet(host_->Port(), target); }
    static const HelpFile& HelpEn() { return *helpEn_; }
    static const HelpFile& Other() { return *other_; }
    static std::uint16_t Port() { return host_->Port(); }
    static const ShellInstall& Install() { return *install_; }

private:
    static inline ShellInstall* install_ = nullptr;
    static inline kvtest::TempDir* chm_ = nullptr;
    static inline HelpFile* helpEn_ = nullptr;
    static inline HelpFile* helpDe_ = nullptr;
    static inline HelpFile* other_ = nullptr;
    static inline kvtest::KvHostProcess* host_ = nullptr;
};

}  // namespace kvshelltest
