#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fixtures/kvTempDir.h"
#include "kvXPath.h"

namespace {

namespace fs = std::filesystem;
using kv::TDuplicates;
using kv::TkvFileCheckScope;
using kv::TkvXPathEvaluator;

const char* kNodes =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<nodes>\n"
    "  <node name=\"help\" locale=\"de-DE\" isDefault=\"TRUE\" folder=\"help\\de-DE\" fileName=\"h.chm\" skin=\"1\"/>\n"
    "  <node name=\"Manual\" locale=\"en-us\" fileName=\"m.hlp\"/>\n"
    "  <node name=\"help\" locale=\"en-US\" folder=\"help\\en-US\" fileName=\"h.chm\"/>\n"
    "  <node name=\"manual\" locale=\"fr-fr\"/>\n"
    "  <node name=\"Caf\xC3\xA9\" locale=\"fr-fr\"/>\n"
    "</nodes>\n";

std::vector<std::string> Lines(const kv::TStringList& list) {
    std::vector<std::string> lines;
    for (int i = 0; i < list.Count(); ++i) lines.push_back(list[i]);
    return lines;
}

// Rewrites a file and moves its time stamp on, so that a change is seen even on a
// file system with a coarse clock.
void Rewrite(const fs::path& file, std::string_view text) {
    auto before = fs::exists(file) ? fs::last_write_time(file) : fs::file_time_type::min();
    kvtest::TempDir scratch;
    fs::path temp = scratch.Write("x", text);
    fs::copy_file(temp, file, fs::copy_options::overwrite_existing);
    if (before != fs::file_time_type::min() && fs::last_write_time(file) <= before)
        fs::last_write_time(file, before + std::chrono::seconds(1));
}

TEST(XPathEvaluator, AnswersStringsAndListsOverTheFile) {
    kvtest::TempDir dir;
    TkvXPathEvaluator xp(dir.Write("kvNodes.xml", kNodes));
    EXPECT_EQ(xp.EvaluateString("/nodes/node[1]/@name"), u"help");
    EXPECT_EQ(xp.EvaluateString("count(/nodes/node)"), u"5");
    EXPECT_EQ(xp.EvaluateString("/nodes/node[@locale='en-us']/@fileName"), u"m.hlp");
    EXPECT_EQ(xp.EvaluateString("/nodes/node[5]/@name"), u"Caf\u00E9");
    EXPECT_EQ(xp.EvaluateString("/nodes/node[9]/@name"), u"");
    // Case-insensitive match through translate(), as the lookups of settings use it.
    EXPECT_EQ(xp.EvaluateString("/nodes/node[translate(string(@name),'abcdefghijklmnopqrstuvwxyz',"
                                "'ABCDEFGHIJKLMNOPQRSTUVWXYZ')='MANUAL']/@locale"),
              u"en-us");

    auto ignore = xp.EvaluateList("/nodes/node/@name", TDuplicates::dupIgnore);
    EXPECT_EQ(Lines(*ignore), (std::vector<std::string>{"Caf\xE9", "help", "Manual"}));
    EXPECT_TRUE(ignore->Sorted());
    auto accept = xp.EvaluateList("/nodes/node/@name", TDuplicates::dupAccept);
    EXPECT_EQ(Lines(*accept), (std::vector<std::string>{"help", "Manual", "help", "manual", "Caf\xE9"}));
    EXPECT_FALSE(accept->Sorted());
    auto locales = xp.EvaluateList("/nodes/node[@name='help']/@locale", TDuplicates::dupAccept);
    EXPECT_EQ(Lines(*locales), (std::vector<std::string>{"de-DE", "en-US"}));
    // Elements give their string value; a result that is no node-set lists nothing.
    EXPECT_EQ(xp.EvaluateList("/nodes/node", TDuplicates::dupAccept)->Count(), 5);
    EXPECT_EQ(xp.EvaluateList("count(/nodes/node)", TDuplicates::dupAccept)->Count(), 0);
}

TEST(XPathEvaluator, CachesAnswersPerQueryUntilTheFileChanges) {
    kvtest::TempDir dir;
    TkvXPathEvaluator xp(dir.Write("kvNodes.xml", kNodes));
    EXPECT_EQ(xp.ParseCount(), 0u);  // nothing is read at creation
    EXPECT_EQ(xp.EvaluateString("/nodes/node[2]/@name"), u"Manual");
    EXPECT_EQ(xp.ParseCount(), 1u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(xp.EvaluateString("/nodes/node[2]/@name"), u"Manual");
    EXPECT_EQ(xp.ParseCount(), 1u);
    // An empty answer is cached too.
    EXPECT_EQ(xp.EvaluateString("/nodes/node[99]/@name"), u"");
    EXPECT_EQ(xp.EvaluateString("/nodes/node[99]/@name"), u"");
    EXPECT_EQ(xp.ParseCount(), 2u);
    // The same expression as a list is a query of its own, once per duplicates mode.
    xp.EvaluateList("/nodes/node[2]/@name", TDuplicates::dupIgnore);
    xp.EvaluateList("/nodes/node[2]/@name", TDuplicates::dupAccept);
    EXPECT_EQ(xp.ParseCount(), 4u);
    auto cached = xp.EvaluateList("/nodes/node/@name", TDuplicates::dupAccept);
    auto again = xp.EvaluateList("/nodes/node/@name", TDuplicates::dupAccept);
    EXPECT_EQ(Lines(*cached), Lines(*again));
    EXPECT_EQ(xp.ParseCount(), 5u);

    // A rewritten file is seen at the next query, and parsed afresh.
    Rewrite(xp.FileName(), "<nodes><node name=\"other\"/></nodes>");
    EXPECT_EQ(xp.EvaluateString("/nodes/node[2]/@name"), u"");
    EXPECT_EQ(xp.EvaluateString("/nodes/node[1]/@name"), u"other");
    EXPECT_EQ(Lines(*xp.EvaluateList("/nodes/node/@name", TDuplicates::dupAccept)), std::vector<std::string>{"other"});
    EXPECT_EQ(xp.ParseCount(), 8u);
}

TEST(XPathEvaluator, SeesAChangeOfSizeWithinTheSameTimeStamp) {
    kvtest::TempDir dir;
    auto file = dir.Write("kvSettings.xml", "<settings><setting id=\"a\" value=\"1\"/></settings>");
    TkvXPathEvaluator xp(file);
    EXPECT_EQ(xp.EvaluateString("/settings/setting/@value"), u"1");
    auto stamp = fs::last_write_time(file);
    dir.Write("kvSettings.xml", "<settings><setting id=\"a\" value=\"22\"/></settings>");
    fs::last_write_time(file, stamp);
    EXPECT_EQ(xp.EvaluateString("/settings/setting/@value"), u"22");
}

TEST(XPathEvaluator, AMissingFileAnswersEmptyUntilItAppears) {
    kvtest::TempDir dir;
    TkvXPathEvaluator xp(dir.path() / "kvNodes.xml");
    EXPECT_EQ(xp.EvaluateString("/nodes/node[1]/@name"), u"");
    EXPECT_EQ(xp.EvaluateList("/nodes/node/@name", TDuplicates::dupIgnore)->Count(), 0);
    EXPECT_EQ(xp.EvaluateString("/nodes/node[1]/@name"), u"");
    EXPECT_EQ(xp.ParseCount(), 2u);
    dir.Write("kvNodes.xml", kNodes);
    EXPECT_EQ(xp.EvaluateString("/nodes/node[1]/@name"), u"help");
    // And the answers go empty again when it is removed.
    fs::remove(xp.FileName());
    EXPECT_EQ(xp.EvaluateString("/nodes/node[1]/@name"), u"");
}

TEST(XPathEvaluator, FailuresAnswerEmptyAndStayCached) {
    kvtest::TempDir dir;
    struct Case {
        const char* name;
        std::string content;
        const char* expression;
    } cases[] = {
        {"malformed", "<nodes><node name=\"a\"></nodes>", "/nodes/node/@name"},
        {"truncated", std::string(kNodes).substr(0, 120), "/nodes/node/@name"},
        {"empty file", "", "/nodes/node/@name"},
        {"binary", std::string("\0\xFF\xFE<\x01", 5), "/nodes/node/@name"},
        {"invalid expression", kNodes, "/nodes/node[@name="},
        {"unknown function", kNodes, "frobnicate(/nodes)"},
        {"expression with NUL", kNodes, "/nodes\0/node"},
    };
    for (const auto& c : cases) {
        TkvXPathEvaluator xp(dir.Write(std::string(c.name) + ".xml", c.content));
        std::string_view expression = c.expression;
        if (std::string_view(c.name) == "expression with NUL") expression = std::string_view("/nodes\0/node", 12);
        EXPECT_EQ(xp.EvaluateString(expression), u"") << c.name;
        EXPECT_EQ(xp.EvaluateList(expression, TDuplicates::dupAccept)->Count(), 0) << c.name;
        auto parses = xp.ParseCount();
        EXPECT_EQ(xp.EvaluateString(expression), u"") << c.name;
        EXPECT_EQ(xp.EvaluateList(expression, TDuplicates::dupAccept)->Count(), 0) << c.name;
        EXPECT_EQ(xp.ParseCount(), parses) << c.name << ": failure was not cached";
    }
}

TEST(XPathEvaluator, NeverFetchesExternalEntitiesOrDtds) {
    kvtest::TempDir dir;
    dir.Write("secret.txt", "SECRET");
    std::string doc = "<?xml version=\"1.0\"?>\n"
                      "<!DOCTYPE nodes SYSTEM \"http://127.0.0.1:9/nodes.dtd\" [\n"
                      "  <!ENTITY secret SYSTEM \"file://" + (dir.path() / "secret.txt").string() + "\">\n"
                      "]>\n"
                      "<nodes><node name=\"a\">&secret;</node></nodes>\n";
    TkvXPathEvaluator xp(dir.Write("kvNodes.xml", doc));
    EXPECT_EQ(xp.EvaluateString("/nodes/node/@name"), u"a");
    EXPECT_EQ(xp.EvaluateString("string(/nodes/node)").find(u"SECRET"), std::u16string::npos);
}

TEST(XPathEvaluator, EightThreadsQueryAtOnce) {
    kvtest::TempDir dir;
    TkvXPathEvaluator xp(dir.Write("kvNodes.xml", kNodes));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&xp, &wrong, t] {
            for (int i = 0; i < 300; ++i) {
                int n = (i + t) % 5 + 1;
                auto name = xp.EvaluateString("/nodes/node[" + std::to_string(n) + "]/@name");
                static const std::u16string expected[] = {u"help", u"Manual", u"help", u"manual", u"Caf\u00E9"};
                if (name != expected[n - 1]) ++wrong;
                auto list = xp.EvaluateList("/nodes/node/@name", (i % 2) ? TDuplicates::dupAccept : TDuplicates::dupIgnore);
                if (list->Count() != ((i % 2) ? 5 : 3)) ++wrong;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong, 0);
    // Five string queries and two list queries: each parsed once.
    EXPECT_EQ(xp.ParseCount(), 7u);
}

TEST(XPathEvaluator, ThreadsSeeARewriteWhileQuerying) {
    kvtest::TempDir dir;
    TkvXPathEvaluator xp(dir.Write("kvSettings.xml", "<settings><setting id=\"v\" value=\"old\"/></settings>"));
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            while (!stop) {
                auto v = xp.EvaluateString("/settings/setting/@value");
                if (v != u"old" && v != u"new" && v != u"") ++wrong;
            }
        });
    }
    Rewrite(xp.FileName(), "<settings><setting id=\"v\" value=\"new\"/></settings>");
    std::u16string seen;
    for (int i = 0; i < 1000 && seen != u"new"; ++i) {
        seen = xp.EvaluateString("/settings/setting/@value");
        if (seen != u"new") std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(seen, u"new");
    EXPECT_EQ(wrong, 0);
}

