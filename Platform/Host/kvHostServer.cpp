#include "Host/kvHostServer.h"

#include <sys/socket.h>
#include <unistd.h>

// Boost 1.74's Asio uses std::exchange without including <utility> under C++20.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "Host/kvAccessLog.h"
#include "Host/kvHttpTarget.h"
#include "Text/kvText.h"
#include "Web/kvWebResponse.h"

namespace kv::host {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Body bytes that come with the control block; the extension reads the rest.
constexpr std::size_t kPreReadSize = 48 * 1024;
// At most this much of a request that is refused is read and thrown away before the
// connection closes, for at most kLingerTime, so that the client sees the answer.
constexpr std::size_t kLingerBytes = 1 << 20;
constexpr std::chrono::milliseconds kLingerTime{1000};
// Body bytes gathered before they are sent.
constexpr std::size_t kGatherBytes = 64 * 1024;
// How often deadlines are checked: time limits hold to within this.
constexpr std::chrono::milliseconds kSweepInterval{50};

class TConnection;

// The connection whose strand is calling an extension on this thread.
thread_local TConnection* inlineCall = nullptr;

// One request on its way through an extension: the control block, what it points
// to, and the state of the response.
struct TRequestContext : std::enable_shared_from_this<TRequestContext> {
    EXTENSION_CONTROL_BLOCK ecb{};
    std::shared_ptr<TConnection> connection;
    TLoadedExtension* extension = nullptr;

    // What GetServerVariable answers; fixed before the extension is called.
    std::string method, scriptName, pathInfo, query, contentType, url, protocol;
    std::string serverName, serverPort, remoteAddr, remotePort;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // the bytes that come with the block
    std::string requestLine;
    int version = 11;
    bool head = false;
    bool clientKeepAlive = true;
    Clock::time_point started;

    // The response; touched on the connection's strand only.
    enum class TFraming { None, Length, Chunked, UntilClose };
    bool headerSent = false;
    std::string out;  // header and body bytes gathered, not sent yet
    TFraming framing = TFraming::None;
    std::uint64_t declared = 0;
    std::uint64_t written = 0;
    int status = 0;
    bool keepAlive = true;
    bool broken = false;    // a write failed: nothing more goes out
    bool bodyLost = false;  // a read of the body failed
    bool replaced = false;  // the host answered in place of the extension, which is no longer heard
    bool ended = false;     // out holds the end of the body (the last chunk)

    // Completion: the request ends when HttpExtensionProc answers a final status, or,
    // after it answered pending, when the extension reports it done.
    std::mutex mutex;
    bool procReturned = false;
    bool pending = false;
    bool doneReported = false;
    DWORD doneStatus = HSE_STATUS_SUCCESS;
    bool finished = false;

    void ProcReturned(DWORD status);
    void DoneWithSession(DWORD status);
    void Finish(DWORD status);
};

std::string HostPage(int status) {
    std::string reason = web::StatusReason(status);
    return "<html><head><title>" + std::to_string(status) + " " + reason + "</title></head><body><h1>" + reason +
           "</h1></body></html>\r\n";
}

// "404 Not Found" (or "404"): the code and the whole status text; false when malformed.
bool ParseStatus(std::string_view text, int& code, std::string& line) {
    if (text.empty()) text = "200 OK";
    if (text.size() < 3) return false;
    code = 0;
    for (int i = 0; i < 3; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        code = code * 10 + (text[i] - '0');
    }
    if (code < 200 || code > 599) return false;  // no interim answers from an extension
    std::string_view reason = text.substr(3);
    if (!reason.empty()) {
        if (reason.front() != ' ') return false;
        reason.remove_prefix(1);
    }
    for (unsigned char c : reason)
        if (c < 0x20 && c != '\t') return false;
    line = std::to_string(code) + " " + (reason.empty() ? std::string(web::StatusReason(code)) : std::string(reason));
    return true;
}

// The extension's header lines; false when one is malformed. Empty lines end the block.
bool ParseHeaderBlock(std::string_view block, std::vector<std::pair<std::string, std::string>>& out) {
    while (!block.empty()) {
        std::size_t end = block.find('\n');
        std::string_view line = block.substr(0, end);
        block = end == std::string_view::npos ? std::string_view() : block.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) break;
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !web::IsHttpToken(line.substr(0, colon))) return false;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        for (unsigned char c : value)
            if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
        out.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return true;
}

bool ToLength(std::string_view s, std::uint64_t& out) {
    if (s.empty() || s.size() > 18) return false;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    out = v;
    return true;
}

std::string HeaderVariableName(std::string_view header) {
    std::string name = "HTTP_";
    for (char c : header) name.push_back(c == '-' ? '_' : (c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c));
    return name;
}

}  // namespace

// One I/O context per connection thread, each run by its thread alone: a connection
// stays on the context it was accepted into, so that its handlers never wake another
// thread.
static std::vector<std::unique_ptr<net::io_context>> MakeContexts(int count) {
    std::vector<std::unique_ptr<net::io_context>> contexts;
    for (int i = 0; i < count; ++i) contexts.push_back(std::make_unique<net::io_context>(1));
    return contexts;
}

struct THostServer::TState {
    explicit TState(const THostOptions& o)
        : options(o),
          contexts(MakeContexts(o.Threads)),
          serverPool(static_cast<std::size_t>(o.ServerThreads)),
          log(o.AccessLog) {}

    THostOptions options;
    std::vector<TLoadedExtension*> extensions;
    std::vector<std::string> scriptNames;

    // Open connections; past the limit the acceptor waits until one closes. Declared
    // before the I/O contexts, whose destruction may end the last connections.
    std::mutex acceptMutex;
    int open = 0;
    bool acceptPaused = false;

