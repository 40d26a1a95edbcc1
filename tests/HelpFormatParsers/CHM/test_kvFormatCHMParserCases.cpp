// The HTML Help reader on files of the help-file writer, for what chmcmd cannot make:
// windows, default-topic fallbacks, cross-file paths, topic and context lookups,
// associative keywords, merged files that merge back, damaged system files.
#include <gtest/gtest.h>

#include <functional>

#include "fixtures/kvChmBTreeWriter.h"
#include "fixtures/kvChmHelpWriter.h"
#include "fixtures/kvHlpBytes.h"
#include "fixtures/kvTempDir.h"
#include "CHM/kvFormatCHMParser.h"
#include "kvLinkSyntax.h"

namespace {

using kv::AnsiString;
using kv::ComPtr;
using kv::TkvFormatCHMParser;
using kv::WideString;
using kvtest::ChmEntry;
using kvtest::ChmHelpSpec;
using kvtest::ChmPage;
using kvtest::ChmWindowSpec;

// In the window tests this stands for a coordinate or size without a value. It is a marker, so it
// must not be mixed into arithmetic with real coordinates.
constexpr std::int32_t kNotSet = kv::kvWindowValueNotSet;

// The link carries the key u"key", the same one that Open gives to the parser. An lfn of -1 means
// the opened file itself, and 0 or more is an index into its merged files.
AnsiString TopicLink(const AnsiString& path, std::int32_t lfn = -1) {
    AnsiString link;
    kv::LinkSyntax()->BuildTopicLink(u"key", lfn, "", false, path, link);
    return link;
}

std::string Content(const ComPtr<kv::IkvTopic>& topic) { return topic ? topic->GetContent(false) : "<none>"; }

// These are the bytes a page of this title has when its body is empty. The path is left empty
// here, so comparisons with stored pages rely on the path not entering the page's data.
std::string PageBytes(const std::string& title) { return ChmPage("", title, "").data; }

// Replaces the bytes at At of the stored file Name.
std::vector<ChmEntry> Patch(std::vector<ChmEntry> files, const std::string& name, std::size_t at,
                            const std::string& bytes) {
    // A name that matches no entry changes nothing and reports nothing, so a misspelt name would
    // leave the files undamaged. The list is taken and returned by value, which lets several
    // patches be chained.
    for (ChmEntry& f : files)
        if (f.name == name) f.data = kvtest::hlp::Patched(f.data, at, bytes);
    return files;
}

class ChmCases : public ::testing::Test {
protected:
    std::filesystem::path Write(const std::string& name, const std::string& bytes) { return dir_.Write(name, bytes); }
    std::filesystem::path Write(const std::string& name, const ChmHelpSpec& spec) {
        return Write(name, kvtest::WriteChmHelp(spec));
    }
    // This overload takes the finished entries instead of a spec, so a test can alter the internal
    // files between ChmHelpFiles and the writing.
    std::filesystem::path Write(const std::string& name, std::vector<ChmEntry> files) {
        kvtest::ChmOptions options;
        options.files = std::move(files);
        return Write(name, kvtest::WriteChm(options));
    }
    // The outcome is checked with EXPECT, not ASSERT, so the parser is returned even when the open
    // did not go as wanted. Pass false for opens where the file has to be refused.
    static ComPtr<TkvFormatCHMParser> Open(const std::filesystem::path& file, bool opens = true) {
        ComPtr<TkvFormatCHMParser> r = kv::MakeCom<TkvFormatCHMParser>();
        EXPECT_EQ(r->Open(kv::Utf8ToWide(file.string()), u"key"), opens) << file;
        return r;
    }
    // Files is either a ChmHelpSpec or a list of entries, and overload resolution picks the
    // matching Write. The counter gives a new name per call, so a parser from an earlier call
    // keeps its own file on disk.
    template <class Files>
    ComPtr<TkvFormatCHMParser> OpenNew(const Files& files, bool opens = true) {
        return Open(Write("help" + std::to_string(++count_) + ".chm", files), opens);
    }

