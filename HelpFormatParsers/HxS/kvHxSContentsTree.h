// The contents tree of a Help 2 file, read from its table-of-contents file ("*.hxt"),
// an XML document of nested elements: every element is a node, titled by its
// attribute "Title" ("Untitled" without it) and pointing at its attribute "Url".
// Elements are numbered in document order, the document element 0: the node IDs.
//
// TDomImplementationFix is that numbering: the element list of a parsed TOC with each
// element's texts, parent and element children, taken from the document once. Every
// node and tree holds it with a counted reference, so a node or tree kept after its
// reader has gone stays valid. Once built it is only read, by any number of threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "kvFormatIntf.h"

namespace kv {

class TDomImplementationFix {
public:
    struct TElement {
        WideString Title;
        WideString Url;
        std::int32_t Parent = -1;  // -1 for the document element
        std::vector<std::int32_t> Children;
    };

    // Parses the TOC. Raises EParseFileError naming FileName when the bytes are not
    // well-formed XML.
    TDomImplementationFix(std::string_view Toc, const WideString& FileName);

    std::int32_t Count() const noexcept { return static_cast<std::int32_t>(elements_.size()); }
    const TElement& operator[](std::int32_t ID) const { return elements_[static_cast<std::size_t>(ID)]; }

private:
    std::vector<TElement> elements_;
};

using TkvHxSElements = std::shared_ptr<const TDomImplementationFix>;

// The nine operations of a contents node, over element Element of Elements; a node
// without elements (the root of a tree without a TOC) has no children, the title
// "Untitled" and ID 0.
template <class Interface>
class TkvHxSNodeBase : public ComObject<Interface> {
public:
    ComPtr<IkvCntNode> GetChild(std::int32_t Index) override;
    std::int32_t GetChildCount() override;
    WideString GetTitle() override;
    WideString GetDescription() override { return {}; }
    WideString GetLocal() override;
    WideString GetHelpFile() override { return {}; }
    WideString GetWindowName() override { return {}; }
    std::int32_t GetID() override { return element_ < 0 ? 0 : element_; }
    ComPtr<IkvCntNode> GetParent() override;

protected:
    TkvHxSNodeBase(TkvHxSElements Elements, std::int32_t Element)
        : elements_(std::move(Elements)),
          element_(elements_ && Element >= 0 && Element < elements_->Count() ? Element : -1) {}
    ~TkvHxSNodeBase() override = default;

    const TkvHxSElements elements_;
    const std::int32_t element_;
};

class TkvHxSContentsNode final : public TkvHxSNodeBase<IkvCntNode> {
public:
    TkvHxSContentsNode(TkvHxSElements Elements, std::int32_t Element) : TkvHxSNodeBase(std::move(Elements), Element) {}
};

class TkvHxSContentsTree final : public TkvHxSNodeBase<IHelpTopicTree> {
public:
    // A tree of the root alone (no TOC, or a TOC that is not stored).
    TkvHxSContentsTree() : TkvHxSNodeBase(nullptr, -1) {}
    // The tree of a parsed TOC; its root is the document element.
    explicit TkvHxSContentsTree(TkvHxSElements Elements) : TkvHxSNodeBase(std::move(Elements), 0) {}

    bool IsOlderThan(TDateTime) override { return false; }
    // ID 0 answers the root, an ID from 1 to NodeCount() - 1 that element; any other
    // ID answers false and no node.
    bool GetNode(std::int32_t ID, ComPtr<IkvCntNode>& Node) override;

    std::int32_t NodeCount() const noexcept { return elements_ ? elements_->Count() : 0; }
};

}  // namespace kv
