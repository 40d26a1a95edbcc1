// The Help 2 contents tree over TOC documents given as text.
#include <gtest/gtest.h>

#include "HxS/kvHxSContentsTree.h"
#include "HelpFormatParsers/kvTreeShape.h"

namespace {

using kv::ComPtr;
using kv::IkvCntNode;

ComPtr<kv::TkvHxSContentsTree> Tree(std::string_view toc) {
    return kv::MakeCom<kv::TkvHxSContentsTree>(std::make_shared<const kv::TDomImplementationFix>(toc, u"help.hxt"));
}

using kvtest::Shape;

TEST(HxsContentsTree, NumbersElementsInDocumentOrderAndCountsOnlyElementChildren) {
    auto tree = Tree(
        "<?xml version=\"1.0\"?>\n<HelpTOC DTDVersion=\"1.0\">\n"
        "  <HelpTOCNode Title=\"A\" Url=\"html\\a.htm\">\n"
        "    <HelpTOCNode Title=\"A1\" Url=\"html/a1.htm\"/>  text <!-- comment --> <?pi x?>\n"
        "    <HelpTOCNode Title=\"A2\"><HelpTOCNode Title=\"A2x\"/></HelpTOCNode>\n"
        "  </HelpTOCNode>\n"
        "  <HelpTOCNode Title=\"B\" Url=\"/html/b.htm\"/>\n"
        "  <HelpTOCNode Url=\"html/c.htm\"/>\n"
        "</HelpTOC>");
    EXPECT_EQ(Shape(*tree), "Untitled(0)[A(1)[A1(2) A2(3)[A2x(4)]] B(5) Untitled(6)]");
    EXPECT_EQ(tree->NodeCount(), 7);
    EXPECT_EQ(tree->GetChildCount(), 3);
    EXPECT_FALSE(tree->GetChild(3));
    EXPECT_FALSE(tree->GetChild(-1));
    EXPECT_FALSE(tree->GetParent());
    EXPECT_FALSE(tree->IsOlderThan(1e9));

    ComPtr<IkvCntNode> node;
    ASSERT_TRUE(tree->GetNode(1, node));
    EXPECT_EQ(node->GetLocal(), u"html\\a.htm");
    ASSERT_TRUE(tree->GetNode(6, node));
    EXPECT_EQ(node->GetTitle(), u"Untitled");
    EXPECT_EQ(node->GetLocal(), u"html/c.htm");
    ASSERT_TRUE(tree->GetNode(3, node));
    EXPECT_EQ(node->GetLocal(), u"");  // no Url
    EXPECT_EQ(node->GetDescription(), u"");
    EXPECT_EQ(node->GetHelpFile(), u"");
    EXPECT_EQ(node->GetWindowName(), u"");
    // Parents: A2 -> A -> the root, whose parent is none.
    ComPtr<IkvCntNode> parent = node->GetParent();
    ASSERT_TRUE(parent);
    EXPECT_EQ(parent->GetID(), 1);
    ComPtr<IkvCntNode> root = parent->GetParent();
    ASSERT_TRUE(root);
    EXPECT_EQ(root->GetID(), 0);
    EXPECT_EQ(root->GetChildCount(), 3);
    EXPECT_FALSE(root->GetParent());

    EXPECT_FALSE(tree->GetNode(7, node));
    EXPECT_FALSE(node);
    EXPECT_FALSE(tree->GetNode(-1, node));
    ASSERT_TRUE(tree->GetNode(0, node));
    EXPECT_EQ(node->GetChildCount(), 3);
}

TEST(HxsContentsTree, ThreeTopLevelNodesBetweenWhiteSpace) {
    auto tree = Tree("<HelpTOC>\n  <N Title=\"one\"/>\n\n  <N Title=\"two\"/>\t<N Title=\"three\"/>\n</HelpTOC>");
    ASSERT_EQ(tree->GetChildCount(), 3);
    const char16_t* titles[] = {u"one", u"two", u"three"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(tree->GetChild(i)->GetTitle(), titles[i]);
        EXPECT_EQ(tree->GetChild(i)->GetID(), i + 1);
        EXPECT_EQ(tree->GetChild(i)->GetParent()->GetID(), 0);
    }
}

TEST(HxsContentsTree, NodesKeepTheDocumentAliveAfterTheTreeHasGone) {
    ComPtr<IkvCntNode> kept;
    {
        auto tree = Tree("<T><N Title=\"outer\"><N Title=\"inner\" Url=\"in.htm\"/></N></T>");
        kept = tree->GetChild(0)->GetChild(0);
    }
    EXPECT_EQ(kept->GetTitle(), u"inner");
    EXPECT_EQ(kept->GetLocal(), u"in.htm");
    EXPECT_EQ(kept->GetParent()->GetTitle(), u"outer");
}

TEST(HxsContentsTree, ATreeWithoutADocumentIsTheRootAlone) {
    auto tree = kv::MakeCom<kv::TkvHxSContentsTree>();
    EXPECT_EQ(tree->GetChildCount(), 0);
    EXPECT_FALSE(tree->GetChild(0));
    EXPECT_EQ(tree->GetTitle(), u"Untitled");
    EXPECT_EQ(tree->GetID(), 0);
    EXPECT_FALSE(tree->GetParent());
    ComPtr<IkvCntNode> node;
    ASSERT_TRUE(tree->GetNode(0, node));
    EXPECT_EQ(node->GetChildCount(), 0);
    EXPECT_FALSE(tree->GetNode(1, node));
}

TEST(HxsContentsTree, ReadsAttributesAsWrittenWithoutDtdDefaultsOrExternalFiles) {
    auto tree = Tree(
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
        "<!DOCTYPE HelpTOC SYSTEM \"http://127.0.0.1:9/HelpTOC.dtd\" [\n"
        "  <!ATTLIST N Title CDATA \"from the DTD\">\n"
        "  <!ENTITY ext SYSTEM \"/etc/hostname\">\n"
        "]>\n"
        "<HelpTOC><N/><N Title=\"Caf\xe9 &amp; &lt;more&gt;\">&ext;</N><x:N xmlns:x=\"urn:x\" x:Title=\"prefixed\"/></HelpTOC>");
    ASSERT_EQ(tree->GetChildCount(), 3);
    EXPECT_EQ(tree->GetChild(0)->GetTitle(), u"Untitled");
    EXPECT_EQ(tree->GetChild(1)->GetTitle(), u"Caf\u00e9 & <more>");
    EXPECT_EQ(tree->GetChild(2)->GetTitle(), u"Untitled");  // its attribute is "x:Title"
}

TEST(HxsContentsTree, RefusesADocumentThatIsNotWellFormed) {
    for (const char* toc : {"", "<HelpTOC>", "<HelpTOC><N></HelpTOC>", "not xml at all", "<a/><b/>"}) {
        try {
            Tree(toc);
            ADD_FAILURE() << toc;
        } catch (const kv::EParseFileError& e) {
            EXPECT_NE(e.Message().find("The XML file \"help.hxt\" is not well-formed"), std::string::npos) << toc;
        }
    }
}

}  // namespace
