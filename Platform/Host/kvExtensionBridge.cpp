#include "Host/kvExtensionBridge.h"

#include <cerrno>
#include <cstring>

#include "Host/kvHostConnection.h"

namespace kv::host {

namespace {

// The connection whose strand is calling an extension on this thread.
thread_local const TConnection* inlineCall = nullptr;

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

// The variable's value, when it is one of the request's fixed ones.
const std::string* FixedVariable(const TRequestInfo& info, std::string_view n) {
    if (n == "REQUEST_METHOD") return &info.Method;
    if (n == "SCRIPT_NAME") return &info.ScriptName;
    if (n == "PATH_INFO") return &info.PathInfo;
    if (n == "QUERY_STRING") return &info.Query;
    if (n == "CONTENT_TYPE") return &info.ContentType;
    if (n == "URL") return &info.Url;
    if (n == "SERVER_PROTOCOL") return &info.Protocol;
    if (n == "SERVER_NAME") return &info.ServerName;
    if (n == "SERVER_PORT") return &info.ServerPort;
    if (n == "REMOTE_ADDR" || n == "REMOTE_HOST") return &info.RemoteAddr;
    if (n == "REMOTE_PORT") return &info.RemotePort;
    return nullptr;
}

// The value of a variable computed from the request; false when there is none.
bool ComputedVariable(const TRequestInfo& info, std::string_view n, std::string& computed) {
    if (n == "SERVER_SOFTWARE") {
        computed = "kvhost";
    } else if (n == "HTTPS") {
        computed = "off";
    } else if (n == "CONTENT_LENGTH") {
        if (info.TotalBytes == HSE_UNKNOWN_LENGTH) return false;  // a chunked body
        computed = std::to_string(info.TotalBytes);
    } else if (n == "ALL_HTTP") {
        for (const auto& [field, v] : info.Headers) computed += HeaderVariableName(field) + ":" + v + "\n";
    } else if (n == "ALL_RAW") {
        for (const auto& [field, v] : info.Headers) computed += field + ": " + v + "\r\n";
    } else if (n.rfind("HTTP_", 0) == 0) {
        bool found = false;
        for (const auto& [field, v] : info.Headers)
            if (HeaderVariableName(field) == n) {
                if (found) computed += ", ";  // repeated headers read as one list
                computed += v;
                found = true;
            }
        return found;
    } else {
        return false;
    }
    return true;
}

BOOL EcbGetServerVariable(HCONN connection, const char* name, void* buffer, DWORD* size) {
    TRequestContext* ctx = ContextOf(connection);
    if (!ctx || !name || !size) return Fail(EINVAL);
    if (const std::string* value = FixedVariable(ctx->info, name)) return CopyVariable(*value, buffer, size);
    std::string computed;
    if (!ComputedVariable(ctx->info, name, computed)) return Fail(ENOENT);
    return CopyVariable(computed, buffer, size);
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

std::string_view TextOf(const char* text, DWORD length) {
    return text ? std::string_view(text, length ? length : std::strlen(text)) : std::string_view();
}

BOOL EcbServerSupportFunction(HCONN connection, DWORD request, void* buffer, DWORD*, DWORD*) {
    TRequestContext* ctx = ContextOf(connection);
    if (!ctx) return Fail(EINVAL);
    switch (request) {
        case HSE_REQ_SEND_RESPONSE_HEADER_EX: {
            auto* info = static_cast<HSE_SEND_HEADER_EX_INFO*>(buffer);
            if (!info) return Fail(EINVAL);
            int err = ctx->response.Begin(TextOf(info->pszStatus, info->cchStatus),
                                          TextOf(info->pszHeader, info->cchHeader), info->fKeepConn != FALSE);
            return err ? Fail(err) : TRUE;
        }
        case HSE_REQ_SEND_URL_REDIRECT_RESP: {
            const char* url = static_cast<const char*>(buffer);
            if (!url || !*url) return Fail(EINVAL);
            std::string block = std::string("Location: ") + url + "\r\nContent-Length: 0\r\n";
            // A URL that holds a line break is refused by the header check.
            if (std::strpbrk(url, "\r\n")) return Fail(EINVAL);
            int err = ctx->response.Begin("302 Found", block, true);
            return err ? Fail(err) : TRUE;
        }
        case HSE_REQ_DONE_WITH_SESSION: {
            DWORD status = HSE_STATUS_SUCCESS;
            if (buffer) status = *static_cast<DWORD*>(buffer);
            ctx->DoneWithSession(status);
            return TRUE;
        }
        default:
            return Fail(EINVAL);
    }
}

void FillControlBlock(TRequestContext& ctx) {
    EXTENSION_CONTROL_BLOCK& ecb = ctx.ecb;
    ecb.cbSize = sizeof ecb;
    ecb.dwVersion = HSE_VERSION;
    ecb.ConnID = &ctx;
    ecb.lpszMethod = ctx.info.Method.c_str();
    ecb.lpszScriptName = ctx.info.ScriptName.c_str();
    ecb.lpszQueryString = ctx.info.Query.c_str();
    ecb.lpszPathInfo = ctx.info.PathInfo.c_str();
    ecb.lpszContentType = ctx.info.ContentType.c_str();
    ecb.GetServerVariable = EcbGetServerVariable;
    ecb.WriteClient = EcbWriteClient;
    ecb.ReadClient = EcbReadClient;
    ecb.ServerSupportFunction = EcbServerSupportFunction;
    ecb.cbTotalBytes = ctx.info.TotalBytes;
    ecb.cbAvailable = ctx.body.size();
    ecb.lpbData = reinterpret_cast<const unsigned char*>(ctx.body.data());
}

}  // namespace

void TRequestContext::ProcReturned(DWORD status) {
    bool finish = false;
    DWORD final = status;
    {
        std::lock_guard lock(mutex_);
        procReturned_ = true;
        if (status == HSE_STATUS_PENDING) {
            pending_ = true;
            if (doneReported_) {
                finish = true;
                final = doneStatus_;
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
        std::lock_guard lock(mutex_);
        if (doneReported_) return;
        doneReported_ = true;
        doneStatus_ = status;
        finish = procReturned_ && pending_;
    }
    if (finish) Finish(status);
}

void TRequestContext::Finish(DWORD status) {
    {
        std::lock_guard lock(mutex_);
        if (finished_) return;
        finished_ = true;
    }
    connection->Finish(shared_from_this(), status);
}

void CallExtension(std::shared_ptr<TRequestContext> ctx, net::thread_pool& pool) {
    FillControlBlock(*ctx);
    auto call = [ctx] {
        DWORD status = HSE_STATUS_ERROR;
        try {
            status = ctx->extension->HttpExtensionProc(&ctx->ecb);
        } catch (...) {
            status = HSE_STATUS_ERROR;
        }
        ctx->ProcReturned(status);
    };
    if (ctx->extension->QueuesRequests()) {
        inlineCall = ctx->connection.get();
        call();
        inlineCall = nullptr;
    } else {
        net::post(pool, std::move(call));
    }
}

bool CallingOnStrand(const TConnection* connection) {
    return inlineCall == connection;
}

}  // namespace kv::host
