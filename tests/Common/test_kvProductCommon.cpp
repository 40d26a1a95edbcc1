#include <gtest/gtest.h>
#include <sys/stat.h>

#include <libxml/tree.h>

#include <sstream>
#include <thread>

#include "fixtures/kvDataFiles.h"
#include "fixtures/kvTempDir.h"
#include "fixtures/resources/kvFakeResources.h"
#include "kvCommon.h"
#include "kvProductCommon.h"
#include "kvXPath.h"

namespace {

namespace fs = std::filesystem;
using kv::TkvCommonHelpers;
using kvtest::NodeRecord;

std::vector<std::string> Lines(const kv::TStringList& list) {
    std::vector<std::string> lines;
    for (int i = 0; i < list.Count(); ++i) lines.push_back(list[i]);
    return lines;
}

std::vector<std::string> FolderEntries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

const char* kDefaultNodes = "<?xml version=\"1.0\"?>\n<nodes>\n</nodes>\n";
const char* kDefaultSettings = "<?xml version=\"1.0\"?>\n<settings><setting id=\"MainHelpSite\" value=\"\"/></settings>\n";

// A data folder of its own for every test, with the evaluators made afresh over it.
class DataFolder : public ::testing::Test {
protected:
    void SetUp() override {
        kv::ProductCommonShutDown();
        data = dir.path() / "Data" / "";
        TkvCommonHelpers::SetDataFolder(kv::Utf8ToWide(data.string()));
        kvtest::SetFakeResources({{"kvNodes.xml", kDefaultNodes}, {"kvSettings.xml", kDefaultSettings}});
    }
    void TearDown() override { kv::ProductCommonShutDown(); }

    void WriteNodes(const std::vector<NodeRecord>& nodes) {
        kvtest::RewriteFile(data / "kvNodes.xml", kvtest::NodesXml(nodes));
    }
    void WriteSettings(const std::vector<std::pair<std::string, std::string>>& settings) {
        kvtest::RewriteFile(data / "kvSettings.xml", kvtest::SettingsXml(settings));
    }
    // The help file as a path below the data folder, "" for none.
    std::string HelpFile(std::string_view name, std::string_view locale) {
        std::string file = kv::WideToUtf8(TkvCommonHelpers::NodeHelpFile(name, locale));
        if (file.empty()) return file;
        std::string prefix = data.string();
        EXPECT_EQ(file.compare(0, prefix.size(), prefix), 0) << file;
        return file.substr(prefix.size());
    }

