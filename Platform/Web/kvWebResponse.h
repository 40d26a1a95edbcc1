// The answer to one request: status, content type, content or an owned stream, redirect,
// cookies and further headers, and whether it has been sent.
#pragma once

#include <chrono>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Web/kvWebFields.h"

namespace kv::web {

class TWebRequest;

// A cookie that the response sets. Name and value are sent URL-encoded, so the
// request's cookie fields read them back as they were.
struct TCookie {
    std::string Name;
    std::string Value;
    std::string Domain;
    std::string Path;
    std::optional<std::chrono::system_clock::time_point> Expires;
    bool Secure = false;
    bool HttpOnly = false;
    std::string SameSite;  // "Lax", "Strict", "None"; empty: the attribute is left out

    // The value of its Set-Cookie header.
    std::string HeaderValue() const;
};

// True for a header name: one or more token characters of HTTP.
bool IsHttpToken(std::string_view name);

// The reason phrase of a status code ("Not Found"); "Unknown" for one without.
const char* StatusReason(int statusCode);

// An HTTP date, "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(std::chrono::system_clock::time_point t);

class TWebResponse {
public:
    explicit TWebResponse(TWebRequest& request);
    virtual ~TWebResponse();
    TWebResponse(const TWebResponse&) = delete;
    TWebResponse& operator=(const TWebResponse&) = delete;

    TWebRequest& Request() const { return request_; }

    int StatusCode = 200;
    std::string ReasonString;  // empty: the usual phrase of the status code
    std::string ContentType = "text/html";
    std::string Location;
    std::vector<TCookie> Cookies;
    TWebFields CustomHeaders;
    // True: the answer carries the headers that keep it out of frames and caches and
    // stop content sniffing (X-Frame-Options, X-Content-Type-Options, Referrer-Policy,
    // Cache-Control: no-store), unless a custom header of that name is set already.
    bool SecurityHeaders = false;

    // The body is either the content or, when one is set, the content stream, which
    // the response owns and frees after sending. Setting one drops the other.
    const std::string& Content() const { return content_; }
    void SetContent(std::string content);
    std::istream* ContentStream() const { return contentStream_.get(); }
    void SetContentStream(std::unique_ptr<std::istream> stream);

    void SetCustomHeader(std::string_view name, std::string value) { CustomHeaders.SetValue(name, std::move(value)); }
    // Answers with status 302 and the location, then sends the response.
    void SendRedirect(const std::string& uri);
    // Sends the response once; later calls do nothing. Raises EWebBrokerException for
    // a header value that holds a line break.
    void SendResponse();
    bool Sent() const { return sent_; }

    // "404 Not Found".
    std::string StatusText() const;
    // The header lines ("Name: value" CR LF each) of everything but the body's framing:
    // Content-Type, Location, the cookies and the custom headers.
    std::string HeaderBlock() const;

protected:
    // Hands status, headers and body to the server.
    virtual void DoSendResponse() = 0;

private:
    TWebRequest& request_;
    std::string content_;
    std::unique_ptr<std::istream> contentStream_;
    bool sent_ = false;
};

}  // namespace kv::web
