#include "Web/kvImageProducer.h"

#include "Text/kvText.h"

namespace kv::web {

TImageEvent ImageEventOf(std::string_view name) {
    // The events by their own names and by the names of the mouse events of a page.
    static const std::pair<const char*, TImageEvent> events[] = {
        {"Normal", TImageEvent::Normal},        {"Hover", TImageEvent::Hover},
        {"Down", TImageEvent::Down},            {"Disabled", TImageEvent::Disabled},
        {"onmouseover", TImageEvent::Hover},    {"onmousedown", TImageEvent::Down},
        {"onmouseout", TImageEvent::Normal}};
    for (const auto& [n, e] : events)
        if (AsciiSameText(n, name)) return e;
    return TImageEvent::Normal;
}

}  // namespace kv::web
