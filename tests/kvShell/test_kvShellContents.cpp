// The contents page end to end, for every format the fixtures write: the tree walked
// level by level through the node links, the up-level row of each level, topic links
// that answer their topics, titles as HTML text, node ids that name no node, and sites
// without a usable help file.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

#include "kvShell/kvShellPages.h"

namespace {

using namespace kvshellpages;

constexpr char kRootLevel[] = "<table><tr><td><a href=\"__kvTOC?cntTreeID=0\">Up Level</a></td></tr></table><table>";

std::string UpLevel(const std::string& id) {
    return "<table><tr><td><a href=\"__kvTOC?cntTreeID=" + id + "\">Up Level</a></td></tr></table><table>";
}

// The level of Nodes as the page shows it, with "#" for the ids of the node links and
// "@" for the targets of the topic links.
std::string Level(const std::string& upId, const std::vector<kvtest::SiteNode>& nodes) {
    std::string body = UpLevel(upId);
    for (const kvtest::SiteNode& n : nodes) {
        body += "<tr>";
        body += n.children.empty() ? "<td><div class=\"contents-item-image\"></div></td>"
                                   : "<td><a href=\"__kvTOC?cntTreeID=#\"><div class=\"contents-node-image\"></div></a></td>";
        body += n.topic >= 0 ? "<td>" + TopicLink(n.title) + "</td>" : "<td>" + Html(n.title) + "</td>";
        body += "</tr>";
    }
    return body + "</table>";
}

// The ids of a level's node links, replaced by "#".
std::vector<std::string> TakeNodeIds(std::string& body) {
    static const std::regex link("<a href=\"__kvTOC\\?cntTreeID=(-?[0-9]+)\"><div class=\"contents-node-image\">");
    std::vector<std::string> ids;
    std::string out;
    auto from = body.cbegin();
    for (std::sregex_iterator it(body.begin(), body.end(), link), end; it != end; ++it) {
        const std::smatch& m = *it;
        out.append(from, m[1].first);
        out += "#";
        from = m[1].second;
        ids.push_back(m[1].str());
    }
    out.append(from, body.cend());
    body = std::move(out);
    return ids;
}

std::vector<int> TopicsOf(const std::vector<kvtest::SiteNode>& nodes) {
    std::vector<int> topics;
    for (const kvtest::SiteNode& n : nodes)
        if (n.topic >= 0) topics.push_back(n.topic);
    return topics;
}

class ContentsPage : public PageSites {
protected:
    // Checks the level that Query shows: the children of node Id, whose parent is
    // ParentId; follows its topic links and walks on into each child that has
    // children. Records every level's id and page.
    void WalkLevel(const std::string& query, const std::string& id, const std::string& parentId,
                   const std::vector<kvtest::SiteNode>& nodes) {
        SCOPED_TRACE(query);
        const std::string page = Body("/" + GetParam() + "/__kvTOC" + query);
        TopicLinks links = TakeTopicLinks(page);
        const std::vector<std::string> ids = TakeNodeIds(links.body);
        EXPECT_EQ(links.body, Level(parentId, nodes));
        for (const std::string& link : links.links)
            EXPECT_TRUE(link.starts_with(Ext + "/" + GetParam() + "/__kvTopics/")) << link;
        ExpectTopics(links.links, TopicsOf(nodes));
        std::size_t next = 0;
        for (const kvtest::SiteNode& n : nodes) {
            if (n.children.empty()) continue;
            ASSERT_LT(next, ids.size());
            const std::string child = ids[next++];
            EXPECT_TRUE(levels_.emplace(child, "").second) << "two nodes with the id " << child;
            WalkLevel("?cntTreeID=" + child, child, id, n.children);
            levels_[child] = Body("/" + GetParam() + "/__kvTOC?cntTreeID=" + child);
        }
    }

