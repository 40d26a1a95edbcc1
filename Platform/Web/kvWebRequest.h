// One HTTP request as the web request layer sees it: what the server tells about it,
// its decoded query and cookie fields, and its body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Web/kvWebContent.h"
#include "Web/kvWebFields.h"

namespace kv::web {

// What a server hands over about one request.
struct TWebRequestInfo {
    std::string Method = "GET";
    std::string ProtocolVersion = "HTTP/1.1";
    std::string ScriptName;  // the mount path of the extension, "/kvShell.dll"
    std::string PathInfo;    // the path after the script name, percent-decoded
    std::string Query;       // the raw query string, without the "?"
    std::string ContentType;
    std::string RemoteAddr;
    std::string Mounts;  // KV_MOUNTS of kvhost: a line "SCRIPT_NAME ADDR:PORT" per mount; empty elsewhere
    std::uint64_t ContentLength = 0;                           // declared length of the body
    bool ContentLengthKnown = true;  // false: a body of unknown length (chunked), read until its end
    std::vector<std::pair<std::string, std::string>> Headers;  // as received
    std::string InitialContent;  // the first bytes of the body, those that came with the request
};

class TWebRequest {
public:
    explicit TWebRequest(TWebRequestInfo info);
    virtual ~TWebRequest();
    TWebRequest(const TWebRequest&) = delete;
    TWebRequest& operator=(const TWebRequest&) = delete;

    const std::string& Method() const { return info_.Method; }
    const std::string& ProtocolVersion() const { return info_.ProtocolVersion; }
    const std::string& ScriptName() const { return info_.ScriptName; }
    const std::string& PathInfo() const { return info_.PathInfo; }
    const std::string& Query() const { return info_.Query; }
    const std::string& ContentType() const { return info_.ContentType; }
    const std::string& RemoteAddr() const { return info_.RemoteAddr; }
    const std::string& Mounts() const { return info_.Mounts; }
    std::uint64_t ContentLength() const { return info_.ContentLength; }
    bool ContentLengthKnown() const { return info_.ContentLengthKnown; }

    // The value of a request header, looked up without regard to case; empty when absent.
    std::string GetFieldByName(std::string_view name) const;
    std::string Host() const { return GetFieldByName("Host"); }
    std::string Cookie() const { return GetFieldByName("Cookie"); }
    std::string Referer() const { return GetFieldByName("Referer"); }
    std::string UserAgent() const { return GetFieldByName("User-Agent"); }
    const std::vector<std::pair<std::string, std::string>>& Headers() const { return info_.Headers; }

    // The query fields, decoded on first use.
    const TWebFields& QueryFields() const;
    // The cookie fields, read from the Cookie header on first use. A page may change
    // them, so that code later in the same request reads the new values.
    TWebFields& CookieFields();

    // The form fields and uploaded files of the body, from the content parser made on
    // the first use of either (see kvWebContent.h); the bounds are those of Limits.
    const TWebFields& ContentFields();
    const TUploadedFiles& Files();
    TContentLimits Limits;

    // The body (less what ReadClient has taken already), read from the server on first
    // use; ReadClient answers 0 after it.
    const std::string& Content();
    // Reads up to `size` further bytes of the body; 0 at its end.
    std::size_t ReadClient(void* buffer, std::size_t size);

    // Whether part of the body did not come with the request and would have to be read
    // from the server.
    bool BodyPending() const;
    // From here on the request is served as one without a body: its content, form
    // fields and files are empty, and nothing more is read from the server.
    void LeaveBodyUnread();

protected:
    // Reads further bytes of the body from the server, after the initial content; 0 at
    // the end. A request without a server behind it has no more bytes.
    virtual std::size_t DoReadClient(void* buffer, std::size_t size);

private:
    TWebRequestInfo info_;
    std::size_t initialTaken_ = 0;  // bytes of the initial content handed out by ReadClient
    bool bodyLeftUnread_ = false;
    mutable std::optional<TWebFields> queryFields_;
    std::optional<TWebFields> cookieFields_;
    std::optional<std::string> content_;
    std::unique_ptr<TAbstractContentParser> parser_;
};

}  // namespace kv::web
