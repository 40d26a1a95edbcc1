// The provider over the three data files with the transformation documents of
// kvResources: round trips, encodings, file modes and changes that meet other writers.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "fixtures/kvDataFiles.h"
#include "fixtures/kvTempDir.h"
#include "kvAdmin/kvAdminTables.h"
#include "Text/kvText.h"

namespace {

namespace fs = std::filesystem;
using kvadmintest::AllRows;
using kvadmintest::FileTable;
using kvadmintest::TableKind;

struct TableCase {
    const char* name;
    TableKind kind;
    std::string file;
    const char* editField;
    std::vector<const char*> fields;
};

std::vector<TableCase> Tables() {
    std::vector<kvtest::UserRecord> users = kvtest::ManyUsers(4);
    users.push_back({"o'neil & <co>", {}, "true", "", {}, {}, "FALSE"});
    std::vector<kvtest::NodeRecord> nodes = kvtest::ManySites(2);
    nodes.push_back({"extra", "", {}, "extra", "a \"quoted\" name.chm", "kv_custom1"});
    return {
        {"users", TableKind::Users, kvtest::UsersXml(users), "email",
         {"login", "password", "isAdmin", "email", "registered", "modified", "enabled"}},
        {"nodes", TableKind::Nodes, kvtest::NodesXml(nodes), "skin",
         {"id", "name", "locale", "folder", "fileName", "isDefault", "skin", "view", "movedFrom"}},
        {"settings", TableKind::Settings, kvtest::SettingsXml({{"MainHelpSite", "help"}, {"Empty", ""}, {"x", "a&b<c>"}}),
         "value", {"id", "value"}},
    };
}

TEST(XmlTransformProvider, EachTableReadsWritesAndReadsBackTheSameRows) {
    for (const auto& c : Tables()) {
        SCOPED_TRACE(c.name);
        kvtest::TempDir dir;
        auto file = dir.Write("table.xml", c.file);
        FileTable first(file, c.kind);
        first.table.Open();
        ASSERT_GE(first.table.RecordCount(), 3);
        std::vector<std::string> names;
        for (int f = 0; f < first.table.FieldCount(); ++f) names.push_back(first.table.Fields(f).FieldName());
        EXPECT_EQ(names, std::vector<std::string>(c.fields.begin(), c.fields.end()));
        kvadmintest::Rows before = AllRows(first.table);

        // One post rewrites the whole file; read again, every row is as the table holds it.
        first.table.SetRecNo(2);
        first.table.Edit();
        first.table.FieldByName(c.editField).SetAsString("changed");
        first.table.Post();
        EXPECT_EQ(first.table.ChangeCount(), 0);
        auto column = std::find_if(c.fields.begin(), c.fields.end(),
                                   [&](const char* f) { return std::string_view(f) == c.editField; });
        before[1][static_cast<std::size_t>(column - c.fields.begin())] = "changed";
        FileTable second(file, c.kind);
        second.table.Open();
        EXPECT_EQ(AllRows(second.table), before);
        EXPECT_EQ(AllRows(first.table), before);
        EXPECT_EQ(kvtest::ReadFileBytes(file).rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u);
    }
}

TEST(XmlTransformProvider, TheNodesFileIsWrittenInTheLayoutThatKvShellReads) {
    kvtest::TempDir dir;
    auto file = dir.Write("kvNodes.xml", kvtest::NodesXml({}));
    FileTable nodes(file, TableKind::Nodes);
    nodes.table.Open();
    EXPECT_TRUE(nodes.table.IsEmpty());
    nodes.table.Append();
    for (auto [field, value] : {std::pair{"id", "0000ABCD"}, {"name", "help"}, {"locale", "en-us"},
                                {"folder", "help\\en-us"}, {"fileName", "help.chm"}, {"isDefault", "true"},
                                {"skin", "0"}, {"view", "0"}})
        nodes.table.FieldByName(field).SetAsString(value);
    nodes.table.Post();
    std::string text = kvtest::ReadFileBytes(file);
    EXPECT_NE(text.find("<nodes>"), std::string::npos) << text;
    EXPECT_NE(text.find("<node id=\"0000ABCD\" name=\"help\" locale=\"en-us\" folder=\"help\\en-us\" "
                        "fileName=\"help.chm\" isDefault=\"TRUE\" skin=\"0\" view=\"0\"/>"),
              std::string::npos)
        << text;
    // Without rows the file keeps its document element and no template row.
    nodes.table.Delete();
    text = kvtest::ReadFileBytes(file);
    EXPECT_NE(text.find("<nodes/>"), std::string::npos) << text;
    EXPECT_EQ(text.find("<node"), text.find("<nodes"));
}

TEST(XmlTransformProvider, AFileKeepsItsDeclaredEncodingAndItsPermissions) {
    kvtest::TempDir dir;
    const std::string name = "J\xC3\xBCrgen";  // UTF-8
    auto file = dir.Write("kvUsers.xml", kvtest::Latin1Xml(kvtest::UsersXml({{name, {}, "TRUE"}, {"ann"}})));
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    FileTable users(file, TableKind::Users);
    users.table.Open();
    EXPECT_EQ(users.table.FieldByName("login").AsString(), name);
    users.table.Last();
    users.table.Edit();
    users.table.FieldByName("email").SetAsString("ann@example.org");
    users.table.Post();

    std::string text = kvtest::ReadFileBytes(file);
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", 0), 0u) << text;
    EXPECT_NE(text.find("J\xFCrgen"), std::string::npos) << text;
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    FileTable again(file, TableKind::Users);
    again.table.Open();
    EXPECT_EQ(again.table.FieldByName("login").AsString(), name);
    EXPECT_EQ(users.provider.TransformRead().SourceEncoding(), "ISO-8859-1");

    // A file that declares no encoding is written in UTF-8, and says so.
    auto plain = dir.Write("plain.xml", kvtest::DocumentXml({"users", {}, {{"user", {{"login", name}}}}}, ""));
    FileTable utf8(plain, TableKind::Users);
    utf8.table.Open();
    utf8.table.Edit();
    utf8.table.FieldByName("email").SetAsString("j@example.org");
    utf8.table.Post();
    text = kvtest::ReadFileBytes(plain);
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u) << text;
    EXPECT_NE(text.find(name), std::string::npos) << text;
}

