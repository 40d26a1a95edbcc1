// The contents tree built from sitemap texts: the tag scanner's nesting, objects and
// parameters, and the tree's node lookups and lifetimes.
#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

#include "CHM/kvCHMContentsTree.h"

namespace {

using kv::ComPtr;
using kv::IHelpTopicTree;
using kv::IkvCntNode;

// "ID:Title=Local" for every node, children in parentheses, siblings separated by ",".
std::string Render(IkvCntNode& node) {
    std::string out;
    for (std::int32_t i = 0; i < node.GetChildCount(); ++i) {
        ComPtr<IkvCntNode> child = node.GetChild(i);
        if (i) out += ",";
        out += std::to_string(child->GetID()) + ":" + kv::WideToUtf8(child->GetTitle());
        if (!child->GetLocal().empty()) out += "=" + kv::WideToUtf8(child->GetLocal());
        if (child->GetChildCount()) out += "(" + Render(*child) + ")";
    }
    return out;
}

ComPtr<IHelpTopicTree> Build(const char* sitemap) {
    return kv::MakeCom<kv::TkvCHMContentsTree>(kv::Utf8ToWide(sitemap));
}

std::string Item(const char* title, const char* local = nullptr) {
    std::string s = R"(<LI> <OBJECT type="text/sitemap"><param name="Name" value=")" + std::string(title) + "\">";
    if (local) s += R"(<param name="Local" value=")" + std::string(local) + "\">";
    return s + "</OBJECT>\n";
}

struct SitemapCase {
    const char* name;
    std::string sitemap;
    const char* tree;
};

TEST(CHMContentsTree, ScansSitemapsIntoNestedNodes) {
    const SitemapCase cases[] = {
        {"an item, a list of two, an item",
         "<HTML><BODY><UL>" + Item("A", "a.htm") + "<UL>" + Item("B") + Item("C") + "</UL>" + Item("D") + "</UL>",
         "1:A=a.htm(2:B,3:C),4:D"},
        {"a site-properties object before the first list",
         R"(<OBJECT type="text/site properties"><param name="Name" value="props"></OBJECT><UL>)" + Item("A") + "</UL>",
         "1:A"},
        {"deeper nesting and a return to the top level",
         "<UL>" + Item("A") + "<UL>" + Item("B") + "<UL>" + Item("C") + "</UL></UL>" + Item("D") + "</UL>",
         "1:A(2:B(3:C)),4:D"},
        {"a list right after a list's end has no current node",
         "<UL>" + Item("A") + "<UL>" + Item("B") + "</UL><UL>" + Item("C") + "</UL></UL>", "1:A(2:B),3:C"},
        {"more lists closed than opened never drop the root",
         "<UL>" + Item("A") + "</UL></UL></UL>" + Item("B") + "<UL>" + Item("C") + "</UL>", "1:A,2:B(3:C)"},
        {"tags in any case",
         R"(<ul><li><object type="text/sitemap"><PARAM name="Name" value="low"></Object><Ul><lI>)"
         R"(<oBjEcT type="TEXT/SITEMAP"><pArAm name="NAME" value="mixed"></OBJECT></uL></UL>)",
         "1:low(2:mixed)"},
        {"parameter names and attribute words without regard to case",
         R"(<UL><LI><OBJECT type="text/sitemap"><param name="name" value="Intro"><param name="LOCAL" value="intro.htm">)"
         R"(<param NAME="Name" value="Upper"><param name="Name" VALUE="Upper too"></OBJECT></UL>)",
         "1:Upper too=intro.htm"},
        {"a sitemap written in upper case, as halibut writes it",
         R"(<UL><LI><OBJECT TYPE="text/sitemap"><PARAM NAME="Name" VALUE="X"><PARAM NAME="Local" VALUE="x.html">)"
         R"(</OBJECT><UL>)" + Item("Y") + "</UL></UL>",
         "1:X=x.html(2:Y)"},
        {"attribute words only as whole attribute names",
         R"(<UL><LI><OBJECT xtype="text/sitemap"><param name="Name" value="no node"></OBJECT>)"
         R"(<LI><OBJECT type="text/sitemap"><param xname="Local" name="Name" value="B">)"
         R"(<param name="Local" datavalue="p.htm" value="q.htm"></OBJECT></UL>)",
         "1:B=q.htm"},
        {"attribute words after tabs",
         R"(<UL><LI><OBJECT type="text/sitemap"><PARAM	name="Name"	value="tabs"></OBJECT></UL>)", "1:tabs"},
        {"an object of another type creates nothing and its parameters are passed over",
         "<UL>" + Item("A") +
             R"(<UL><LI><OBJECT type="text/html"><param name="Name" value="X"></OBJECT></UL>)" + Item("B") + "</UL>",
         "1:A,2:B"},
        {"other tags between and inside objects",
         R"(<UL><LI><OBJECT type="text/sitemap"><b><param name="Name" value="A"><i></OBJECT><p><br></UL>)", "1:A"},
        {"an attribute value without its closing quote",
         R"(<UL><LI><OBJECT type="text/sitemap"><param name="Name" value="open end><param name="Local" value="x.htm)",
         "1:open end=x.htm"},
        {"a parameter without a value", R"(<UL><LI><OBJECT type="text/sitemap"><param name="Name"></OBJECT></UL>)", "1:"},
        {"a text that ends inside an object", R"(<UL><LI><OBJECT type="text/sitemap"><param name="Name" value="A")", "1:A"},
        {"a text that is no sitemap", "just words, no tags at all", ""},
        {"an empty text", "", ""},
        {"a text that ends right after a \"<\"", "<UL>" + Item("A") + "<", "1:A"},
        {"tag names cut short at the end of the text", "<UL>" + Item("A") + "<U", "1:A"},
        {"a closing object tag before any object", "</OBJECT></UL><UL>" + Item("A"), "1:A"},
    };
    for (const SitemapCase& c : cases) {
        SCOPED_TRACE(c.name);
        ComPtr<IHelpTopicTree> tree = Build(c.sitemap.c_str());
        EXPECT_EQ(Render(*tree), c.tree);
    }
}

