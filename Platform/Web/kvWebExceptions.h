// Exceptions of the web request layer.
#pragma once

#include <string>

#include "Sys/kvSysUtils.h"

namespace kv::web {

// A request the layer cannot serve as asked: a missing template, a header value that
// would break the response, a module set that cannot be built.
KV_DECLARE_EXCEPTION(EWebBrokerException, Exception);

// A request refused with a failure status: 403 for an action or page the visitor may
// not use, 413 for a body over its limit. The request handler answers the status.
class EWebRequestRefused : public EWebBrokerException {
public:
    EWebRequestRefused(int statusCode, std::string message)
        : EWebBrokerException(std::move(message)), statusCode_(statusCode) {}
    const char* ClassName() const noexcept override { return "EWebRequestRefused"; }
    int StatusCode() const noexcept { return statusCode_; }

private:
    int statusCode_;
};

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
