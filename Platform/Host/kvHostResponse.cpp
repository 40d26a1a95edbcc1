#include "Host/kvHostResponse.h"

#include <cerrno>
#include <cstdio>

#include "Web/kvWebResponse.h"

namespace kv::host {

void THostResponse::Compose(int status, const std::string& statusLine, const THeaderFields& fields, bool keepConn) {
    TAnswerRequest request = Request;
    request.Stopping = ServerStopping();
    TAnswerHeader header = ComposeAnswerHeader(request, status, statusLine, fields, keepConn && !BodyUnread);
    HeaderSent = true;
    Status = status;
    Framing = header.Framing;
    if (header.Framing == TFraming::Length) Declared = header.Declared;
    KeepAlive = header.KeepAlive;
    Out = std::move(header.Text);
}

int THostResponse::Begin(std::string_view status, std::string_view block, bool keepConn) {
    int code = 0;
    std::string statusLine;
    THeaderFields fields;
    if (!ParseStatus(status, code, statusLine) || !ParseHeaderBlock(block, fields)) return EINVAL;
    if (Replaced) return 0;
    if (HeaderSent) return EINVAL;
    if (Broken) return EPIPE;
    Compose(code, statusLine, fields, keepConn);
    return 0;
}

int THostResponse::Add(const void* data, std::size_t size, TPiece& piece, bool& send) {
    send = false;
    // Body bytes before any header: the answer is "200 OK" without more headers.
    if (!HeaderSent) Compose(200, "200 OK", {}, true);
    if (Replaced) return 0;
    if (Broken) return EPIPE;
    if (Framing == TFraming::Length && size > Declared - Written) return EINVAL;
    if (Framing == TFraming::None || size == 0) return 0;  // a body the answer does not carry
    if (Framing == TFraming::Chunked) {
        char hex[32];
        std::snprintf(hex, sizeof hex, "%zx\r\n", size);
        piece.Prefix = hex;
        piece.Suffix = "\r\n";
    }
    Written += size;
    // Small pieces are gathered; once there is enough, everything goes out.
    if (Out.size() + size < kGatherBytes) {
        Out += piece.Prefix;
        Out.append(static_cast<const char*>(data), size);
        Out += piece.Suffix;
        return 0;
    }
    send = true;
    return 0;
}

void THostResponse::Replace(int status) {
    std::string body = HostPage(status);
    Replaced = true;
    Compose(status, std::to_string(status) + " " + web::StatusReason(status),
            {{"Content-Type", "text/html; charset=utf-8"}, {"Content-Length", std::to_string(body.size())}}, false);
    if (Framing == TFraming::Length) {
        Out += body;
        Written = body.size();
    }
}

std::uint64_t THostResponse::Fail() {
    std::string body = HostPage(500);
    Compose(500, "500 Internal Server Error",
            {{"Content-Type", "text/html; charset=utf-8"}, {"Content-Length", std::to_string(body.size())}}, true);
    if (Request.Head) return 0;
    Out += body;
    return body.size();
}

void THostResponse::End() {
    if (!Broken && Framing == TFraming::Chunked && !Ended) Out += "0\r\n\r\n";
    Ended = true;
}

bool THostResponse::Reusable() const {
    bool framed = !(Framing == TFraming::Length && Written < Declared);
    return KeepAlive && framed && !Broken && !BodyLost && !ServerStopping();
}

}  // namespace kv::host
