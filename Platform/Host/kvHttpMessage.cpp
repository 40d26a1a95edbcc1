#include "Host/kvHttpMessage.h"

#include <chrono>
#include <optional>

#include "Text/kvText.h"
#include "Web/kvWebResponse.h"

namespace kv::host {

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

bool ParseHeaderBlock(std::string_view block, THeaderFields& out) {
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

bool ParseLength(std::string_view s, std::uint64_t& out) {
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

std::string HostNameOf(std::string_view host) {
    std::string h(host);
    std::size_t colon = h.rfind(':');
    if (colon != std::string::npos && h.find(']', colon) == std::string::npos) h.erase(colon);
    return h;
}

std::string HostPage(int status) {
    std::string reason = web::StatusReason(status);
    return "<html><head><title>" + std::to_string(status) + " " + reason + "</title></head><body><h1>" + reason +
           "</h1></body></html>\r\n";
}

std::string HostPageAnswer(const THostPage& page, bool keepAlive) {
    std::string text = "HTTP/1.1 " + std::to_string(page.Status) + " " + web::StatusReason(page.Status) + "\r\n" +
                       "Date: " + web::HttpDate(std::chrono::system_clock::now()) + "\r\nServer: kvhost\r\n";
    for (const auto& [name, value] : page.Fields) text += name + ": " + value + "\r\n";
    text += "Content-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(page.Body.size()) + "\r\n";
    if (!keepAlive) text += "Connection: close\r\n";
    text += "\r\n";
    if (!page.Head) text += page.Body;
    return text;
}

TAnswerHeader ComposeAnswerHeader(const TAnswerRequest& request, int status, const std::string& statusLine,
                                  const THeaderFields& fields, bool keepConn) {
    std::optional<std::uint64_t> declared;
    std::string lines;
    for (const auto& [name, value] : fields) {
        if (AsciiSameText(name, "Content-Length")) {
            std::uint64_t n;
            if (ParseLength(value, n)) declared = n;
            continue;
        }
        if (AsciiSameText(name, "Connection")) {
            if (AsciiSameText(value, "close")) keepConn = false;
            continue;
        }
        if (AsciiSameText(name, "Transfer-Encoding") || AsciiSameText(name, "Keep-Alive") ||
            AsciiSameText(name, "Date") || AsciiSameText(name, "Server"))
            continue;
        lines += name + ": " + value + "\r\n";
    }
    TAnswerHeader answer;
    bool bodyless = request.Head || status == 204 || status == 304;
    if (bodyless) {
        answer.Framing = TFraming::None;
        if (declared && status != 204) lines += "Content-Length: " + std::to_string(*declared) + "\r\n";
    } else if (declared) {
        answer.Framing = TFraming::Length;
        answer.Declared = *declared;
        lines += "Content-Length: " + std::to_string(*declared) + "\r\n";
    } else if (request.Version >= 11) {
        answer.Framing = TFraming::Chunked;
        lines += "Transfer-Encoding: chunked\r\n";
    } else {
        answer.Framing = TFraming::UntilClose;
    }
    answer.KeepAlive = request.ClientKeepAlive && keepConn && answer.Framing != TFraming::UntilClose && !request.Stopping;
    answer.Text = "HTTP/1.1 " + statusLine + "\r\n" + "Date: " + web::HttpDate(std::chrono::system_clock::now()) +
                  "\r\nServer: kvhost\r\n" + lines;
    if (!answer.KeepAlive)
        answer.Text += "Connection: close\r\n";
    else if (request.Version == 10)
        answer.Text += "Connection: keep-alive\r\n";
    answer.Text += "\r\n";
    return answer;
}

}  // namespace kv::host
