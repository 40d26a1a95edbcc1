#include "rkHREFStringList.h"

#include "RokUtils.h"
#include "Text/kvText.h"

namespace kv {

namespace {

std::string_view Trimmed(std::string_view s) {
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
    return s;
}

std::string_view NamePart(std::string_view line) {
    std::size_t eq = line.find('=');
    return eq == std::string_view::npos ? std::string_view() : line.substr(0, eq);
}

}  // namespace

void TrkHREFStringList::ToAnchors(TStringList& target) const {
    target.Clear();
    for (int i = 0; i < Count(); ++i) {
        std::string_view text = Trimmed(NamePart(Strings(i)));
        if (text.empty()) continue;
        std::string_view href;
        for (int j = 0; j < Count(); ++j) {
            const std::string& line = Strings(j);
            std::size_t eq = line.find('=');
            if (eq != std::string::npos && AsciiSameText(std::string_view(line).substr(0, eq), text)) {
                href = Trimmed(std::string_view(line).substr(eq + 1));
                break;
            }
        }
        target.Add(href.empty() ? std::string(text) : RokUtils::MakeAnchor(href, text));
    }
}

}  // namespace kv
