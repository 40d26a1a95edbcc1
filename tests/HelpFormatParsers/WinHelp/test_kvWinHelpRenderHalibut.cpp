// A help file that another program writes: halibut (a document tool) builds a WinHelp
// file and its contents file from a small document. Every topic renders, its text
// and its cross-reference survive, and the contents file becomes the tree it describes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "fixtures/kvTempDir.h"
#include "WinHelp/kvFormatWinHelp.h"
#include "kvLinkSyntax.h"

namespace {

namespace fs = std::filesystem;
using kv::AnsiString;
using kv::ComPtr;

// The tests depend on this text: the \C, \H and \S headings give the contents tree and the topic
// titles, \k{setup} gives the one cross-reference, and the \c lines with runs of blanks give the
// code paragraph. The blank after \c only separates, so the line with -a starts with four blanks.
// As a raw string it keeps its backslashes.
const char* const kDocument = R"(\title Sample Manual

\copyright Copyright 2024 Somebody

\C{intro} Introduction

This is \e{emphasised} text about \i{keywords}, with \c{code} and a link to \k{setup}.

\b First bullet

\b Second bullet

\H{intro-sub} A subsection

More text with an \I{index term}index entry.

\C{setup} Setting up

\c code line one
\c code line two

\c usage:  tool [options]
\c     -a      all files
\c     -vv     verbose

\H{setup-sub} Setup details

Detail text.

\S{deep} Deep section

Deep text.
)";

// The shell's command -v succeeds only if the program can be found, and system then returns 0.
bool HaveHalibut() { return std::system("command -v halibut >/dev/null 2>&1") == 0; }

// Writes the tree below the node, parents before children, with two blanks of indent per level.
// The node passed in is not written itself, so the root leaves no line.
void Dump(kv::IkvCntNode& node, int depth, std::string& out) {
    for (std::int32_t i = 0; i < node.GetChildCount(); ++i) {
        ComPtr<kv::IkvCntNode> child = node.GetChild(i);
        out += std::string(static_cast<std::size_t>(depth) * 2, ' ') + std::to_string(child->GetID()) + " " +
               kv::WideToUtf8(child->GetTitle());
        // Only an entry that opens a topic has a local name; a heading that merely groups others
        // is written without "=".
        if (!child->GetLocal().empty()) out += "=" + kv::WideToUtf8(child->GetLocal());
        out += "\n";
        Dump(*child, depth + 1, out);
    }
}

// Builds and opens a new help file for each test, so where one test leaves the reader's position
// does not matter to the next.
class HalibutTopics : public testing::Test {
protected:
    void SetUp() override {
        // The skip leaves SetUp, and the test body does not run, so a machine without the tool
        // reports skipped tests and not failures.
        if (!HaveHalibut()) GTEST_SKIP() << "halibut is not installed (scripts/deps.sh installs it)";
        dir.Write("doc.but", kDocument);
        // The cd happens in the shell that system starts, so the test's own working directory
        // stays as it is. The tool's output goes to a log, which the assertion below prints if the
        // tool fails.
        const std::string command =
            "cd '" + dir.path().string() + "' && halibut --winhelp=sample.hlp doc.but >halibut.log 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << kvtest::ReadFileBytes(dir.path() / "halibut.log");
        reader = kv::MakeCom<kv::TkvWinHelpParser>();
        // The key given here has to match the one Topic puts into its links.
        ASSERT_TRUE(reader->Open(kv::Utf8ToWide((dir.path() / "sample.hlp").string()), u"manual"));
    }
    // Turns a local name such as "t00000000" into a full link and opens it, the way the contents
    // entries are followed.
    ComPtr<kv::IkvTopic> Topic(const std::string& Path) {
        AnsiString link;
        kv::LinkSyntax()->BuildTopicLink(u"manual", -1, "main", false, Path, link);
        return reader->GetTopic(link);
    }

    kvtest::TempDir dir;
    // Declared after dir and therefore destroyed before it, so the reader is gone by the time the
    // directory object is cleaned up.
    ComPtr<kv::TkvWinHelpParser> reader;
};

// A heading with sections below it becomes a group without a topic, and its own topic is repeated
// as the first child: 2 is the group and 3 the page of chapter 1. The numbers follow the order of
// the lines.
TEST_F(HalibutTopics, TheContentsFileBecomesItsTree) {
    ComPtr<kv::IHelpTopicTree> tree;
    ASSERT_TRUE(reader->GetContents(tree));
    std::string out;
    Dump(*tree, 0, out);
    // halibut ends its first line with CR LF and the others with LF.
    EXPECT_EQ(out,
              "1 Title page=Top\n"
              "2 Chapter 1: Introduction\n"
              "  3 Chapter 1: Introduction=t00000000\n"
              "  4 Section 1.1: A subsection=t00000001\n"
              "5 Chapter 2: Setting up\n"
              "  6 Chapter 2: Setting up=t00000002\n"
              "  7 Section 2.1: Setup details\n"
              "    8 Section 2.1: Setup details=t00000003\n"
              "    9 Section 2.1.1: Deep section=t00000004\n");
    // Every entry opens the topic of its title.
    for (std::int32_t id = 1; id < 10; ++id) {
        ComPtr<kv::IkvCntNode> node;
        ASSERT_TRUE(tree->GetNode(id, node));
        // Groups, here 2, 5 and 7, have nothing to open.
        if (node->GetLocal().empty()) continue;
        ComPtr<kv::IkvTopic> topic = Topic(kv::WideToAnsi(node->GetLocal()));
        ASSERT_TRUE(topic) << id;
        // The first entry is called "Title page", while the first topic the reader lists is
        // "Contents", so titles are compared from the second entry on.
        if (id > 1) {
            EXPECT_EQ(topic->GetTitle(), node->GetTitle()) << id;
        }
    }
}

