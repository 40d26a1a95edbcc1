// kvShell in kvhost serves the sites that the provider writes into kvNodes.xml, and
// answers whole pages while writers rewrite the file.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kvAdmin/kvAdminTables.h"
#include "kvShell/kvShellSite.h"

namespace {

using namespace kvshelltest;
using kvadmintest::FileTable;
using kvadmintest::TableKind;

void AppendSite(FileTable& nodes, const std::string& id, const std::string& name, const std::string& folder) {
    kv::TkvDataSetAccess::TWriteGuard guard(*nodes.access);
    nodes.access->Refresh();
    nodes.table.Append();
    for (auto [field, value] : std::vector<std::pair<const char*, std::string>>{
             {"id", id}, {"name", name}, {"locale", "en-us"}, {"folder", folder}, {"fileName", "help.chm"},
             {"isDefault", "true"}, {"skin", "0"}, {"view", "0"}})
        nodes.table.FieldByName(field).SetAsString(value);
    nodes.table.Post();
}

TEST(XmlTransformProviderInShell, KvShellServesTheSitesThatTheProviderWrites) {
    kvtest::TempDir chm;
    ShellInstall install;
    const fs::path data = install.DefaultData();
    ShellInstall::Publish(Compile(SiteHelpFile("help", "Help", "first"), chm.path()), data, "aaaa", "help.chm");
    ShellInstall::Publish(Compile(SiteHelpFile("other", "Other", "second"), chm.path()), data, "bbbb", "help.chm");
    ShellInstall::WriteNodes(data, {});
    FileTable nodes(data / "kvNodes.xml", TableKind::Nodes);
    AppendSite(nodes, "00000001", "help", "aaaa");
    EXPECT_NE(kvtest::ReadFileBytes(data / "kvNodes.xml").find("isDefault=\"TRUE\""), std::string::npos);

    auto host = install.Start();
    ASSERT_TRUE(host->Started());
    auto which = [&](const std::string& site) {
        kvtest::HttpResponse r = kvtest::HttpGet(host->Port(), Ext + "/" + site + "/__kvTopics/html/which.htm");
        return r.Status == 200 ? r.Body : std::to_string(r.Status);
    };
    EXPECT_EQ(which("help"), "first");

    // A writer rewrites the file again and again (a second site added and its theme
    // changed); every page comes whole.
    AppendSite(nodes, "00000002", "other", "bbbb");
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop; ++i) {
            kv::TkvDataSetAccess::TWriteGuard guard(*nodes.access);
            nodes.access->Refresh();
            ASSERT_TRUE(nodes.table.Locate("id", {"00000002"}));
            nodes.table.Edit();
            nodes.table.FieldByName("skin").SetAsString(i % 2 ? "0" : "1");
            nodes.table.Post();
        }
    });
    for (int i = 0; i < 60; ++i) {
        EXPECT_EQ(which("help"), "first");
        EXPECT_EQ(which("other"), "second");
    }
    stop = true;
    writer.join();
    ExpectCleanStop(*host);
}

}  // namespace
