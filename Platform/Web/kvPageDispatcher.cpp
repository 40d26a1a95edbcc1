#include "Web/kvPageDispatcher.h"

#include "Web/kvWebRequest.h"

namespace kv::web {

TPageDispatcher::~TPageDispatcher() = default;

std::string TPageDispatcher::GetPageName(TWebRequest& request) {
    return DispatchPath(request);
}

std::string TPageDispatcher::DispatchPath(const TWebRequest& request) {
    std::string path = request.PathInfo();
    if (std::size_t q = path.find('?'); q != std::string::npos) path.erase(q);
    if (!path.empty() && path.back() == '/') path.pop_back();
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    return path;
}

}  // namespace kv::web
