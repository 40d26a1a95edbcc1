#include "WebSnapUtils.h"

namespace kv {

void TrkHTMLWidth::Clamp() {
    if (!isPercent_) return;
    if (width_ > 100) width_ = 100;
    if (width_ < 0) width_ = 0;
}

void TrkHTMLWidth::SetWidth(int width) {
    width_ = width;
    Clamp();
}

void TrkHTMLWidth::SetIsPercent(bool isPercent) {
    isPercent_ = isPercent;
    Clamp();
}

std::string TrkHTMLWidth::PercentText() const {
    return std::to_string(width_) + (isPercent_ ? "%" : "");
}

void TrkHTMLWidth::Assign(const TrkHTMLWidth& source) {
    SetIsPercent(source.isPercent_);
    SetWidth(source.width_);
}

}  // namespace kv