TEST(XmlTransformProvider, AChangeToARowThatAnotherWriterChangedFailsAndShowsTheFile) {
    struct Case {
        const char* name;
        bool otherDeletes;
        bool mineDeletes;
    } cases[] = {{"both edit", false, false}, {"other deleted, mine edits", true, false}, {"other edited, mine deletes", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kvtest::TempDir dir;
        auto file = dir.Write("kvSettings.xml", kvtest::SettingsXml({{"a", "1"}, {"b", "2"}}));
        FileTable mine(file, TableKind::Settings), other(file, TableKind::Settings);
        mine.table.Open();
        other.table.Open();
        if (c.otherDeletes) {
            other.table.Delete();
        } else {
            other.table.Edit();
            other.table.FieldByName("value").SetAsString("other");
            other.table.Post();
        }
        const std::string written = kvtest::ReadFileBytes(file);
        try {
            if (c.mineDeletes) {
                mine.table.Delete();
            } else {
                mine.table.Edit();
                mine.table.FieldByName("value").SetAsString("mine");
                mine.table.Post();
            }
            ADD_FAILURE() << "a lost change was reported as success";
        } catch (const kv::EDatabaseError& e) {
            EXPECT_STREQ(e.what(), "Record not found or changed by another user");
        }
        // The file holds the other writer's change; the table shows the file again.
        EXPECT_EQ(kvtest::ReadFileBytes(file), written);
        EXPECT_EQ(AllRows(mine.table), AllRows(other.table));
        EXPECT_EQ(mine.table.ChangeCount(), 0);
    }
}

TEST(XmlTransformProvider, NewRowsOfTwoWritersAreBothKept) {
    kvtest::TempDir dir;
    auto file = dir.Write("kvSettings.xml", kvtest::SettingsXml({{"a", "1"}}));
    FileTable one(file, TableKind::Settings), two(file, TableKind::Settings);
    one.table.Open();
    two.table.Open();
    for (auto* t : {&one.table, &two.table}) {
        t->Append();
        t->FieldByName("id").SetAsString(t == &one.table ? "from one" : "from two");
        t->Post();
    }
    FileTable reader(file, TableKind::Settings);
    reader.table.Open();
    EXPECT_EQ(reader.table.RecordCount(), 3);
    EXPECT_TRUE(reader.table.Locate("id", {"from one"}));
    EXPECT_TRUE(reader.table.Locate("id", {"from two"}));
}

TEST(XmlTransformProvider, CachedDataKeepsTheCopyBetweenCallsAndAFailedWriteLeavesTheFile) {
    kvtest::TempDir dir;
    auto file = dir.Write("kvSettings.xml", kvtest::SettingsXml({{"a", "1"}}));
    FileTable cached(file, TableKind::Settings);
    cached.provider.CacheData = true;
    cached.table.Open();
    EXPECT_TRUE(cached.provider.TableCopy().Active());
    cached.table.Edit();
    cached.table.FieldByName("value").SetAsString("2");
    cached.table.Post();
    EXPECT_TRUE(cached.provider.TableCopy().Active());
    EXPECT_EQ(cached.provider.TableCopy().FieldByName("value").AsString(), "2");

    // A file that cannot be read fails the post, and the table is left closed.
    FileTable plain(file, TableKind::Settings);
    plain.table.Open();
    kvtest::RewriteFile(file, "<settings>");
    plain.table.Edit();
    plain.table.FieldByName("value").SetAsString("3");
    EXPECT_THROW(plain.table.Post(), kv::EDOMParseError);
    EXPECT_EQ(kvtest::ReadFileBytes(file), "<settings>");
    EXPECT_FALSE(plain.provider.TableCopy().Active());
}

}  // namespace
