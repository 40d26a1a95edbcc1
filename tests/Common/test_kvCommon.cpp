#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <map>
#include <thread>
#include <unistd.h>
#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>

#include "fixtures/kvTempDir.h"
#include "kvCommon.h"
#include "kvResourceIndex.h"
#include "Text/kvText.h"

namespace {

namespace fs = std::filesystem;
using kv::TkvFileHelpers;
using kv::TkvHelpers;
using kv::TkvLocaleHelpers;

std::vector<std::string> Lines(const kv::TStringList& list) {
    std::vector<std::string> lines;
    for (int i = 0; i < list.Count(); ++i) lines.push_back(list[i]);
    return lines;
}

TEST(StringHash, FollowsTheBase64Modulo30853Rule) {
    struct Case {
        std::string text;
        std::int32_t hash;
    } cases[] = {
        {"", 0},
        {"A", 65},
        {"AB", 4226},
        {std::string("\xFF", 1), 255},
        {"ABC", (4226 * 64 + 67) % 30853},
        {"help.chm", -1},
    };
    for (const auto& c : cases) {
        std::int32_t expected = c.hash;
        if (expected < 0) {
            expected = 0;
            for (unsigned char b : c.text) expected = (expected * 64 + b) % 30853;
        }
        EXPECT_EQ(TkvHelpers::StringHash(c.text), expected) << c.text;
    }
    // Every answer lies in 0 .. 30852, whatever the bytes.
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    for (std::size_t n = 0; n < all.size(); ++n) {
        auto h = TkvHelpers::StringHash(std::string_view(all).substr(n));
        EXPECT_GE(h, 0);
        EXPECT_LT(h, 30853);
    }
}

TEST(GuidHash, HashesTheGuidBytesInMemoryOrder) {
    constexpr kv::GUID g = kv::MakeGUID("{04030201-0605-0807-090A-0B0C0D0E0F10}");
    std::string bytes;
    for (int i = 1; i <= 16; ++i) bytes += static_cast<char>(i);
    EXPECT_EQ(TkvHelpers::GuidHash(g), TkvHelpers::StringHash(bytes));
}

TEST(NewId64, IsAProductOfTwoHashesAndVaries) {
    std::set<std::int64_t> ids;
    for (int i = 0; i < 50; ++i) {
        auto id = TkvHelpers::NewId64();
        EXPECT_GE(id, 0);
        EXPECT_LE(id, std::int64_t{30852} * 30852);
        ids.insert(id);
    }
    EXPECT_GT(ids.size(), 40u);
    kv::GUID g = TkvHelpers::NewGuid();
    EXPECT_EQ(g.Data3 >> 12, 4);           // version 4
    EXPECT_EQ(g.Data4[0] & 0xC0, 0x80);    // variant 1
}

TEST(NameForValue, FindsTheFirstLineWhoseValueMatchesExactly) {
    kv::TStringList lines;
    lines.SetText("Soaring Blue=0\r\nClassic Layout=1\r\nOther=1\r\nNoValue\r\nEnglish (United States)=en-us\r\n");
    struct Case {
        const char* value;
        const char* name;
    } cases[] = {{"0", "Soaring Blue"}, {"1", "Classic Layout"}, {"en-us", "English (United States)"},
                 {"EN-US", ""},     {"2", ""},                   {"", ""}};
    for (const auto& c : cases) EXPECT_EQ(TkvHelpers::NameForValue(lines, c.value), c.name) << c.value;
}

TEST(VarRecToString, WritesEachKindAsText) {
    kv::TObject object;
    struct Case {
        kv::TVarRec arg;
        std::string text;
    } cases[] = {
        {std::int32_t{-42}, "-42"},
        {std::int64_t{1} << 40, "1099511627776"},
        {true, "-1"},
        {false, "0"},
        {'x', "x"},
        {char16_t{0x00E9}, "\xE9"},
        {1.5L, "1.5"},
        {1e20L, "1E20"},
        {1.5e-5L, "1.5E-5"},
        {kv::TCurrency{123450}, "12.345"},
        {kv::TCurrency{-20000}, "-2"},
        {std::string("abc"), "abc"},
        {std::u16string(u"caf\u00E9"), "caf\xE9"},
        {static_cast<const char*>("plain"), "plain"},
        {static_cast<const kv::TObject*>(&object), "TObject"},
        {kv::TClassRef{"TkvConfigManager"}, "TkvConfigManager"},
        {std::monostate{}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(TkvHelpers::VarRecToString(c.arg), c.text) << c.text;
    EXPECT_EQ(TkvHelpers::VarRecToWideString(std::u16string(u"\u4E2D")), u"\u4E2D");
    EXPECT_EQ(TkvHelpers::VarRecToWideString(std::string("caf\xE9")), u"caf\u00E9");
}

TEST(ModuleFolder, IsTheFolderOfTheRunningModuleWithATrailingSeparator) {
    fs::path folder = TkvHelpers::ModuleFolder();
    EXPECT_TRUE(folder.is_absolute());
    EXPECT_TRUE(folder.filename().empty()) << folder;
    EXPECT_EQ(fs::canonical(folder), fs::canonical("/proc/self/exe").parent_path());
}

TEST(ResourceStream, ReadsTheModulesOwnItemsAndRefusesOthers) {
    static const unsigned char stub[] = {'<', 'h', 't', 'm', 'l', '>'};
    static const kv::res::TkvResourceItem items[] = {{"R0001", stub, sizeof stub}};
    TkvHelpers::SetModuleResources(items);
    auto stream = TkvHelpers::ResourceStream("r0001");
    std::string text((std::istreambuf_iterator<char>(*stream)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "<html>");
    stream->clear();
    stream->seekg(2);
    EXPECT_EQ(stream->get(), 't');
    try {
        TkvHelpers::ResourceStream("R0009");
        FAIL() << "no exception";
    } catch (const kv::EResNotFound& e) {
        EXPECT_STREQ(e.ClassName(), "EResNotFound");
        EXPECT_EQ(e.Message(), "Resource R0009 not found");
    }
    TkvHelpers::SetModuleResources({});
}

// ---------------------------------------------------------------------------------------

TEST(Locales, TableHoldsTheWindowsIdsInOrder) {
    auto table = TkvLocaleHelpers::LocaleTable();
    ASSERT_EQ(table.size(), 223u);
    EXPECT_EQ(table.front(), 0x0436u);
    EXPECT_EQ(table[45], 0x0409u);
    EXPECT_EQ(table.back(), 0x0435u);
}

TEST(Locales, NamesComeFromTheLocaleIds) {
    struct Case {
        std::uint32_t id;
        const char* iso;
        const char* display;
    } cases[] = {
        {0x0409, "en-US", "English (United States)"},
        {0x0407, "de-DE", "German (Germany)"},
        {0x0C07, "de-AT", "German (Austria)"},
        {0x040C, "fr-FR", "French (France)"},
        {0x0411, "ja-JP", "Japanese (Japan)"},
        {0x0419, "ru-RU", "Russian (Russia)"},
        {0x0000, "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TkvLocaleHelpers::IsoLocaleName(c.id), c.iso) << std::hex << c.id;
        EXPECT_EQ(TkvLocaleHelpers::LocaleDisplayName(c.id), c.display) << std::hex << c.id;
    }
    EXPECT_EQ(TkvLocaleHelpers::LocaleInfoText(0x0409, TkvLocaleHelpers::LOCALE_SENGLANGUAGE), "English");
    EXPECT_EQ(TkvLocaleHelpers::LocaleInfoText(0x0409, TkvLocaleHelpers::LOCALE_SISO3166CTRYNAME), "US");
    EXPECT_EQ(TkvLocaleHelpers::LocaleInfoText(0x0407, TkvLocaleHelpers::LOCALE_SNATIVELANGNAME), "Deutsch");
    EXPECT_EQ(TkvLocaleHelpers::LocaleInfoText(0x0409, 12345), "");
}

TEST(Locales, LongCountryNamesAreCutAfter32Characters) {
    struct Case {
        std::string country;
        std::string shown;
    } cases[] = {
        {std::string(35, 'x'), std::string(35, 'x')},
        {std::string(36, 'x'), std::string(32, 'x') + "..."},
        {"Saint Vincent and the Grenadines of the Sea", "Saint Vincent and the Grenadines..."},
        {"The Democratic Republic of the    Congo", "The Democratic Republic of the..."},
    };
    for (const auto& c : cases) EXPECT_EQ(TkvLocaleHelpers::CutCountryName(c.country), c.shown) << c.country;
}

TEST(Locales, ListIsSortedNameCodeLinesBuiltOnce) {
    auto list = TkvLocaleHelpers::BuildLocaleList();
    ASSERT_GT(list->Count(), 150);
    EXPECT_TRUE(list->Sorted());
    for (int i = 1; i < list->Count(); ++i) EXPECT_LE(list->CompareStrings((*list)[i - 1], (*list)[i]), 0);
    for (int i = 0; i < list->Count(); ++i) {
        std::string code = list->ValueFromIndex(i);
        EXPECT_EQ(code, kv::AsciiLowerCase(code));
        EXPECT_NE(code.find('-'), std::string::npos) << (*list)[i];
    }
    EXPECT_EQ(TkvHelpers::NameForValue(*list, "en-us"), "English (United States)");
    EXPECT_EQ(TkvHelpers::LocaleNameOfCode("de-de"), "German (Germany)");
    EXPECT_EQ(TkvHelpers::LocaleNameOfCode("DE-DE"), "");
    EXPECT_EQ(TkvHelpers::LocaleNameOfCode(""), "");
    // Copies are independent of each other and of the process-wide list.
    list->Clear();
    EXPECT_EQ(TkvLocaleHelpers::BuildLocaleList()->Count(), TkvLocaleHelpers::BuildLocaleList()->Count());
    EXPECT_GT(TkvLocaleHelpers::BuildLocaleList()->Count(), 150);
}

TEST(Locales, NamesAreUtf8AndEachLocaleIsListedOnce) {
    auto list = TkvLocaleHelpers::BuildLocaleList();
    std::map<std::string, std::vector<std::string>> byCode;
    for (int i = 0; i < list->Count(); ++i) byCode[list->ValueFromIndex(i)].push_back(list->Names(i));
    for (const auto& [code, names] : byCode) {
        EXPECT_EQ(names.size(), 1u) << code << ": " << names.front() << " / " << names.back();
        EXPECT_TRUE(kv::IsValidUtf8(names.front())) << code;
        EXPECT_EQ(names.front().find('?'), std::string::npos) << code << ": " << names.front();
    }
    const struct {
        const char* code;
        const char* name;
    } cases[] = {
        {"fr-ci", "French (C\xC3\xB4te d\xE2\x80\x99Ivoire)"},
        {"fr-re", "French (R\xC3\xA9union)"},
        {"nb-no", "Norwegian Bokm\xC3\xA5l (Norway)"},
        {"mi-nz", "M\xC4\x81ori (New Zealand)"},
        {"en-us", "English (United States)"},
    };
    for (const auto& c : cases) EXPECT_EQ(TkvHelpers::LocaleNameOfCode(c.code), c.name) << c.code;
    // A long name is cut between characters, never inside one.
    const std::string cut = TkvLocaleHelpers::CutCountryName(std::string(31, 'x') + "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9");
    EXPECT_EQ(cut, std::string(31, 'x') + "\xC3\xA9...");
    EXPECT_EQ(TkvLocaleHelpers::CutCountryName("R\xC3\xA9union"), "R\xC3\xA9union");
}

TEST(Locales, ListIsBuiltOnceUnderConcurrentFirstUse) {
    std::vector<std::thread> threads;
    std::vector<int> counts(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&counts, i] { counts[i] = TkvLocaleHelpers::BuildLocaleList()->Count(); });
    for (auto& t : threads) t.join();
    for (int c : counts) EXPECT_EQ(c, counts[0]);
}

// ---------------------------------------------------------------------------------------

TEST(SizeText, ShowsBytesKilobytesMegabytesAndGigabytes) {
    struct Case {
        std::int64_t size;
        const char* text;
    } cases[] = {
        {-1, "-"},
        {0, "0&nbsp;bytes"},
        {1, "1&nbsp;byte"},
        {2, "2&nbsp;bytes"},
        {1023, "1023&nbsp;bytes"},
        {1024, "1&nbsp;KB"},
        {1536, "1.5&nbsp;KB"},
        {1100, "1.07&nbsp;KB"},
        {1048575, "1024&nbsp;KB"},
        {1048576, "1&nbsp;MB"},
        {1073741824, "1&nbsp;GB"},
        {std::int64_t{5} << 30, "5&nbsp;GB"},
        {std::int64_t{3} << 40, "3072&nbsp;GB"},
    };
    for (const auto& c : cases) EXPECT_EQ(TkvFileHelpers::SizeText(c.size), c.text) << c.size;
}

TEST(IsRelativePath, AnswersWhetherAPathGoesUnderTheModuleFolder) {
    struct Case {
        std::u16string path;
        bool relative;
    } cases[] = {
        {u"", false},          {u"D", false},          {u"C:\\Data", false}, {u"\\\\server\\share", false},
        {u"\\Data", false},    {u"/srv/data", false},  {u"~/data", false},   {u"$DATA", false},
        {u"Data", true},       {u"..\\Data2", true},   {u"../Data2", true},  {u"Data/Sub", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TkvFileHelpers::IsRelativePath(c.path), c.relative) << kv::WideToUtf8(c.path);
}

TEST(NormalizeSlashes, TurnsBackslashesIntoTheNativeSeparator) {
    EXPECT_EQ(TkvFileHelpers::NormalizeSlashes("Manual\\de-de\\help.chm"), "Manual/de-de/help.chm");
    EXPECT_EQ(TkvFileHelpers::NormalizeSlashes("images/logo.gif"), "images/logo.gif");
}

TEST(Files, ReadAndWriteWholeFiles) {
    kvtest::TempDir dir;
    std::string bytes("a\0b\r\n\xFF", 6);
    auto file = dir.path() / "data.bin";
    TkvFileHelpers::WriteFileText(file, bytes);
    EXPECT_EQ(TkvFileHelpers::ReadFileText(file), bytes);
    // Overwriting replaces the whole content and leaves no temporary file behind.
    TkvFileHelpers::WriteFileText(file, "short");
    EXPECT_EQ(TkvFileHelpers::ReadFileText(file), "short");
    EXPECT_EQ(TkvFileHelpers::ListFiles(dir.path(), "*", 0, kv::faAnyFile)->Count(), 1);
    // Failures: reading answers empty, writing raises the file-creation error.
    EXPECT_EQ(TkvFileHelpers::ReadFileText(dir.path() / "missing"), "");
    EXPECT_EQ(TkvFileHelpers::ReadFileText(dir.path()), "");
    EXPECT_THROW(TkvFileHelpers::WriteFileText(dir.path() / "no" / "folder.txt", "x"), kv::EFCreateError);
    try {
        TkvFileHelpers::WriteFileText(dir.path() / "no" / "folder.txt", "x");
    } catch (const kv::EFCreateError& e) {
        EXPECT_NE(e.Message().find("Cannot create file \""), std::string::npos);
        EXPECT_STREQ(e.ClassName(), "EFCreateError");
    }
}

TEST(Files, ARewriteKeepsThePermissionsOfTheOldFileAndANewFileTakesTheGivenMode) {
    kvtest::TempDir dir;
    auto file = dir.path() / "kvUsers.xml";
    TkvFileHelpers::WriteFileText(file, "one", 0600);
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    TkvFileHelpers::WriteFileText(file, "two");
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(TkvFileHelpers::ReadFileText(file), "two");
}

// Runs the body in a child process and answers its exit code (-1 when it did not exit).
template <class Body>
int InChild(Body body) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Files, AWriteThatFailsOrIsKilledHalfWayLeavesTheOldFileWhole) {
    kvtest::TempDir dir;
    auto file = dir.path() / "kvNodes.xml";
    const std::string old = "<nodes><node name=\"kept\"/></nodes>";
    TkvFileHelpers::WriteFileText(file, old);
    const std::string big(4 << 20, 'x');

    // A disk that fills up: the child may write no more than 64 KB per file.
    int code = InChild([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {65536, 65536};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        try {
            TkvFileHelpers::WriteFileText(file, big);
        } catch (const kv::EFCreateError&) {
            return 7;
        }
        return 0;
    });
    EXPECT_EQ(code, 7) << "the failed write was reported as success";
    EXPECT_EQ(TkvFileHelpers::ReadFileText(file), old);
    EXPECT_EQ(TkvFileHelpers::ListFiles(dir.path(), "*", 0, kv::faAnyFile | kv::faHidden)->Count(), 1);

    // A writer killed while it writes: the file is the old one or the whole new one.
    for (int round = 0; round < 5; ++round) {
        pid_t pid = ::fork();
        if (pid == 0) {
            for (;;) TkvFileHelpers::WriteFileText(file, big);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + 15 * round));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        std::string now = TkvFileHelpers::ReadFileText(file);
        EXPECT_TRUE(now == old || now == big) << "a half-written file of " << now.size() << " bytes";
    }
}

TEST(Files, SizeOfFilesFoldersAndMissingNames) {
    kvtest::TempDir dir;
    auto file = dir.Write("five.bin", "12345");
    EXPECT_EQ(TkvFileHelpers::FileSizeOf(file), 5);
    EXPECT_EQ(TkvFileHelpers::FileSizeOf(dir.path() / "missing"), -1);
    EXPECT_EQ(TkvFileHelpers::SizeText(TkvFileHelpers::FileSizeOf(dir.path() / "missing")), "-");
    EXPECT_EQ(TkvFileHelpers::FileSizeOf(dir.path()), 0);
    // A sparse file of 5 GiB takes no disk space.
    auto big = dir.path() / "big.bin";
    { std::ofstream(big).put('x'); }
    ASSERT_EQ(::truncate(big.c_str(), std::int64_t{5} << 30), 0);
    EXPECT_EQ(TkvFileHelpers::FileSizeOf(big), std::int64_t{5} << 30);
    EXPECT_EQ(TkvFileHelpers::SizeText(TkvFileHelpers::FileSizeOf(big)), "5&nbsp;GB");
}

TEST(Listings, ListFilesAndFoldersByMask) {
    kvtest::TempDir dir;
    dir.Write("index.html", "<html>");
    dir.Write("Header.HTML", "<h1>");
    dir.Write("style.css", "body{}");
    dir.Write(".hidden.html", "");
    dir.Write("kv_Ocean/index.html", "");
    dir.Write("kv_Forest/index.html", "");
    dir.Write("images/logo.gif", "GIF89a");

    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    struct Case {
        bool folders;
        const char* mask;
        int attributes;
        std::vector<std::string> names;
    } cases[] = {
        {false, "*.html", kv::faAnyFile, {".hidden.html", "Header.HTML", "index.html"}},
        {false, "*.html", kv::faAnyFile & ~kv::faHidden, {"Header.HTML", "index.html"}},
        {false, "*", kv::faAnyFile, {".hidden.html", "Header.HTML", "index.html", "style.css"}},
        {false, "*.*", kv::faAnyFile, {".hidden.html", "Header.HTML", "index.html", "style.css"}},
        {false, "?ndex.*", kv::faAnyFile, {"index.html"}},
        {true, "kv_*", kv::faAnyFile, {"kv_Forest", "kv_Ocean"}},
        {true, "*", kv::faAnyFile, {".", "..", "images", "kv_Forest", "kv_Ocean"}},
        {true, "*", kv::faAnyFile & ~kv::faDirectory, {}},
        {true, "KV_*", kv::faAnyFile, {"kv_Forest", "kv_Ocean"}},
    };
    for (const auto& c : cases) {
        auto list = c.folders ? TkvFileHelpers::ListFolders(dir.path(), c.mask, kv::kvListNamesOnly, c.attributes)
                              : TkvFileHelpers::ListFiles(dir.path(), c.mask, kv::kvListNamesOnly, c.attributes);
        EXPECT_EQ(sorted(Lines(*list)), c.names) << c.mask << (c.folders ? " folders" : " files");
    }

    // Full paths, the folder given with or without its trailing separator.
    for (fs::path folder : {dir.path(), dir.path() / ""}) {
        auto full = TkvFileHelpers::ListFiles(folder, "style.css", 0, kv::faAnyFile);
        ASSERT_EQ(full->Count(), 1);
        EXPECT_EQ((*full)[0], (dir.path() / "style.css").string());
    }
    // A folder that does not exist, or a file, lists nothing.
    EXPECT_EQ(TkvFileHelpers::ListFiles(dir.path() / "missing", "*", 0, kv::faAnyFile)->Count(), 0);
    EXPECT_EQ(TkvFileHelpers::ListFiles(dir.path() / "style.css", "*", 0, kv::faAnyFile)->Count(), 0);
}

TEST(Listings, KeepTheStateOfEachEntryForSizesAndChanges) {
    kvtest::TempDir dir;
    dir.Write("a.txt", "123");
    dir.Write("b.txt", "1234567");
    auto list = TkvFileHelpers::ListFiles(dir.path(), "*.txt", kv::kvListKeepState, kv::faAnyFile);
    ASSERT_EQ(list->Count(), 2);
    std::map<std::string, std::int64_t> sizes;
    for (int i = 0; i < list->Count(); ++i) {
        auto* state = dynamic_cast<kv::TSearchObject*>(list->Objects(i));
        ASSERT_NE(state, nullptr);
        sizes[state->SearchRec.Name] = TkvFileHelpers::ListItemSize(*list, i);
    }
    EXPECT_EQ(sizes["a.txt"], 3);
    EXPECT_EQ(sizes["b.txt"], 7);

    // Without a state object the size is read from the file named by the line.
    auto plain = TkvFileHelpers::ListFiles(dir.path(), "a.txt", 0, kv::faAnyFile);
    EXPECT_EQ(plain->Objects(0), nullptr);
    EXPECT_EQ(TkvFileHelpers::ListItemSize(*plain, 0), 3);

    // The remembered state tells a changed file from an unchanged one.
    kv::TSearchRec now;
    ASSERT_TRUE(kv::FindEntry(dir.path() / "a.txt", now));
    kv::TSearchObject remembered(now);
    EXPECT_TRUE(remembered.SameState(now));
    kv::TSearchRec otherCase = now;
    otherCase.Name = "A.TXT";
    EXPECT_TRUE(remembered.SameState(otherCase));
    dir.Write("a.txt", "12345");
    ASSERT_TRUE(kv::FindEntry(dir.path() / "a.txt", now));
    EXPECT_FALSE(remembered.SameState(now));
}

TEST(OwnedStringList, FreesItsObjectsWhenDestroyedEvenAfterTheirLinesWent) {
    struct Counted : kv::TObject {
        explicit Counted(int& n) : alive(n) { ++alive; }
        ~Counted() override { --alive; }
        int& alive;
    };
    int alive = 0;
    Counted* kept = nullptr;
    {
        kv::TOwnedStringList list;
        list.AddObject("a", std::make_unique<Counted>(alive));
        list.AddObject("b", std::make_unique<Counted>(alive));
        list.AddObject("c", std::unique_ptr<kv::TObject>());
        kept = static_cast<Counted*>(list.Objects(1));
        EXPECT_EQ(alive, 2);
        // Deleting or clearing lines does not free their objects.
        list.Delete(1);
        EXPECT_EQ(alive, 2);
        EXPECT_EQ(&kept->alive, &alive);
        list.Clear();
        EXPECT_EQ(alive, 2);
    }
    EXPECT_EQ(alive, 0);
}

TEST(Trees, DeleteCopyAndMoveFolders) {
    kvtest::TempDir dir;
    dir.Write("0/index.html", "zero");
    dir.Write("0/images/logo.gif", "GIF");

    EXPECT_TRUE(TkvFileHelpers::CopyTree(dir.path() / "0", dir.path() / "kv_custom2"));
    EXPECT_EQ(kvtest::ReadFileBytes(dir.path() / "kv_custom2/images/logo.gif"), "GIF");
    EXPECT_EQ(kvtest::ReadFileBytes(dir.path() / "0/index.html"), "zero");

    // Onto an existing folder the source goes inside it.
    fs::create_directory(dir.path() / "backup");
    EXPECT_TRUE(TkvFileHelpers::CopyTree(dir.path() / "0", dir.path() / "backup"));
    EXPECT_TRUE(fs::exists(dir.path() / "backup/0/index.html"));

    EXPECT_TRUE(TkvFileHelpers::MoveTree(dir.path() / "kv_custom2", dir.path() / "kv_Ocean"));
    EXPECT_FALSE(fs::exists(dir.path() / "kv_custom2"));
    EXPECT_EQ(kvtest::ReadFileBytes(dir.path() / "kv_Ocean/index.html"), "zero");

    EXPECT_TRUE(TkvFileHelpers::DeleteTree(dir.path() / "kv_Ocean"));
    EXPECT_FALSE(fs::exists(dir.path() / "kv_Ocean"));

    // Failures answer false: missing sources, a folder into itself.
    EXPECT_FALSE(TkvFileHelpers::DeleteTree(dir.path() / "kv_Ocean"));
    EXPECT_FALSE(TkvFileHelpers::CopyTree(dir.path() / "missing", dir.path() / "x"));
    EXPECT_FALSE(TkvFileHelpers::MoveTree(dir.path() / "missing", dir.path() / "x"));
    EXPECT_FALSE(TkvFileHelpers::CopyTree(dir.path() / "0", dir.path() / "0" / "images"));
    EXPECT_FALSE(TkvFileHelpers::MoveTree(dir.path() / "0", dir.path() / "0" / "sub"));
    EXPECT_TRUE(fs::exists(dir.path() / "0/index.html"));
}

}  // namespace
