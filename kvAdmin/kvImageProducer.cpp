/*
 * Turns a mouse event name into a small number, and that number into the event handed to a
 * producer when an image's address is asked for.
 */
#include "kvImageProducer.h"

#include "Text/kvText.h"

namespace kv {

std::uint8_t ImageEventKind(std::string_view eventName) {
    static constexpr const char* kinds[] = {"", "onmouseover", "onmouseout", "onmousedown"};
    for (std::uint8_t i = 0; i < 4; ++i)
        if (AsciiSameText(kinds[i], eventName)) return i;
    return 0;
}

bool TImageObject::ImageURL(std::string& url) const {
    // The producer's events: none, hover, normal again when the mouse leaves, down.
    static constexpr web::TImageEvent events[] = {web::TImageEvent::Normal, web::TImageEvent::Hover,
                                                  web::TImageEvent::Normal, web::TImageEvent::Down};
    // ImageEvent can be set from outside, so 4 or more counts as 0; without a producer url is
    // emptied.
    url = Producer ? Producer->GetImageURL(Name, Caption, events[ImageEvent < 4 ? ImageEvent : 0]) : std::string();
    return !url.empty();
}

}  // namespace kv
