#include <gtest/gtest.h>

#include "fixtures/kvDataFiles.h"
#include "fixtures/kvTempDir.h"
#include "kvXPath.h"

namespace {

namespace fs = std::filesystem;
using kv::TkvAttributeRow;
using kv::TkvXPathEvaluator;

const std::vector<std::string> kNames = {"name", "locale", "skin"};

TEST(XPathAttributes, OneRowPerSelectedElementWithMissingAttributesEmpty) {
    kvtest::TempDir dir;
    fs::path file = dir.Write("kvNodes.xml",
                              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                              "<nodes>\n"
                              "  <node name=\"help\" locale=\"de-DE\" skin=\"1\">text</node>\n"
                              "  <node name=\"Caf\xC3\xA9\" skin=\"\"/>\n"
                              "  <other name=\"x\"/>\n"
                              "  <node/>\n"
                              "</nodes>\n");
    TkvXPathEvaluator xp(file);
    auto rows = xp.EvaluateAttributes("/nodes/node", kNames);
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ((*rows)[0], (TkvAttributeRow{u"help", u"de-DE", u"1"}));
    EXPECT_EQ((*rows)[1], (TkvAttributeRow{u"Caf\u00E9", std::nullopt, u""}));
    EXPECT_EQ((*rows)[2], (TkvAttributeRow{std::nullopt, std::nullopt, std::nullopt}));
    // Only elements make rows: attribute nodes and numbers do not.
    EXPECT_TRUE(xp.EvaluateAttributes("/nodes/node/@name", kNames)->empty());
    EXPECT_TRUE(xp.EvaluateAttributes("count(/nodes/node)", kNames)->empty());
    EXPECT_TRUE(xp.EvaluateAttributes("/nodes/node[", kNames)->empty());

    // The table is cached until the file changes, and the same table is handed out.
    std::uint64_t parses = xp.ParseCount();
    EXPECT_EQ(xp.EvaluateAttributes("/nodes/node", kNames), rows);
    EXPECT_EQ(xp.ParseCount(), parses);
    // Other attribute names are a query of their own.
    EXPECT_EQ((*xp.EvaluateAttributes("/nodes/node", {"skin"}))[0], (TkvAttributeRow{u"1"}));
    EXPECT_EQ(xp.ParseCount(), parses + 1);

    kvtest::RewriteFile(file, "<nodes><node name=\"new\"/></nodes>");
    auto fresh = xp.EvaluateAttributes("/nodes/node", kNames);
    ASSERT_EQ(fresh->size(), 1u);
    EXPECT_EQ((*fresh)[0][0], std::optional<std::u16string>(u"new"));
    EXPECT_EQ(rows->size(), 3u) << "a table handed out earlier stays as it was";

    kvtest::RewriteFile(file, "<nodes><node name=\"broken\">");
    EXPECT_TRUE(xp.EvaluateAttributes("/nodes/node", kNames)->empty());
    fs::remove(file);
    EXPECT_TRUE(xp.EvaluateAttributes("/nodes/node", kNames)->empty());
}

}  // namespace