TEST(XPathEvaluator, LooksAtTheFileOncePerCheckScopeAndSeesAChangeInTheNextOne) {
    kvtest::TempDir dir;
    TkvXPathEvaluator xp(dir.Write("kvSettings.xml", "<settings><setting id=\"v\" value=\"old\"/></settings>"));
    TkvXPathEvaluator other(dir.Write("kvNodes.xml", kNodes));
    const char* query = "/settings/setting/@value";
    {
        TkvFileCheckScope scope;
        EXPECT_EQ(xp.EvaluateString(query), u"old");
        EXPECT_EQ(other.EvaluateString("/nodes/node[1]/@name"), u"help");
        Rewrite(xp.FileName(), "<settings><setting id=\"v\" value=\"new\"/></settings>");
        Rewrite(other.FileName(), "<nodes><node name=\"other\"/></nodes>");
        {
            TkvFileCheckScope inner;  // joins the open scope
            EXPECT_EQ(xp.EvaluateString(query), u"old");
        }
        // Each evaluator looked at its file once: the cached answers stand.
        EXPECT_EQ(xp.EvaluateString(query), u"old");
        EXPECT_EQ(other.EvaluateString("/nodes/node[1]/@name"), u"help");
        EXPECT_EQ(xp.ParseCount(), 1u);
        // Another thread's scope looks at the file for itself.
        std::u16string there;
        std::thread([&] {
            TkvFileCheckScope scope;
            there = other.EvaluateString("/nodes/node[1]/@name");
        }).join();
        EXPECT_EQ(there, u"other");
    }
    // The next scope, and a query outside any, see the rewrite.
    {
        TkvFileCheckScope scope;
        EXPECT_EQ(xp.EvaluateString(query), u"new");
    }
    Rewrite(xp.FileName(), "<settings><setting id=\"v\" value=\"newer\"/></settings>");
    EXPECT_EQ(xp.EvaluateString(query), u"newer");
    Rewrite(xp.FileName(), "<settings><setting id=\"v\" value=\"newest\"/></settings>");
    EXPECT_EQ(xp.EvaluateString(query), u"newest");
}

}  // namespace
