// A display field that can be a link: with a URL its display text (HTML, the value
// escaped) becomes the text of an anchor to the URL. The caption stays in its own cell
// of the layout, outside the link.
#pragma once

#include "Web/kvWebAdapters.h"

namespace kv {

class TrkAdapterDisplayField : public web::TAdapterField {
public:
    TrkAdapterDisplayField(web::TAdapter& adapter, std::string name)
        : web::TAdapterField(adapter, std::move(name), web::TAdapterFieldKind::Display) {}
    // Written as it is: a page text, never data.
    std::string URL;
    std::string DisplayText() override;
};

}  // namespace kv