    kvtest::TempDir dir;
    fs::path data;
};

TEST_F(DataFolder, FoldersOfTheDataFolder) {
    EXPECT_EQ(TkvCommonHelpers::DataFolder(), data);
    EXPECT_EQ(TkvCommonHelpers::ThemesFolder(), data / ".themes" / "");
    EXPECT_EQ(TkvCommonHelpers::LogFolder(), data / ".log" / "");
    EXPECT_EQ(TkvCommonHelpers::NodesFile(), data / "kvNodes.xml");

    // A folder given with "\" and without a trailing separator.
    TkvCommonHelpers::SetDataFolder(u"/srv\\kv\\Data");
    EXPECT_EQ(TkvCommonHelpers::DataFolder(), fs::path("/srv/kv/Data/"));
    // Without a setting (and for an empty one) the folder "Data" beside the module.
    kv::ProductCommonShutDown();
    EXPECT_EQ(TkvCommonHelpers::DataFolder(), TkvCommonHelpers::ModuleFolder() / "Data" / "");
    TkvCommonHelpers::SetDataFolder(u"");
    EXPECT_EQ(TkvCommonHelpers::DataFolder(), TkvCommonHelpers::ModuleFolder() / "Data" / "");
    EXPECT_EQ(TkvCommonHelpers::ModuleFolder(), kv::TkvHelpers::ModuleFolder());
}

TEST_F(DataFolder, DataFilesAreMadeFromResourcesWhenMissingAndLeftAloneWhenPresent) {
    // The folder itself does not exist yet; kvUsers.xml has no item and is not made.
    EXPECT_FALSE(fs::exists(data));
    EXPECT_EQ(TkvCommonHelpers::NodesFile(), data / "kvNodes.xml");
    EXPECT_EQ(kvtest::ReadFileBytes(data / "kvNodes.xml"), kDefaultNodes);
    EXPECT_EQ(TkvCommonHelpers::UsersFile(), data / "kvUsers.xml");
    EXPECT_FALSE(fs::exists(data / "kvUsers.xml"));
    EXPECT_EQ(kvtest::OutstandingFakeResources(), 0);

    // A file that is there is kept as it is, even when it is empty.
    dir.Write("Data/kvSettings.xml", "");
    EXPECT_EQ(TkvCommonHelpers::SettingsFile(), data / "kvSettings.xml");
    EXPECT_EQ(kvtest::ReadFileBytes(data / "kvSettings.xml"), "");
    kvtest::RewriteFile(data / "kvNodes.xml", "<nodes><node name=\"mine\"/></nodes>");
    TkvCommonHelpers::NodesFile();
    EXPECT_EQ(kvtest::ReadFileBytes(data / "kvNodes.xml"), "<nodes><node name=\"mine\"/></nodes>");

    // An empty item makes no file either; nothing but the data files is left behind.
    kvtest::SetFakeResources({{"kvUsers.xml", ""}});
    TkvCommonHelpers::UsersFile();
    EXPECT_EQ(FolderEntries(data), (std::vector<std::string>{"kvNodes.xml", "kvSettings.xml"}));
}

TEST_F(DataFolder, TheUsersFileIsMadeReadableByItsOwnerOnlyAndOtherFilesByTheUmask) {
    kvtest::SetFakeResources({{"kvUsers.xml", "<users/>"}, {"kvNodes.xml", kDefaultNodes}});
    mode_t mask = ::umask(022);
    TkvCommonHelpers::UsersFile();
    TkvCommonHelpers::NodesFile();
    ::umask(mask);
    EXPECT_EQ(fs::status(data / "kvUsers.xml").permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(data / "kvNodes.xml").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST_F(DataFolder, ADataFileThatCannotBeCreatedRaisesTheFileError) {
    dir.Write("blocker", "a file where the folder should be");
    TkvCommonHelpers::SetDataFolder(kv::Utf8ToWide((dir.path() / "blocker" / "Data").string()));
    EXPECT_THROW(TkvCommonHelpers::NodesFile(), kv::EFCreateError);
}

TEST_F(DataFolder, WriteNewFileNeverReplacesAFileAndLeavesNoTemporaryFile) {
    fs::create_directories(data);
    EXPECT_TRUE(TkvCommonHelpers::WriteNewFile(data / "a.txt", "first"));
    EXPECT_FALSE(TkvCommonHelpers::WriteNewFile(data / "a.txt", "second"));
    EXPECT_EQ(kvtest::ReadFileBytes(data / "a.txt"), "first");
    EXPECT_TRUE(TkvCommonHelpers::WriteNewFile(data / "empty", ""));
    EXPECT_EQ(FolderEntries(data), (std::vector<std::string>{"a.txt", "empty"}));
    EXPECT_THROW(TkvCommonHelpers::WriteNewFile(data / "no" / "folder", "x"), kv::EFCreateError);
}

// Sites of the lookups: a site with a locale-specific and a default node, one without
// a default, one without locales, names that look like query syntax, and stored folders
// that try to leave the data folder.
std::vector<NodeRecord> Sites() {
    return {
        {"Manual", "en-us", {}, "Manual\\en-us", "m.hlp", "1"},
        {"Manual", "de-de", "TRUE", "Manual\\de-de", "md.hlp", {}},
        {"Manual", "fr-fr", {}, "Manual\\fr-fr", {}, "kv_Ocean"},
        {"help", "de-DE", "true", "help\\de-DE\\", "h1.chm", {}},
        {"help", "en-US", {}, "help/en-US", "h2.chm", ""},
        {"Guide", {}, {}, "", "g.chm", {}},
        {"O'Brien [x]", "", {}, {}, "ob.chm", {}},
        {"M\xC3\xBCller", {}, {}, "mu", "mu.chm", {}},
        {"noFile", "en", "TRUE", "noFile", "", "1"},
        {{}, "en", {}, "x", "nameless.chm", {}},
        {"up", {}, {}, "..\\..", "kvUsers.xml", {}},
        {"abs", {}, {}, "/etc", "passwd", {}},
        {"upFile", {}, {}, "", "..\\kvUsers.xml", {}},
        {"encoded", {}, {}, "a\\%2e%2e\\..", "x.chm", {}},
        {"drive", {}, {}, "C:\\Help", "x.chm", {}},
    };
}

TEST_F(DataFolder, HelpFileOfASiteByNameLocaleDefaultAndFirstNode) {
    WriteNodes(Sites());
    struct Case {
        std::string name, locale, file;
    } cases[] = {
        {"Manual", "en-us", "Manual/en-us/m.hlp"},
        {"MANUAL", "EN-US", "Manual/en-us/m.hlp"},
        {"manual", "En-Us", "Manual/en-us/m.hlp"},
        // No locale: the node marked "TRUE"; a node of the locale without a file falls
        // through to it, so does an unknown locale.
        {"Manual", "", "Manual/de-de/md.hlp"},
        {"Manual", "fr-fr", "Manual/de-de/md.hlp"},
        {"Manual", "xx-xx", "Manual/de-de/md.hlp"},
        // "true" is not "TRUE": the first node of the name; a trailing "\" of a stored
        // folder and "/" separators are read as well.
        {"help", "", "help/de-DE/h1.chm"},
        {"help", "en-us", "help/en-US/h2.chm"},
        {"Guide", "", "g.chm"},
        {"Guide", "de", "g.chm"},
        {"O'Brien [x]", "", "ob.chm"},
        {"o'brien [X]", "", "ob.chm"},
        {"M\xFCller", "", "mu/mu.chm"},  // the 8-bit names are in the ANSI code page
        {"M\xDCLLER", "", "mu/mu.chm"},
        {"noFile", "en", ""},
        {"nosuch", "", ""},
        {"", "", ""},
        {"", "en", ""},
        // Names are values, never query text.
        {"x' or '1'='1", "", ""},
        {"Manual' or @name='help", "", ""},
        {"Manual\"]|//node[@name=\"help", "", ""},
        {"*", "", ""},
        // Stored values that would lead out of the data folder give no help file.
        {"up", "", ""},
        {"abs", "", ""},
        {"upFile", "", ""},
        {"encoded", "", ""},
        {"drive", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(HelpFile(c.name, c.locale), c.file) << c.name << "_" << c.locale;
}

TEST_F(DataFolder, SkinsLocalesNamesAndCount) {
    WriteNodes(Sites());
    struct Case {
        std::string name, locale, skin;
    } skins[] = {
        {"Manual", "en-us", "1"},
        {"Manual", "fr-fr", "kv_Ocean"},
        // The default node has no skin: the first node of the name that has one.
        {"Manual", "", "1"},
        {"MANUAL", "de-de", "1"},
        {"help", "en-US", "0"},  // an empty skin counts as none
        {"Guide", "", "0"},
        {"nosuch", "", "0"},
    };
    for (const auto& c : skins) EXPECT_EQ(TkvCommonHelpers::NodeSkin(c.name, c.locale), c.skin) << c.name;

    EXPECT_EQ(Lines(*TkvCommonHelpers::NodeLocales("manual")), (std::vector<std::string>{"en-us", "de-de", "fr-fr"}));
    EXPECT_EQ(Lines(*TkvCommonHelpers::NodeLocales("O'Brien [x]")), (std::vector<std::string>{""}));
    EXPECT_TRUE(TkvCommonHelpers::NodeLocales("Guide")->Empty());
    EXPECT_TRUE(TkvCommonHelpers::NodeLocales("nosuch")->Empty());
    EXPECT_EQ(Lines(*TkvCommonHelpers::NodeNames()),
              (std::vector<std::string>{"abs", "drive", "encoded", "Guide", "help", "Manual", "M\xFCller", "noFile",
                                        "O'Brien [x]", "up", "upFile"}));
    EXPECT_EQ(TkvCommonHelpers::NodeCount(), 14);  // the node without a name is no site
}

TEST_F(DataFolder, LookupsOverAMissingOrBrokenNodesFileAnswerEmpty) {
    kvtest::SetFakeResources({});
    EXPECT_EQ(HelpFile("Manual", ""), "");
    EXPECT_EQ(TkvCommonHelpers::NodeSkin("Manual", ""), "0");
    EXPECT_EQ(TkvCommonHelpers::NodeCount(), 0);
    EXPECT_TRUE(TkvCommonHelpers::NodeNames()->Empty());
    EXPECT_EQ(TkvCommonHelpers::MainHelpSiteName(), "");
    kvtest::RewriteFile(data / "kvNodes.xml", "<nodes><node name=\"a\" fileName=\"a.chm\">");
    EXPECT_EQ(HelpFile("a", ""), "");
    EXPECT_EQ(TkvCommonHelpers::NodeCount(), 0);
}

TEST_F(DataFolder, MainHelpSiteFromTheSetting) {
    struct Case {
        const char* what;
        std::vector<NodeRecord> nodes;
        std::vector<std::pair<std::string, std::string>> settings;
        std::string main;
    } cases[] = {
        {"empty setting", {{"first"}, {"second"}}, {{"MainHelpSite", ""}}, "first"},
        {"dangling setting", {{"first"}, {"second"}}, {{"MainHelpSite", "gone"}}, "first"},
        {"valid setting", {{"first"}, {"second"}}, {{"MainHelpSite", "second"}}, "second"},
        {"as written", {{"first"}, {"second"}}, {{"MainHelpSite", "SECOND"}}, "SECOND"},
        {"id in any case", {{"first"}, {"second"}}, {{"other", "first"}, {"mainhelpsite", "second"}}, "second"},
        {"no setting", {{"first"}, {"second"}}, {}, "first"},
        {"value as query text", {{"first"}, {"second"}}, {{"MainHelpSite", "x' or '1'='1"}}, "first"},
        {"no sites", {}, {{"MainHelpSite", "gone"}}, ""},
        {"first without a name", {{{}, "en"}, {"second"}}, {{"MainHelpSite", ""}}, ""},
    };
    for (const auto& c : cases) {
        WriteNodes(c.nodes);
        WriteSettings(c.settings);
        EXPECT_EQ(TkvCommonHelpers::MainHelpSiteName(), c.main) << c.what;
    }
    fs::remove(data / "kvSettings.xml");
    kvtest::SetFakeResources({});
    WriteNodes({{"first"}, {"second"}});
    EXPECT_EQ(TkvCommonHelpers::MainHelpSiteName(), "first");
}

TEST_F(DataFolder, ARewrittenNodesFileIsSeenAtTheNextLookup) {
    WriteNodes({{"help", "en", {}, "help", "old.chm", "1"}});
    EXPECT_EQ(HelpFile("help", "en"), "help/old.chm");
    EXPECT_EQ(TkvCommonHelpers::NodeSkin("help", "en"), "1");
    WriteNodes({{"help", "en", {}, "help", "new.chm", "0"}, {"added", {}, {}, {}, "a.chm"}});
    EXPECT_EQ(HelpFile("help", "en"), "help/new.chm");
    EXPECT_EQ(TkvCommonHelpers::NodeSkin("help", "en"), "0");
    EXPECT_EQ(HelpFile("added", ""), "a.chm");
    EXPECT_EQ(TkvCommonHelpers::NodeCount(), 2);
}

TEST_F(DataFolder, NamesFromRequestsDoNotAddQueries) {
    WriteNodes(Sites());
    auto evaluator = TkvCommonHelpers::NodesEvaluator();
    EXPECT_EQ(HelpFile("Guide", ""), "g.chm");
    std::uint64_t parses = evaluator->ParseCount();
    for (int i = 0; i < 1000; ++i) {
        std::string name = "site" + std::to_string(i);
        EXPECT_EQ(HelpFile(name, "en-" + std::to_string(i)), "");
        EXPECT_EQ(TkvCommonHelpers::NodeSkin(name, ""), "0");
        EXPECT_TRUE(TkvCommonHelpers::NodeLocales(name)->Empty());
    }
    // Every answer came from the one cached table of sites.
    EXPECT_EQ(evaluator->ParseCount(), parses);
}

TEST_F(DataFolder, TheEvaluatorsStayOnTheirFiles) {
    WriteNodes({{"here", {}, {}, {}, "h.chm"}});
    EXPECT_EQ(TkvCommonHelpers::NodeCount(), 1);
    kvtest::TempDir other;
    TkvCommonHelpers::SetDataFolder(kv::Utf8ToWide(other.path().string()));
    EXPECT_EQ(TkvCommonHelpers::NodesEvaluator()->FileName(), data / "kvNodes.xml");
    EXPECT_EQ(TkvCommonHelpers::NodeCount(), 1);
}

TEST_F(DataFolder, LookupsFromManyThreadsWhileTheFileChanges) {
    WriteNodes(Sites());
    std::atomic<bool> wrong{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                std::string file = kv::WideToUtf8(TkvCommonHelpers::NodeHelpFile("Manual", "en-us"));
                if (file != (data / "Manual/en-us/m.hlp").string() && file != (data / "Manual/en-us/n.hlp").string())
                    wrong = true;
            }
        });
    for (int i = 0; i < 20; ++i) {
        auto sites = Sites();
        sites[0].fileName = i % 2 ? "m.hlp" : "n.hlp";
        WriteNodes(sites);
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(wrong);
}

TEST(NodePaths, NodePathAndSplitNodePath) {
    EXPECT_EQ(TkvCommonHelpers::NodePath("Manual", ""), "Manual/");
    EXPECT_EQ(TkvCommonHelpers::NodePath("Manual", "de-de"), "Manual_de-de/");
    struct Case {
        std::string path;
        std::vector<std::string> pieces;
    } cases[] = {
        {"Manual_de-de", {"Manual", "de-de"}},
        {"Manual", {"Manual"}},
        {"", {}},
        {"a_b_c", {"a", "b", "c"}},
        {"__a__b_", {"a", "b"}},
        {"/help_/en-US", {"help", "en-US"}},  // "/" is skipped only at the start of a piece
        {"help/x_y", {"help/x", "y"}},
        {"a\r\nb_c", {"a", "b", "c"}},
        {"'a_b'_c", {"'a_b'", "c"}},
        {"x\"a_'b\"_c", {"x\"a_'b\"", "c"}},
        {"'open_end", {"'open_end"}},
        {std::string("a_b\0_c", 6), {"a", "b"}},
        {"///", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(Lines(*TkvCommonHelpers::SplitNodePath(c.path)), c.pieces) << c.path;
}

TEST(HelpFiles, ExtensionsAndFormatNames) {
    EXPECT_EQ(Lines(*TkvCommonHelpers::SupportedExtensions()), (std::vector<std::string>{".hlp", ".chm", ".hxs"}));
    struct Case {
        const char* file;
        bool supported;
    } files[] = {{"a.hlp", true}, {"A.CHM", true}, {"x\\y.HxS", true}, {"a.cnt", false},
                 {"a.chm.txt", false}, {"chm", false}, {"dir.chm\\file", false}, {"", false}};
    for (const auto& c : files) EXPECT_EQ(TkvCommonHelpers::IsSupportedHelpFile(c.file), c.supported) << c.file;

    struct Name {
        const char* extension;
        const char* name;
    } names[] = {{".hlp", "Microsoft WinHelp"}, {".HLP", "Microsoft WinHelp"}, {".toc", "Microsoft WinHelp"},
                 {".Cnt", "Microsoft WinHelp"}, {".chm", "Microsoft HTML Help 1.x"},
                 {".hxk", "Microsoft Help 2.x"}, {".HXS", "Microsoft Help 2.x"}, {".pdf", ""}, {"hlp", ""},
                 {"", ""}};
    for (const auto& c : names) EXPECT_EQ(TkvCommonHelpers::HelpFormatName(c.extension), c.name) << c.extension;

}

TEST_F(DataFolder, FormatInfoLinksAreSettingsEmptyByDefault) {
    const char* extensions[] = {".HLP", ".cnt", ".chm", ".hxs", ".hxi", ".pdf", ""};
    for (const char* e : extensions) EXPECT_EQ(TkvCommonHelpers::HelpFormatInfoLink(e), "") << e;
    kv::ProductCommonShutDown();
    TkvCommonHelpers::SetDataFolder(kv::Utf8ToWide(data.string()));
    WriteSettings({{"MainHelpSite", ""}, {"HelpFormatInfoWinHelp", "https://docs.example/winhelp"},
                   {"HelpFormatInfoHTMLHelp", "https://docs.example/htmlhelp?a=1&b=2"}, {"HelpFormatInfoHelp2", ""}});
    struct Case {
        const char* extension;
        const char* link;
    } cases[] = {{".HLP", "https://docs.example/winhelp"}, {".cnt", "https://docs.example/winhelp"},
                 {".chm", "https://docs.example/htmlhelp?a=1&b=2"}, {".hxs", ""}, {".hxi", ""}, {".pdf", ""}};
    for (const auto& c : cases) EXPECT_EQ(TkvCommonHelpers::HelpFormatInfoLink(c.extension), c.link) << c.extension;
}

TEST_F(DataFolder, ThemeListAndNewCustomThemeIds) {
    EXPECT_EQ(Lines(*TkvCommonHelpers::BuiltInThemes()), (std::vector<std::string>{"Soaring Blue=0", "Classic Layout=1"}));
    EXPECT_EQ(TkvCommonHelpers::ThemeList()->Count(), 2);  // no themes folder yet
    EXPECT_EQ(TkvCommonHelpers::NewCustomThemeId(), "kv_custom2");

    fs::path themes = TkvCommonHelpers::ThemesFolder();
    fs::create_directories(themes / "kv_custom3");
    fs::create_directories(themes / "0");
    dir.Write("Data/.themes/kv_file", "a file is no theme");
    EXPECT_EQ(Lines(*TkvCommonHelpers::ThemeList()),
              (std::vector<std::string>{"Soaring Blue=0", "Classic Layout=1", "custom3=kv_custom3"}));
    EXPECT_EQ(TkvCommonHelpers::NewCustomThemeId(), "kv_custom4");
    fs::create_directories(themes / "kv_custom4");
    fs::create_directories(themes / "kv_custom5");
    EXPECT_EQ(TkvCommonHelpers::NewCustomThemeId(), "kv_custom6");

    struct Case {
        const char* id;
        bool custom;
    } cases[] = {{"0", false}, {"1", false}, {"+7", false}, {"-2", false}, {"kv_custom2", true}, {"-1", true},
                 {"", true}, {"1x", true}, {" 1", false}, {"1 ", true}, {"99999999999999999999", true},
                 {"9223372036854775807", false}, {"-9223372036854775808", false}};
    for (const auto& c : cases) EXPECT_EQ(TkvCommonHelpers::IsCustomTheme(c.id), c.custom) << c.id;
}

TEST(Paths, IsContainedPath) {
    struct Case {
        std::string path;
        bool contained;
    } cases[] = {
        {"index.html", true},
        {"images/logo.gif", true},
        {"images\\logo.gif", true},
        {"a b/c%20d.html", true},
        {"100%", true},
        {"....", true},
        {"", false},
        {"..", false},
        {".", false},
        {"../kvUsers.xml", false},
        {"images/../../x", false},
        {"images\\..\\..\\x", false},
        {"/etc/passwd", false},
        {"\\etc\\passwd", false},
        {"C:\\x", false},
        {"c:x", false},
        {"images//logo.gif", false},
        {"images/", false},
        {"%2e%2e/x", false},
        {"%2E%2E%2Fx", false},
        {"..%2fx", false},
        {"..%5cx", false},
        {"%252e%252e%252fx", false},
        {"%2fetc", false},
        {std::string("a\0b", 3), false},
        {"a%00b", false},
    };
    for (const auto& c : cases) EXPECT_EQ(TkvCommonHelpers::IsContainedPath(c.path), c.contained) << c.path;
}

TEST(XmlDocuments, LoadXmlDocumentParsesOrRaisesWithReasonAndPlace) {
    std::istringstream good("<?xml version=\"1.0\"?><doc a=\"1\"/>");
    auto doc = TkvCommonHelpers::LoadXmlDocument(good);
    ASSERT_TRUE(doc);
    ASSERT_TRUE(xmlDocGetRootElement(doc.get()));
    EXPECT_STREQ(reinterpret_cast<const char*>(xmlDocGetRootElement(doc.get())->name), "doc");

    std::istringstream bad("<doc>\n<open></doc>");
    try {
        TkvCommonHelpers::LoadXmlDocument(bad);
        ADD_FAILURE() << "no error";
    } catch (const kv::EDOMParseError& e) {
        std::string message = e.what();
        EXPECT_EQ(message.rfind("XML Parse Error:\n\rReason: ", 0), 0u) << message;
        EXPECT_NE(message.find("\n\rError on line 2, position "), std::string::npos) << message;
        EXPECT_STREQ(e.ClassName(), "EDOMParseError");
    }
    std::istringstream empty("");
    EXPECT_THROW(TkvCommonHelpers::LoadXmlDocument(empty), kv::EDOMParseError);
    // No external entity is fetched.
    std::istringstream external("<!DOCTYPE d [<!ENTITY e SYSTEM \"/etc/passwd\">]><d>&e;</d>");
    auto withEntity = TkvCommonHelpers::LoadXmlDocument(external);
    std::unique_ptr<xmlChar, void (*)(void*)> text(xmlNodeGetContent(xmlDocGetRootElement(withEntity.get())),
                                                  xmlFree);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(text.get())).find("root:"), std::string::npos);
}

TEST(XmlDocuments, TransformationsComeFromResources) {
    const char* names[] = {"kvUsers2Dp.xtr",    "kvUsers2Xml.xtr",   "kvNodes2Dp.xtr",
                           "kvNodes2Xml.xtr",   "kvSettings2Dp.xtr", "kvSettings2Xml.xtr"};
    std::vector<kvtest::FakeItem> items;
    for (const char* name : names) items.push_back({name, std::string("<t name=\"") + name + "\"/>"});
    kvtest::SetFakeResources(items);
    auto nameOf = [](const kv::TXmlDocument& doc) {
        std::unique_ptr<xmlChar, void (*)(void*)> name(
            xmlGetProp(xmlDocGetRootElement(doc.get()), reinterpret_cast<const xmlChar*>("name")), xmlFree);
        return std::string(reinterpret_cast<const char*>(name.get()));
    };
    kv::TXmlTransformationPair pairs[] = {TkvCommonHelpers::UsersTransformations(),
                                          TkvCommonHelpers::NodesTransformations(),
                                          TkvCommonHelpers::SettingsTransformations()};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(nameOf(pairs[i][0]), names[2 * i]);
        EXPECT_EQ(nameOf(pairs[i][1]), names[2 * i + 1]);
    }
    EXPECT_EQ(kvtest::OutstandingFakeResources(), 0);
    // A document that the library lacks is an empty stream, which does not parse.
    kvtest::SetFakeResources({});
    EXPECT_THROW(TkvCommonHelpers::NodesTransformations(), kv::EDOMParseError);
}

}  // namespace
