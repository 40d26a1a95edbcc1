#include "kvHxSContentsTree.h"

#include "kvHxSXml.h"

namespace kv {

TDomImplementationFix::TDomImplementationFix(std::string_view Toc, const WideString& FileName) {
    TkvXmlDocument doc = ParseHxSXml(Toc, FileName);
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    if (!root) return;
    // Document order, with a stack of its own: (element, parent ID), the children
    // pushed last first so that they come out in order.
    std::vector<std::pair<const xmlNode*, std::int32_t>> stack{{root, -1}};
    std::vector<const xmlNode*> children;
    while (!stack.empty()) {
        auto [node, parent] = stack.back();
        stack.pop_back();
        const auto id = static_cast<std::int32_t>(elements_.size());
        TElement e;
        e.Parent = parent;
        if (!ElementAttribute(node, "Title", e.Title)) e.Title = u"Untitled";
        ElementAttribute(node, "Url", e.Url);
        elements_.push_back(std::move(e));
        if (parent >= 0) elements_[static_cast<std::size_t>(parent)].Children.push_back(id);
        children.clear();
        ForEachElementChild(node, [&](const xmlNode* c) { children.push_back(c); });
        for (auto it = children.rbegin(); it != children.rend(); ++it) stack.emplace_back(*it, id);
    }
}

template <class Interface>
ComPtr<IkvCntNode> TkvHxSNodeBase<Interface>::GetChild(std::int32_t Index) {
    if (element_ < 0) return {};
    const auto& children = (*elements_)[element_].Children;
    if (Index < 0 || static_cast<std::size_t>(Index) >= children.size()) return {};
    return MakeCom<TkvHxSContentsNode>(elements_, children[static_cast<std::size_t>(Index)]);
}

template <class Interface>
std::int32_t TkvHxSNodeBase<Interface>::GetChildCount() {
    return element_ < 0 ? 0 : static_cast<std::int32_t>((*elements_)[element_].Children.size());
}

template <class Interface>
WideString TkvHxSNodeBase<Interface>::GetTitle() {
    return element_ < 0 ? WideString(u"Untitled") : (*elements_)[element_].Title;
}

template <class Interface>
WideString TkvHxSNodeBase<Interface>::GetLocal() {
    return element_ < 0 ? WideString() : (*elements_)[element_].Url;
}

template <class Interface>
ComPtr<IkvCntNode> TkvHxSNodeBase<Interface>::GetParent() {
    if (element_ <= 0) return {};
    const std::int32_t parent = (*elements_)[element_].Parent;
    if (parent < 0) return {};
    return MakeCom<TkvHxSContentsNode>(elements_, parent);
}

template class TkvHxSNodeBase<IkvCntNode>;
template class TkvHxSNodeBase<IHelpTopicTree>;

bool TkvHxSContentsTree::GetNode(std::int32_t ID, ComPtr<IkvCntNode>& Node) {
    Node.reset();
    if (ID == 0) {
        Node = MakeCom<TkvHxSContentsNode>(elements_, 0);
        return true;
    }
    if (ID < 0 || ID >= NodeCount()) return false;
    Node = MakeCom<TkvHxSContentsNode>(elements_, ID);
    return true;
}

}  // namespace kv
