// A help file that another program writes: halibut (a document tool) builds a WinHelp
// file whose topics fill several plain 4 KB blocks, and a contents file that names the
// topics by their context strings. Opened through the format manager, the reader finds
// each topic by its context string and reads its paragraphs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures/kvTempDir.h"
#include "kvFormatManager.h"
#include "kvLinkSyntax.h"
#include "WinHelp/kvWinHelpTopic.h"
#include "WinHelp/kvWinHelpTopicSet.h"

namespace {

namespace fs = std::filesystem;
using kv::AnsiString;
using kv::ComPtr;

// One sentence with its blank is 42 characters, so 6 repeats, 8 paragraphs and 6 chapters make
// about 12,000 characters, more than two 4 KB blocks. Smaller numbers could let the topics fit one
// block.
constexpr int kChapters = 6;
constexpr int kParagraphs = 8;

// Builds the source text and also the text searched for later, so the two cannot drift apart. Both
// numbers are followed by fixed words, so one sentence is never the beginning of another.
std::string Paragraph(int Chapter, int Number) {
    return "Paragraph " + std::to_string(Number) + " of chapter " + std::to_string(Chapter) + " fills the block.";
}

std::string Document() {
    std::string doc = "\\title Big Manual\n\n\\copyright Copyright Halibut Test\n\n";
    for (int c = 0; c < kChapters; ++c) {
        doc += "\\C{ch" + std::to_string(c) + "} Chapter " + std::to_string(c) + "\n\n";
        for (int p = 0; p < kParagraphs; ++p) {
            std::string text;
            for (int r = 0; r < 6; ++r) text += Paragraph(c, p) + " ";
            // Each chapter marks one index word of its own in all its paragraphs, which is why the
            // keyword index below has one entry per chapter and not one per paragraph.
            doc += text + "\\i{word" + std::to_string(c) + "}\n\n";
        }
    }
    return doc;
}

bool HaveHalibut() { return std::system("command -v halibut >/dev/null 2>&1") == 0; }

struct Entry {
    std::string Title;
    std::string Context;
};

// The topic entries of the contents file: "level title=context".
std::vector<Entry> ContentsEntries(const fs::path& Cnt) {
    std::vector<Entry> entries;
    std::ifstream in(Cnt);
    std::string line;
    while (std::getline(in, line)) {
        // The file may have CRLF line ends, and getline leaves the '\r' in place. It would become
        // part of the context string, and the topic would not be found.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto eq = line.find('=');
        const auto blank = line.find(' ');
        // Lines without '=' name no topic, and those starting with ':' are settings. An empty line
        // fails the first test, so line[0] is not read for it.
        if (eq == std::string::npos || blank == std::string::npos || line[0] == ':') continue;
        // In "1 Chapter 1: Chapter 0=abc" the blank is at 1 and '=' at 22, which gives the 20
        // characters "Chapter 1: Chapter 0" and the context "abc".
        entries.push_back({line.substr(blank + 1, eq - blank - 1), line.substr(eq + 1)});
    }
    return entries;
}

TEST(WinHelpHalibut, TopicsAreFoundByTheirContextStrings) {
    if (!HaveHalibut()) GTEST_SKIP() << "halibut is not installed (scripts/deps.sh installs it)";
    kvtest::TempDir dir;
    dir.Write("doc.but", Document());
    const std::string command = "cd '" + dir.path().string() + "' && halibut --winhelp=big.hlp doc.but >halibut.log 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << kvtest::ReadFileBytes(dir.path() / "halibut.log");

    kv::TkvHelpFormatManager manager;
    ComPtr<kv::IkvFormatParser> parser;
    manager.OpenHelpFile(u"big", kv::Utf8ToWide((dir.path() / "big.hlp").string()), parser);
    ASSERT_TRUE(parser);
    EXPECT_EQ(parser->GetTitle(), u"Big Manual");
    EXPECT_EQ(parser->GetCopyright(), u"Copyright Halibut Test");

    const std::vector<Entry> entries = ContentsEntries(dir.path() / "big.cnt");
    ASSERT_EQ(entries.size(), 1u + kChapters);
    // Counts chapters only, since the contents topic skips the increment. The entries must
    // therefore come in document order.
    int chapter = 0;
    for (const Entry& entry : entries) {
        SCOPED_TRACE(entry.Context);
        AnsiString link;
        kv::LinkSyntax()->BuildTopicLink(u"big", -1, "main", false, entry.Context, link);
        ComPtr<kv::IkvTopic> topic = parser->GetTopic(link);
        ASSERT_TRUE(topic);
        if (entry.Context == "Top") {
            EXPECT_EQ(kv::WideToAnsi(topic->GetTitle()), "Contents");
            continue;
        }
        EXPECT_EQ(kv::WideToAnsi(topic->GetTitle()), entry.Title);
        auto* header = dynamic_cast<kv::TL_TOPICHDRClass*>(topic.get());
        ASSERT_TRUE(header);
        header->CollectParagraphs();
        std::string text;
        // The paragraphs are joined before the search, so the check does not depend on how the
        // text was divided among them.
        for (const auto& p : header->ScrollingParagraphs()) text += std::string(p->GetLinkData2());
        for (int p = 0; p < kParagraphs; ++p) EXPECT_NE(text.find(Paragraph(chapter, p)), std::string::npos) << p;
        // The next chapter's text must not appear, which shows that collecting stops at the
        // topic's end. After the last chapter this holds by itself, as there is no chapter 6.
        EXPECT_EQ(text.find(Paragraph(chapter + 1, 0)), std::string::npos);
        ++chapter;
    }

    // The keyword index leads to the chapters, and the search walk meets every topic.
    ComPtr<kv::IkvKeywords> keywords = parser->GetKeywords();
    ASSERT_EQ(keywords->GetCount(), kChapters);
    AnsiString url, title;
    keywords->GetEntry(3)->GetTopicURL(0, url);
    keywords->GetEntry(3)->GetTopicTitle(0, false, title);
    EXPECT_EQ(kv::WideToAnsi(parser->GetTopic(url)->GetTitle()), title);
    // Halibut numbers chapters from 1 and the document names them from 0, so the topic of "Chapter
    // 3" is titled "Chapter 4: Chapter 3".
    EXPECT_EQ(title, "Chapter 4: Chapter 3");

    ComPtr<kv::IkvSearchSource> walk = parser.as<kv::IkvSearchSource>();
    walk->Reset();
    AnsiString text, topicLink;
    kv::WideString topicTitle;
    int topics = 0;
    // The limit ends a walk that runs in a circle, and the check after the loop then reports it.
    while (walk->Next(text, topicTitle, topicLink) && topics < 100) {
        ++topics;
        EXPECT_TRUE(parser->GetTopic(topicLink));
    }
    EXPECT_GE(topics, 1 + kChapters);
    EXPECT_LT(topics, 100);
}

}  // namespace
