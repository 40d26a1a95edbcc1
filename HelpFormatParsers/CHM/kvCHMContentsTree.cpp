#include "kvCHMContentsTree.h"

#include "kvCHMSitemap.h"

namespace kv {

// The nodes that go with this one are taken apart one after another instead of each
// destroying its own children: a sitemap nested deep enough would otherwise run the
// recursion out of stack. A node that someone else still holds keeps its children.
template <class Interface>
TkvCHMNodeBase<Interface>::~TkvCHMNodeBase() {
    std::vector<ComPtr<TkvCHMContentsNode>> going = std::move(Children);
    for (const ComPtr<TkvCHMContentsNode>& child : going) child->Parent = nullptr;
    while (!going.empty()) {
        ComPtr<TkvCHMContentsNode> node = std::move(going.back());
        going.pop_back();
        // Two references (node and this probe): node is the last holder.
        const bool last = node->AddRef() == 2;
        node->Release();
        if (!last) continue;
        for (ComPtr<TkvCHMContentsNode>& child : node->Children) {
            child->Parent = nullptr;
            going.push_back(std::move(child));
        }
        node->Children.clear();
    }
}

template <class Interface>
ComPtr<IkvCntNode> TkvCHMNodeBase<Interface>::GetChild(std::int32_t Index) {
    if (Index < 0 || static_cast<std::size_t>(Index) >= Children.size()) return {};
    return Children[static_cast<std::size_t>(Index)];
}

template <class Interface>
void TkvCHMNodeBase<Interface>::AddChild(const ComPtr<TkvCHMContentsNode>& Child) {
    Children.push_back(Child);
    Child->Parent = this;
}

template class TkvCHMNodeBase<IkvCntNode>;
template class TkvCHMNodeBase<IHelpTopicTree>;

namespace {

// Builds the nodes of a contents tree: every sitemap object becomes a node, titled by
// its last "Name" parameter and pointing at its last "Local" one, and lists nest them.
class TContentsBuilder final : public TkvSitemapHandler {
public:
    TContentsBuilder(std::vector<ComPtr<TkvCHMContentsNode>>& Nodes, TkvCHMNodeBase<IHelpTopicTree>& Root)
        : nodes_(Nodes), root_(Root) {}

    void ListOpened() override {
        if (current_) parents_.push_back(current_);
        current_ = nullptr;
    }
    // The root itself is never popped: objects after a list closed once too often
    // still land in the tree, as children of the root.
    void ListClosed() override {
        current_ = nullptr;
        if (!parents_.empty()) parents_.pop_back();
    }
    void ItemOpened() override { current_ = nullptr; }
    void SitemapObject(const std::vector<TkvSitemapParam>& Params) override {
        ComPtr<TkvCHMContentsNode> node = MakeCom<TkvCHMContentsNode>();
        node->ID = static_cast<std::int32_t>(nodes_.size());
        nodes_.push_back(node);
        current_ = node.get();
        if (parents_.empty())
            root_.AddChild(node);
        else
            parents_.back()->AddChild(node);
        for (const TkvSitemapParam& p : Params) {
            if (SitemapSameText(p.Name, "name"))
                node->Title = WideString(p.Value);
            else if (SitemapSameText(p.Name, "local"))
                node->Local = WideString(p.Value);
        }
    }

private:
    std::vector<ComPtr<TkvCHMContentsNode>>& nodes_;
    TkvCHMNodeBase<IHelpTopicTree>& root_;
    TkvCHMContentsNode* current_ = nullptr;
    // The parents above the root that objects are added to, innermost last.
    std::vector<TkvCHMContentsNode*> parents_;
};

}  // namespace

TkvCHMContentsTree::TkvCHMContentsTree(std::u16string_view Sitemap) {
    nodes_.emplace_back();
    TContentsBuilder builder(nodes_, *this);
    ScanSitemap(Sitemap, builder);
}

bool TkvCHMContentsTree::GetNode(std::int32_t NodeID, ComPtr<IkvCntNode>& Node) {
    Node.reset();
    if (NodeID == 0) {
        Node = ComPtr<IkvCntNode>(this);
        return true;
    }
    if (NodeID < 0 || static_cast<std::size_t>(NodeID) >= nodes_.size()) return false;
    Node = nodes_[static_cast<std::size_t>(NodeID)];
    return true;
}

}  // namespace kv
