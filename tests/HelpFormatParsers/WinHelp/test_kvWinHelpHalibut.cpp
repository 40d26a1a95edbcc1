// Help files that another program writes: halibut (a document tool) builds a WinHelp
// file with uncompressed topics, the old font header, keywords, contexts and titles,
// and a contents file that names its topics' context strings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "WinHelp/kvWinHelpKeywords.h"
#include "WinHelp/kvWinHelpSystem.h"
#include "kvWinHelpTestReader.h"
#include "WinHelp/kvWinHelpWindows.h"

namespace {

namespace fs = std::filesystem;

// The term "keywords" is marked in both chapters, so its index entry must list two topics, while
// "index term" is marked only in the subsection. KeywordsWithTheirTopics depends on exactly this
// layout.
const char* kDocument = R"(\title Sample Manual

\copyright Copyright 2024 Somebody

\C{intro} Introduction

This is \i{text} about \i{keywords}.

\H{intro-sub} A subsection

More text with an \I{index term}index entry.

\C{other} Another chapter

More \i{keywords} here.
)";

bool HaveHalibut() { return std::system("command -v halibut >/dev/null 2>&1") == 0; }

// Builds sample.hlp and sample.cnt from the document in Dir.
bool Build(const kvtest::TempDir& dir) {
    dir.Write("doc.but", kDocument);
    // The single quotes keep a folder name with blanks as one word. Changing into the folder first
    // makes the relative names work, and the log lands where SetUp looks for it.
    const std::string command = "cd '" + dir.path().string() + "' && halibut --winhelp=sample.hlp doc.but >halibut.log 2>&1";
    return std::system(command.c_str()) == 0 && fs::exists(dir.path() / "sample.hlp");
}

// The entries of the contents file: title = context string.
std::map<std::string, std::string> ContentsEntries(const fs::path& cnt) {
    std::map<std::string, std::string> entries;
    std::ifstream in(cnt);
    std::string line;
    while (std::getline(in, line)) {
        // getline strips only the line feed. A carriage return left behind would become part of
        // the context string and change its hash.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto eq = line.find('=');
        const auto blank = line.find(' ');
        // Lines without '=' name no topic, and lines starting with ':' are settings. An empty line
        // has no '=' and is skipped before line[0] is read.
        if (eq == std::string::npos || blank == std::string::npos || line[0] == ':') continue;
        // The number before the first blank is the level and is dropped. For "2 Title=ctx" blank
        // is 1 and eq is 7, so five characters from position 2 give "Title", and "ctx" becomes its
        // value. A repeated title keeps its last context.
        entries[line.substr(blank + 1, eq - blank - 1)] = line.substr(eq + 1);
    }
    return entries;
}

class Halibut : public testing::Test {
protected:
    void SetUp() override {
        if (!HaveHalibut()) GTEST_SKIP() << "halibut is not installed (scripts/deps.sh installs it)";
        // A fatal failure or a skip in SetUp keeps the test body from running, so the tests can
        // use reader without checking it for null.
        ASSERT_TRUE(Build(dir)) << kvtest::ReadFileBytes(dir.path() / "halibut.log");
        reader = std::make_unique<kvtest::TestReader>(dir.path() / "sample.hlp");
    }
    std::string Internal(const char* name) {
        std::string data;
        EXPECT_TRUE(reader->ReadHelpInternalFile(name, data)) << name;
        return data;
    }
    // Declared before reader and therefore destroyed after it: the reader is gone before the
    // folder with its help file goes.
    kvtest::TempDir dir;
    std::unique_ptr<kvtest::TestReader> reader;
};

TEST_F(Halibut, SystemFileAndWindows) {
    kv::THSystemFile& system = reader->GetSystemFile();
    EXPECT_EQ(system.Title(), "Sample Manual");
    ASSERT_TRUE(system.Copyright().has_value());
    EXPECT_EQ(*system.Copyright(), "Copyright 2024 Somebody");
    EXPECT_EQ(system.ContentsTopic(), 0u);
    EXPECT_GE(system.GetMinorVersion(), 16);
    ASSERT_EQ(system.WindowCount(), 1);
    EXPECT_EQ(system.GetWindow(0)->GetName(), "main");
}