    std::map<std::string, std::string> levels_;  // node id -> its level's page
};

TEST_P(ContentsPage, TheTreeIsWalkedLevelByLevelThroughItsNodeLinks) {
    WalkLevel("", "0", "0", Held().contents);
    EXPECT_EQ(levels_.size(), 3u);  // Getting Started, Reference, Commands
    // The root is answered with or without the id 0, and for the site with its locale,
    // whose topic links still name the site alone.
    const std::string root = Body("/" + GetParam() + "/__kvTOC");
    EXPECT_TRUE(root.starts_with(kRootLevel));
    for (const std::string path : {"/__kvTOC?cntTreeID=0", "/__kvTOC/", "/__kvTOC?cntTreeID=0&x=1"})
        EXPECT_EQ(Body("/" + GetParam() + path), root) << path;
    EXPECT_EQ(Body("/" + GetParam() + "_en-us/__kvTOC"), root);
    EXPECT_EQ(Body("/" + GetParam() + "_EN-US/__kvTOC?CNTTREEID=0"), root);
}

TEST_P(ContentsPage, ANodeWithoutChildrenShowsAnEmptyLevel) {
    WalkLevel("", "0", "0", Held().contents);
    const std::string root = Body("/" + GetParam() + "/__kvTOC");
    std::set<std::string> parents{"0"};
    for (const auto& [id, page] : levels_) parents.insert(id);
    // Every id that names a node without children answers the up-level row to its
    // parent and an empty table; every other id the root level.
    int leaves = 0;
    for (int id = 1; id <= 200; ++id) {
        const std::string page = Body("/" + GetParam() + "/__kvTOC?cntTreeID=" + std::to_string(id));
        if (page == root || levels_.count(std::to_string(id))) continue;
        static const std::regex leaf("<table><tr><td><a href=\"__kvTOC\\?cntTreeID=(-?[0-9]+)\">Up Level</a></td></tr>"
                                     "</table><table></table>");
        std::smatch m;
        ASSERT_TRUE(std::regex_match(page, m, leaf)) << id << ": " << page;
        EXPECT_TRUE(parents.count(m[1].str())) << id << ": " << page;
        ++leaves;
    }
    EXPECT_EQ(leaves, 7);
}

TEST_P(ContentsPage, IdsThatNameNoNodeShowTheRoot) {
    const std::string root = Body("/" + GetParam() + "/__kvTOC");
    ASSERT_TRUE(root.starts_with(kRootLevel));
    for (const std::string& id : std::vector<std::string>{"-1", "-2147483648", "2147483647", "2147483648", "99999999999999999999", "abc", "",
                                 "1e3", "%00", "+", std::string(5000, '9')})
        EXPECT_EQ(Body("/" + GetParam() + "/__kvTOC?cntTreeID=" + id), root) << id.substr(0, 30);
}

TEST_P(ContentsPage, AHelpFileWithoutContentsShowsAnEmptyRootOrSaysSo) {
    const std::string body = Body("/bare" + GetParam() + "/__kvTOC");
    EXPECT_TRUE(body == "Contents not available." || body == std::string(kRootLevel) + "</table>") << body;
    EXPECT_EQ(Body("/bare" + GetParam() + "/__kvTOC?cntTreeID=3"), body);
}

INSTANTIATE_TEST_SUITE_P(Formats, ContentsPage, ::testing::ValuesIn(FormatNames()), FormatName);

class SitesWithoutHelp : public PageSites {};

TEST_F(SitesWithoutHelp, TheThreePagesAreBareFrames) {
    for (const std::string site : {"nofile", "nofile_en-us", "broken", "nosuchsite"})
        for (const std::string page : {"/__kvTOC", "/__kvTOC?cntTreeID=1", "/__kvIndex", "/__kvIndex/?pageidx=2",
                                       "/__kvSearch?keywords=Body", "/__kvSearch"})
            EXPECT_EQ(Body("/" + site + page), "") << site << page;
}

// A reader of the engine whose format the fixtures cannot write would go untested.
TEST(SiteHelpFormats, EveryReaderOfTheEngineHasAWriter) {
    std::set<std::string> readers;
#if __has_include("kvFormatCHMParser.h")
    readers.insert("chm");
#endif
#if __has_include("kvFormatWinHelp.h")
    readers.insert("hlp");
#endif
#if __has_include("kvFormatHxS.h")
    readers.insert("hxs");
#endif
    std::set<std::string> written;
    for (const std::string& name : FormatNames()) written.insert(name);
    for (const std::string& reader : readers)
        EXPECT_TRUE(written.count(reader)) << "tests/fixtures/kvSiteHelp.cpp has no writer of " << reader << " files";
    EXPECT_FALSE(written.empty());
}

}  // namespace