    std::vector<std::unique_ptr<net::io_context>> contexts;
    net::io_context& ioc = *contexts.front();       // the acceptor's, the signals' and the sweeper's
    tcp::acceptor acceptor{net::make_strand(ioc)};  // its operations run on a strand of their own
    std::size_t nextContext = 0;                    // of the next connection; used by the acceptor only
    net::thread_pool serverPool;
    TAccessLog log;

    std::mutex mutex;
    std::condition_variable stopAsked;  // stopRequested became true
    std::condition_variable requestEnded;
    int active = 0;  // requests handed to an extension and not finished
    bool stopRequested = false;
    std::atomic<bool> stopping{false};
    std::list<std::weak_ptr<TConnection>> connections;

    void ConnectionOpened() {
        std::lock_guard lock(acceptMutex);
        ++open;
    }
    // Called once a connection has been started: whether to accept the next one now.
    bool AcceptMore() {
        std::lock_guard lock(acceptMutex);
        if (open < options.MaxConnections) return true;
        acceptPaused = true;
        return false;
    }
    void ConnectionClosed();

    void RequestStarted() {
        std::lock_guard lock(mutex);
        ++active;
    }
    void RequestEnded() {
        bool last;
        {
            std::lock_guard lock(mutex);
            last = --active == 0;
        }
        // Only the shut-down waits, and only for the last one.
        if (last && stopping) requestEnded.notify_all();
    }
};

namespace {

// The callbacks of every control block.
BOOL EcbGetServerVariable(HCONN connection, const char* name, void* buffer, DWORD* size);
BOOL EcbWriteClient(HCONN connection, const void* data, DWORD* bytes, DWORD reserved);
BOOL EcbReadClient(HCONN connection, void* data, DWORD* size);
BOOL EcbServerSupportFunction(HCONN connection, DWORD request, void* buffer, DWORD* size, DWORD* dataType);

class TConnection : public std::enable_shared_from_this<TConnection> {
public:
    TConnection(THostServer::TState& server, tcp::socket socket)
        : server_(server), socket_(std::move(socket)), buffer_(server.options.MaxHeader + 65536) {
        error_code ec;
        tcp::endpoint remote = socket_.remote_endpoint(ec);
        if (!ec) {
            remoteAddr_ = remote.address().to_string();
            remotePort_ = std::to_string(remote.port());
        }
        tcp::endpoint local = socket_.local_endpoint(ec);
        if (!ec) {
            localAddr_ = local.address().to_string();
            localPort_ = std::to_string(local.port());
        }
        server_.ConnectionOpened();
    }
    ~TConnection() { server_.ConnectionClosed(); }
    TConnection(const TConnection&) = delete;
    TConnection& operator=(const TConnection&) = delete;

    void Start() { ReadHeader(); }

    // Called by the sweeper, on its own thread: ends an operation past its deadline.
    void CheckDeadline(Clock::time_point now) {
        if (deadline_.load(std::memory_order_relaxed) > now.time_since_epoch().count()) return;
        net::post(socket_.get_executor(), [self = shared_from_this()] {
            std::lock_guard lock(self->socketMutex_);
            // Looked at again on the strand: the operation may have ended meanwhile.
            if (self->deadline_.load(std::memory_order_relaxed) > Clock::now().time_since_epoch().count()) return;
            self->Disarm();
            self->timedOut_ = true;
            error_code ignored;
            self->socket_.cancel(ignored);
        });
    }

    // At shut-down: a connection waiting for its next request is closed at once.
    void CloseIfIdle() {
        net::post(socket_.get_executor(), [self = shared_from_this()] {
            std::lock_guard lock(self->socketMutex_);
            if (self->idle_) self->CloseNow();
        });
    }

    // The callbacks of a control block, called on an extension's thread. A callback
    // that has to touch the connection waits until its strand has done the work.
    // Answers 0 or an errno value.
    int SendHeader(TRequestContext& ctx, std::string_view status, std::string_view block, bool keepConn);
    int Write(TRequestContext& ctx, const void* data, std::size_t size);
    int Read(TRequestContext& ctx, void* data, std::size_t& size);
    void ReplaceAnswer(TRequestContext& ctx, int status);
    // Ends the request on the calling thread when the socket takes the rest of the
    // answer at once; otherwise on the strand.
    void Finish(std::shared_ptr<TRequestContext> ctx, DWORD status) {
        if (FinishHere(ctx)) return;
        net::post(socket_.get_executor(), [self = shared_from_this(), ctx = std::move(ctx), status]() mutable {
            self->FinishOnStrand(std::move(ctx), status);
        });
    }

private:
    using Done = std::function<void(int)>;

    // Runs op on the strand and waits for it to call its completion with an errno value.
    template <class Op>
    int Blocking(Op&& op) {
        // Called on the strand (by an extension that said it never waits), the wait could
        // never end.
        if (inlineCall == this) return EDEADLK;
        std::promise<int> result;
        std::future<int> future = result.get_future();
        net::post(socket_.get_executor(), [&op, &result] { op([&result](int err) { result.set_value(err); }); });
        return future.get();
    }

    // Time limits: an operation sets a deadline, which the server's sweeper checks a
    // few times a second; past it, the connection's operations are cancelled.
    void Arm(std::chrono::milliseconds timeout) {
        timedOut_ = false;
        deadline_.store((Clock::now() + timeout).time_since_epoch().count(), std::memory_order_relaxed);
    }
    void Disarm() { deadline_.store(kNoDeadline, std::memory_order_relaxed); }

    template <class Buffers, class Handler>
    void WriteAll(const Buffers& buffers, Handler&& handler) {
        Arm(server_.options.IoTimeout);
        net::async_write(
            socket_, buffers,
            [self = shared_from_this(), handler = std::forward<Handler>(handler)](error_code ec, std::size_t) mutable {
                self->Disarm();
                handler(ec);
            });
    }

