// HTML lists: a bulleted or numbered list (TrkListType) of items, and the list of
// anchors made from "LinkText=HREF" lines.
#pragma once

#include <string>

#include "rkBaseHTMLComps.h"
#include "rkHREFStringList.h"

namespace kv {

enum class TrkListType {
    ltDefault,
    ltArabicNumbers,
    ltLowerAlpha,
    ltUpperAlpha,
    ltLowerRoman,
    ltUpperRoman,
    ltSquare,
    ltDisc,
    ltCircle
};

class TrkAbstractHTMLList : public TrkBaseAttributesWebSnapComponent {
public:
    TrkAbstractHTMLList() { SetListType(TrkListType::ltDefault); }

    std::string ListCloseTag;
    // The opening tag; "%s" stands for the TYPE attribute.
    std::string ListOpenTag;
    TrkListType ListType() const noexcept { return listType_; }
    // Sets both tags.
    void SetListType(TrkListType type);

    virtual std::string ListItems() = 0;
    // TYPE="..." of the list type; empty for ltDefault.
    virtual std::string TypeAttribute();
    virtual std::string ItemAttributes() { return {}; }
    // CR LF, the opening tag, the items, the closing tag, CR LF.
    std::string GetHTML() override;

private:
    TrkListType listType_ = TrkListType::ltDefault;
};

class TrkCustomHREFList : public TrkAbstractHTMLList {
public:
    TrkHREFStringList HREFItems;
    void AddHREFItem(const std::string& text, const std::string& href) { HREFItems.Add(text + "=" + href); }
    // "<li> anchor</li>" and CR LF for each anchor of the items.
    std::string ListItems() override;
};

class TrkHREFList : public TrkCustomHREFList {};

}  // namespace kv
