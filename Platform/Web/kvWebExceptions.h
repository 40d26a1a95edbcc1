// Exceptions of the web request layer.
#pragma once

#include <string>

#include "Sys/kvSysUtils.h"

namespace kv::web {

// A request the layer cannot serve as asked: a missing template, a header value that
// would break the response, a module set that cannot be built.
KV_DECLARE_EXCEPTION(EWebBrokerException, Exception);

// An error of server-side script in a page template, raised by page producers. Besides
// its message it carries its HTML rendering, in which "<" and ">" are entities already.
class EScriptError : public Exception {
public:
    EScriptError(std::string message, std::string html) : Exception(std::move(message)), html_(std::move(html)) {}
    const char* ClassName() const noexcept override { return "EScriptError"; }
    const std::string& HTML() const noexcept { return html_; }

private:
    std::string html_;
};

}  // namespace kv::web