TEST_F(HalibutTopics, EveryTopicRendersWithItsText) {
    reader->Reset();
    AnsiString text;
    kv::WideString title;
    AnsiString link;
    std::vector<std::string> titles;
    std::string all;
    // Next fills all three variables anew for each topic, and its link can be passed to GetTopic
    // unchanged. Reset above makes the walk begin at the first topic.
    while (reader->Next(text, title, link)) {
        titles.push_back(kv::WideToAnsi(title));
        ComPtr<kv::IkvTopic> topic = reader->GetTopic(link);
        ASSERT_TRUE(topic);
        const std::string html = topic->GetContent(false);
        // Searching backwards from position 0 can only match at the very start, so this checks
        // that the page begins with the tag.
        EXPECT_EQ(html.rfind("<html>", 0), 0u);
        EXPECT_NE(html.find("</table></body></html>"), std::string::npos);
        // The line break keeps a phrase from matching across the end of one topic and the start of
        // the next.
        all += text + "\n";
    }
    // halibut ends the file with a topic without a title.
    EXPECT_EQ(titles, (std::vector<std::string>{"Contents", "Chapter 1: Introduction", "Section 1.1: A subsection",
                                                "Chapter 2: Setting up", "Section 2.1: Setup details",
                                                "Section 2.1.1: Deep section", ""}));
    // The first phrase runs across emphasis, an index entry and code, so it is found only if the
    // pieces are joined without tags or extra blanks.
    for (const char* words : {"This is emphasised text about keywords, with code and a link to", "First bullet",
                              "Second bullet", "More text with an index entry.", "code line one", "code line two",
                              "Detail text.", "Deep text."})
        EXPECT_NE(all.find(words), std::string::npos) << words << "\n" << all;
}

TEST_F(HalibutTopics, ACrossReferenceLeadsToItsTopic) {
    // The match results point into this string, so it must be a named variable that outlives them.
    const std::string html = Topic("t00000000")->GetContent(false);
    std::smatch jump;
    // The link names its target by hash and not by local name. Group 1 is the whole address, which
    // goes back to the reader as it stands.
    ASSERT_TRUE(std::regex_search(html, jump, std::regex("<a href=\"(tavenor:///manual/__kvTopics/HASH_[0-9]+[^\"]*)\">")))
        << html;
    ComPtr<kv::IkvTopic> target = reader->GetTopic(jump[1].str());
    ASSERT_TRUE(target);
    EXPECT_EQ(target->GetTitle(), u"Chapter 2: Setting up");
}

// Two blanks become one &nbsp; and a blank, as after "usage:", and the six after -a become five
// and a blank. This way the columns survive in HTML, which would otherwise collapse the run.
TEST_F(HalibutTopics, ACodeParagraphKeepsItsColumnsInAFixedPitchFont) {
    const std::string html = Topic("t00000002")->GetContent(false);
    // Every blank of a run but its last is a non-breaking space; single blanks stay.
    for (const char* line : {"usage:&nbsp; tool [options]", "&nbsp;&nbsp;&nbsp; -a&nbsp;&nbsp;&nbsp;&nbsp;&nbsp; all files",
                             "&nbsp;&nbsp;&nbsp; -vv&nbsp;&nbsp;&nbsp;&nbsp; verbose", "code line one"})
        EXPECT_NE(html.find(line), std::string::npos) << line << "\n" << html;
    // The code's font is of the fixed-pitch family: its face has a generic fallback,
    // the body text's has none.
    std::smatch face;
    // Further tags, such as one for bold, may stand between the font tag and the text. The match
    // is asserted because the captured face is read next.
    ASSERT_TRUE(std::regex_search(html, face, std::regex("<font face=\"([^\"]*)\"[^>]*>(<[^>]*>)*usage:")));
    EXPECT_TRUE(face[1].str().ends_with(", monospace")) << face[1];
    const std::string detail = Topic("t00000003")->GetContent(false);
    ASSERT_TRUE(std::regex_search(detail, face, std::regex("<font face=\"([^\"]*)\"[^>]*>(<[^>]*>)*Detail text")));
    EXPECT_EQ(face[1].str().find("monospace"), std::string::npos) << face[1];

    // The search reads the blanks as they are.
    reader->Reset();
    AnsiString text, link;
    kv::WideString title;
    std::string all;
    while (reader->Next(text, title, link)) all += text;
    // The four blanks before -a and the six after it must come back as plain blanks, or a search
    // for the line as typed would miss it.
    EXPECT_NE(all.find("    -a      all files"), std::string::npos) << all;
    EXPECT_EQ(all.find("&nbsp;"), std::string::npos);
}

}  // namespace
