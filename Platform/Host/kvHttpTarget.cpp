#include "Host/kvHttpTarget.h"

#include "Text/kvText.h"
#include "Web/kvWebFields.h"

namespace kv::host {

namespace {

bool HasDotDotSegment(std::string_view path) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/' || path[i] == '\\') {
            if (path.substr(start, i - start) == "..") return true;
            start = i + 1;
        }
    }
    return false;
}

}  // namespace

TTargetCheck ParseRequestTarget(std::string_view target, TRequestTarget& out) {
    out = TRequestTarget{};
    if (target.empty() || target.front() != '/') return TTargetCheck::NotOriginForm;
    std::size_t q = target.find('?');
    out.RawPath = std::string(target.substr(0, q));
    if (q != std::string_view::npos) out.Query = std::string(target.substr(q + 1));
    // A fragment is never sent by a client; one that is stays part of the path.
    std::string& path = out.Path;
    path.reserve(out.RawPath.size());
    for (std::size_t i = 0; i < out.RawPath.size(); ++i) {
        char c = out.RawPath[i];
        if (c != '%') {
            path.push_back(c);
            continue;
        }
        if (i + 2 >= out.RawPath.size()) return TTargetCheck::BadEscape;
        int hi = web::HexDigitValue(out.RawPath[i + 1]);
        int lo = web::HexDigitValue(out.RawPath[i + 2]);
        if (hi < 0 || lo < 0) return TTargetCheck::BadEscape;
        char decoded = static_cast<char>(hi * 16 + lo);
        if (decoded == '/' || decoded == '\\') return TTargetCheck::EncodedSeparator;
        if (decoded == '\0') return TTargetCheck::NulByte;
        path.push_back(decoded);
        i += 2;
    }
    if (HasDotDotSegment(path)) return TTargetCheck::DotDotSegment;
    return TTargetCheck::Ok;
}

TMountMatch MatchMount(const std::vector<std::string>& scriptNames, const std::string& path) {
    TMountMatch match;
    for (std::size_t i = 0; i < scriptNames.size(); ++i) {
        const std::string& name = scriptNames[i];
        if (path.size() < name.size() || !AsciiSameText(std::string_view(path).substr(0, name.size()), name)) continue;
        if (path.size() > name.size() && path[name.size()] != '/') continue;
        match.Index = static_cast<int>(i);
        match.PathInfo = path.substr(name.size());
        break;
    }
    return match;
}

}  // namespace kv::host