    void ReadHeader();
    void OnHeader(error_code ec);
    void PreRead(std::shared_ptr<TRequestContext> ctx);
    void Dispatch(std::shared_ptr<TRequestContext> ctx);
    bool FinishHere(const std::shared_ptr<TRequestContext>& ctx);
    void FinishOnStrand(std::shared_ptr<TRequestContext> ctx, DWORD status);
    void Complete(std::shared_ptr<TRequestContext> ctx);
    void Drain();
    void SendHostError(int status, bool keepAlive);
    void LingerClose();
    void Linger(std::size_t thrownAway);
    void CloseNow();

    std::string RequestLine() const;
    std::string ComposeHeader(TRequestContext& ctx, const std::string& statusLine,
                              const std::vector<std::pair<std::string, std::string>>& fields, bool keepConn);
    void ReadSome(TRequestContext& ctx, void* data, std::size_t want, std::size_t* got, Done done);

    THostServer::TState& server_;
    // While a request is with an extension the strand leaves the socket alone but for
    // the deadline's cancel and the shut-down's close, which take this lock; a thread
    // that ends the request outside the strand holds it throughout.
    std::mutex socketMutex_;
    tcp::socket socket_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::buffer_body>> parser_;
    std::shared_ptr<TRequestContext> current_;  // the request handed to an extension
    std::array<char, 16384> scratch_{};
    std::string headerText_;  // keeps a header alive while it is written
    static constexpr Clock::rep kNoDeadline = std::numeric_limits<Clock::rep>::max();
    std::atomic<Clock::rep> deadline_{kNoDeadline};
    bool timedOut_ = false;
    bool idle_ = false;
    Clock::time_point started_;
    std::string remoteAddr_, remotePort_, localAddr_, localPort_;
};

// --- completion ---------------------------------------------------------------------

void TRequestContext::ProcReturned(DWORD status) {
    bool finish = false;
    DWORD final = status;
    {
        std::lock_guard lock(mutex);
        procReturned = true;
        if (status == HSE_STATUS_PENDING) {
            pending = true;
            if (doneReported) {
                finish = true;
                final = doneStatus;
            }
        } else {
            finish = true;
        }
    }
    if (finish) Finish(final);
}

void TRequestContext::DoneWithSession(DWORD status) {
    bool finish = false;
    {
        std::lock_guard lock(mutex);
        if (doneReported) return;
        doneReported = true;
        doneStatus = status;
        finish = procReturned && pending;
    }
    if (finish) Finish(status);
}

void TRequestContext::Finish(DWORD status) {
    {
        std::lock_guard lock(mutex);
        if (finished) return;
        finished = true;
    }
    connection->Finish(shared_from_this(), status);
}

// --- reading requests ---------------------------------------------------------------

std::string TConnection::RequestLine() const {
    if (!parser_) return "-";
    const auto& req = parser_->get();
    if (req.method_string().empty()) return "-";
    std::string line(req.method_string());
    line += " ";
    line += std::string(req.target());
    line += req.version() == 10 ? " HTTP/1.0" : " HTTP/1.1";
    return line;
}

void TConnection::ReadHeader() {
    if (server_.stopping) {
        LingerClose();
        return;
    }
    parser_.emplace();
    parser_->header_limit(server_.options.MaxHeader);
    parser_->body_limit(server_.options.MaxBody);
    idle_ = true;
    Arm(server_.options.HeaderTimeout);
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](error_code ec, std::size_t) { self->OnHeader(ec); });
}

void TConnection::OnHeader(error_code ec) {
    Disarm();
    idle_ = false;
    started_ = Clock::now();
    if (ec) {
        if (timedOut_) {
            // A client that started a request and did not finish it in time hears why.
            if (parser_->got_some())
                SendHostError(408, false);
            else
                CloseNow();
        } else if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
            SendHostError(431, false);
        } else if (ec == http::error::body_limit) {
            SendHostError(413, false);
        } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                   ec != http::error::end_of_stream && ec != http::error::partial_message) {
            SendHostError(400, false);
        } else {
            CloseNow();  // the client went away, or the server is stopping
        }
        return;
    }

    auto& req = parser_->get();
    bool hasBody = parser_->chunked() || (parser_->content_length() && *parser_->content_length() > 0);
    if (req.version() >= 11 && req.find(http::field::host) == req.end()) {
        SendHostError(400, false);
        return;
    }
    TRequestTarget target;
    if (ParseRequestTarget(std::string_view(req.target().data(), req.target().size()), target) != TTargetCheck::Ok) {
        SendHostError(400, false);
        return;
    }
    TMountMatch mount = MatchMount(server_.scriptNames, target.Path);
    if (mount.Index < 0) {
        SendHostError(404, !hasBody && parser_->keep_alive());
        return;
    }

    auto ctx = std::make_shared<TRequestContext>();
    ctx->connection = shared_from_this();
    ctx->extension = server_.extensions[static_cast<std::size_t>(mount.Index)];
    ctx->started = started_;
    ctx->requestLine = RequestLine();
    ctx->method = std::string(req.method_string());
    ctx->scriptName = server_.scriptNames[static_cast<std::size_t>(mount.Index)];
    ctx->pathInfo = mount.PathInfo;
    ctx->query = target.Query;
    ctx->url = target.Path;
    ctx->version = req.version();
    ctx->protocol = req.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    ctx->head = req.method() == http::verb::head;
    ctx->clientKeepAlive = parser_->keep_alive();
    ctx->remoteAddr = remoteAddr_;
    ctx->remotePort = remotePort_;
    ctx->serverPort = localPort_;
    ctx->serverName = localAddr_;
    for (const auto& field : req) {
        ctx->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        if (field.name() == http::field::content_type) ctx->contentType = std::string(field.value());
    }
    if (auto host = req.find(http::field::host); host != req.end()) {
        std::string h(host->value());
        // "name:port" or "[v6]:port": the name without the port.
        std::size_t colon = h.rfind(':');
        if (colon != std::string::npos && h.find(']', colon) == std::string::npos) h.erase(colon);
        if (!h.empty()) ctx->serverName = h;
    }

    auto expect = req.find(http::field::expect);
    if (hasBody && expect != req.end() &&
        AsciiSameText(std::string_view(expect->value().data(), expect->value().size()), "100-continue")) {
        headerText_ = "HTTP/1.1 100 Continue\r\n\r\n";
        WriteAll(net::buffer(headerText_), [self = shared_from_this(), ctx](error_code ec) {
            if (ec) {
                self->CloseNow();
                return;
            }
            self->PreRead(ctx);
        });
        return;
    }
    PreRead(ctx);
}

