// One client connection of kvhost: reads requests one after another, refuses those
// the host cannot serve, hands the others to their extension through the bridge, and
// sends the answers. Connections are kept alive between requests.
#pragma once

#include <boost/beast/core.hpp>

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Host/kvHostDeadline.h"
#include "Host/kvHostListener.h"
#include "Host/kvHostRequest.h"
#include "Host/kvHostState.h"
#include "Isapi/kvIsapi.h"

namespace kv::host {

struct TRequestContext;

class TConnection : public std::enable_shared_from_this<TConnection> {
public:
    TConnection(THostState& server, const TMounts& mounts, tcp::socket socket);
    ~TConnection();
    TConnection(const TConnection&) = delete;
    TConnection& operator=(const TConnection&) = delete;

    void Start() { DoReadHeader(); }

    // Called by the sweeper, on its own thread: ends an operation past its deadline.
    void CheckDeadline(Clock::time_point now);
    // At shut-down: a connection waiting for its next request is closed at once.
    void CloseIfIdle();

    // The control block's writes and reads, called on an extension's thread; they wait
    // until the strand has done the work. Answer 0 or an errno value.
    int Write(TRequestContext& ctx, const void* data, std::size_t size);
    int Read(TRequestContext& ctx, void* data, std::size_t& size);
    // Ends the request on the calling thread when the socket takes the rest of the
    // answer at once; otherwise on the strand.
    void Finish(std::shared_ptr<TRequestContext> ctx, DWORD status);

private:
    using Done = std::function<void(int)>;

    template <class Op>
    int Blocking(Op&& op);
    template <class Buffers, class Handler>
    void DoWrite(const Buffers& buffers, Handler&& handler);

    void DoReadHeader();
    void ParseHeader();
    void OnHeader(error_code ec);
    void OnRequest();
    void DoPreRead(std::shared_ptr<TRequestContext> ctx, std::size_t have);
    void Dispatch(std::shared_ptr<TRequestContext> ctx);
    void DoReadSome(TRequestContext& ctx, void* data, std::size_t want, std::size_t* got, Done done);
    void ArmBodyRead();
    void BodyReadEnded(std::size_t got);
    bool FinishHere(const std::shared_ptr<TRequestContext>& ctx);
    void FinishOnStrand(std::shared_ptr<TRequestContext> ctx, DWORD status);
    void Complete(std::shared_ptr<TRequestContext> ctx);
    void Refuse(int status, bool keepAlive);
    void Answer(const THostPage& page, bool keepAlive);  // the host's own answer
    void LingerClose();
    void DoLinger(std::size_t thrownAway);
    void CloseNow();

    THostState& server_;
    const TMounts& mounts_;
    // While a request is with an extension the strand leaves the socket alone but for
    // the deadline's cancel and the shut-down's close, which take this lock; a thread
    // that ends the request outside the strand holds it throughout.
    std::mutex socketMutex_;
    tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
    std::optional<TRequestParser> parser_;
    std::shared_ptr<TRequestContext> current_;  // the request handed to an extension
    TDeadline deadline_;
    bool idle_ = false;  // waiting for the next request
    THeaderScan scan_;         // of the header being read
    std::size_t scanned_ = 0;  // bytes at the start of buffer_ that scan_ has seen
    Clock::time_point started_;
    // The body of the current request: payload bytes read, the time spent waiting for
    // them, and whether the client still waits for "100 Continue".
    std::uint64_t bodyReceived_ = 0;
    Clock::duration bodyWaited_{};
    Clock::time_point readStarted_;
    bool continuePending_ = false;
    TEndpoints ends_;
    std::array<char, 16384> scratch_{};  // what is read and thrown away
    std::string headerText_;             // keeps the host's own answer alive while it is written
};

}  // namespace kv::host