TEST_F(Halibut, FontsOfTheOldHeader) {
    kv::THlpFontFile fonts(*reader);
    ASSERT_GT(fonts.FontCount(), 0);
    ASSERT_FALSE(fonts.FaceNames().empty());
    for (std::int32_t i = 0; i < fonts.FontCount(); ++i) {
        const kv::THlpFont& font = fonts.FontAt(i);
        EXPECT_FALSE(font.FaceName().empty());
        EXPECT_GT(font.FontSizeValue(), 0);
    }
}

TEST_F(Halibut, ContextsLeadToTopicsWithTheirTitles) {
    const auto entries = ContentsEntries(dir.path() / "sample.cnt");
    ASSERT_GE(entries.size(), 4u);
    kv::THlpContextFile contexts(Internal("|CONTEXT"));
    kv::THelpTLBFile titles(*reader, Internal("|TTLBTREE"));
    for (const auto& [title, context] : entries) {
        SCOPED_TRACE(context);
        // FindContext gives -1 for an unknown hash, so the sign has to be checked before the casts
        // to an unsigned offset below.
        const std::int64_t offset = contexts.FindContext(kv::ContextHash(context));
        ASSERT_GE(offset, 0);
        kv::AnsiString found;
        titles.TopicTitle(static_cast<std::uint32_t>(offset), false, found);
        // Top is exempt from the comparison of titles, but like the others it must show the
        // manual's title in the longer form requested with true.
        if (context != "Top") {
            EXPECT_EQ(found, title);
        }
        titles.TopicTitle(static_cast<std::uint32_t>(offset), true, found);
        EXPECT_NE(found.find(" (Sample Manual)"), std::string::npos);
    }
    EXPECT_EQ(contexts.FindContext(kv::ContextHash("no-such-context")), -1);
    std::string map;
    // The result is not checked: the map must count no entries whatever this call returns.
    reader->ReadHelpInternalFile("|CTXOMAP", map);
    EXPECT_EQ(kv::THelpMAPFile(map).MapEntryCount(), 0);
}

TEST_F(Halibut, KeywordsWithTheirTopics) {
    kv::TKeywordsSink sink;
    // Besides filling the sink, this call leaves the cache sample.IDS beside the help file, which
    // the last check looks for.
    reader->GetKeywordReader().ReadKKeywords(sink);
    kv::THelpTLBFile titles(*reader, Internal("|TTLBTREE"));
    std::map<std::string, std::vector<std::string>> found;
    for (std::int32_t i = 0; i < sink.Count(); ++i) {
        std::int32_t count = 0;
        const std::int32_t* topics = nullptr;
        const char* file = nullptr;
        const char* keyword = nullptr;
        sink.GetKeywordData(i, count, topics, file, keyword);
        for (std::int32_t t = 0; t < count; ++t) {
            kv::AnsiString title;
            titles.TopicTitle(static_cast<std::uint32_t>(topics[t]), false, title);
            // A keyword's titles are appended in the order of its topics, so the comparisons below
            // also fix that order. A keyword that was not read gives an empty list there and fails
            // the comparison.
            found[keyword].push_back(title);
        }
    }
    EXPECT_EQ(found["text"], std::vector<std::string>{"Chapter 1: Introduction"});
    EXPECT_EQ(found["index term"], std::vector<std::string>{"Section 1.1: A subsection"});
    EXPECT_EQ(found["keywords"], (std::vector<std::string>{"Chapter 1: Introduction", "Chapter 2: Another chapter"}));
    EXPECT_TRUE(fs::exists(dir.path() / "sample.IDS"));
}

}  // namespace
