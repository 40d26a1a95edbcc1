#include "Host/kvHostRoot.h"

#include "Text/kvText.h"
#include "Web/kvWebFields.h"

namespace kv::host {

namespace {

// The address path of a mount: its script name with every byte of the name escaped
// that a URL may not carry as it is, and a closing "/".
std::string MountPath(const std::string& scriptName) {
    std::string_view name(scriptName);
    if (!name.empty() && name.front() == '/') name.remove_prefix(1);
    return "/" + web::HTTPEncode(name) + "/";
}

std::string MountList(const std::vector<std::string>& scriptNames) {
    std::string body =
        "<!DOCTYPE html>\r\n<html><head><meta charset=\"utf-8\"><title>kvhost</title></head><body>\r\n"
        "<h1>Web extensions on this address</h1>\r\n<ul>\r\n";
    for (const std::string& name : scriptNames) {
        const std::string path = HtmlEscape(MountPath(name));
        body += "<li><a href=\"" + path + "\">" + path + "</a></li>\r\n";
    }
    return body + "</ul>\r\n</body></html>\r\n";
}

}  // namespace

bool ListenerRootPage(std::string_view method, std::string_view path, bool hasBody,
                      const std::vector<std::string>& scriptNames, THostPage& page) {
    if (path != "/" || hasBody || scriptNames.empty() || (method != "GET" && method != "HEAD")) return false;
    page = THostPage{};
    page.Head = method == "HEAD";
    if (scriptNames.size() == 1) {
        const std::string location = MountPath(scriptNames.front());
        page.Status = 302;
        page.Fields.emplace_back("Location", location);
        const std::string link = HtmlEscape(location);
        page.Body = "<html><head><title>302 Found</title></head><body><a href=\"" + link + "\">" + link +
                    "</a></body></html>\r\n";
    } else {
        page.Status = 200;
        page.Body = MountList(scriptNames);
    }
    return true;
}

bool ListenerRootPage(const TRequestParser& parser, const TRequestCheck& check,
                      const std::vector<std::string>& scriptNames, THostPage& page) {
    const auto method = parser.get().method_string();
    const bool hasBody = parser.chunked() || parser.content_length().value_or(0) > 0;
    return ListenerRootPage(std::string_view(method.data(), method.size()), check.Target.Path, hasBody, scriptNames,
                            page);
}

std::string ServingReport(const std::string& address, const std::vector<std::string>& scriptNames) {
    if (scriptNames.empty()) return "kvhost: serving http://" + address + "/ (no web extension)\n";
    std::string text;
    for (const std::string& name : scriptNames) text += "kvhost: serving http://" + address + MountPath(name) + "\n";
    return text;
}

}  // namespace kv::host
