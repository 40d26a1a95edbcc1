#include "Web/kvWebFields.h"

#include "Text/kvText.h"

namespace kv::web {

namespace {

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

template <class Decode>
TWebFields SplitFields(std::string_view text, char separator, bool trim, Decode decode) {
    TWebFields fields;
    while (!text.empty()) {
        std::size_t end = text.find(separator);
        std::string_view piece = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (trim) piece = Trim(piece);
        if (piece.empty()) continue;
        std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos)
            fields.Add(decode(piece), std::string());
        else
            fields.Add(decode(piece.substr(0, eq)), decode(piece.substr(eq + 1)));
    }
    return fields;
}

}  // namespace

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string HTTPDecode(std::string_view s, bool plusAsBlank) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%' && i + 2 < s.size()) {
            int hi = HexDigitValue(s[i + 1]);
            int lo = HexDigitValue(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(plusAsBlank && c == '+' ? ' ' : c);
    }
    return out;
}

std::string HTTPEncode(std::string_view s) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}

int TWebFields::IndexOfName(std::string_view name) const {
    for (std::size_t i = 0; i < fields_.size(); ++i)
        if (AsciiSameText(fields_[i].Name, name)) return static_cast<int>(i);
    return -1;
}

std::string TWebFields::Values(std::string_view name) const {
    int i = IndexOfName(name);
    return i < 0 ? std::string() : fields_[static_cast<std::size_t>(i)].Value;
}

void TWebFields::Add(std::string name, std::string value) {
    fields_.push_back({std::move(name), std::move(value)});
}

void TWebFields::SetValue(std::string_view name, std::string value) {
    int i = IndexOfName(name);
    if (i < 0)
        Add(std::string(name), std::move(value));
    else
        fields_[static_cast<std::size_t>(i)].Value = std::move(value);
}

TWebFields ExtractQueryFields(std::string_view query) {
    return SplitFields(query, '&', false, [](std::string_view s) { return HTTPDecode(s, true); });
}

TWebFields ExtractCookieFields(std::string_view cookieHeader) {
    return SplitFields(cookieHeader, ';', true, [](std::string_view s) { return HTTPDecode(s, false); });
}

}  // namespace kv::web
