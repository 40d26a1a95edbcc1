// The pieces of HTTP/1.1 messages kvhost writes or reads from an extension, as pure
// functions: the status and header lines an extension sends, the framing of the answer
// they lead to, the host's own short pages, and the names of server variables.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv::host {

using THeaderFields = std::vector<std::pair<std::string, std::string>>;

// "404 Not Found" (or "404", or empty for "200 OK"): the code and the whole status text;
// false when malformed or not a final status.
bool ParseStatus(std::string_view text, int& code, std::string& line);

// The extension's header lines; false when one is malformed. Empty lines end the block.
bool ParseHeaderBlock(std::string_view block, THeaderFields& out);

// Decimal digits only, at most 18 of them.
bool ParseLength(std::string_view s, std::uint64_t& out);

// "Accept-Language" -> "HTTP_ACCEPT_LANGUAGE".
std::string HeaderVariableName(std::string_view header);

// A Host header's name without its port: "name:port" or "[v6]:port".
std::string HostNameOf(std::string_view host);

// The small HTML page of an answer the host gives itself.
std::string HostPage(int status);

// An answer that the host composes itself: its status, its own header fields (the date,
// server, type, length and connection fields are added when it is sent) and its body.
struct THostPage {
    int Status = 0;
    THeaderFields Fields;
    std::string Body;
    bool Head = false;  // the request was HEAD: the header says the body's length, which is not sent
};

// The whole answer of a page, with "Connection: close" unless the connection stays open.
std::string HostPageAnswer(const THostPage& page, bool keepAlive);

// How the body of an answer is delimited.
enum class TFraming { None, Length, Chunked, UntilClose };

// What the answer's header is composed from.
struct TAnswerRequest {
    int Version = 11;  // of the request: 10 or 11
    bool Head = false;
    bool ClientKeepAlive = true;
    bool Stopping = false;  // the server is shutting down: no more requests on the connection
};

struct TAnswerHeader {
    std::string Text;  // up to and including the empty line
    TFraming Framing = TFraming::None;
    std::uint64_t Declared = 0;  // the Content-Length, for TFraming::Length
    bool KeepAlive = true;
};

// The header of an answer with the given status line and the extension's fields: the
// server frames the body and dates the answer itself, so those fields are replaced.
TAnswerHeader ComposeAnswerHeader(const TAnswerRequest& request, int status, const std::string& statusLine,
                                  const THeaderFields& fields, bool keepConn);

}  // namespace kv::host
