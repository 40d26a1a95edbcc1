#include "Web/kvWebRequest.h"

#include <algorithm>
#include <cstring>

#include "Text/kvText.h"

namespace kv::web {

TWebRequest::TWebRequest(TWebRequestInfo info) : info_(std::move(info)) {}

TWebRequest::~TWebRequest() = default;

std::string TWebRequest::GetFieldByName(std::string_view name) const {
    for (const auto& [field, value] : info_.Headers)
        if (AsciiSameText(field, name)) return value;
    return {};
}

const TWebFields& TWebRequest::QueryFields() const {
    if (!queryFields_) queryFields_ = ExtractQueryFields(info_.Query);
    return *queryFields_;
}

TWebFields& TWebRequest::CookieFields() {
    if (!cookieFields_) cookieFields_ = ExtractCookieFields(Cookie());
    return *cookieFields_;
}

const std::string& TWebRequest::Content() {
    if (!content_ && bodyLeftUnread_) content_.emplace();
    if (!content_) {
        std::string body(info_.InitialContent, std::min(initialTaken_, info_.InitialContent.size()));
        initialTaken_ = info_.InitialContent.size();
        char buffer[65536];
        // The declared length bounds what is read; the server has checked it against its
        // limit, as it bounds a body of unknown length.
        while (!info_.ContentLengthKnown || body.size() < info_.ContentLength) {
            std::size_t want = sizeof buffer;
            if (info_.ContentLengthKnown)
                want = static_cast<std::size_t>(std::min<std::uint64_t>(want, info_.ContentLength - body.size()));
            std::size_t got = DoReadClient(buffer, want);
            if (got == 0) break;
            body.append(buffer, got);
        }
        content_ = std::move(body);
    }
    return *content_;
}

const TWebFields& TWebRequest::ContentFields() {
    static const TWebFields none;
    if (bodyLeftUnread_ && !parser_) return none;
    if (!parser_) parser_ = CreateContentParser(*this, Limits);
    return parser_->ContentFields();
}

const TUploadedFiles& TWebRequest::Files() {
    static const TUploadedFiles none;
    if (bodyLeftUnread_ && !parser_) return none;
    if (!parser_) parser_ = CreateContentParser(*this, Limits);
    return parser_->Files();
}

bool TWebRequest::BodyPending() const {
    return !info_.ContentLengthKnown || info_.InitialContent.size() < info_.ContentLength;
}

void TWebRequest::LeaveBodyUnread() {
    bodyLeftUnread_ = true;
}

std::size_t TWebRequest::ReadClient(void* buffer, std::size_t size) {
    if (content_ || bodyLeftUnread_ || size == 0) return 0;
    if (initialTaken_ < info_.InitialContent.size()) {
        std::size_t n = std::min(size, info_.InitialContent.size() - initialTaken_);
        std::memcpy(buffer, info_.InitialContent.data() + initialTaken_, n);
        initialTaken_ += n;
        return n;
    }
    return DoReadClient(buffer, size);
}

std::size_t TWebRequest::DoReadClient(void*, std::size_t) {
    return 0;
}

}  // namespace kv::web
