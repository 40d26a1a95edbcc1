/*
 * Checks how a site name leads to a help file or a theme file, and how missing files are produced
 * on demand. The fixture builds a temporary data folder with sites and settings, fills a fake
 * resource library, and starts the process-wide manager afresh on that folder. The tests then
 * follow a request from the site to its skin, from the skin to a theme folder, and from there to a
 * file that is copied out of the library when it is absent. Request counters in the fake library
 * show when a copy was really made. The last test needs no manager and drives TkvFileAccess alone
 * through its callback.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "fixtures/kvDataFiles.h"
#include "fixtures/kvTempDir.h"
#include "fixtures/resources/kvFakeResources.h"
#include "kvCommon.h"
#include "kvConfigManager.h"
#include "kvFileAccess.h"
#include "kvProductCommon.h"

namespace {

namespace fs = std::filesystem;
using kv::ComPtr;
using kv::IkvConfigManager;
using kv::TkvCommonHelpers;
using kv::WideString;

// Reads from the current position to the end. An empty stream gives an empty string: inserting an
// empty buffer only sets the fail bit of the local output stream, which str() ignores.
std::string ReadAll(std::istream& stream) {
    std::ostringstream out;
    out << stream.rdbuf();
    return out.str();
}

// The length is passed because the bytes contain zeros; without it the string would stop at the
// first one, after seven bytes. It makes the logo a check that binary parts are copied whole and
// unconverted.
const std::string kLogo = std::string("GIF89a\x01\x00\x01\x00\x00\xFF", 12);

// Built-in themes "0" and "1" in the resource library, help sites using them, a custom
// theme and a skin that tries to leave the themes folder, in a data folder per test.
class ConfigManager : public ::testing::Test {
protected:
    // The shutdown calls come first so that no manager or folder setting from an earlier test
    // survives. The site and setting files are written before the manager is created and pointed
    // at them.
    void SetUp() override {
        kv::ConfigManagerShutDown();
        kv::ProductCommonShutDown();
        // The empty last component gives the path a trailing separator. A path comparison tells
        // "Data/" from "Data", and a test compares this value with DataFolder().
        data = dir.path() / "Data" / "";
        kvtest::SetFakeResources({},
                                 {{"0/index.html", "<html>blue</html>"},
                                  {"0/images/logo.gif", kLogo},
                                  {"0/style.css", "body{}"},
                                  {"1/index.html", "<html>classic</html>"},
                                  {"1/images/logo.gif", "classic logo"}});
        // The sixth value, where present, is the skin, which names the theme folder: "1" is built
        // in, "kv_Ocean" is not, and ".." and "0/../.." point out of the themes folder. The help
        // row has none.
        kvtest::RewriteFile(data / "kvNodes.xml",
                            kvtest::NodesXml({{"help", "en-US", "TRUE", "help\\en-US", "help.chm"},
                                              {"classic", {}, {}, "classic", "c.chm", "1"},
                                              {"ocean", {}, {}, "ocean", "o.chm", "kv_Ocean"},
                                              {"evil", {}, {}, "evil", "e.chm", ".."},
                                              {"evil2", {}, {}, "evil2", "e.chm", "0/../.."}}));
        kvtest::RewriteFile(data / "kvSettings.xml", kvtest::SettingsXml({{"MainHelpSite", "classic"}}));
        manager = kv::ConfigManager();
        manager->SetDataFolder(kv::Utf8ToWide(data.string()));
    }
    // The fixture gives up its own reference before the shared manager is shut down.
    void TearDown() override {
        manager.reset();
        kv::ConfigManagerShutDown();
        kv::ProductCommonShutDown();
    }

    // A null stream is recorded as a failure but does not end the test; the caller then compares
    // an empty string. Exceptions from OpenThemedFile pass through.
    std::string Open(const WideString& site, const std::string& locale, const std::string& file) {
        auto stream = manager->OpenThemedFile(site, locale, file);
        EXPECT_TRUE(stream);
        return stream ? ReadAll(*stream) : std::string();
    }

    kvtest::TempDir dir;
    fs::path data;
    ComPtr<IkvConfigManager> manager;
};

// Asking again must yield the same object, and both interface queries must succeed on it.
TEST_F(ConfigManager, OneManagerWithItsFixedAnswers) {
    EXPECT_EQ(kv::ConfigManager(), manager);
    EXPECT_TRUE(manager.as<IkvConfigManager>());
    EXPECT_TRUE(manager.as<kv::IUnknown>());
    EXPECT_EQ(TkvCommonHelpers::DataFolder(), data);
    WideString name;
    manager->GetDefaultNodeName(name);
    EXPECT_EQ(name, u"default");
    EXPECT_EQ(manager->GetListLimit(), 100);
    EXPECT_EQ(manager->GetIndexPageSize(), 25);
    EXPECT_EQ(manager->GetNodeCount(), 5);
    // The names come sorted, although the node file lists help first, and each one ends with a
    // line break, the last included.
    EXPECT_EQ(manager->GetNodeNames()->Text(), "classic\r\nevil\r\nevil2\r\nhelp\r\nocean\r\n");
    EXPECT_EQ(manager->GetNodeLocales("HELP")->Text(), "en-US\r\n");
}

TEST_F(ConfigManager, HelpFileOfASiteAndOfTheDefaultName) {
    struct Case {
        WideString name;
        std::string locale;
        fs::path file;
    } cases[] = {
        {u"help", "en-us", data / "help/en-US/help.chm"},
        {u"HELP", "", data / "help/en-US/help.chm"},
        {u"default", "", data / "classic/c.chm"},
        {u"DEFAULT", "de", data / "classic/c.chm"},
        {u"Default", "", data / "classic/c.chm"},
        {u"defaults", "", ""},
        {u"nosuch", "", ""},
    };
    // The result starts as "stale" so that an unknown site must actively clear it. A lookup that
    // merely returned early would leave the old text and fail. "defaults" shows that the default
    // name has to match in full.
    for (const auto& c : cases) {
        WideString file = u"stale";
        manager->GetNodeHelpFile(c.name, c.locale, file);
        EXPECT_EQ(file, kv::Utf8ToWide(c.file.string())) << kv::WideToUtf8(c.name);
    }
    // With no MainHelpSite setting "default" is the first site.
    kvtest::RewriteFile(data / "kvSettings.xml", kvtest::SettingsXml({}));
    // The same manager must pick up the rewritten settings. The expected site is help, the first
    // in the node file, and not classic, which would be first by name.
    WideString file;
    manager->GetNodeHelpFile(u"default", "", file);
    EXPECT_EQ(file, kv::Utf8ToWide((data / "help/en-US/help.chm").string()));
}

TEST_F(ConfigManager, StoredNameOfASiteWhateverTheCaseItIsAskedIn) {
    // The setting spells the main help site otherwise than the node does.
    kvtest::RewriteFile(data / "kvSettings.xml", kvtest::SettingsXml({{"MainHelpSite", "CLASSIC"}}));
    // An unknown locale such as "de" still finds help, and an empty name counts as the default.
    // The stored spelling wins over both the caller's and the setting's: "CLASSIC" in the settings
    // gives "classic".
    struct Case {
        WideString name;
        std::string locale;
        WideString stored;
    } cases[] = {
        {u"help", "en-us", u"help"},  {u"HELP", "", u"help"},       {u"HeLp", "de", u"help"},
        {u"default", "", u"classic"}, {u"DEFAULT", "x", u"classic"}, {u"", "", u"classic"},
        {u"OCEAN", "", u"ocean"},     {u"nosuch", "", u""},         {u"defaults", "", u""},
    };
    for (const auto& c : cases) {
        WideString stored = u"stale";
        manager->GetNodeName(c.name, c.locale, stored);
        EXPECT_EQ(stored, c.stored) << kv::WideToUtf8(c.name);
    }
}

TEST_F(ConfigManager, ThemeFilesAreWrittenFromResourcesOnceAndOpened) {
    fs::path themes = TkvCommonHelpers::ThemesFolder();
    // "DEFAULT" with no file name: index.html of the main help site's theme.
    EXPECT_EQ(Open(u"DEFAULT", "", ""), "<html>classic</html>");
    // The content is checked on disk as well, since the stream alone would not show that the part
    // was written into the theme folder.
    EXPECT_EQ(kvtest::ReadFileBytes(themes / "1/index.html"), "<html>classic</html>");
    // A site without a skin uses theme "0"; a part in a sub-folder, named with either
    // separator, is asked for as "0/images/logo.gif".
    EXPECT_EQ(Open(u"help", "en-US", "images/logo.gif"), kLogo);
    EXPECT_EQ(kvtest::ReadFileBytes(themes / "0/images/logo.gif"), kLogo);
    // The count is taken after the logo has been written, so both opens that follow must be served
    // from disk and leave it unchanged.
    int requests = kvtest::FakeResourceRequests();
    EXPECT_EQ(Open(u"help", "", "images\\logo.gif"), kLogo);
    EXPECT_EQ(Open(u"help", "", "images/logo.gif"), kLogo);
    EXPECT_EQ(kvtest::FakeResourceRequests(), requests) << "a written part is not asked for again";
    EXPECT_EQ(kvtest::OutstandingFakeResources(), 0);

    // A file that exists is served as it is, even when it differs from the library's.
    kvtest::RewriteFile(themes / "0/style.css", "edited");
    EXPECT_EQ(Open(u"help", "", "style.css"), "edited");
    // A deleted file is written again.
    fs::remove(themes / "0/images/logo.gif");
    // The part is looked for on disk at every open, so a removed file comes back without
    // restarting the manager.
    EXPECT_EQ(Open(u"help", "", "images/logo.gif"), kLogo);
    // Nothing but the parts is left in the theme folders.
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(themes))
        if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), themes).string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"0/images/logo.gif", "0/style.css", "1/index.html"}));
}

TEST_F(ConfigManager, MissingPartsAndFoldersFailToOpen) {
    // A part that the library lacks, a custom theme without the file, a folder.
    EXPECT_THROW(manager->OpenThemedFile(u"help", "", "nosuch.html"), kv::EFOpenError);
    // A failed open must not leave an empty file behind, which a later open would serve as if it
    // were the part.
    EXPECT_FALSE(fs::exists(TkvCommonHelpers::ThemesFolder() / "0/nosuch.html"));
    EXPECT_THROW(manager->OpenThemedFile(u"ocean", "", ""), kv::EFOpenError);
    // No folder exists yet, so this fails because the library has no such part. After the logo is
    // written the same name is a real folder and must fail as well.
    EXPECT_THROW(manager->OpenThemedFile(u"help", "", "images"), kv::EFOpenError);
    Open(u"help", "", "images/logo.gif");  // now "images" is a folder
    EXPECT_THROW(manager->OpenThemedFile(u"help", "", "images"), kv::EFOpenError);
    // A custom theme is served from its folder.
    kvtest::RewriteFile(TkvCommonHelpers::ThemesFolder() / "kv_Ocean/index.html", "ocean");
    EXPECT_EQ(Open(u"ocean", "", ""), "ocean");
}

TEST_F(ConfigManager, NamesThatWouldLeaveTheThemeFolderAreRefused) {
    // Readable files are placed around the theme folder so that a name which climbs out has
    // something to find. Without them an open could fail just because the target is missing, and
    // the test would prove nothing.
    dir.Write("Data/kvUsers.xml", "secret");
    dir.Write("Data/.themes/kvUsers.xml", "secret");
    dir.Write("outside.html", "secret");
    // The theme's folders exist, so that a path through them would resolve.
    Open(u"help", "", "images/logo.gif");
    // The names mix both separators, absolute paths, a drive letter, single and double percent
    // encoding, and bare folders. The last one is built with an explicit length so that the
    // characters after its zero byte are kept.
    const std::string hostile[] = {
        "../kvUsers.xml",
        "../../kvUsers.xml",
        "..\\..\\kvUsers.xml",
        "images/../../kvUsers.xml",
        "images/../../../outside.html",
        "/etc/passwd",
        "\\etc\\passwd",
        "//etc/passwd",
        "C:\\Windows\\win.ini",
        "%2e%2e/kvUsers.xml",
        "%2E%2E%5C%2E%2E%5CkvUsers.xml",
        "..%2fkvUsers.xml",
        "%252e%252e%252fkvUsers.xml",
        ".",
        "..",
        "images/",
        std::string("index.html\0../../kvUsers.xml", 29),
    };
    // A try block is used in place of EXPECT_THROW so that a name that does open is reported
    // together with the content it gave. An exception of another type is not caught here and fails
    // the test.
    for (const auto& name : hostile) {
        try {
            auto stream = manager->OpenThemedFile(u"help", "", name);
            ADD_FAILURE() << name << " opened: " << (stream ? ReadAll(*stream) : std::string());
        } catch (const kv::EFOpenError&) {
        }
    }
    // A skin that leaves the themes folder is refused too.
    EXPECT_THROW(manager->OpenThemedFile(u"evil", "", "kvUsers.xml"), kv::EFOpenError);
    // This skin begins with the valid theme "0" and only then climbs, so checking the first
    // component alone would not be enough.
    EXPECT_THROW(manager->OpenThemedFile(u"evil2", "", "kvUsers.xml"), kv::EFOpenError);
    // ThemeFilePath accepts a backslash as a separator and returns the path with slashes. A
    // refusal is an empty path, not an exception.
    EXPECT_EQ(kv::ThemeFilePath("0", "images\\logo.gif"), TkvCommonHelpers::ThemesFolder() / "0/images/logo.gif");
    EXPECT_EQ(kv::ThemeFilePath("..", "index.html"), fs::path());
    EXPECT_EQ(kv::ThemeFilePath("0\\..", "index.html"), fs::path());
    EXPECT_EQ(kv::ThemeFilePath("", "index.html"), fs::path());
}

TEST_F(ConfigManager, ExtractBuiltInThemesWritesMissingPartsOnly) {
    fs::path themes = TkvCommonHelpers::ThemesFolder();
    // Unlike opening, this writes the parts of both built-in themes at once, without any site
    // being asked for.
    manager->ExtractBuiltInThemes();
    EXPECT_EQ(kvtest::ReadFileBytes(themes / "0/index.html"), "<html>blue</html>");
    EXPECT_EQ(kvtest::ReadFileBytes(themes / "0/images/logo.gif"), kLogo);
    EXPECT_EQ(kvtest::ReadFileBytes(themes / "0/style.css"), "body{}");
    EXPECT_EQ(kvtest::ReadFileBytes(themes / "1/index.html"), "<html>classic</html>");
    EXPECT_EQ(kvtest::ReadFileBytes(themes / "1/images/logo.gif"), "classic logo");
    EXPECT_EQ(kvtest::OutstandingFakeResources(), 0);

    int requests = kvtest::FakeResourceRequests();
    manager->ExtractBuiltInThemes();
    EXPECT_EQ(kvtest::FakeResourceRequests(), requests) << "the second run writes nothing";

    kvtest::RewriteFile(themes / "1/index.html", "edited");
    fs::remove(themes / "0/style.css");
    manager->ExtractBuiltInThemes();
    // Exactly one request is expected: style.css was removed and must be fetched, while the edited
    // index.html exists and is left alone.
    EXPECT_EQ(kvtest::FakeResourceRequests(), requests + 1);
    EXPECT_EQ(kvtest::ReadFileBytes(themes / "0/style.css"), "body{}");
    EXPECT_EQ(kvtest::ReadFileBytes(themes / "1/index.html"), "edited");
}

TEST_F(ConfigManager, ThreadsOpeningAMissingPartAllReadItWhole) {
    // The part is 256 KB so that writing it takes long enough for other threads to meet it half
    // done. Any truncated read differs from this string and is counted.
    const std::string big(256 * 1024, 'x');
    kvtest::SetFakeResources({}, {{"0/big.html", big}});
    std::atomic<int> bad{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            // All start together, while the part is still missing.
            ++ready;
            while (ready < 8) std::this_thread::yield();
            // Eight threads make 160 opens in all. The first round competes to create the file,
            // the later ones read it while slower threads may still be at work.
            for (int i = 0; i < 20; ++i) {
                try {
                    auto stream = manager->OpenThemedFile(u"help", "", "big.html");
                    if (ReadAll(*stream) != big) ++bad;
                } catch (...) {
                    // An exception leaving a thread function would end the whole program, so it is
                    // counted as a bad read instead.
                    ++bad;
                }
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(kvtest::OutstandingFakeResources(), 0);
}

TEST(FileAccess, RegeneratesUnlessUpToDate) {
    kvtest::TempDir dir;
    fs::path file = dir.path() / "f.txt";
    kv::TkvFileAccess access;
    int calls = 0;
    std::vector<std::string> seen;
    // The callback writes "v1", "v2" and so on, so the file's content tells which call produced
    // it. Arguments are collected as plain strings, whichever string type they were passed in.
    access.OnRegenerate = [&](const fs::path& name, const std::vector<kv::TVarRec>& args) {
        ++calls;
        for (const auto& arg : args) seen.push_back(kv::TkvHelpers::VarRecToString(arg));
        kv::TkvFileHelpers::WriteFileText(name, "v" + std::to_string(calls));
    };
    // Without tracking: only a missing file is regenerated.
    access.EnsureFile(file, {std::string("a"), std::u16string(u"b")});
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
    access.EnsureFile(file, {});
    kvtest::RewriteFile(file, "changed by hand");
    access.EnsureFile(file, {});
    // Still one call: without tracking, existence is enough, and the edit by hand counts as up to
    // date.
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(access.IsUpToDate(file));
    EXPECT_FALSE(access.IsUpToDate(dir.path()));  // a folder is never up to date

    // With tracking: a file changed since it was written is regenerated.
    access.TrackChanges = true;
    // Turning tracking on does not adopt the file already there. It has to pass through EnsureFile
    // once, which regenerates it as "v2" and remembers that state.
    EXPECT_FALSE(access.IsUpToDate(file));  // not remembered yet
    access.EnsureFile(file, {});
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(access.IsUpToDate(file));
    access.EnsureFile(file, {});
    EXPECT_EQ(calls, 2);
    kvtest::RewriteFile(file, "changed by hand again");
    EXPECT_FALSE(access.IsUpToDate(file));
    access.EnsureFile(file, {});
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(kvtest::ReadFileBytes(file), "v3");

    // A failing callback reaches the caller, nothing is remembered, the next call tries again.
    access.OnRegenerate = [&](const fs::path&, const std::vector<kv::TVarRec>&) {
        ++calls;
        throw kv::EFCreateError("cannot");
    };
    // The file is removed because "v3" is remembered and would pass as up to date, so the throwing
    // callback would never run. Two failing calls then raise the count from 3 to 5.
    fs::remove(file);
    EXPECT_THROW(access.EnsureFile(file, {}), kv::EFCreateError);
    EXPECT_THROW(access.EnsureFile(file, {}), kv::EFCreateError);
    EXPECT_EQ(calls, 5);
    // Without a callback the file is only remembered.
    access.OnRegenerate = nullptr;
    // The file already exists and no callback is set, so EnsureFile has nothing to run, yet it
    // must record the state for the tracked check that follows.
    access.EnsureFile(dir.Write("g.txt", "g"), {});
    EXPECT_TRUE(access.IsUpToDate(dir.path() / "g.txt"));
}

}  // namespace