    // The files of one test share this directory, which is how a help file finds the merged files
    // written beside it. GoogleTest builds a new fixture for each test, so neither files nor the
    // counter carry over.
    kvtest::TempDir dir_;
    int count_ = 0;
};

// --- system files and windows ------------------------------------------------------

struct ContentsFileCase {
    const char* name;
    std::string system;
    // One window is written per element, in this order. An empty string gives a window that names
    // no contents file.
    std::vector<std::string> windowFiles;
    const char16_t* contentsFile;
};

TEST_F(ChmCases, TheContentsFileComesFromTheSystemFileElseFromTheFirstWindowThatNamesOne) {
    // In the first case window 0 names nothing, so window 1 supplies toc.hhc and other.hhc in
    // window 2 is not reached. In the second case the system file's main.hhc wins although a
    // window names another file.
    const ContentsFileCase cases[] = {
        {"none in the system file", "", {"", "toc.hhc", "other.hhc"}, u"toc.hhc"},
        {"one in the system file", "main.hhc", {"toc.hhc"}, u"main.hhc"},
        {"none anywhere", "", {"", ""}, u""},
    };
    for (const ContentsFileCase& c : cases) {
        SCOPED_TRACE(c.name);
        ChmHelpSpec spec;
        spec.contentsFile = c.system;
        // The windows are optional in the spec. The table has to be created before the loop can
        // push entries into it.
        spec.windows.emplace();
        for (const std::string& f : c.windowFiles) spec.windows->push_back({"w", "", f, 0, 0, 0, 0});
        EXPECT_EQ(OpenNew(spec)->ContentsFile(), c.contentsFile);
    }

    ChmHelpSpec spec;
    // The system file names no contents file here, so GetContents can reach /toc.hhc only through
    // the window.
    spec.windows = {{"main", "", "toc.hhc", 0, 0, 0, 0}};
    spec.files = {{"/toc.hhc", R"(<UL><LI><OBJECT type="text/sitemap"><param name="Name" value="Top"></OBJECT></UL>)", 1}};
    ComPtr<kv::IHelpTopicTree> tree;
    ASSERT_TRUE(OpenNew(spec)->GetContents(tree));
    ASSERT_EQ(tree->GetChildCount(), 1);
    EXPECT_EQ(tree->GetChild(0)->GetTitle(), u"Top");

    // A contents file that is not stored gives the root alone.
    spec.files.clear();
    ASSERT_TRUE(OpenNew(spec)->GetContents(tree));
    EXPECT_EQ(tree->GetChildCount(), 0);
}

TEST_F(ChmCases, WindowsAreReadFromTheirTableAndFoundByNameWithoutRegardToCase) {
    ChmHelpSpec spec;
    spec.title = "Windows";
    // The last four numbers are left, top, right and bottom, while the parser answers width and
    // height. For "first" that is 110 - 10 = 100 and 220 - 20 = 200, for "main" 95 - (-5) = 100.
    // In "third" the right and bottom edges are not set, so the sizes must stay kNotSet instead of
    // having left and top subtracted from them.
    spec.windows = {{"first", "First caption", "", 10, 20, 110, 220},
                    {"main", "Main caption", "", -5, 0, 95, 0x7FFFFFFF},
                    {"third", "", "", 1, 2, kNotSet, kNotSet}};
    ComPtr<TkvFormatCHMParser> r = OpenNew(spec);
    ASSERT_EQ(r->GetWindowCount(), 3);
    struct Want {
        std::string name;
        std::u16string caption;
        std::int32_t left, top, width, height;
    };
    const Want want[] = {{"first", u"First caption", 10, 20, 100, 200},
                         {"main", u"Main caption", -5, 0, 100, 0x7FFFFFFF},
                         {"third", u"", 1, 2, kNotSet, kNotSet}};
    for (int i = 0; i < 3; ++i) {
        ComPtr<kv::IkvHelpWindow> w = r->GetWindow(i);
        EXPECT_EQ(w->GetName(), want[i].name);
        EXPECT_EQ(w->GetCaption(), want[i].caption);
        EXPECT_EQ(w->GetLeft(), want[i].left);
        EXPECT_EQ(w->GetTop(), want[i].top);
        EXPECT_EQ(w->GetWidth(), want[i].width);
        EXPECT_EQ(w->GetHeight(), want[i].height);
        EXPECT_EQ(w->GetNonScrollingColor(), 0xFFFFFF);
    }
    // Comparing the raw pointers shows that both lookups hand out the same window object, not two
    // with equal values.
    EXPECT_EQ(r->GetWindowByName("MAIN").get(), r->GetWindow(1).get());
    EXPECT_EQ(r->GetWindowByName("Third").get(), r->GetWindow(2).get());
    // An unknown or empty name falls back to window 0, whereas an index outside 0 to 2 gives a
    // null pointer.
    EXPECT_EQ(r->GetWindowByName("nowhere").get(), r->GetWindow(0).get());
    EXPECT_EQ(r->GetWindowByName("").get(), r->GetWindow(0).get());
    EXPECT_FALSE(r->GetWindow(3));
    EXPECT_FALSE(r->GetWindow(-1));
}

struct WindowTableCase {
    const char* name;
    // Receives the well-formed files of the spec and returns them with the damage of this case.
    std::function<std::vector<ChmEntry>(std::vector<ChmEntry>)> change;
    std::vector<std::string> names;  // of the windows read; "main" alone: the default window
};

TEST_F(ChmCases, DamagedWindowTablesGiveTheWindowsThatCanBeReadOrTheDefaultWindow) {
    ChmHelpSpec spec;
    spec.title = "Title";
    spec.windows = {{"one", "", "", 0, 0, 0, 0}, {"two", "", "", 0, 0, 0, 0}, {"three", "", "", 0, 0, 0, 0}};
    // The table starts with an 8-byte header whose second 32-bit value, at offset 4, is the size
    // of one entry. Patching it changes the stride at which the entries are read while the entries
    // themselves stay as written.
    auto entrySize = [](std::uint32_t size) {
        return [size](std::vector<ChmEntry> f) { return Patch(std::move(f), "/#WINDOWS", 4, kvtest::hlp::LE32(size)); };
    };
    // Three entries of 196 bytes after the header make a table of 596 bytes. The lengths passed
    // below are smaller than that, so the resize only truncates.
    auto cut = [](std::size_t keep) {
        return [keep](std::vector<ChmEntry> files) {
            for (ChmEntry& f : files)
                if (f.name == "/#WINDOWS") f.data.resize(keep);
            return files;
        };
    };
    // An entry counts when its first 144 bytes lie in the table. With a stride of 144, the 588
    // bytes behind the header hold four entries (4 * 144 = 576), so four windows come back
    // although three were written, and the later ones start at the wrong places and have no name.
    // With 0xFFFFFFFF only the first entry fits; a 32-bit sum of 8 and that stride would wrap to
    // 7, back inside the table. Cutting to 543 bytes leaves the third entry 143 bytes and loses
    // it, 544 keeps it. The last case damages the name offset of the first entry, which costs the
    // name but not the window.
    const WindowTableCase cases[] = {
        {"as written", [](std::vector<ChmEntry> f) { return f; }, {"one", "two", "three"}},
        {"an entry size of 0", entrySize(0), {"main"}},
        {"an entry size below the part that is read", entrySize(143), {"main"}},
        {"an entry size of exactly that part", entrySize(144), {"one", "", "", ""}},
        {"an entry size beyond the table", entrySize(0xFFFFFFFFu), {"one"}},
        {"a last entry cut within its first 144 bytes", cut(8 + 2 * 196 + 143), {"one", "two"}},
        {"a last entry cut after its first 144 bytes", cut(8 + 2 * 196 + 144), {"one", "two", "three"}},
        {"a table without its header", cut(6), {"main"}},
        {"an empty table", cut(0), {"main"}},
        {"a name outside the strings",
         [](std::vector<ChmEntry> f) { return Patch(std::move(f), "/#WINDOWS", 8 + 8, kvtest::hlp::LE32(0xFFFFFFFFu)); },
         {"", "two", "three"}},
    };
    for (const WindowTableCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The files are built anew for each case, so damage does not add up. OpenNew also expects
        // success: a bad window table must not make the open fail.
        ComPtr<TkvFormatCHMParser> r = OpenNew(c.change(kvtest::ChmHelpFiles(spec)));
        std::vector<std::string> names;
        for (std::int32_t i = 0; i < r->GetWindowCount(); ++i) names.push_back(r->GetWindow(i)->GetName());
        EXPECT_EQ(names, c.names);
        // No written window is called "main", so this list can only mean the default window. It
        // takes its caption from the title of the help file and leaves its size unset.
        if (c.names == std::vector<std::string>{"main"}) {
            EXPECT_EQ(r->GetWindow(0)->GetCaption(), u"Title");
            EXPECT_EQ(r->GetWindow(0)->GetWidth(), kNotSet);
        }
    }
}

TEST_F(ChmCases, AFileWithoutAWindowTableHasTheDefaultWindow) {
    ChmHelpSpec spec;
    spec.title = "No Windows";
    ComPtr<TkvFormatCHMParser> r = OpenNew(spec);
    ASSERT_EQ(r->GetWindowCount(), 1);
    // The name matches nothing, so this goes through the fallback to window 0, which is the
    // default window here.
    ComPtr<kv::IkvHelpWindow> w = r->GetWindowByName("anything");
    EXPECT_EQ(w->GetName(), "main");
    EXPECT_EQ(w->GetCaption(), u"No Windows");
    EXPECT_EQ(std::vector<std::int32_t>({w->GetLeft(), w->GetTop(), w->GetWidth(), w->GetHeight()}),
              std::vector<std::int32_t>(4, kNotSet));
    r->Close();
    // The window is a copy: it outlives the open file.
    EXPECT_EQ(w->GetCaption(), u"No Windows");
    // A closed parser has no windows at all; the default window belongs to an open file.
    EXPECT_EQ(r->GetWindowCount(), 0);
}

struct SystemCase {
    const char* name;
    std::function<std::vector<ChmEntry>(std::vector<ChmEntry>)> change;
    const char16_t* title;
    const char* defaultTopic;
};

// The system file is a 4-byte version followed by records, each made of a 16-bit code, a 16-bit
// length and the data. The cases show code 3 carrying the title and code 2 the default topic.
// Every variant must still open, with whatever could be read.
TEST_F(ChmCases, SystemRecordsAreReadAsFarAsTheyLieInTheFile) {
    ChmHelpSpec spec;
    spec.title = "Title";
    spec.defaultTopic = "start.htm";
    // A record with a code that sets neither value checked here. The records that the cases append
    // lie behind it, so the reader has to step over it by its length to reach them.
    spec.extraSystemRecords = {{9, "ignored"}};
    // The inner lambda copies f, because it is stored in the case table and runs after this call
    // has returned.
    auto system = [](std::function<void(std::string&)> f) {
        return [f](std::vector<ChmEntry> files) {
            for (ChmEntry& e : files)
                if (e.name == "/#SYSTEM") f(e.data);
            return files;
        };
    };
    // A later record replaces an earlier one with the same code, so "Cut" takes the place of
    // "Title". Its length claims 500 bytes, but the three that exist are used. Two bytes are too
    // few for a record header and are ignored. Cutting to 4 bytes leaves a version without
    // records, and 3 bytes not even that; both give empty values, the same as having no system
    // file.
    const SystemCase cases[] = {
        {"as written", system([](std::string&) {}), u"Title", "start.htm"},
        {"a last record longer than the file", system([](std::string& s) { s += kvtest::hlp::LE16(3) + kvtest::hlp::LE16(500) + "Cut"; }),
         u"Cut", "start.htm"},
        {"a text without its NUL", system([](std::string& s) { s += kvtest::hlp::LE16(2) + kvtest::hlp::LE16(4) + "a.ht"; }),
         u"Title", "a.ht"},
        {"a record header cut short", system([](std::string& s) { s += kvtest::hlp::LE16(3); }), u"Title", "start.htm"},
        {"only the version", system([](std::string& s) { s.resize(4); }), u"", ""},
        {"shorter than the version", system([](std::string& s) { s.resize(3); }), u"", ""},
        {"no system file",
         [](std::vector<ChmEntry> files) {
             std::erase_if(files, [](const ChmEntry& e) { return e.name == "/#SYSTEM"; });
             return files;
         },
         u"", ""},
    };
    for (const SystemCase& c : cases) {
        SCOPED_TRACE(c.name);
        ComPtr<TkvFormatCHMParser> r = OpenNew(c.change(kvtest::ChmHelpFiles(spec)));
        EXPECT_EQ(r->GetTitle(), c.title);
        EXPECT_EQ(r->GetDefaultTopicPath(), c.defaultTopic);
    }
}

// --- topics ---------------------------------------------------------------------------

struct DefaultTopicCase {
    const char* name;
    std::string stored;  // the default topic of the system file
    std::vector<std::string> pages;
    std::string content;  // of the topic answered, "<none>" for none
    // What GetDefaultTopicPath answers once the topic has been requested. The request rewrites it,
    // so it can differ from the stored value even when no topic was found.
    std::string pathAfter;
};

TEST_F(ChmCases, TheDefaultTopicFallsBackToIndexHtmlThenIndexHtm) {
    // The title of each page is its file name, so the content tells which page was answered. In
    // the last case missing.htm, index.html and index.htm are tried in turn and fail, and the last
    // name tried stays behind as the path.
    const DefaultTopicCase cases[] = {
        {"the stored default", "start.htm", {"start.htm", "index.html"}, PageBytes("start.htm"), "start.htm"},
        {"a default that is not stored", "missing.htm", {"index.html", "index.htm"}, PageBytes("index.html"), "index.html"},
        {"no default, index.htm only", "", {"index.htm"}, PageBytes("index.htm"), "index.htm"},
        {"an empty stored page", "empty.htm", {"index.html"}, PageBytes("index.html"), "index.html"},
        {"nothing to fall back to", "missing.htm", {"other.htm"}, "<none>", "index.htm"},
    };
    for (const DefaultTopicCase& c : cases) {
        SCOPED_TRACE(c.name);
        ChmHelpSpec spec;
        spec.defaultTopic = c.stored;
        for (const std::string& p : c.pages) spec.files.push_back(ChmPage("/" + p, p, ""));
        // This page exists in every case but is the stored default in just one. There its empty
        // content counts as no topic, so the search goes on to index.html.
        spec.files.emplace_back("/empty.htm", "", 1);
        ComPtr<TkvFormatCHMParser> r = OpenNew(spec);
        EXPECT_EQ(Content(r->GetTopic(TopicLink("id-default"))), c.content);
        EXPECT_EQ(r->GetDefaultTopicPath(), c.pathAfter);
        // The path found stays: the next request reads it at once.
        EXPECT_EQ(Content(r->GetTopic(TopicLink("id-default"))), c.content);
    }
}

TEST_F(ChmCases, TopicPathsLoseTheirAnchorAndQueryAndNameMergedFilesWithMsIts) {
    ChmHelpSpec other;
    other.files = {ChmPage("/page.htm", "other page", ""), ChmPage("/deep/x.htm", "other x", "")};
    Write("other.chm", other);
    ChmHelpSpec lone;
    // This file lies in the same directory but is not merged by main.chm. Links to it must find
    // nothing, which shows that the lookup uses the list of merged files and not the disk.
    lone.files = {ChmPage("/page.htm", "lone page", "")};
    Write("lone.chm", lone);
    ChmHelpSpec spec;
    spec.merged = {"other.chm"};
    // /page.htm exists in all three help files with different titles, so the content shows which
    // file a link was resolved to.
    spec.files = {ChmPage("/page.htm", "own page", ""), ChmPage("/style.css", "css", "", 0)};
    ComPtr<TkvFormatCHMParser> r = Open(Write("main.chm", spec));

    struct PathCase {
        AnsiString link;
        std::string content;
    };
    AnsiString search, macro;
    kv::LinkSyntax()->BuildSearchLink("key", "", "words", search);
    kv::LinkSyntax()->BuildMacroLink(u"key", -1, "", "JumpId(x)", macro);
    // An MS-ITS path is matched by the bare file name, so the directory c:\help and the capitals
    // of OTHER.CHM make no difference. Search links, macro links and text that is no link at all
    // give a null topic and no exception.
    const PathCase cases[] = {
        {TopicLink("page.htm"), PageBytes("own page")},
        {TopicLink("/page.htm"), PageBytes("own page")},
        {TopicLink("page.htm#top"), PageBytes("own page")},
        {TopicLink("page.htm?x=1"), PageBytes("own page")},
        {TopicLink("page.htm?x=1#top"), PageBytes("own page")},
        {TopicLink("page.htm", 0), PageBytes("other page")},
        {TopicLink("page.htm", 7), PageBytes("own page")},  // no merged file 7: the file itself
        {TopicLink("MS-ITS:other.chm::/page.htm"), PageBytes("other page")},
        {TopicLink("MS-ITS:c:\\help\\OTHER.CHM::/deep/x.htm#a"), PageBytes("other x")},
        {TopicLink("MS-ITS:lone.chm::/page.htm"), "<none>"},  // not merged
        {TopicLink("MS-ITS:other.chm/page.htm"), "<none>"},   // no "::/"
        {TopicLink("MS-ITS"), "<none>"},
        {TopicLink("ms-its:other.chm::/page.htm"), "<none>"},  // the prefix is matched with case
        {TopicLink("missing.htm"), "<none>"},
        {TopicLink(""), "<none>"},
        {search, "<none>"},
        {macro, "<none>"},
        {"not a link", "<none>"},
    };
    for (const PathCase& c : cases) EXPECT_EQ(Content(r->GetTopic(c.link)), c.content) << c.link;
    EXPECT_EQ(r->GetTopic(TopicLink("style.css"))->GetContentType(), "text/css");
}

// --- topic numbers and context numbers ------------------------------------------------

TEST_F(ChmCases, TopicTitlesUrlsAndContextsComeFromTheFileThatTheKeywordNames) {
    ChmHelpSpec other;
    other.topics = {{"Other zero", "o0.htm"}, {"Other one", "sub/o1.htm"}};
    other.contexts = {{7, "o1.htm"}};
    Write("Other.chm", other);
    ChmHelpSpec spec;
    spec.merged = {"other.chm"};  // found without regard to case
    spec.topics = {{"Zero", "a.htm"}, {"", "b.htm"}, {"Two", "html/c.htm"}};
    // The number 100 occurs twice to fix which pair wins, and -2 checks that context numbers keep
    // their sign.
    spec.contexts = {{100, "a.htm"}, {-2, "html/c.htm"}, {100, "b.htm"}};
    ComPtr<TkvFormatCHMParser> r = Open(Write("main.chm", spec));
    ASSERT_EQ(r->MergedFiles().size(), 1u);

    // The full path of the opened file. An empty file name addresses the same file in the title
    // lookup.
    const std::string self = kv::WideToAnsi(r->GetFileName());
    auto title = [&](const AnsiString& file, std::int32_t topic) {
        // Starting from a non-empty text proves that a failed lookup clears the title instead of
        // leaving the caller's old value in place.
        WideString t = u"untouched";
        r->GetTopicTitle(file, topic, true, t);
        return t;
    };
    auto url = [&](const AnsiString& file, std::int32_t topic) {
        WideString path;
        r->GetTopicURL(kv::AnsiToWide(file), topic, path);
        return path;
    };
    auto context = [&](const AnsiString& file, std::int32_t number) {
        WideString path;
        r->GetContextTopic(kv::AnsiToWide(file), number, path);
        return path;
    };
    EXPECT_EQ(title(self, 0), u"Zero");
    EXPECT_EQ(title("", 2), u"Two");
    EXPECT_EQ(title(self, 1), u"");  // a title offset outside the strings
    EXPECT_EQ(title(self, 3), u"");
    EXPECT_EQ(title(self, -1), u"");
    // Only the last part of the path decides, so a directory that does not exist does no harm. A
    // name that is neither the file nor one of its merged files gives an empty text, not the
    // titles of the opened file.
    EXPECT_EQ(title("elsewhere/other.chm", 1), u"Other one");
    EXPECT_EQ(title("unknown.chm", 0), u"");

    // URLs come back with a leading slash, although the spec gives them without one. The context
    // paths further down come back as they were given.
    EXPECT_EQ(url(self, 2), u"/html/c.htm");
    EXPECT_EQ(url("other.chm", 1), u"/sub/o1.htm");
    EXPECT_EQ(url("other.chm", 2), u"");
    EXPECT_EQ(url("unknown.chm", 0), u"");

    EXPECT_EQ(context(self, 100), u"a.htm");  // the first pair of that number
    EXPECT_EQ(context(self, -2), u"html/c.htm");
    EXPECT_EQ(context(self, 5), u"");
    EXPECT_EQ(context("OTHER.chm", 7), u"o1.htm");
    // The number 100 exists in the opened file alone. A lookup in a merged file must not fall back
    // to it.
    EXPECT_EQ(context("other.chm", 100), u"");
}

TEST_F(ChmCases, TopicAndContextTablesThatPointOutsideTheirFilesAnswerNothing) {
    ChmHelpSpec spec;
    spec.topics = {{"Zero", "a.htm"}, {"One", "b.htm"}};
    spec.contexts = {{1, "a.htm"}, {2, "b.htm"}};
    std::vector<ChmEntry> files = kvtest::ChmHelpFiles(spec);
    // Topic records are 16 bytes long, and the value at offset 8 leads to the URL table. Topic 1
    // now points outside that table, yet its title is found by another offset and must still be
    // readable.
    files = Patch(std::move(files), "/#TOPICS", 16 + 8, kvtest::hlp::LE32(1000));  // topic 1's record
    files = Patch(std::move(files), "/#URLTBL", 8, kvtest::hlp::LE32(5000));       // topic 0's URL
    files = Patch(std::move(files), "/#IVB", 0, kvtest::hlp::LE32(1000));          // more pairs than stored
    // Behind the 4-byte header come pairs of 8 bytes, a number and then the offset of its path.
    // This hits the offset of the second pair, the one for context 2.
    files = Patch(std::move(files), "/#IVB", 4 + 8 + 4, kvtest::hlp::LE32(0xFFFFFFF0u));
    for (ChmEntry& f : files)
        if (f.name == "/#TOPICS") f.data += "tail";  // a part entry, not a topic
    ComPtr<TkvFormatCHMParser> r = OpenNew(files);
    WideString path;
    r->GetTopicURL(r->GetFileName(), 0, path);
    EXPECT_EQ(path, u"");
    r->GetTopicURL(r->GetFileName(), 1, path);
    EXPECT_EQ(path, u"");
    // The four bytes of "tail" are less than one record, so the topics end at index 1.
    r->GetTopicURL(r->GetFileName(), 2, path);
    EXPECT_EQ(path, u"");
    WideString title;
    r->GetTopicTitle("", 1, false, title);
    EXPECT_EQ(title, u"One");
    // The first pair is intact and must be answered even though the header claims more pairs than
    // there are.
    r->GetContextTopic(u"", 1, path);
    EXPECT_EQ(path, u"a.htm");
    // The path still holds "a.htm" from the call before. Clearing it keeps that old value from
    // deciding the next check.
    path.clear();
    r->GetContextTopic(u"", 2, path);
    EXPECT_EQ(path, u"");
    r->GetContextTopic(u"", 0, path);
    EXPECT_EQ(path, u"");
}

TEST_F(ChmCases, StringsThatTheOpenNeedsMustBeStoredOthersRaiseWhenAsked) {
    ChmHelpSpec spec;
    spec.writeStrings = false;
    spec.windows = {{"main", "", "", 0, 0, 0, 0}};
    // Window names lie in the strings file, so with a window table and no strings the open itself
    // fails. Below, without windows, the same lack shows only when a title is asked for.
    OpenNew(spec, false);

    spec.windows.reset();
    spec.topics = {{"Zero", "a.htm"}};
    ComPtr<TkvFormatCHMParser> r = OpenNew(spec);
    WideString title;
    // The message is checked along with the type, so the exception is caught by hand, and
    // ADD_FAILURE reports a call that returns normally.
    try {
        r->GetTopicTitle("", 0, false, title);
        ADD_FAILURE() << "no error";
    } catch (const kv::EParseFileError& e) {
        EXPECT_NE(std::string(e.what()).find("corrupted (4)."), std::string::npos) << e.what();
    }
}

// --- merged files ---------------------------------------------------------------------

TEST_F(ChmCases, MergedFilesAreOpenedOncePerOpenAndAFileThatMergesBackStopsThere) {
    ChmHelpSpec a, b, c;
    a.title = "A";
    // B.CHM and b.chm are one file in two spellings, so the second adds no further reader. The
    // entries that cannot be used must not make the open of A fail.
    a.merged = {"B.CHM", "missing.chm", "..\\elsewhere\\c.chm", "b.chm", "bad.chm", "."};
    b.title = "B";
    b.merged = {"a.chm", "c.chm"};
    c.title = "C";
    const auto aFile = Write("a.chm", a);
    Write("b.chm", b);
    Write("c.chm", c);
    Write("bad.chm", "not a help file");
    ComPtr<TkvFormatCHMParser> r = Open(aFile);

    // Depth first: A opens B; B opens A again (the help file itself is not counted as
    // merged), and that second A finds B loaded and opens C; so when A comes to C
    // itself, C is loaded already. Missing, damaged and unusable names are left out.
    auto titles = [](const TkvFormatCHMParser& p) {
        std::vector<std::u16string> t;
        for (const auto& m : p.MergedFiles()) t.push_back(m.Reader->GetTitle());
        return t;
    };
    ASSERT_EQ(titles(*r), std::vector<std::u16string>({u"B"}));
    // This and ra refer to readers held by the tree under r. The second Open below builds that
    // tree anew, so they must not be used after it.
    const TkvFormatCHMParser& rb = *r->MergedFiles()[0].Reader;
    // The path carries the spelling on disk, b.chm, not the B.CHM of the merge list.
    EXPECT_EQ(r->MergedFiles()[0].Path, kv::Utf8ToWide((dir_.path() / "b.chm").string()));
    ASSERT_EQ(titles(rb), std::vector<std::u16string>({u"A"}));
    const TkvFormatCHMParser& ra = *rb.MergedFiles()[0].Reader;
    ASSERT_EQ(titles(ra), std::vector<std::u16string>({u"C"}));
    EXPECT_TRUE(titles(*ra.MergedFiles()[0].Reader).empty());

    EXPECT_EQ(r->GetLinkedFileIndex(u"B.chm"), 0);
    EXPECT_EQ(r->GetLinkedFileIndex(u"c.chm"), -1);  // not merged by A directly
    EXPECT_EQ(r->GetLinkedFileIndex(u"a.chm"), -1);
    // The search starts with the parser itself and goes down through the merged files. So a.chm
    // gives r, not the second A below B, and C is found two levels deeper, where
    // GetLinkedFileIndex looks only at direct merges.
    EXPECT_EQ(r->FindParserForFile(u"a.chm"), r.get());
    EXPECT_EQ(r->FindParserForFile(u"x/b.chm"), &rb);
    EXPECT_EQ(r->FindParserForFile(u"C.CHM"), ra.MergedFiles()[0].Reader.get());
    EXPECT_EQ(r->FindParserForFile(u"nothing.chm"), nullptr);

    // Every open starts its list afresh.
    EXPECT_TRUE(r->Open(kv::Utf8ToWide(aFile.string()), u"again"));
    EXPECT_EQ(titles(*r), std::vector<std::u16string>({u"B"}));
    EXPECT_EQ(r->GetKey(), u"again");
    // A copy of A under another name. Its B opens a.chm from disk, and that A opens C, so the
    // files loaded by r have no effect on this parser.
    ComPtr<TkvFormatCHMParser> second = Open(Write("d.chm", a));
    EXPECT_EQ(titles(*second), std::vector<std::u16string>({u"B"}));
    EXPECT_EQ(titles(*second->MergedFiles()[0].Reader->MergedFiles()[0].Reader), std::vector<std::u16string>({u"C"}));
}

TEST_F(ChmCases, KeywordIndexesCollectTheMergedFilesAndDamageFailsThemLoudly) {
    using kvtest::BTreeOptions;
    auto tree = [](std::vector<kvtest::BTreeKeyword> k) {
        BTreeOptions o;
        o.keywords = std::move(k);
        return kvtest::WriteBTree(o);
    };
    ChmHelpSpec other;
    other.topics = {{"Other topic", "o.htm"}};
    // "link" has no topics of its own and only refers to "shared". It must not appear in the
    // collected index, which is why the count below is 3 and not 4.
    other.associativeBTree = tree({{u"shared", {0}, {}}, {u"link", {}, u"shared"}});
    Write("other.chm", other);
    ChmHelpSpec spec;
    spec.merged = {"other.chm"};
    spec.topics = {{"Own topic", "a.htm"}};
    spec.associativeBTree = tree({{u"shared", {0}, {}}, {u"own", {0}, {}}});
    spec.keywordBTree = tree({{u"k", {0}, {}}});
    ComPtr<TkvFormatCHMParser> r = Open(Write("main.chm", spec));

    ComPtr<kv::IkvKeywords> a = r->GetAssociativeKeywords();
    ASSERT_EQ(a->GetCount(), 3);
    std::vector<std::string> files;
    for (std::int32_t i = 0; i < 3; ++i) {
        AnsiString keyword, file, title;
        a->GetEntry(i)->GetKeyword(keyword);
        a->GetEntry(i)->GetFileName(file);
        a->GetEntry(i)->GetTopicTitle(0, false, title);
        files.push_back(keyword + " " + std::filesystem::path(file).filename().string() + " " + title);
    }
    // "own" has to come first, so it stays out of the sorting. The two "shared" entries may come
    // in either order, and sorting the rest keeps the test from depending on it.
    std::sort(files.begin() + 1, files.end());
    EXPECT_EQ(files, std::vector<std::string>({"own main.chm Own topic", "shared main.chm Own topic",
                                               "shared other.chm Other topic"}));
    // Only the main file has a keyword index, so nothing is added from the merged one.
    EXPECT_EQ(r->GetKeywords()->GetCount(), 1);

    // A damaged keyword index fails where it is built: the open for the associative
    // keywords, the first request for the keyword index.
    spec.keywordBTree.resize(80);
    // The damaged keyword index does not hinder the open, since it is not read until GetKeywords
    // is called.
    ComPtr<TkvFormatCHMParser> damaged = OpenNew(spec);
    EXPECT_THROW(damaged->GetKeywords(), kv::EParseFileError);
    spec.associativeBTree.resize(80);
    OpenNew(spec, false);
}

// --- the search walk ------------------------------------------------------------------

TEST_F(ChmCases, TheSearchWalkTakesThePagesOfTheDirectoryInOrderUpToItsLastEntry) {
    ChmHelpSpec spec;
    // Keeps the entries in the order given, so b.HTML comes before a.htm and the walk can be seen
    // to follow the directory and not the alphabet.
    spec.keepOrder = true;
    // The extension decides what counts as a page, without regard to case, and it is taken from
    // the last part of the path. So /dir.htm/file is passed over, as is the style sheet, while the
    // empty page is still delivered.
    spec.files = {ChmPage("/b.HTML", "Bee", "buzz words"), ChmPage("/a.htm", "Ay", "<i>plain</i> words", 0),
                  ChmEntry("/notes.TXT", "text words", 1),     ChmPage("/style.css", "", "", 1),
                  ChmEntry("/dir.htm/file", "no page", 1),     ChmEntry("/empty.htm", "", 1),
                  ChmPage("/zz.htm", "Zed", "last words")};
    ComPtr<TkvFormatCHMParser> r = OpenNew(spec);
    auto walk = [&] {
        std::vector<std::string> seen;
        AnsiString text, link, want;
        WideString title;
        // The guard ends the loop if Next does not stop by itself. In that case the check after
        // the loop fails, since Next would still return true.
        for (int guard = 0; guard < 50 && r->Next(text, title, link); ++guard) {
            seen.push_back(kv::WideToUtf8(title) + "|" + text);
            // The link is checked for the first page only. It holds the path without its leading
            // slash and the window name "main".
            std::string path = seen.size() == 1 ? "b.HTML" : "";
            if (!path.empty()) {
                kv::LinkSyntax()->BuildTopicLink(u"key", -1, "main", false, path, want);
                EXPECT_EQ(link, want);
            }
        }
        EXPECT_FALSE(r->Next(text, title, link));
        return seen;
    };
    // Title and text are joined by "|" here. The text itself begins with the title, directly
    // followed by the body without its tags, hence "Beebuzz words". The text file has no title,
    // and the empty page has neither.
    const std::vector<std::string> want = {"Bee|Beebuzz words", "Ay|Ayplain words", "|text words", "|", "Zed|Zedlast words"};
    r->Reset();
    EXPECT_EQ(walk(), want);
    // The second walk must equal the first, so Reset has to bring back the full starting state
    // after a walk that ran to its end.
    r->Reset();
    EXPECT_EQ(walk(), want);
}

TEST_F(ChmCases, ASearchWalkPassesOverPagesThatCannotBeRead) {
    ChmHelpSpec spec;
    spec.files = {ChmPage("/a.htm", "A", "first"), ChmPage("/b.htm", "B", "second", 0), ChmPage("/c.htm", "C", "third")};
    spec.files[1].length = 1000000;  // reaches beyond the file
    ComPtr<TkvFormatCHMParser> r = OpenNew(spec);
    AnsiString text, link;
    WideString title;
    std::vector<std::string> titles;
    r->Reset();
    // The unreadable page must neither throw nor end the walk: Next moves on to C within the same
    // call.
    for (int guard = 0; guard < 10 && r->Next(text, title, link); ++guard) titles.push_back(kv::WideToUtf8(title));
    EXPECT_EQ(titles, (std::vector<std::string>{"A", "C"}));
}

}  // namespace
