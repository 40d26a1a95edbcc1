/*
 * Builds the status line and header lines of an answer and sends it at most once. SendResponse
 * first composes both parts as a trial, so that a bad status code, header name or value raises
 * before the derived class's DoSendResponse is reached. HeaderBlock passes its lines through
 * AddLine, which checks name and value, so a line break in a value cannot start a header of its
 * own. Content and content stream replace each other, and SendRedirect clears both before sending.
 */
#include "Web/kvWebResponse.h"

#include <ctime>

#include "Text/kvText.h"
#include "Web/kvWebExceptions.h"

namespace kv::web {

namespace {

// The ranges are spelled out, so the answer does not depend on the locale as that of isalnum
// would. Space, colon, control characters and bytes from 0x80 up are refused.
bool IsTokenChar(unsigned char c) {
    if (c >= 'a' && c <= 'z') return true;
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= '0' && c <= '9') return true;
    switch (c) {
        case '!':
        case '#':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '.':
        case '^':
        case '_':
        case '`':
        case '|':
        case '~':
            return true;
        default:
            return false;
    }
}

// The precision in "%.*s" is needed because a string_view need not end in a zero byte.
void CheckName(std::string_view name) {
    if (!IsHttpToken(name))
        throw EWebBrokerException(Format("Invalid header name \"%.*s\"", static_cast<int>(name.size()), name.data()));
}

// A value such as "a", CR, LF, "X: b" would otherwise become two header lines. The message names
// the header but leaves out the refused value.
void CheckValue(std::string_view name, std::string_view value) {
    for (unsigned char c : value)
        if (c == '\r' || c == '\n' || c == 0)
            throw EWebBrokerException(Format("The value of the header \"%.*s\" holds a line break",
                                             static_cast<int>(name.size()), name.data()));
}

// Both checks come before the first append, so a refused header leaves no half-written line in the
// block.
void AddLine(std::string& block, std::string_view name, std::string_view value) {
    CheckName(name);
    CheckValue(name, value);
    block.append(name);
    block.append(": ");
    block.append(value);
    block.append("\r\n");
}

// Framing belongs to the server, which computes it from the body it sends.
bool IsFramingHeader(std::string_view name) {
    // The comparison ignores ASCII case, so "content-length" is recognised as well.
    return AsciiSameText(name, "Content-Length") || AsciiSameText(name, "Transfer-Encoding") ||
           AsciiSameText(name, "Connection");
}

}  // namespace

bool IsHttpToken(std::string_view name) {
    // Without this test the loop would accept an empty name.
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (!IsTokenChar(c)) return false;
    return true;
}

const char* StatusReason(int code) {
    switch (code) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 413:
            return "Content Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        // A code without a phrase, such as 299, can still be sent: HeaderBlock checks only the
        // range 100 to 599.
        default:
            return "Unknown";
    }
}

std::string HttpDate(std::chrono::system_clock::time_point t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    // gmtime_r gives UTC, as the fixed "GMT" suffix requires, and fills the caller's tm, so
    // concurrent requests share no static buffer.
    gmtime_r(&tt, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

// Joins the pair and the attributes that are set, for example "id=7; path=/; HttpOnly". Only name
// and value are encoded; domain, path and SameSite go in as they stand, which is why HeaderBlock
// checks them.
std::string TCookie::HeaderValue() const {
    std::string v = HTTPEncode(Name) + "=" + HTTPEncode(Value);
    if (!Domain.empty()) v += "; domain=" + Domain;
    if (!Path.empty()) v += "; path=" + Path;
    if (Expires) v += "; expires=" + HttpDate(*Expires);
    if (Secure) v += "; secure";
    if (HttpOnly) v += "; HttpOnly";
    if (!SameSite.empty()) v += "; SameSite=" + SameSite;
    return v;
}

TWebResponse::TWebResponse(TWebRequest& request) : request_(request) {}

TWebResponse::~TWebResponse() = default;

void TWebResponse::SetContent(std::string content) {
    content_ = std::move(content);
    contentStream_.reset();
}

// A null stream leaves the response with an empty body, since the content is cleared as well.
void TWebResponse::SetContentStream(std::unique_ptr<std::istream> stream) {
    contentStream_ = std::move(stream);
    content_.clear();
}

void TWebResponse::SendRedirect(const std::string& uri) {
    // Checked before any field changes, so a refused address leaves status, location and body as
    // they were.
    CheckValue("Location", uri);
    Location = uri;
    StatusCode = 302;
    SetContent(std::string());
    SendResponse();
}

void TWebResponse::SendResponse() {
    if (sent_) return;
    // A broken status line or header is refused before anything goes out.
    StatusText();
    HeaderBlock();
    // Set before the sending itself: if DoSendResponse throws, a later call does not send a second
    // answer after a partly written one.
    sent_ = true;
    DoSendResponse();
}

std::string TWebResponse::StatusText() const {
    std::string reason = ReasonString.empty() ? StatusReason(StatusCode) : ReasonString;
    // A ReasonString set by the caller goes into the status line, so it must obey the same rule as
    // a header value.
    CheckValue("Status", reason);
    return std::to_string(StatusCode) + " " + reason;
}

std::string TWebResponse::HeaderBlock() const {
    if (StatusCode < 100 || StatusCode > 599) throw EWebBrokerException(Format("Invalid status code %d", StatusCode));
    std::string block;
    if (!ContentType.empty()) AddLine(block, "Content-Type", ContentType);
    if (!Location.empty()) AddLine(block, "Location", Location);
    // Each cookie gets a Set-Cookie line of its own, because several cookies cannot be joined in
    // one header.
    for (const TCookie& c : Cookies) {
        CheckValue("Set-Cookie", c.Domain);
        CheckValue("Set-Cookie", c.Path);
        CheckValue("Set-Cookie", c.SameSite);
        AddLine(block, "Set-Cookie", c.HeaderValue());
    }
    // Framing headers set by a caller are dropped silently, not refused.
    for (const auto& h : CustomHeaders)
        if (!IsFramingHeader(h.Name)) AddLine(block, h.Name, h.Value);
    if (SecurityHeaders) {
        static const std::pair<const char*, const char*> kHeaders[] = {
            {"X-Frame-Options", "DENY"},
            {"X-Content-Type-Options", "nosniff"},
            {"Referrer-Policy", "same-origin"},
            {"Cache-Control", "no-store"},
        };
        // A custom header wins over the default: with Cache-Control set to "max-age=60", no
        // "no-store" line is added.
        for (const auto& [name, value] : kHeaders)
            if (CustomHeaders.IndexOfName(name) < 0) AddLine(block, name, value);
    }
    return block;
}

}  // namespace kv::web
