#include "rkLayoutGroups.h"

#include <algorithm>

#include "Text/kvText.h"

namespace kv {

std::string AlignmentText(TVertAlign align) {
    switch (align) {
        case TVertAlign::haTop:
            return " VAlign=\"top\"";
        case TVertAlign::haMiddle:
            return " VAlign=\"middle\"";
        case TVertAlign::haBottom:
            return " VAlign=\"bottom\"";
        case TVertAlign::haBaseline:
            return " VAlign=\"baseline\"";
        default:
            return {};
    }
}

std::string AlignmentText(THorizAlign align) {
    switch (align) {
        case THorizAlign::haLeft:
            return " Align=\"left\"";
        case THorizAlign::haRight:
            return " Align=\"right\"";
        case THorizAlign::haCenter:
            return " Align=\"center\"";
        default:
            return {};
    }
}

std::string TrkLayoutGroup::Content(web::ILayout* parent) {
    return Visible ? RenderGroup(parent) : std::string();
}

bool TrkLayoutGroup::AcceptsComponent(const web::TWebComponent& c) const {
    return dynamic_cast<const web::TAdapterFieldGroup*>(&c) || dynamic_cast<const web::TAdapterCommandGroup*>(&c) ||
           dynamic_cast<const web::TAdapterGrid*>(&c) || dynamic_cast<const web::TLayoutGroup*>(&c) ||
           dynamic_cast<const web::THTMLCode*>(&c) || dynamic_cast<const web::TAdapterForm*>(&c) ||
           dynamic_cast<const TrkBaseAttributesWebSnapComponent*>(&c);
}

TLayoutAttributes TrkLayoutGroup::GetLayoutAttributes() const {
    TLayoutAttributes a;
    for (const std::string& text : {AlignmentText(VertAlignment), AlignmentText(HorizAlignment)})
        if (!text.empty()) a.CustomAttributes += " " + text;
    return a;
}

// In this order: name (unquoted), style, class, the custom text, cellpadding, width.
std::string TrkLayoutGroup::TableAttributes() const {
    std::string a;
    if (!Name.empty()) a += " name=" + Name;
    if (!Style.empty()) a += " style=\"" + HtmlEscape(Style) + "\"";
    if (!StyleRule.empty()) a += " class=\"" + HtmlEscape(StyleRule) + "\"";
    if (!CustomAttributes.empty()) a += " " + CustomAttributes;
    if (CellPadding > 0) a += " cellpadding=\"" + std::to_string(CellPadding) + "\"";
    if (HTMLWidth.Width() > 0) a += " width=\"" + HTMLWidth.PercentText() + "\"";
    return a;
}

std::string TrkLayoutGroup::RenderGroup(web::ILayout* parent) {
    const auto& children = Children();
    if (children.empty() || !Visible) return {};
    int count = static_cast<int>(children.size());
    web::TFormLayout layout(DisplayColumns > 0 ? std::min(DisplayColumns, count) : 1);
    std::string loose;
    for (const auto& c : children) {
        if (!c->Visible) continue;
        std::string piece = c->Content(&layout);
        if (!piece.empty()) loose += piece + "\r\n";
    }
    std::string html = loose + layout.Table(TableAttributes());
    if (!parent) return html;
    parent->LayoutTable(html, GetLayoutAttributes().CustomAttributes);
    return {};
}

}  // namespace kv