void TConnection::PreRead(std::shared_ptr<TRequestContext> ctx) {
    if (parser_->is_done()) {
        Dispatch(std::move(ctx));
        return;
    }
    // The first bytes of the body come with the block; the extension reads the rest as
    // it arrives.
    std::size_t have = ctx->body.size();
    std::size_t target =
        parser_->chunked()
            ? kPreReadSize
            : static_cast<std::size_t>(std::min<std::uint64_t>(*parser_->content_length(), kPreReadSize));
    if (have >= target) {
        Dispatch(std::move(ctx));
        return;
    }
    ctx->body.resize(target);
    parser_->get().body().data = ctx->body.data() + have;
    parser_->get().body().size = target - have;
    Arm(server_.options.IoTimeout);
    http::async_read(socket_, buffer_, *parser_, [self = shared_from_this(), ctx, target](error_code ec, std::size_t) {
        self->Disarm();
        if (ec == http::error::need_buffer) ec = {};
        ctx->body.resize(target - self->parser_->get().body().size);
        if (ec) {
            if (self->timedOut_)
                self->SendHostError(408, false);
            else if (ec == http::error::body_limit)
                self->SendHostError(413, false);
            else if (ec.category() == http::make_error_code(http::error::bad_chunk).category() &&
                     ec != http::error::end_of_stream && ec != http::error::partial_message)
                self->SendHostError(400, false);
            else
                self->CloseNow();
            return;
        }
        self->PreRead(ctx);
    });
}

void TConnection::Dispatch(std::shared_ptr<TRequestContext> ctx) {
    EXTENSION_CONTROL_BLOCK& ecb = ctx->ecb;
    ecb.cbSize = sizeof ecb;
    ecb.dwVersion = HSE_VERSION;
    ecb.ConnID = ctx.get();
    ecb.lpszMethod = ctx->method.c_str();
    ecb.lpszScriptName = ctx->scriptName.c_str();
    ecb.lpszQueryString = ctx->query.c_str();
    ecb.lpszPathInfo = ctx->pathInfo.c_str();
    ecb.lpszContentType = ctx->contentType.c_str();
    ecb.GetServerVariable = EcbGetServerVariable;
    ecb.WriteClient = EcbWriteClient;
    ecb.ReadClient = EcbReadClient;
    ecb.ServerSupportFunction = EcbServerSupportFunction;
    ecb.cbTotalBytes = parser_->chunked() ? HSE_UNKNOWN_LENGTH : parser_->content_length().value_or(0);
    ecb.cbAvailable = ctx->body.size();
    ecb.lpbData = reinterpret_cast<const unsigned char*>(ctx->body.data());
    server_.RequestStarted();
    current_ = ctx;  // kept until the request is complete: an extension may answer after HttpExtensionProc returned
    auto call = [ctx] {
        DWORD status = HSE_STATUS_ERROR;
        try {
            status = ctx->extension->HttpExtensionProc(&ctx->ecb);
        } catch (...) {
            status = HSE_STATUS_ERROR;
        }
        ctx->ProcReturned(status);
    };
    // An extension that never waits for the client is called here, on the strand; the
    // others on the server's threads, where they may block.
    if (ctx->extension->QueuesRequests()) {
        inlineCall = this;
        call();
        inlineCall = nullptr;
    } else
        net::post(server_.serverPool, std::move(call));
}

void TConnection::Drain() {
    parser_->get().body().data = scratch_.data();
    parser_->get().body().size = scratch_.size();
    Arm(server_.options.IoTimeout);
    http::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
        self->Disarm();
        if (ec == http::error::need_buffer) ec = {};
        if (ec) {
            self->CloseNow();
        } else if (self->parser_->is_done()) {
            self->ReadHeader();
        } else {
            self->Drain();
        }
    });
}

// --- answering ----------------------------------------------------------------------

void TConnection::SendHostError(int status, bool keepAlive) {
    keepAlive = keepAlive && !server_.stopping;
    std::string body = HostPage(status);
    headerText_ = "HTTP/1.1 " + std::to_string(status) + " " + web::StatusReason(status) + "\r\n" +
                  "Date: " + web::HttpDate(std::chrono::system_clock::now()) + "\r\n" +
                  "Server: kvhost\r\n"
                  "Content-Type: text/html; charset=utf-8\r\n"
                  "Content-Length: " +
                  std::to_string(body.size()) + "\r\n" + (keepAlive ? "" : "Connection: close\r\n") + "\r\n" + body;
    std::string line = RequestLine();
    WriteAll(net::buffer(headerText_),
             [self = shared_from_this(), status, keepAlive, line, size = body.size()](error_code ec) {
                 self->server_.log.Write(self->remoteAddr_, line, status, ec ? 0 : size, Clock::now() - self->started_);
                 if (ec) {
                     self->CloseNow();
                 } else if (keepAlive) {
                     self->ReadHeader();
                 } else {
                     self->LingerClose();
                 }
             });
}

