#include "rkBaseHTMLComps.h"

namespace kv {

std::string TrkBaseAttributesWebSnapComponent::Content(web::ILayout* parent) {
    if (OnCheckVisible) {
        bool visible = true, handled = false;
        OnCheckVisible(*this, visible, handled);
    }
    if (!Visible) return {};
    std::string html = GetHTML();
    DoGetHTML(html);
    if (!parent) return html;
    parent->LayoutButton(html, Attributes.CustomAttributes);
    return {};
}

void TrkBaseAttributesWebSnapComponent::DoGetHTML(std::string& html) {
    if (OnGetHTML) OnGetHTML(*this, html);
}

}  // namespace kv
