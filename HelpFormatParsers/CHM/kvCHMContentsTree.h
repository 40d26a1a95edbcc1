// The contents tree of an HTML Help file, built from its sitemap file (usually
// "*.hhc"): TkvCHMContentsTree, which is the tree's root node, and its nodes
// TkvCHMContentsNode. The sitemap scanner (kvCHMSitemap.h) reads the sitemap: every
// object of type "text/sitemap" becomes a node (titled by its "Name" parameter,
// pointing at its "Local" one), and lists nest the nodes.
//
// Nodes hold their children with counted references and their parent without one; a
// node that goes clears the parent of its children, so a node kept after its tree has
// gone answers no parent. Once built, a tree is only read, by any number of threads.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "kvFormatIntf.h"

namespace kv {

class TkvCHMContentsNode;

// What the root and the other nodes share: the nine operations of a contents node.
template <class Interface>
class TkvCHMNodeBase : public ComObject<Interface> {
public:
    ComPtr<IkvCntNode> GetChild(std::int32_t Index) override;
    std::int32_t GetChildCount() override { return static_cast<std::int32_t>(Children.size()); }
    WideString GetTitle() override { return Title; }
    WideString GetDescription() override { return {}; }
    WideString GetLocal() override { return Local; }
    WideString GetHelpFile() override { return {}; }
    WideString GetWindowName() override { return {}; }
    std::int32_t GetID() override { return ID; }
    ComPtr<IkvCntNode> GetParent() override { return ComPtr<IkvCntNode>(Parent); }

    // Appends Child and makes this node its parent.
    void AddChild(const ComPtr<TkvCHMContentsNode>& Child);

    std::int32_t ID = 0;
    std::vector<ComPtr<TkvCHMContentsNode>> Children;
    IkvCntNode* Parent = nullptr;  // not counted; empty for the root
    WideString Title;
    WideString Local;

protected:
    ~TkvCHMNodeBase() override;
};

class TkvCHMContentsNode final : public TkvCHMNodeBase<IkvCntNode> {};

class TkvCHMContentsTree final : public TkvCHMNodeBase<IHelpTopicTree> {
public:
    // Builds the whole tree from the text of a sitemap file (empty: the root alone).
    explicit TkvCHMContentsTree(std::u16string_view Sitemap = {});

    bool IsOlderThan(TDateTime) override { return false; }
    // ID 0 answers the root, an ID from 1 to the last node's that node; any other ID
    // answers false and an empty node.
    bool GetNode(std::int32_t NodeID, ComPtr<IkvCntNode>& Node) override;

    std::int32_t NodeCount() const noexcept { return static_cast<std::int32_t>(nodes_.size()); }

private:
    // Indexed by ID; entry 0 stays empty (the root is the tree itself).
    std::vector<ComPtr<TkvCHMContentsNode>> nodes_;
};

}  // namespace kv
