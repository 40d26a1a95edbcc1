#include "kvAdminHelpSites.h"

#include <cctype>
#include <sstream>

#include "Text/kvText.h"

namespace kv {

namespace {

constexpr const char* HelpSitesMount = "/kvShell.dll";

// "ADDR:PORT" split at its last colon; false when it has none.
bool SplitAddress(const std::string& address, std::string& host, std::string& port) {
    std::size_t colon = address.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) return false;
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    return true;
}

// The host of a Host header without its port ("[::1]" stays bracketed); empty when it
// is not a plain host name or address, so that no header can put markup or another
// path into a link.
std::string HostOfHeader(const std::string& header) {
    std::string host = header;
    if (!host.empty() && host.front() == '[') {
        std::size_t close = host.find(']');
        if (close == std::string::npos) return {};
        host.erase(close + 1);
        for (std::size_t i = 1; i + 1 < host.size(); ++i) {
            char c = host[i];
            if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return {};
        }
        return host.size() > 2 ? host : std::string();
    }
    if (std::size_t colon = host.find(':'); colon != std::string::npos) host.erase(colon);
    for (char c : host)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.')) return {};
    return host;
}

}  // namespace

std::string HelpSitesURL(const web::TWebRequest& request, const std::string& setting) {
    if (!setting.empty()) {
        std::string url = setting;
        while (!url.empty() && url.back() == '/') url.pop_back();
        return url;
    }
    std::istringstream lines(request.Mounts());
    std::string mount, address;
    while (lines >> mount >> address) {
        std::string listenHost, port;
        if (!AsciiSameText(mount, HelpSitesMount) || !SplitAddress(address, listenHost, port)) continue;
        std::string host = HostOfHeader(request.Host());
        if (host.empty()) host = listenHost;
        return "http://" + host + ":" + port + mount;
    }
    return HelpSitesMount;
}

}  // namespace kv
