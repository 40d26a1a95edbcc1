#include "rkHTMLLists.h"

namespace kv {

namespace {

struct TListTypeInfo {
    const char* OpenTag;
    const char* CloseTag;
    const char* TypeValue;
};

const TListTypeInfo& InfoOf(TrkListType type) {
    static const TListTypeInfo table[] = {
        {"<ul>\r\n", "</ul>", ""},           {"<ol %s>\r\n", "</ol>", "1"},      {"<ol %s>\r\n", "</ol>", "a"},
        {"<ol %s>\r\n", "</ol>", "A"},       {"<ol %s>\r\n", "</ol>", "i"},      {"<ol %s>\r\n", "</ol>", "I"},
        {"<ul %s>\r\n", "</ul>", "square"},  {"<ul %s>\r\n", "</ul>", "disc"},   {"<ul %s>\r\n", "</ul>", "circle"},
    };
    return table[static_cast<int>(type)];
}

}  // namespace

void TrkAbstractHTMLList::SetListType(TrkListType type) {
    listType_ = type;
    ListOpenTag = InfoOf(type).OpenTag;
    ListCloseTag = InfoOf(type).CloseTag;
}

std::string TrkAbstractHTMLList::TypeAttribute() {
    if (listType_ == TrkListType::ltDefault) return {};
    return std::string("TYPE=\"") + InfoOf(listType_).TypeValue + "\"";
}

std::string TrkAbstractHTMLList::GetHTML() {
    std::string open = ListOpenTag;
    if (listType_ != TrkListType::ltDefault)
        if (std::size_t at = open.find("%s"); at != std::string::npos) open.replace(at, 2, TypeAttribute());
    return "\r\n" + open + ListItems() + ListCloseTag + "\r\n";
}

std::string TrkCustomHREFList::ListItems() {
    if (HREFItems.Empty()) return {};
    TStringList anchors;
    HREFItems.ToAnchors(anchors);
    std::string html;
    for (int i = 0; i < anchors.Count(); ++i) html += "<li> " + anchors[i] + "</li>\r\n";
    return html;
}

}  // namespace kv
