// Name/value fields of a request (query fields, cookie fields) and the URL encoding
// that carries them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kv::web {

// The value of a hexadecimal digit; -1 for any other character.
int HexDigitValue(char c);

// Decodes "%XX" escapes into bytes and, when plusAsBlank, "+" into a blank. A "%" that
// is not followed by two hexadecimal digits is kept as it is.
std::string HTTPDecode(std::string_view s, bool plusAsBlank = true);

// Encodes every byte but letters, digits and "-", ".", "_", "~" as "%XX".
std::string HTTPEncode(std::string_view s);

// Fields in the order they came, like a list of "name=value" lines: a name is looked
// up without regard to ASCII case and the first field of a name wins.
class TWebFields {
public:
    struct Field {
        std::string Name;
        std::string Value;
    };

    int Count() const { return static_cast<int>(fields_.size()); }
    const std::string& Names(int index) const { return fields_.at(static_cast<std::size_t>(index)).Name; }
    const std::string& ValueFromIndex(int index) const { return fields_.at(static_cast<std::size_t>(index)).Value; }
    // Index of the first field of that name; -1 when there is none.
    int IndexOfName(std::string_view name) const;
    // Value of the first field of that name; empty when there is none.
    std::string Values(std::string_view name) const;

    void Add(std::string name, std::string value);
    // Replaces the value of the first field of that name, or adds the field.
    void SetValue(std::string_view name, std::string value);
    void Clear() { fields_.clear(); }

    auto begin() const { return fields_.begin(); }
    auto end() const { return fields_.end(); }

private:
    std::vector<Field> fields_;
};

// The fields of a query string: split at "&", each "name=value" (a field without "="
// has an empty value), both parts decoded with "+" as a blank; empty pieces are skipped.
TWebFields ExtractQueryFields(std::string_view query);

// The fields of a Cookie header: split at ";", blanks around each piece dropped, both
// parts decoded ("+" stays "+").
TWebFields ExtractCookieFields(std::string_view cookieHeader);

}  // namespace kv::web
