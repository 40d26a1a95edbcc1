#include "kvResAPI.h"

namespace kv {

std::unique_ptr<std::stringstream> ResourceToStream(std::string_view name) {
    auto stream = std::make_unique<std::stringstream>(std::ios::in | std::ios::out | std::ios::binary);
    std::string item(name);
    const void* data = nullptr;
    std::int32_t size = 0;
    if (kvGetResource(item.c_str(), &data, &size)) {
        // The item goes back to the library whatever the copy does.
        struct Release {
            const void** data;
            ~Release() { kvFreeResource(data); }
        } release{&data};
        if (data && size > 0) stream->write(static_cast<const char*>(data), size);
    }
    stream->seekg(0);
    return stream;
}

}  // namespace kv
