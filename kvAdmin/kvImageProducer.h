// The image producer of the administration's image buttons: one fixed image address
// for every image it is asked for, whatever the button's caption or mouse event.
// TImageObject is one image asked of a producer, with the event kind of its event name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Web/kvImageProducer.h"

namespace kv {

// The event kinds of image objects: 0 none, 1 "onmouseover", 2 "onmouseout",
// 3 "onmousedown"; the name compared without regard to case, 0 for any other.
std::uint8_t ImageEventKind(std::string_view eventName);

class TImageProducer : public web::TBaseImageProducer {
public:
    explicit TImageProducer(std::string imageURL) : ImageURL(std::move(imageURL)) {}
    std::string ImageURL;
    std::string GetImageURL(std::string_view, std::string_view, web::TImageEvent) override { return ImageURL; }
};

class TImageObject {
public:
    TImageObject(web::IImageProducer* producer, std::string name, std::string caption, std::string_view eventName = {})
        : Producer(producer), Name(std::move(name)), Caption(std::move(caption)), ImageEvent(ImageEventKind(eventName)) {}

    web::IImageProducer* Producer;  // not owned
    std::string Name;
    std::string Caption;
    std::uint8_t ImageEvent;

    // The producer's address for the image; false when it has none.
    bool ImageURL(std::string& url) const;
};

}  // namespace kv
