#include "Web/kvPageDispatcher.h"

#include "Web/kvWebRequest.h"

namespace kv::web {

TPageDispatcher::~TPageDispatcher() = default;

std::string TPageDispatcher::GetPageName(TWebRequest& request) {
    std::string path = DispatchPath(request);
    return path.substr(0, path.find('/'));
}

bool TPageDispatcher::CanViewPage(const std::string& pageName) {
    bool canView = true;
    bool handled = false;
    if (OnCanViewPage) OnCanViewPage(*this, pageName, canView, handled);
    return canView;
}

bool TPageDispatcher::IsLoginRequired(const std::string& pageName, bool required) {
    if (OnIsLoginRequired) OnIsLoginRequired(*this, pageName, required);
    return required;
}

std::string TPageDispatcher::DispatchPath(const TWebRequest& request) {
    std::string path = request.PathInfo();
    if (std::size_t q = path.find('?'); q != std::string::npos) path.erase(q);
    if (!path.empty() && path.back() == '/') path.pop_back();
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    return path;
}

}  // namespace kv::web
