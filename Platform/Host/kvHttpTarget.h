// The request target of kvhost: split into path and query, the path percent-decoded
// once and checked, then matched against the mounted extensions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kv::host {

struct TRequestTarget {
    std::string RawPath;  // as sent, before the first "?"
    std::string Path;     // percent-decoded
    std::string Query;    // after the first "?", as sent; empty when none
};

enum class TTargetCheck {
    Ok,
    NotOriginForm,     // does not begin with "/"
    BadEscape,         // "%" not followed by two hexadecimal digits
    EncodedSeparator,  // "%2F" or "%5C": a separator that would change the path's segments
    NulByte,           // "%00"
    DotDotSegment,     // a ".." segment (either separator) after decoding
};

// Splits and decodes the target; answers why it is refused, or Ok.
TTargetCheck ParseRequestTarget(std::string_view target, TRequestTarget& out);

// A mounted extension's script name, "/kvShell.dll".
struct TMountMatch {
    int Index = -1;        // of the mount; -1 when none matches
    std::string PathInfo;  // the decoded path after the script name
};

// The mount whose script name the path begins with (without regard to ASCII case),
// followed by the end of the path or "/".
TMountMatch MatchMount(const std::vector<std::string>& scriptNames, const std::string& path);

}  // namespace kv::host