std::string TConnection::ComposeHeader(TRequestContext& ctx, const std::string& statusLine,
                                       const std::vector<std::pair<std::string, std::string>>& fields, bool keepConn) {
    std::optional<std::uint64_t> declared;
    std::string lines;
    for (const auto& [name, value] : fields) {
        if (AsciiSameText(name, "Content-Length")) {
            std::uint64_t n;
            if (ToLength(value, n)) declared = n;
            continue;
        }
        if (AsciiSameText(name, "Connection")) {
            if (AsciiSameText(value, "close")) keepConn = false;
            continue;
        }
        // The server frames the body and dates the answer itself.
        if (AsciiSameText(name, "Transfer-Encoding") || AsciiSameText(name, "Keep-Alive") ||
            AsciiSameText(name, "Date") || AsciiSameText(name, "Server"))
            continue;
        lines += name + ": " + value + "\r\n";
    }
    bool bodyless = ctx.head || ctx.status == 204 || ctx.status == 304;
    if (bodyless) {
        ctx.framing = TRequestContext::TFraming::None;
        if (declared && ctx.status != 204) lines += "Content-Length: " + std::to_string(*declared) + "\r\n";
    } else if (declared) {
        ctx.framing = TRequestContext::TFraming::Length;
        ctx.declared = *declared;
        lines += "Content-Length: " + std::to_string(*declared) + "\r\n";
    } else if (ctx.version >= 11) {
        ctx.framing = TRequestContext::TFraming::Chunked;
        lines += "Transfer-Encoding: chunked\r\n";
    } else {
        ctx.framing = TRequestContext::TFraming::UntilClose;
    }
    ctx.keepAlive =
        ctx.clientKeepAlive && keepConn && ctx.framing != TRequestContext::TFraming::UntilClose && !server_.stopping;
    std::string header = "HTTP/1.1 " + statusLine + "\r\n" +
                         "Date: " + web::HttpDate(std::chrono::system_clock::now()) + "\r\nServer: kvhost\r\n" + lines;
    if (!ctx.keepAlive)
        header += "Connection: close\r\n";
    else if (ctx.version == 10)
        header += "Connection: keep-alive\r\n";
    header += "\r\n";
    return header;
}

int TConnection::SendHeader(TRequestContext& ctx, std::string_view status, std::string_view block, bool keepConn) {
    int code = 0;
    std::string statusLine;
    std::vector<std::pair<std::string, std::string>> fields;
    if (!ParseStatus(status, code, statusLine) || !ParseHeaderBlock(block, fields)) return EINVAL;
    // The callbacks of one request come one at a time, and the strand looks at the
    // response only when it sends what is gathered or when the request is done: the
    // header is composed here and goes out with the first body bytes.
    if (ctx.replaced) return 0;
    if (ctx.headerSent) return EINVAL;
    if (ctx.broken) return EPIPE;
    ctx.headerSent = true;
    ctx.status = code;
    ctx.out = ComposeHeader(ctx, statusLine, fields, keepConn);
    return 0;
}

int TConnection::Write(TRequestContext& ctx, const void* data, std::size_t size) {
    using F = TRequestContext::TFraming;
    if (!ctx.headerSent) {
        // Body bytes before any header: the answer is "200 OK" without more headers.
        ctx.headerSent = true;
        ctx.status = 200;
        ctx.out = ComposeHeader(ctx, "200 OK", {}, true);
    }
    if (ctx.replaced) return 0;
    if (ctx.broken) return EPIPE;
    if (ctx.framing == F::Length && size > ctx.declared - ctx.written) return EINVAL;
    if (ctx.framing == F::None || size == 0) return 0;  // a body the answer does not carry
    std::string prefix;
    if (ctx.framing == F::Chunked) {
        char hex[32];
        std::snprintf(hex, sizeof hex, "%zx\r\n", size);
        prefix = hex;
    }
    std::string_view suffix = ctx.framing == F::Chunked ? "\r\n" : "";
    ctx.written += size;
    // Small pieces are gathered; once there is enough, everything goes out and the
    // caller waits for it, so a client that reads slowly slows the extension down.
    if (ctx.out.size() + size < kGatherBytes) {
        ctx.out += prefix;
        ctx.out.append(static_cast<const char*>(data), size);
        ctx.out += suffix;
        return 0;
    }
    return Blocking([&](auto done) {
        std::array<net::const_buffer, 4> buffers{net::buffer(ctx.out), net::buffer(prefix), net::buffer(data, size),
                                                 net::buffer(suffix.data(), suffix.size())};
        WriteAll(buffers, [&ctx, done](error_code ec) {
            ctx.out.clear();
            if (ec) ctx.broken = true;
            done(ec ? EPIPE : 0);
        });
    });
}

void TConnection::ReadSome(TRequestContext& ctx, void* data, std::size_t want, std::size_t* got, Done done) {
    if (parser_->is_done()) return done(0);
    parser_->get().body().data = data;
    parser_->get().body().size = want;
    Arm(server_.options.IoTimeout);
    http::async_read_some(socket_, buffer_, *parser_,
                          [self = shared_from_this(), &ctx, data, want, got, done](error_code ec, std::size_t) {
                              self->Disarm();
                              if (ec == http::error::need_buffer) ec = {};
                              *got = want - self->parser_->get().body().size;
                              if (ec) {
                                  // The rest of the body is lost: the answer may still go
                                  // out, but the connection ends after it.
                                  ctx.bodyLost = true;
                                  return done(self->timedOut_                    ? ETIMEDOUT
                                              : ec == http::error::body_limit ? EFBIG
                                                                              : EPIPE);
                              }
                              // A piece of chunk framing alone gives no bytes yet: read on.
                              if (*got > 0 || self->parser_->is_done()) return done(0);
                              self->ReadSome(ctx, data, want, got, done);
                          });
}

