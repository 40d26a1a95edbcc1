#include "Isapi/kvIsapiHttp.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "Web/kvWebExceptions.h"

namespace kv::isapi {

namespace {

// ALL_RAW holds the request's headers as they were sent, one "Name: value" line each.
std::vector<std::pair<std::string, std::string>> ReadHeaders(EXTENSION_CONTROL_BLOCK* ecb) {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string all = ServerVariable(ecb, "ALL_RAW");
    std::size_t pos = 0;
    while (pos < all.size()) {
        std::size_t end = all.find('\n', pos);
        if (end == std::string::npos) end = all.size();
        std::string line = all.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) continue;
        std::size_t v = colon + 1;
        while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
        headers.emplace_back(line.substr(0, colon), line.substr(v));
    }
    return headers;
}

web::TWebRequestInfo InfoOf(EXTENSION_CONTROL_BLOCK* ecb) {
    web::TWebRequestInfo info;
    auto text = [](const char* s) { return s ? std::string(s) : std::string(); };
    info.Method = text(ecb->lpszMethod);
    info.ProtocolVersion = ServerVariable(ecb, "SERVER_PROTOCOL");
    info.ScriptName = text(ecb->lpszScriptName);
    info.PathInfo = text(ecb->lpszPathInfo);
    info.Query = text(ecb->lpszQueryString);
    info.ContentType = text(ecb->lpszContentType);
    info.RemoteAddr = ServerVariable(ecb, "REMOTE_ADDR");
    info.Mounts = ServerVariable(ecb, "KV_MOUNTS");
    // A body of unknown length (chunked) is handed over as it comes, until ReadClient
    // answers 0 bytes.
    if (ecb->cbTotalBytes == 0xFFFFFFFFu) {
        info.ContentLengthKnown = false;
        info.ContentLength = 0;
    } else {
        info.ContentLength = ecb->cbTotalBytes;
    }
    info.Headers = ReadHeaders(ecb);
    if (ecb->lpbData && ecb->cbAvailable > 0)
        info.InitialContent.assign(reinterpret_cast<const char*>(ecb->lpbData),
                                   static_cast<std::size_t>(ecb->cbAvailable));
    return info;
}

void Write(EXTENSION_CONTROL_BLOCK* ecb, const char* data, std::size_t size) {
    while (size > 0) {
        DWORD n = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        if (!ecb->WriteClient(ecb->ConnID, data, &n, 0) || n == 0)
            throw web::EWebBrokerException("The client has closed the connection");
        data += n;
        size -= n;
    }
}

}  // namespace

std::string ServerVariable(EXTENSION_CONTROL_BLOCK* ecb, const char* name) {
    std::vector<char> buffer(256);
    for (int attempt = 0; attempt < 2; ++attempt) {
        DWORD size = static_cast<DWORD>(buffer.size());
        if (ecb->GetServerVariable(ecb->ConnID, name, buffer.data(), &size)) {
            std::size_t n = std::min<std::size_t>(size, buffer.size());
            if (n > 0 && buffer[n - 1] == '\0') --n;
            return std::string(buffer.data(), n);
        }
        if (errno != ENOBUFS || size <= buffer.size()) break;
        buffer.resize(size);
    }
    return {};
}

TIsapiRequest::TIsapiRequest(EXTENSION_CONTROL_BLOCK* ecb) : TWebRequest(InfoOf(ecb)), ecb_(ecb) {}

std::size_t TIsapiRequest::DoReadClient(void* buffer, std::size_t size) {
    DWORD n = static_cast<DWORD>(std::min<std::size_t>(size, std::numeric_limits<DWORD>::max()));
    if (ecb_->ReadClient(ecb_->ConnID, buffer, &n)) return n;
    // A body that could not be read whole is never taken as if it had ended.
    int err = errno;
    switch (err) {
        case ETIMEDOUT:
            throw web::EWebRequestRefused(408, "The request body did not come in time");
        case EFBIG:
            throw web::EWebRequestRefused(413, "The request body is larger than the server takes");
        default:
            throw web::EWebRequestRefused(400, Format("The request body could not be read (%s)", std::strerror(err)));
    }
}

TIsapiResponse::TIsapiResponse(TIsapiRequest& request, EXTENSION_CONTROL_BLOCK* ecb)
    : TWebResponse(request), ecb_(ecb) {}

void TIsapiResponse::DoSendResponse() {
    std::istream* stream = ContentStream();
    std::string headers = HeaderBlock();
    long long length = -1;
    if (stream) {
        std::streampos here = stream->tellg();
        if (here != std::streampos(-1) && stream->seekg(0, std::ios::end)) {
            std::streampos end = stream->tellg();
            stream->seekg(here);
            if (end != std::streampos(-1) && end >= here) length = static_cast<long long>(end - here);
        }
        stream->clear();
    } else {
        length = static_cast<long long>(Content().size());
    }
    if (length >= 0) headers += "Content-Length: " + std::to_string(length) + "\r\n";
    headers += "\r\n";

    std::string status = StatusText();
    HSE_SEND_HEADER_EX_INFO info{};
    info.pszStatus = status.c_str();
    info.cchStatus = static_cast<DWORD>(status.size());
    info.pszHeader = headers.c_str();
    info.cchHeader = static_cast<DWORD>(headers.size());
    info.fKeepConn = TRUE;
    if (!ecb_->ServerSupportFunction(ecb_->ConnID, HSE_REQ_SEND_RESPONSE_HEADER_EX, &info, nullptr, nullptr))
        throw web::EWebBrokerException(Format("The server refused the response header (%s)", std::strerror(errno)));
    ecb_->dwHttpStatusCode = static_cast<DWORD>(StatusCode);

    if (Request().Method() == "HEAD") return;  // the answer carries no body
    if (!stream) {
        Write(ecb_, Content().data(), Content().size());
        return;
    }
    std::vector<char> buffer(65536);
    while (*stream) {
        stream->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        std::streamsize got = stream->gcount();
        if (got <= 0) break;
        Write(ecb_, buffer.data(), static_cast<std::size_t>(got));
    }
}

}  // namespace kv::isapi
