#include "Host/kvHostRequest.h"

#include <algorithm>
#include <cerrno>

#include "Isapi/kvIsapi.h"
#include "Text/kvText.h"

namespace kv::host {

namespace http = boost::beast::http;
using error_code = boost::system::error_code;

namespace {

bool HasBody(const TRequestParser& parser) {
    return parser.chunked() || (parser.content_length() && *parser.content_length() > 0);
}

// An error of the HTTP parser itself, not the end of the client's stream.
bool IsParseError(const error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_target).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace

void ResetParser(std::optional<TRequestParser>& parser, const THostOptions& options) {
    parser.emplace();
    parser->header_limit(options.MaxHeader);
    parser->body_limit(options.MaxBody);
}

int HeaderReadRefusal(const error_code& ec, bool timedOut, bool gotSome) {
    // A client that started a request and did not finish it in time hears why.
    if (timedOut) return gotSome ? 408 : 0;
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return 431;
    if (ec == http::error::body_limit) return 413;
    if (IsParseError(ec)) return 400;
    return 0;
}

int BodyReadRefusal(const error_code& ec, bool timedOut) {
    if (timedOut) return 408;
    if (ec == http::error::body_limit) return 413;
    if (IsParseError(ec)) return 400;
    return 0;
}

int ReadClientError(const error_code& ec, bool timedOut) {
    if (timedOut) return ETIMEDOUT;
    return ec == http::error::body_limit ? EFBIG : EPIPE;
}

TRequestCheck CheckRequest(const TRequestParser& parser, const std::vector<std::string>& scriptNames) {
    TRequestCheck check;
    const auto& req = parser.get();
    // "chunked" is the only transfer coding the host reads; another one ("gzip, chunked")
    // would leave the end of the request to a guess that a proxy in front may not share.
    // The parser has trimmed the value's blanks.
    for (const auto& field : req)
        if (field.name() == http::field::transfer_encoding &&
            !AsciiSameText(std::string_view(field.value().data(), field.value().size()), "chunked")) {
            check.Refusal = 501;
            return check;
        }
    if (req.version() >= 11 && req.find(http::field::host) == req.end()) {
        check.Refusal = 400;
        return check;
    }
    if (ParseRequestTarget(std::string_view(req.target().data(), req.target().size()), check.Target) !=
        TTargetCheck::Ok) {
        check.Refusal = 400;
        return check;
    }
    check.Mount = MatchMount(scriptNames, check.Target.Path);
    if (check.Mount.Index < 0) {
        check.Refusal = 404;
        check.KeepAlive = !HasBody(parser) && parser.keep_alive();
    }
    return check;
}

bool WantsContinue(const TRequestParser& parser) {
    const auto& req = parser.get();
    auto expect = req.find(http::field::expect);
    return HasBody(parser) && expect != req.end() &&
           AsciiSameText(std::string_view(expect->value().data(), expect->value().size()), "100-continue");
}

std::size_t PreReadTarget(const TRequestParser& parser) {
    if (parser.chunked()) return kPreReadSize;
    std::uint64_t length = parser.content_length().value_or(0);
    return length <= kPreReadSize ? static_cast<std::size_t>(length) : 0;
}

void THeaderScan::Feed(std::string_view bytes) {
    for (char c : bytes) {
        if (ended_) return;
        if (lineStart_) {
            lineStart_ = false;
            if (c == ' ' || c == '\t') {
                folded_ = ended_ = true;
                return;
            }
            if (c == '\r') {
                returnSeen_ = true;
                continue;
            }
        }
        if (c == '\n') {
            if (returnSeen_) ended_ = true;  // the empty line
            lineStart_ = true;
        }
        returnSeen_ = false;
    }
}

std::string RequestLineOf(const TRequestParser* parser) {
    if (!parser) return "-";
    const auto& req = parser->get();
    if (req.method_string().empty()) return "-";
    std::string line(req.method_string());
    line += " ";
    line += std::string(req.target());
    line += req.version() == 10 ? " HTTP/1.0" : " HTTP/1.1";
    return line;
}

TRequestInfo DescribeRequest(const TRequestParser& parser, const TRequestCheck& check, const std::string& scriptName,
                             const TEndpoints& ends) {
    const auto& req = parser.get();
    TRequestInfo info;
    info.RequestLine = RequestLineOf(&parser);
    info.Method = std::string(req.method_string());
    info.ScriptName = scriptName;
    info.PathInfo = check.Mount.PathInfo;
    info.Query = check.Target.Query;
    info.Url = check.Target.Path;
    info.Version = req.version();
    info.Protocol = req.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    info.Head = req.method() == http::verb::head;
    info.ClientKeepAlive = parser.keep_alive();
    info.RemoteAddr = ends.RemoteAddr;
    info.RemotePort = ends.RemotePort;
    info.ServerPort = ends.LocalPort;
    info.ServerName = ends.LocalAddr;
    for (const auto& field : req) {
        info.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        if (field.name() == http::field::content_type) info.ContentType = std::string(field.value());
    }
    if (auto host = req.find(http::field::host); host != req.end()) {
        std::string name = HostNameOf(std::string_view(host->value().data(), host->value().size()));
        if (!name.empty()) info.ServerName = name;
    }
    info.TotalBytes = parser.chunked() ? HSE_UNKNOWN_LENGTH : parser.content_length().value_or(0);
    return info;
}

}  // namespace kv::host