int TConnection::Read(TRequestContext& ctx, void* data, std::size_t& size) {
    std::size_t want = size;
    size = 0;
    if (want == 0) return 0;
    int err = Blocking([&](auto done) {
        if (ctx.broken || ctx.bodyLost) return done(EPIPE);
        ReadSome(ctx, data, want, &size, done);
    });
    // A body of unknown length that grew past the limit is answered 413, whatever the
    // extension answers after it, unless its answer has begun.
    if (err == EFBIG && !ctx.headerSent) ReplaceAnswer(ctx, 413);
    return err;
}

void TConnection::ReplaceAnswer(TRequestContext& ctx, int status) {
    std::string body = HostPage(status);
    ctx.headerSent = true;
    ctx.replaced = true;
    ctx.status = status;
    ctx.out = ComposeHeader(ctx, std::to_string(status) + " " + web::StatusReason(status),
                            {{"Content-Type", "text/html; charset=utf-8"}, {"Content-Length", std::to_string(body.size())}},
                            false);
    if (ctx.framing == TRequestContext::TFraming::Length) {
        ctx.out += body;
        ctx.written = body.size();
    }
}

bool TConnection::FinishHere(const std::shared_ptr<TRequestContext>& ctx) {
    using F = TRequestContext::TFraming;
    // A request that sent nothing gets its 500 on the strand.
    if (!ctx->headerSent) return false;
    auto self = shared_from_this();  // Complete lets the request's hold on the connection go
    std::lock_guard lock(socketMutex_);
    if (!ctx->broken && ctx->framing == F::Chunked && !ctx->ended) ctx->out += "0\r\n\r\n";
    ctx->ended = true;
    std::size_t sent = 0;
    while (!ctx->broken && sent < ctx->out.size()) {
        ssize_t n = ::send(socket_.native_handle(), ctx->out.data() + sent, ctx->out.size() - sent,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The socket is full: the strand sends the rest when it can.
            ctx->out.erase(0, sent);
            return false;
        } else {
            ctx->broken = true;
        }
    }
    ctx->out.clear();
    Complete(ctx);
    return true;
}

void TConnection::FinishOnStrand(std::shared_ptr<TRequestContext> ctx, DWORD status) {
    using F = TRequestContext::TFraming;
    if (!ctx->headerSent) {
        // Nothing was sent: the extension failed, or answered without an answer.
        ctx->headerSent = true;
        ctx->status = 500;
        std::string body = HostPage(500);
        std::vector<std::pair<std::string, std::string>> fields{{"Content-Type", "text/html; charset=utf-8"},
                                                                {"Content-Length", std::to_string(body.size())}};
        if (status != HSE_STATUS_ERROR)
            std::fprintf(stderr, "kvhost: %s sent no response to \"%s\"\n", ctx->scriptName.c_str(),
                         TAccessLog::Escape(ctx->requestLine).c_str());
        headerText_ = ComposeHeader(*ctx, "500 Internal Server Error", fields, true);
        if (!ctx->head) headerText_ += body;
        WriteAll(net::buffer(headerText_),
                 [self = shared_from_this(), ctx, size = ctx->head ? 0 : body.size()](error_code ec) {
                     if (ec)
                         ctx->broken = true;
                     else
                         ctx->written = size;
                     self->Complete(ctx);
                 });
        return;
    }
    bool chunked = ctx->framing == F::Chunked && !ctx->ended;
    if (!ctx->broken && (chunked || !ctx->out.empty())) {
        // What is gathered still, and the last chunk.
        std::array<net::const_buffer, 2> buffers{net::buffer(ctx->out),
                                                 chunked ? net::buffer("0\r\n\r\n", 5) : net::const_buffer()};
        WriteAll(buffers, [self = shared_from_this(), ctx](error_code ec) {
            ctx->out.clear();
            if (ec) ctx->broken = true;
            self->Complete(ctx);
        });
        return;
    }
    Complete(std::move(ctx));
}

void TConnection::Complete(std::shared_ptr<TRequestContext> ctx) {
    using F = TRequestContext::TFraming;
    bool framed = !(ctx->framing == F::Length && ctx->written < ctx->declared);
    bool keep = ctx->keepAlive && framed && !ctx->broken && !ctx->bodyLost && !server_.stopping;
    server_.log.Write(remoteAddr_, ctx->requestLine, ctx->status, ctx->written, Clock::now() - ctx->started);
    // The block is no longer used: break the cycle between the context and the connection.
    ctx->connection.reset();
    ctx.reset();
    current_.reset();
    server_.RequestEnded();
    if (!keep) {
        LingerClose();
    } else if (!parser_->is_done()) {
        Drain();  // the rest of a body the extension did not read
    } else {
        ReadHeader();
    }
}

void TConnection::LingerClose() {
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
        CloseNow();
        return;
    }
    Arm(kLingerTime);
    Linger(0);
}

void TConnection::Linger(std::size_t thrownAway) {
    socket_.async_read_some(net::buffer(scratch_),
                            [self = shared_from_this(), thrownAway](error_code ec, std::size_t n) {
                                if (ec || thrownAway + n >= kLingerBytes) {
                                    self->Disarm();
                                    self->CloseNow();
                                    return;
                                }
                                self->Linger(thrownAway + n);
                            });
}

void TConnection::CloseNow() {
    Disarm();
    error_code ec;
    socket_.close(ec);
}

// --- the control block's callbacks -----------------------------------------------------

TRequestContext* ContextOf(HCONN connection) {
    return static_cast<TRequestContext*>(connection);
}

BOOL Fail(int err) {
    errno = err;
    return FALSE;
}

