#include "kvShellHtml.h"

#include <charconv>

namespace kv {

namespace {

bool IsAsciiLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool IsHexDigit(char16_t c) { return IsDigit(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'); }

// Appends Text with "<", ">" and the double quote written as references; an "&" is
// written as "&amp;" unless KeepReference says it begins a reference to keep.
template <class KeepReference>
void AppendEscaped(std::u16string& Body, std::u16string_view Text, KeepReference keep) {
    Body.reserve(Body.size() + Text.size());
    for (std::size_t i = 0; i < Text.size(); ++i) {
        const char16_t c = Text[i];
        switch (c) {
            case u'<': Body += u"&lt;"; break;
            case u'>': Body += u"&gt;"; break;
            case u'"': Body += u"&quot;"; break;
            case u'&':
                if (keep(Text.substr(i)))
                    Body += c;
                else
                    Body += u"&amp;";
                break;
            default: Body += c;
        }
    }
}

}  // namespace

bool StartsWithCharacterReference(std::u16string_view Text) {
    if (Text.size() < 3 || Text[0] != u'&') return false;
    std::size_t i = 1;
    if (Text[i] == u'#') {
        ++i;
        const bool hex = i < Text.size() && (Text[i] == u'x' || Text[i] == u'X');
        if (hex) ++i;
        const std::size_t digits = i;
        while (i < Text.size() && (hex ? IsHexDigit(Text[i]) : IsDigit(Text[i]))) ++i;
        if (i == digits) return false;
    } else {
        if (!IsAsciiLetter(Text[i])) return false;
        while (i < Text.size() && (IsAsciiLetter(Text[i]) || IsDigit(Text[i]))) ++i;
    }
    return i < Text.size() && Text[i] == u';';
}

void AppendHelpText(std::u16string& Body, std::u16string_view Text) {
    AppendEscaped(Body, Text, StartsWithCharacterReference);
}

void AppendLinkAttribute(std::u16string& Body, std::u16string_view Link) {
    AppendEscaped(Body, Link, [](std::u16string_view) { return true; });
}

void AppendDecimal(std::u16string& Body, std::int64_t Value) {
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, Value);
    (void)ec;
    Body.append(digits, end);
}

}  // namespace kv
