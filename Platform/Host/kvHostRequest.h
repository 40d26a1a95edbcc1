// The requests kvhost reads: the parser with the host's limits, what a failed read is
// answered with, the checks a request passes before it reaches an extension, and what
// the extension is told about it. Nothing here touches a socket.
#pragma once

// Boost 1.74's Asio uses std::exchange without including <utility> under C++20.
#include <utility>

#include <boost/beast/http.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Host/kvHostOptions.h"
#include "Host/kvHttpMessage.h"
#include "Host/kvHttpTarget.h"

namespace kv::host {

using TRequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// A body up to this size is read by the host before the extension is called and comes
// whole with the control block. Of a longer one the block holds nothing when its length is
// declared and its first kPreReadSize bytes when it is chunked; the extension reads the
// rest, or leaves it unread.
constexpr std::size_t kPreReadSize = 1 << 20;
// The room first given to such a body; it doubles as the bytes come.
constexpr std::size_t kPreReadStep = 16 << 10;

// A parser for the next request, bounded by the options' header and body limits.
void ResetParser(std::optional<TRequestParser>& parser, const THostOptions& options);

// The status a failed read of a request's header is answered with; 0 when the
// connection just closes (the client went away, or the server is stopping).
int HeaderReadRefusal(const boost::system::error_code& ec, bool timedOut, bool gotSome);
// The same for a failed read of the first bytes of a body.
int BodyReadRefusal(const boost::system::error_code& ec, bool timedOut);
// The errno value ReadClient fails with when a read of the body fails.
int ReadClientError(const boost::system::error_code& ec, bool timedOut);

// The outcome of the checks on a request whose header has been read.
struct TRequestCheck {
    int Refusal = 0;         // the status the host answers with; 0 when it goes to an extension
    bool KeepAlive = false;  // whether the connection stays open after the refusal
    TRequestTarget Target;
    TMountMatch Mount;
};
TRequestCheck CheckRequest(const TRequestParser& parser, const std::vector<std::string>& scriptNames);

// Whether the client waits for "100 Continue" before it sends the body.
bool WantsContinue(const TRequestParser& parser);
// How many of the body's first bytes are read before the extension is called: the whole
// body up to kPreReadSize, none of a longer declared one, kPreReadSize of a chunked one.
std::size_t PreReadTarget(const TRequestParser& parser);

// Follows the bytes of a request's header as they arrive, to find a folded line (one
// that begins with a blank), which the parser would join to the line before it. The
// bytes after the empty line that ends the header are not looked at.
class THeaderScan {
public:
    void Feed(std::string_view bytes);
    bool Folded() const { return folded_; }

private:
    bool lineStart_ = false;  // the request line comes first: it is not a header line
    bool returnSeen_ = false; // a CR began the line
    bool ended_ = false;
    bool folded_ = false;
};
// The request line as received, for the access log; "-" when none was read.
std::string RequestLineOf(const TRequestParser* parser);

// The addresses of a connection's two ends.
struct TEndpoints {
    std::string RemoteAddr, RemotePort, LocalAddr, LocalPort;
};

// What an extension is told of a request: the values of its server variables.
struct TRequestInfo {
    std::string Method, ScriptName, PathInfo, Query, ContentType, Url, Protocol;
    std::string ServerName, ServerPort, RemoteAddr, RemotePort;
    THeaderFields Headers;
    std::string RequestLine;
    int Version = 11;
    bool Head = false;
    bool ClientKeepAlive = true;
    std::uint64_t TotalBytes = 0;  // of the body; HSE_UNKNOWN_LENGTH for a chunked one
    const std::string* Mounts = nullptr;  // KV_MOUNTS, the server's: every mount and its listener's address
};
TRequestInfo DescribeRequest(const TRequestParser& parser, const TRequestCheck& check, const std::string& scriptName,
                             const TEndpoints& ends);

}  // namespace kv::host