TEST(CHMContentsTree, WidensTheSitemapTextOnceBuilt) {
    ComPtr<IHelpTopicTree> tree =
        kv::MakeCom<kv::TkvCHMContentsTree>(kv::AnsiToWide("<UL>" + Item("Caf\xE9", "caf\xE9.htm") + "</UL>"));
    ComPtr<IkvCntNode> node = tree->GetChild(0);
    EXPECT_EQ(node->GetTitle(), u"Caf\u00E9");
    EXPECT_EQ(node->GetLocal(), u"caf\u00E9.htm");
}

TEST(CHMContentsTree, NodesByIdChildrenByIndexAndParents) {
    ComPtr<IHelpTopicTree> tree = Build(("<UL>" + Item("A") + "<UL>" + Item("B") + "</UL>" + Item("C") + "</UL>").c_str());
    EXPECT_EQ(tree->GetID(), 0);
    EXPECT_FALSE(tree->GetParent());
    EXPECT_FALSE(tree->IsOlderThan(1e9));

    ComPtr<IkvCntNode> node;
    ASSERT_TRUE(tree->GetNode(0, node));
    EXPECT_EQ(node.get(), static_cast<IkvCntNode*>(tree.get()));
    ASSERT_TRUE(tree->GetNode(3, node));
    EXPECT_EQ(node->GetTitle(), u"C");
    EXPECT_EQ(node->GetParent().get(), static_cast<IkvCntNode*>(tree.get()));
    for (std::int32_t id : {4, -1, 1000}) {
        node = tree->GetChild(0);
        EXPECT_FALSE(tree->GetNode(id, node));
        EXPECT_FALSE(node);
    }

    ComPtr<IkvCntNode> a = tree->GetChild(0);
    EXPECT_EQ(a->GetChild(0)->GetParent().get(), a.get());
    EXPECT_FALSE(a->GetChild(a->GetChildCount()));
    EXPECT_FALSE(a->GetChild(-1));
    EXPECT_FALSE(tree->GetChild(tree->GetChildCount()));
    EXPECT_EQ(a->GetDescription(), u"");
    EXPECT_EQ(a->GetHelpFile(), u"");
    EXPECT_EQ(a->GetWindowName(), u"");
}

TEST(CHMContentsTree, ANodeKeptAfterItsTreeHasGoneAnswersNoParent) {
    ComPtr<IkvCntNode> b;
    {
        ComPtr<IHelpTopicTree> tree = Build(("<UL>" + Item("A") + "<UL>" + Item("B") + "</UL></UL>").c_str());
        ASSERT_TRUE(tree->GetNode(2, b));
    }
    EXPECT_EQ(b->GetTitle(), u"B");
    EXPECT_FALSE(b->GetParent());  // its parent A went with the tree
    ComPtr<IkvCntNode> a;
    {
        ComPtr<IHelpTopicTree> tree = Build(("<UL>" + Item("A") + "<UL>" + Item("B") + "</UL></UL>").c_str());
        ASSERT_TRUE(tree->GetNode(1, a));
    }
    EXPECT_FALSE(a->GetParent());
    ASSERT_TRUE(a->GetChild(0));
    EXPECT_EQ(a->GetChild(0)->GetParent().get(), a.get());
}

// Releases Tree on a thread of 256 KB of stack, far less than a recursion through its
// levels would take.
void ReleaseOnSmallStack(ComPtr<IHelpTopicTree> Tree) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* tree) -> void* {
                      static_cast<ComPtr<IHelpTopicTree>*>(tree)->reset();
                      return nullptr;
                  },
                  &Tree),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

TEST(CHMContentsTree, ATreeNestedDeeplyGoesWithoutRecursionAndAKeptNodeKeepsItsPart) {
    constexpr int kLevels = 20000;
    std::string sitemap;
    for (int i = 0; i < kLevels; ++i) sitemap += R"(<UL><OBJECT type="text/sitemap"></OBJECT>)";
    ComPtr<IHelpTopicTree> tree = Build(sitemap.c_str());
    ComPtr<IkvCntNode> middle;
    ASSERT_TRUE(tree->GetNode(kLevels / 2, middle));
    ReleaseOnSmallStack(std::move(tree));
    EXPECT_FALSE(middle->GetParent());
    ASSERT_EQ(middle->GetChildCount(), 1);
    EXPECT_EQ(middle->GetChild(0)->GetParent().get(), middle.get());
}

}  // namespace