BOOL CopyVariable(const std::string& value, void* buffer, DWORD* size) {
    DWORD needed = static_cast<DWORD>(value.size() + 1);
    if (!buffer || *size < needed) {
        *size = needed;
        return Fail(ENOBUFS);
    }
    std::memcpy(buffer, value.c_str(), needed);
    *size = needed;
    return TRUE;
}

BOOL EcbGetServerVariable(HCONN connection, const char* name, void* buffer, DWORD* size) {
    TRequestContext* ctx = ContextOf(connection);
    if (!ctx || !name || !size) return Fail(EINVAL);
    std::string_view n(name);
    const std::string* value = nullptr;
    std::string computed;
    if (n == "REQUEST_METHOD")
        value = &ctx->method;
    else if (n == "SCRIPT_NAME")
        value = &ctx->scriptName;
    else if (n == "PATH_INFO")
        value = &ctx->pathInfo;
    else if (n == "QUERY_STRING")
        value = &ctx->query;
    else if (n == "CONTENT_TYPE")
        value = &ctx->contentType;
    else if (n == "URL")
        value = &ctx->url;
    else if (n == "SERVER_PROTOCOL")
        value = &ctx->protocol;
    else if (n == "SERVER_NAME")
        value = &ctx->serverName;
    else if (n == "SERVER_PORT")
        value = &ctx->serverPort;
    else if (n == "REMOTE_ADDR" || n == "REMOTE_HOST")
        value = &ctx->remoteAddr;
    else if (n == "REMOTE_PORT")
        value = &ctx->remotePort;
    else if (n == "SERVER_SOFTWARE")
        computed = "kvhost";
    else if (n == "HTTPS")
        computed = "off";
    else if (n == "CONTENT_LENGTH") {
        if (ctx->ecb.cbTotalBytes == HSE_UNKNOWN_LENGTH) return Fail(ENOENT);  // a chunked body
        computed = std::to_string(ctx->ecb.cbTotalBytes);
    }
    else if (n == "ALL_HTTP") {
        for (const auto& [field, v] : ctx->headers) computed += HeaderVariableName(field) + ":" + v + "\n";
    } else if (n == "ALL_RAW") {
        for (const auto& [field, v] : ctx->headers) computed += field + ": " + v + "\r\n";
    } else if (n.rfind("HTTP_", 0) == 0) {
        bool found = false;
        for (const auto& [field, v] : ctx->headers)
            if (HeaderVariableName(field) == n) {
                if (found) computed += ", ";  // repeated headers read as one list
                computed += v;
                found = true;
            }
        if (!found) return Fail(ENOENT);
    } else {
        return Fail(ENOENT);
    }
    return CopyVariable(value ? *value : computed, buffer, size);
}

BOOL EcbWriteClient(HCONN connection, const void* data, DWORD* bytes, DWORD) {
    TRequestContext* ctx = ContextOf(connection);
    if (!ctx || !bytes || (!data && *bytes > 0)) return Fail(EINVAL);
    int err = ctx->connection->Write(*ctx, data, *bytes);
    if (err) {
        *bytes = 0;
        return Fail(err);
    }
    return TRUE;
}

BOOL EcbReadClient(HCONN connection, void* data, DWORD* size) {
    TRequestContext* ctx = ContextOf(connection);
    if (!ctx || !size || (!data && *size > 0)) return Fail(EINVAL);
    std::size_t n = *size;
    int err = ctx->connection->Read(*ctx, data, n);
    *size = static_cast<DWORD>(n);
    return err ? Fail(err) : TRUE;
}

BOOL EcbServerSupportFunction(HCONN connection, DWORD request, void* buffer, DWORD* size, DWORD*) {
    TRequestContext* ctx = ContextOf(connection);
    if (!ctx) return Fail(EINVAL);
    switch (request) {
        case HSE_REQ_SEND_RESPONSE_HEADER_EX: {
            auto* info = static_cast<HSE_SEND_HEADER_EX_INFO*>(buffer);
            if (!info) return Fail(EINVAL);
            std::string_view status =
                info->pszStatus ? std::string_view(info->pszStatus,
                                                   info->cchStatus ? info->cchStatus : std::strlen(info->pszStatus))
                                : std::string_view();
            std::string_view header =
                info->pszHeader ? std::string_view(info->pszHeader,
                                                   info->cchHeader ? info->cchHeader : std::strlen(info->pszHeader))
                                : std::string_view();
            int err = ctx->connection->SendHeader(*ctx, status, header, info->fKeepConn != FALSE);
            return err ? Fail(err) : TRUE;
        }
        case HSE_REQ_SEND_URL_REDIRECT_RESP: {
            const char* url = static_cast<const char*>(buffer);
            if (!url || !*url) return Fail(EINVAL);
            std::string block = std::string("Location: ") + url + "\r\nContent-Length: 0\r\n";
            // A URL that holds a line break is refused by the header check.
            if (std::strpbrk(url, "\r\n")) return Fail(EINVAL);
            int err = ctx->connection->SendHeader(*ctx, "302 Found", block, true);
            return err ? Fail(err) : TRUE;
        }
        case HSE_REQ_DONE_WITH_SESSION: {
            DWORD status = HSE_STATUS_SUCCESS;
            if (buffer) status = *static_cast<DWORD*>(buffer);
            ctx->DoneWithSession(status);
            return TRUE;
        }
        default:
            (void)size;
            return Fail(EINVAL);
    }
}

}  // namespace

// --- the server -------------------------------------------------------------------------

