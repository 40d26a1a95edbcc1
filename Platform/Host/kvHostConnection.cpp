#include "Host/kvHostConnection.h"

#include <sys/socket.h>

#include <boost/beast/http.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <future>

#include "Host/kvExtensionBridge.h"
#include "Host/kvHostRoot.h"

namespace kv::host {

namespace http = boost::beast::http;

namespace {

// At most this much of a request that is refused is read and thrown away before the
// connection closes, for at most kLingerTime, so that the client sees the answer.
constexpr std::size_t kLingerBytes = 1 << 20;
constexpr std::chrono::milliseconds kLingerTime{1000};

TEndpoints EndpointsOf(const tcp::socket& socket) {
    TEndpoints ends;
    error_code ec;
    tcp::endpoint remote = socket.remote_endpoint(ec);
    if (!ec) {
        ends.RemoteAddr = remote.address().to_string();
        ends.RemotePort = std::to_string(remote.port());
    }
    tcp::endpoint local = socket.local_endpoint(ec);
    if (!ec) {
        ends.LocalAddr = local.address().to_string();
        ends.LocalPort = std::to_string(local.port());
    }
    return ends;
}

}  // namespace

TConnection::TConnection(THostState& server, const TMounts& mounts, tcp::socket socket)
    : server_(server),
      mounts_(mounts),
      socket_(std::move(socket)),
      buffer_(server.options.MaxHeader + 65536),
      ends_(EndpointsOf(socket_)) {
    server_.ConnectionOpened();
}

TConnection::~TConnection() {
    server_.ConnectionClosed();
}

void TConnection::CheckDeadline(Clock::time_point now) {
    if (!deadline_.Passed(now)) return;
    net::post(socket_.get_executor(), [self = shared_from_this()] {
        std::lock_guard lock(self->socketMutex_);
        // Looked at again on the strand: the operation may have ended meanwhile.
        if (!self->deadline_.Passed(Clock::now())) return;
        self->deadline_.Disarm();
        self->deadline_.MarkTimedOut();
        error_code ignored;
        self->socket_.cancel(ignored);
    });
}

void TConnection::CloseIfIdle() {
    net::post(socket_.get_executor(), [self = shared_from_this()] {
        std::lock_guard lock(self->socketMutex_);
        if (self->idle_) self->CloseNow();
    });
}

// Runs op on the strand and waits for it to call its completion with an errno value.
template <class Op>
int TConnection::Blocking(Op&& op) {
    // Called on the strand (by an extension that said it never waits), the wait could
    // never end.
    if (CallingOnStrand(this)) return EDEADLK;
    std::promise<int> result;
    std::future<int> future = result.get_future();
    net::post(socket_.get_executor(), [&op, &result] { op([&result](int err) { result.set_value(err); }); });
    return future.get();
}

template <class Buffers, class Handler>
void TConnection::DoWrite(const Buffers& buffers, Handler&& handler) {
    deadline_.Arm(server_.options.IoTimeout);
    net::async_write(
        socket_, buffers,
        [self = shared_from_this(), handler = std::forward<Handler>(handler)](error_code ec, std::size_t) mutable {
            self->deadline_.Disarm();
            handler(ec);
        });
}

// --- reading requests ---------------------------------------------------------------

void TConnection::DoReadHeader() {
    if (server_.stopping) {
        LingerClose();
        return;
    }
    ResetParser(parser_, server_.options);
    scan_ = THeaderScan();
    scanned_ = 0;
    idle_ = true;
    deadline_.Arm(server_.options.HeaderTimeout);
    // On the connection's thread, whichever thread ended the request before, and never
    // inside that call.
    net::post(socket_.get_executor(), [self = shared_from_this()] { self->ParseHeader(); });
}

// The header is read by hand rather than by the library's read, so that its bytes can be
// looked at before the parser joins folded lines.
void TConnection::ParseHeader() {
    auto held = buffer_.data();
    scan_.Feed(std::string_view(static_cast<const char*>(held.data()) + scanned_, held.size() - scanned_));
    scanned_ = held.size();
    error_code ec;
    if (held.size() > 0) {
        std::size_t used = parser_->put(held, ec);
        buffer_.consume(used);
        scanned_ -= used;
        if (ec == http::error::need_more) ec = {};
        // A folded line is refused whatever the parser made of it.
        if (scan_.Folded()) ec = http::error::bad_field;
        if (ec || parser_->is_header_done()) return OnHeader(ec);
    }
    std::size_t room = boost::beast::read_size(buffer_, 65536);
    if (room == 0) return OnHeader(http::error::buffer_overflow);
    socket_.async_read_some(buffer_.prepare(room), [self = shared_from_this()](error_code ec, std::size_t n) {
        self->buffer_.commit(n);
        if (ec == net::error::eof) {
            if (self->parser_->got_some())
                self->parser_->put_eof(ec);
            else
                ec = http::error::end_of_stream;
            if (!ec) ec = http::error::partial_message;
        }
        if (ec) return self->OnHeader(ec);
        self->ParseHeader();
    });
}

void TConnection::OnHeader(error_code ec) {
    deadline_.Disarm();
    idle_ = false;
    started_ = Clock::now();
    if (!ec) return OnRequest();
    if (int status = HeaderReadRefusal(ec, deadline_.TimedOut(), parser_->got_some()))
        Refuse(status, false);
    else
        CloseNow();
}

void TConnection::OnRequest() {
    TRequestCheck check = CheckRequest(*parser_, mounts_.ScriptNames);
    if (THostPage root; check.Refusal == 404 && ListenerRootPage(*parser_, check, mounts_.ScriptNames, root))
        return Answer(root, check.KeepAlive);
    if (check.Refusal) return Refuse(check.Refusal, check.KeepAlive);
    auto index = static_cast<std::size_t>(check.Mount.Index);
    auto ctx = std::make_shared<TRequestContext>();
    ctx->connection = shared_from_this();
    ctx->extension = mounts_.Extensions[index];
    ctx->started = started_;
    ctx->info = DescribeRequest(*parser_, check, mounts_.ScriptNames[index], ends_);
    ctx->info.Mounts = &server_.mounts;
    ctx->response.Request = {ctx->info.Version, ctx->info.Head, ctx->info.ClientKeepAlive, false};
    ctx->response.Stopping = &server_.stopping;
    bodyReceived_ = 0;
    bodyWaited_ = {};
    // "100 Continue" goes out when the body is read: here for a body the host reads
    // itself, at the extension's first read for a longer one.
    continuePending_ = WantsContinue(*parser_);
    if (!continuePending_ || PreReadTarget(*parser_) == 0) return DoPreRead(std::move(ctx), 0);
    continuePending_ = false;
    headerText_ = "HTTP/1.1 100 Continue\r\n\r\n";
    DoWrite(net::buffer(headerText_), [self = shared_from_this(), ctx](error_code ec) {
        if (ec) return self->CloseNow();
        self->DoPreRead(ctx, 0);
    });
}

void TConnection::DoPreRead(std::shared_ptr<TRequestContext> ctx, std::size_t have) {
    std::size_t target = PreReadTarget(*parser_);
    if (parser_->is_done() || have >= target) {
        ctx->body.resize(have);
        return Dispatch(std::move(ctx));
    }
    // Read piece by piece, so that each read has the io-timeout and the whole the rate,
    // into room that grows with what came: a client that declares a long body and sends
    // little of it takes little memory.
    const std::size_t room = std::min(target, std::max(have * 2, kPreReadStep));
    ctx->body.resize(room);
    parser_->get().body().data = ctx->body.data() + have;
    parser_->get().body().size = room - have;
    ArmBodyRead();
    http::async_read_some(socket_, buffer_, *parser_,
                          [self = shared_from_this(), ctx, have, room](error_code ec, std::size_t) {
                              std::size_t got = room - have - self->parser_->get().body().size;
                              self->BodyReadEnded(got);
                              if (ec == http::error::need_buffer) ec = {};
                              if (!ec) return self->DoPreRead(ctx, have + got);
                              if (int status = BodyReadRefusal(ec, self->deadline_.TimedOut()))
                                  self->Refuse(status, false);
                              else
                                  self->CloseNow();
                          });
}

void TConnection::Dispatch(std::shared_ptr<TRequestContext> ctx) {
    // A chunked body read to its end is handed over with its length.
    if (parser_->is_done() && parser_->chunked()) ctx->info.TotalBytes = ctx->body.size();
    ctx->response.BodyUnread = !parser_->is_done();
    server_.RequestStarted();
    current_ = ctx;  // kept until the request is complete: an extension may answer after HttpExtensionProc returned
    CallExtension(std::move(ctx), server_.serverPool);
}

void TConnection::ArmBodyRead() {
    std::chrono::milliseconds timeout = server_.options.IoTimeout;
    if (std::uint64_t rate = server_.options.MinBodyRate) {
        // The body as a whole may keep the host waiting the io-timeout, and a second more
        // for every `rate` bytes that came.
        auto allowed = server_.options.IoTimeout +
                       std::chrono::milliseconds(static_cast<long long>(bodyReceived_ * 1000 / rate)) -
                       std::chrono::duration_cast<std::chrono::milliseconds>(bodyWaited_);
        timeout = std::clamp(allowed, std::chrono::milliseconds(0), timeout);
    }
    deadline_.Arm(timeout);
    readStarted_ = Clock::now();
}

void TConnection::BodyReadEnded(std::size_t got) {
    deadline_.Disarm();
    bodyWaited_ += Clock::now() - readStarted_;
    bodyReceived_ += got;
}

// --- the extension's writes and reads ---------------------------------------------------

int TConnection::Write(TRequestContext& ctx, const void* data, std::size_t size) {
    THostResponse::TPiece piece;
    bool send = false;
    if (int err = ctx.response.Add(data, size, piece, send); err || !send) return err;
    // Once enough is gathered everything goes out and the caller waits for it, so a
    // client that reads slowly slows the extension down.
    return Blocking([&](auto done) {
        THostResponse& r = ctx.response;
        std::array<net::const_buffer, 4> buffers{net::buffer(r.Out), net::buffer(piece.Prefix),
                                                 net::buffer(data, size),
                                                 net::buffer(piece.Suffix.data(), piece.Suffix.size())};
        DoWrite(buffers, [&r, done](error_code ec) {
            r.Out.clear();
            if (ec) r.Broken = true;
            done(ec ? EPIPE : 0);
        });
    });
}

void TConnection::DoReadSome(TRequestContext& ctx, void* data, std::size_t want, std::size_t* got, Done done) {
    if (parser_->is_done()) return done(0);
    parser_->get().body().data = data;
    parser_->get().body().size = want;
    ArmBodyRead();
    http::async_read_some(socket_, buffer_, *parser_,
                          [self = shared_from_this(), &ctx, data, want, got, done](error_code ec, std::size_t) {
                              if (ec == http::error::need_buffer) ec = {};
                              *got = want - self->parser_->get().body().size;
                              self->BodyReadEnded(*got);
                              if (self->parser_->is_done()) ctx.response.BodyUnread = false;
                              if (ec) {
                                  // The rest of the body is lost: the answer may still go
                                  // out, but the connection ends after it.
                                  ctx.response.BodyLost = true;
                                  return done(ReadClientError(ec, self->deadline_.TimedOut()));
                              }
                              // A piece of chunk framing alone gives no bytes yet: read on.
                              if (*got > 0 || self->parser_->is_done()) return done(0);
                              self->DoReadSome(ctx, data, want, got, done);
                          });
}

int TConnection::Read(TRequestContext& ctx, void* data, std::size_t& size) {
    std::size_t want = size;
    size = 0;
    if (want == 0) return 0;
    int err = Blocking([&](auto done) {
        if (ctx.response.Broken || ctx.response.BodyLost) return done(EPIPE);
        if (!continuePending_ || ctx.response.HeaderSent) return DoReadSome(ctx, data, want, &size, done);
        continuePending_ = false;
        headerText_ = "HTTP/1.1 100 Continue\r\n\r\n";
        DoWrite(net::buffer(headerText_), [this, &ctx, data, want, &size, done](error_code ec) {
            if (ec) {
                ctx.response.Broken = true;
                return done(EPIPE);
            }
            DoReadSome(ctx, data, want, &size, done);
        });
    });
    // A body of unknown length that grew past the limit is answered 413, and one that
    // came too slowly 408, whatever the extension answers after it, unless its answer
    // has begun.
    if (err == EFBIG && !ctx.response.HeaderSent) ctx.response.Replace(413);
    if (err == ETIMEDOUT && !ctx.response.HeaderSent) ctx.response.Replace(408);
    return err;
}

// --- ending a request -------------------------------------------------------------------

void TConnection::Finish(std::shared_ptr<TRequestContext> ctx, DWORD status) {
    if (FinishHere(ctx)) return;
    net::post(socket_.get_executor(), [self = shared_from_this(), ctx = std::move(ctx), status]() mutable {
        self->FinishOnStrand(std::move(ctx), status);
    });
}

bool TConnection::FinishHere(const std::shared_ptr<TRequestContext>& ctx) {
    THostResponse& r = ctx->response;
    // A request that sent nothing gets its 500 on the strand.
    if (!r.HeaderSent) return false;
    auto self = shared_from_this();  // Complete lets the request's hold on the connection go
    std::lock_guard lock(socketMutex_);
    r.End();
    std::size_t sent = 0;
    while (!r.Broken && sent < r.Out.size()) {
        ssize_t n = ::send(socket_.native_handle(), r.Out.data() + sent, r.Out.size() - sent,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The socket is full: the strand sends the rest when it can.
            r.Out.erase(0, sent);
            return false;
        } else {
            r.Broken = true;
        }
    }
    r.Out.clear();
    Complete(ctx);
    return true;
}

void TConnection::FinishOnStrand(std::shared_ptr<TRequestContext> ctx, DWORD status) {
    THostResponse& r = ctx->response;
    if (!r.HeaderSent) {
        // Nothing was sent: the extension failed, or answered without an answer.
        if (status != HSE_STATUS_ERROR)
            std::fprintf(stderr, "kvhost: %s sent no response to \"%s\"\n", ctx->info.ScriptName.c_str(),
                         TAccessLog::Escape(ctx->info.RequestLine).c_str());
        std::uint64_t size = r.Fail();
        DoWrite(net::buffer(r.Out), [self = shared_from_this(), ctx, size](error_code ec) {
            ctx->response.Out.clear();
            if (ec)
                ctx->response.Broken = true;
            else
                ctx->response.Written = size;
            self->Complete(ctx);
        });
        return;
    }
    // What is gathered still, and the last chunk.
    r.End();
    if (r.Broken || r.Out.empty()) return Complete(std::move(ctx));
    DoWrite(net::buffer(r.Out), [self = shared_from_this(), ctx](error_code ec) {
        ctx->response.Out.clear();
        if (ec) ctx->response.Broken = true;
        self->Complete(ctx);
    });
}

void TConnection::Complete(std::shared_ptr<TRequestContext> ctx) {
    bool keep = ctx->response.Reusable();
    server_.log.Write(ends_.RemoteAddr, ctx->info.RequestLine, ctx->response.Status, ctx->response.Written,
                      Clock::now() - ctx->started);
    // The block is no longer used: break the cycle between the context and the connection.
    ctx->connection.reset();
    ctx.reset();
    current_.reset();
    server_.RequestEnded();
    // The rest of a body the extension did not read is not read either: the connection
    // ends (its answer said so).
    if (!keep || !parser_->is_done())
        LingerClose();
    else
        DoReadHeader();
}

// --- the host's own answers and closing ---------------------------------------------------

void TConnection::Refuse(int status, bool keepAlive) { Answer({status, {}, HostPage(status), false}, keepAlive); }

void TConnection::Answer(const THostPage& page, bool keepAlive) {
    keepAlive = keepAlive && !server_.stopping;
    headerText_ = HostPageAnswer(page, keepAlive);
    const int status = page.Status;
    const std::size_t size = page.Head ? 0 : page.Body.size();
    std::string line = RequestLineOf(parser_ ? &*parser_ : nullptr);
    DoWrite(net::buffer(headerText_), [self = shared_from_this(), status, keepAlive, line, size](error_code ec) {
        self->server_.log.Write(self->ends_.RemoteAddr, line, status, ec ? 0 : size, Clock::now() - self->started_);
        if (ec)
            self->CloseNow();
        else if (keepAlive)
            self->DoReadHeader();
        else
            self->LingerClose();
    });
}

void TConnection::LingerClose() {
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return CloseNow();
    deadline_.Arm(kLingerTime);
    DoLinger(0);
}

void TConnection::DoLinger(std::size_t thrownAway) {
    socket_.async_read_some(net::buffer(scratch_), [self = shared_from_this(), thrownAway](error_code ec, std::size_t n) {
        if (ec || thrownAway + n >= kLingerBytes) {
            self->deadline_.Disarm();
            self->CloseNow();
            return;
        }
        self->DoLinger(thrownAway + n);
    });
}

void TConnection::CloseNow() {
    deadline_.Disarm();
    error_code ec;
    socket_.close(ec);
}

}  // namespace kv::host
