#include "Web/kvLocateFileService.h"

namespace kv::web {

std::unique_ptr<std::istream> TLocateFileService::FindStream(TWebModule* component, const std::string& fileName) {
    std::unique_ptr<std::istream> found;
    bool handled = false;
    if (OnFindStream) OnFindStream(*this, component, fileName, found, handled);
    if (!handled) found.reset();
    return found;
}

}  // namespace kv::web