namespace {

void Accept(THostServer::TState& server) {
    net::io_context& context = *server.contexts[server.nextContext++ % server.contexts.size()];
    server.acceptor.async_accept(net::make_strand(context), [&server](error_code ec, tcp::socket socket) {
        if (ec) {
            if (!server.stopping && ec != net::error::operation_aborted) {
                // Out of descriptors or a client that left before it was accepted: go on.
                std::fprintf(stderr, "kvhost: accept failed: %s\n", ec.message().c_str());
                auto timer =
                    std::make_shared<net::steady_timer>(server.acceptor.get_executor(), std::chrono::milliseconds(50));
                timer->async_wait([&server, timer](error_code) { Accept(server); });
            }
            return;
        }
        if (server.stopping) return;
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto connection = std::make_shared<TConnection>(server, std::move(socket));
        {
            std::lock_guard lock(server.mutex);
            // Forget connections that have ended.
            server.connections.remove_if([](const std::weak_ptr<TConnection>& w) { return w.expired(); });
            server.connections.push_back(connection);
        }
        connection->Start();
        if (server.AcceptMore()) Accept(server);
    });
}

}  // namespace

void THostServer::TState::ConnectionClosed() {
    bool resume;
    {
        std::lock_guard lock(acceptMutex);
        --open;
        resume = acceptPaused && open < options.MaxConnections && !stopping;
        if (resume) acceptPaused = false;
    }
    if (resume)
        net::post(acceptor.get_executor(), [this] {
            if (!stopping) Accept(*this);
        });
}

THostServer::THostServer(const THostOptions& options, const std::vector<std::unique_ptr<TLoadedExtension>>& extensions,
                         int listenFd)
    : state_(std::make_unique<TState>(options)) {
    for (const auto& e : extensions) {
        state_->extensions.push_back(e.get());
        state_->scriptNames.push_back(e->ScriptName());
    }
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length);
    state_->acceptor.assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), listenFd);
}

THostServer::~THostServer() = default;

int THostServer::Run() {
    TState& s = *state_;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
    for (auto& c : s.contexts) work.push_back(net::make_work_guard(*c));
    net::signal_set signals(s.ioc, SIGTERM, SIGINT);
    std::function<void(error_code, int)> onSignal = [&](error_code ec, int signal) {
        if (ec) return;
        std::fprintf(stderr, "kvhost: signal %d, stopping\n", signal);
        {
            std::lock_guard lock(s.mutex);
            s.stopRequested = true;
        }
        s.stopAsked.notify_all();
        signals.async_wait(onSignal);  // a second signal changes nothing
    };
    signals.async_wait(onSignal);
    Accept(s);
    // The sweeper ends operations that are past their deadline.
    net::steady_timer sweeper(s.ioc);
    std::function<void(error_code)> sweep = [&](error_code ec) {
        if (ec) return;
        Clock::time_point now = Clock::now();
        {
            std::lock_guard lock(s.mutex);
            for (auto it = s.connections.begin(); it != s.connections.end();) {
                if (auto c = it->lock()) {
                    c->CheckDeadline(now);
                    ++it;
                } else {
                    it = s.connections.erase(it);
                }
            }
        }
        sweeper.expires_after(kSweepInterval);
        sweeper.async_wait(sweep);
    };
    sweeper.expires_after(kSweepInterval);
    sweeper.async_wait(sweep);

    std::uint16_t port = s.acceptor.local_endpoint().port();
    if (!s.options.PortFile.empty()) {
        // Written whole under another name first, so a reader never sees half of it.
        std::string temp = s.options.PortFile + ".tmp";
        {
            std::ofstream out(temp, std::ios::trunc);
            out << port << "\n";
        }
        std::error_code fsError;
        std::filesystem::rename(temp, s.options.PortFile, fsError);
        if (fsError)
            std::fprintf(stderr, "kvhost: cannot write %s: %s\n", s.options.PortFile.c_str(),
                         fsError.message().c_str());
    }
    std::string mounts;
    for (const auto& name : s.scriptNames) mounts += " " + name;
    std::fprintf(stderr, "kvhost: serving http://%s:%u/ (mounts:%s)\n",
                 s.acceptor.local_endpoint().address().to_string().c_str(), static_cast<unsigned>(port),
                 mounts.empty() ? " none" : mounts.c_str());

    std::vector<std::thread> threads;
    for (auto& c : s.contexts) threads.emplace_back([context = c.get()] { context->run(); });

    // Wait for a stop signal, then stop taking requests.
    {
        std::unique_lock lock(s.mutex);
        s.stopAsked.wait(lock, [&] { return s.stopRequested; });
    }
    s.stopping = true;
    net::post(s.acceptor.get_executor(), [&s] {
        error_code ignored;
        s.acceptor.close(ignored);
    });
    {
        std::lock_guard lock(s.mutex);
        for (auto& w : s.connections)
            if (auto c = w.lock()) c->CloseIfIdle();
    }
    // Requests in flight are answered; then the extensions end.
    bool drained;
    {
        std::unique_lock lock(s.mutex);
        drained = s.requestEnded.wait_for(lock, s.options.ShutdownWait, [&] { return s.active == 0; });
    }
    if (!drained)
        std::fprintf(stderr, "kvhost: requests still running after %lld ms\n",
                     static_cast<long long>(s.options.ShutdownWait.count()));
    for (TLoadedExtension* e : s.extensions) e->Terminate();
    // Connections still closing get a moment to finish.
    auto deadline = Clock::now() + std::chrono::seconds(2);
    for (;;) {
        bool any;
        {
            std::lock_guard lock(s.mutex);
            s.connections.remove_if([](const std::weak_ptr<TConnection>& w) { return w.expired(); });
            any = !s.connections.empty();
        }
        if (!any || Clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    signals.cancel();
    net::post(s.ioc, [&sweeper] { sweeper.cancel(); });
    work.clear();
    for (auto& c : s.contexts) c->stop();
    for (auto& t : threads) t.join();
    if (!drained) {
        // Threads of the host may still be inside an extension: leave without waiting.
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(1);
    }
    s.serverPool.join();
    std::fprintf(stderr, "kvhost: stopped\n");
    return 0;
}

}  // namespace kv::host
