// Image producers: the addresses of the images that image buttons show.
//
// A producer of the kind "EventImages" answers an image address for a name, a caption
// and the event the image stands for (normal, hover, down, disabled). An empty address
// means no image: the button shows its caption as text.
#pragma once

#include <string>
#include <string_view>

namespace kv::web {

enum class TImageEvent { Normal = 0, Hover = 1, Down = 2, Disabled = 3 };

// The event of a name ("Normal", "Hover", "Down", "Disabled", or the mouse events
// "onmouseover", "onmousedown", "onmouseout"; case ignored); Normal for any other.
TImageEvent ImageEventOf(std::string_view name);

class IImageProducer {
public:
    virtual ~IImageProducer() = default;
    virtual std::string ImagesKind() const = 0;
    virtual std::string GetImageURL(std::string_view name, std::string_view caption, TImageEvent event) = 0;
};

// The kind "EventImages", with no image of its own.
class TBaseImageProducer : public IImageProducer {
public:
    static constexpr const char* EventImagesKind = "EventImages";
    std::string ImagesKind() const override { return EventImagesKind; }
    std::string GetImageURL(std::string_view, std::string_view, TImageEvent) override { return {}; }
};

// One image of a producer, as command groups and the script ask for it.
struct TImageObject {
    IImageProducer* Producer = nullptr;
    std::string Name;
    std::string Caption;
    TImageEvent Event = TImageEvent::Normal;
    std::string Address() const { return Producer ? Producer->GetImageURL(Name, Caption, Event) : std::string(); }
};

}  // namespace kv::web
