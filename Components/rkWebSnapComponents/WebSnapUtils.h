// The page components' own exception and the width of an HTML attribute.
#pragma once

#include <string>

#include "Sys/kvSysUtils.h"

namespace kv {

// Raised by the components' property setters.
KV_DECLARE_EXCEPTION(ErkWebSnapComponentException, Exception);

inline constexpr const char* SrkFieldMustBeString = "This field must refer to a field that holds string data.";

// A width in per cent (kept within 0..100) or in pixels.
class TrkHTMLWidth {
public:
    int Width() const noexcept { return width_; }
    bool IsPercent() const noexcept { return isPercent_; }
    void SetWidth(int width);
    void SetIsPercent(bool isPercent);
    // "100%", or the width in decimal.
    std::string PercentText() const;
    // Takes IsPercent first, then Width, so the width is clamped as the source says.
    void Assign(const TrkHTMLWidth& source);

private:
    void Clamp();
    int width_ = 100;
    bool isPercent_ = true;
};

}  // namespace kv
