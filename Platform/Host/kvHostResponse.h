// The answer to one request while an extension writes it: the header it sent, the body
// bytes gathered and not sent yet, and how far the answer has got. It does no I/O: the
// connection sends what it holds.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Host/kvHttpMessage.h"

namespace kv::host {

// Body bytes gathered before they are sent.
constexpr std::size_t kGatherBytes = 64 * 1024;

struct THostResponse {
    TAnswerRequest Request;  // fixed before the extension is called, but for Stopping
    const std::atomic<bool>* Stopping = nullptr;  // the server's: looked at as the answer goes

    bool HeaderSent = false;
    std::string Out;  // header and body bytes gathered, not sent yet
    TFraming Framing = TFraming::None;
    std::uint64_t Declared = 0;
    std::uint64_t Written = 0;
    int Status = 0;
    bool KeepAlive = true;
    bool Broken = false;    // a write failed: nothing more goes out
    bool BodyLost = false;  // a read of the body failed
    bool Replaced = false;  // the host answered in place of the extension, which is no longer heard
    bool Ended = false;     // Out holds the end of the body (the last chunk)
    // Set by the connection while the request's body is not read to its end: an answer
    // composed meanwhile ends the connection, which then does not read the rest.
    bool BodyUnread = false;

    // The extension's status and header lines; answers 0 or an errno value. The header
    // goes out with the first body bytes.
    int Begin(std::string_view status, std::string_view block, bool keepConn);

    // A piece of body too large to gather: what goes before and after it, once Out.
    struct TPiece {
        std::string Prefix;
        std::string_view Suffix;
    };
    // Gathers body bytes and answers 0, or answers an errno value; sets `send` when Out,
    // then piece.Prefix, the bytes and piece.Suffix are to be sent now.
    int Add(const void* data, std::size_t size, TPiece& piece, bool& send);

    // The host's own answer in place of the extension's, which has not begun.
    void Replace(int status);
    // The 500 of a request that sent nothing; answers the size of its body.
    std::uint64_t Fail();
    // Appends the last chunk of a chunked body, once.
    void End();
    // Whether the connection can carry another request after this answer.
    bool Reusable() const;

private:
    bool ServerStopping() const { return Stopping && *Stopping; }
    void Compose(int status, const std::string& statusLine, const THeaderFields& fields, bool keepConn);
};

}  // namespace kv::host
