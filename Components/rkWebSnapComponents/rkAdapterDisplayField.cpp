#include "rkAdapterDisplayField.h"

#include "RokUtils.h"

namespace kv {

std::string TrkAdapterDisplayField::DisplayText() {
    std::string html = web::TAdapterField::DisplayText();
    return URL.empty() ? html : RokUtils::MakeAnchor(URL, html);
}

}  // namespace kv
