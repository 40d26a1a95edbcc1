#include "kvCHMContentsTree.h"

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

enum class TagKind { List, Item, Object, Parameter, Other };

struct Tag {
    TagKind Kind = TagKind::Other;
    bool Closing = false;
};

char16_t AsciiUpper(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

// True when Text begins with Word (ASCII letters, upper case) without regard to case.
bool StartsWithWord(std::u16string_view Text, std::string_view Word) {
    if (Text.size() < Word.size()) return false;
    for (std::size_t i = 0; i < Word.size(); ++i)
        if (AsciiUpper(Text[i]) != static_cast<char16_t>(Word[i])) return false;
    return true;
}

bool SameAsciiText(std::u16string_view A, std::string_view B) {
    if (A.size() != B.size()) return false;
    for (std::size_t i = 0; i < A.size(); ++i)
        if (AsciiUpper(A[i]) != AsciiUpper(static_cast<char16_t>(B[i]))) return false;
    return true;
}

// The tag whose name starts at Pos (just after its "<").
Tag Classify(std::u16string_view Text, std::size_t Pos) {
    Tag tag;
    if (Text.size() - Pos < 3) return tag;
    std::u16string_view name = Text.substr(Pos);
    if (name.front() == u'/') {
        tag.Closing = true;
        name.remove_prefix(1);
    }
    if (StartsWithWord(name, "UL"))
        tag.Kind = TagKind::List;
    else if (StartsWithWord(name, "LI"))
        tag.Kind = TagKind::Item;
    else if (StartsWithWord(name, "OBJ"))
        tag.Kind = TagKind::Object;
    else if (StartsWithWord(name, "PAR"))
        tag.Kind = TagKind::Parameter;
    return tag;
}

// The text of the tag that starts at Pos, up to and including its ">" (or to the end
// of Text); Pos moves past it.
std::u16string_view TakeTagText(std::u16string_view Text, std::size_t& Pos) {
    const std::size_t end = Text.find(u'>', Pos);
    const std::size_t stop = end == std::u16string_view::npos ? Text.size() : end + 1;
    std::u16string_view tag = Text.substr(Pos, stop - Pos);
    Pos = stop;
    return tag;
}

// The value of the attribute that Word (the attribute's name, "=" and a double quote,
// spelled exactly) opens, up to the next double quote; without a closing quote, to the
// end of the tag. False when the tag has no such attribute.
bool AttributeValue(std::u16string_view TagText, std::u16string_view Word, std::u16string_view& Value) {
    const std::size_t at = TagText.find(Word);
    if (at == std::u16string_view::npos) return false;
    const std::size_t start = at + Word.size();
    std::size_t end = TagText.find(u'"', start);
    if (end == std::u16string_view::npos) {
        end = TagText.size();
        if (end > start && TagText[end - 1] == u'>') --end;
    }
    Value = TagText.substr(start, end - start);
    return true;
}

// Moves Pos to just after the next "<"; false when there is none (Pos then ends the
// text).
bool NextTag(std::u16string_view Text, std::size_t& Pos) {
    const std::size_t lt = Text.find(u'<', Pos);
    if (lt == std::u16string_view::npos) {
        Pos = Text.size();
        return false;
    }
    Pos = lt + 1;
    return true;
}

// Reads the parameters of the object whose node is Node, up to the object's closing
// tag or the end of the text.
void ReadParameters(std::u16string_view Text, std::size_t& Pos, TkvCHMContentsNode& Node) {
    while (NextTag(Text, Pos)) {
        const Tag tag = Classify(Text, Pos);
        if (tag.Kind == TagKind::Object && tag.Closing) return;
        if (tag.Kind != TagKind::Parameter || tag.Closing) continue;
        const std::u16string_view param = TakeTagText(Text, Pos);
        std::u16string_view name, value;
        if (!AttributeValue(param, u"name=\"", name) || !AttributeValue(param, u"value=\"", value)) continue;
        if (SameAsciiText(name, "name"))
            Node.Title = WideString(value);
        else if (SameAsciiText(name, "local"))
            Node.Local = WideString(value);
    }
}

}  // namespace

TkvCHMContentsTree::TkvCHMContentsTree(std::u16string_view Sitemap) {
    nodes_.emplace_back();
    Scan(Sitemap);
}

void TkvCHMContentsTree::Scan(std::u16string_view Text) {
    std::size_t pos = 0;
    TkvCHMContentsNode* current = nullptr;
    // The parents above the root that objects are added to, innermost last. The root
    // itself is never popped: objects after a list closed once too often still land
    // in the tree, as children of the root.
    std::vector<TkvCHMContentsNode*> parents;
    auto addToParent = [&](const ComPtr<TkvCHMContentsNode>& node) {
        if (parents.empty())
            AddChild(node);
        else
            parents.back()->AddChild(node);
    };

    while (NextTag(Text, pos)) {
        const Tag tag = Classify(Text, pos);
        switch (tag.Kind) {
            case TagKind::Object: {
                if (tag.Closing) break;
                const std::u16string_view object = TakeTagText(Text, pos);
                std::u16string_view type;
                if (!AttributeValue(object, u"type=\"", type) || !SameAsciiText(type, "text/sitemap")) break;
                ComPtr<TkvCHMContentsNode> node = MakeCom<TkvCHMContentsNode>();
                node->ID = static_cast<std::int32_t>(nodes_.size());
                nodes_.push_back(node);
                current = node.get();
                addToParent(node);
                ReadParameters(Text, pos, *node);
                break;
            }
            case TagKind::Item:
                if (!tag.Closing) current = nullptr;
                break;
            case TagKind::List:
                if (!tag.Closing) {
                    if (current) parents.push_back(current);
                    current = nullptr;
                } else {
                    current = nullptr;
                    if (!parents.empty()) parents.pop_back();
                }
                break;
            case TagKind::Parameter:
            case TagKind::Other:
                break;
        }
    }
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
