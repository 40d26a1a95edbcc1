#include "Sys/kvStringList.h"

#include <algorithm>
#include <cxxabi.h>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "Sys/kvSysUtils.h"
#include "Text/kvCollation.h"

namespace kv {

std::string TObject::ClassName() const {
    const char* mangled = typeid(*this).name();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                     std::free);
    std::string name = status == 0 && demangled ? demangled.get() : mangled;
    auto colon = name.rfind("::");
    return colon == std::string::npos ? name : name.substr(colon + 2);
}

int TStringList::CompareStrings(std::string_view a, std::string_view b) const {
    if (!caseSensitive_) return AnsiCompareText(a, b);
    int c = a.compare(b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

void TStringList::CheckIndex(int index) const {
    if (index < 0 || index >= Count()) throw EListError(Format("List index out of bounds (%d)", index));
}

const std::string& TStringList::Strings(int index) const {
    CheckIndex(index);
    return items_[static_cast<std::size_t>(index)].line;
}

TObject* TStringList::Objects(int index) const {
    CheckIndex(index);
    return items_[static_cast<std::size_t>(index)].object;
}

void TStringList::SetObject(int index, TObject* object) {
    CheckIndex(index);
    items_[static_cast<std::size_t>(index)].object = object;
}

int TStringList::AddObject(std::string line, TObject* object) {
    int index = Count();
    if (sorted_) {
        if (Find(line, index)) {
            if (duplicates_ == TDuplicates::dupIgnore) return index;
            if (duplicates_ == TDuplicates::dupError) throw EListError("String list does not allow duplicates");
            // Accepted duplicates go after the equal lines already held.
            while (index < Count() && CompareStrings(items_[static_cast<std::size_t>(index)].line, line) == 0) ++index;
        }
    }
    items_.insert(items_.begin() + index, Item{std::move(line), object});
    return index;
}

void TStringList::Insert(int index, std::string line, TObject* object) {
    if (sorted_) throw EListError("Operation not allowed on sorted list");
    if (index < 0 || index > Count()) throw EListError(Format("List index out of bounds (%d)", index));
    items_.insert(items_.begin() + index, Item{std::move(line), object});
}

void TStringList::Delete(int index) {
    CheckIndex(index);
    items_.erase(items_.begin() + index);
}

void TStringList::Clear() { items_.clear(); }

void TStringList::AddStrings(const TStringList& other) {
    for (const auto& item : other.items_) AddObject(item.line, item.object);
}

void TStringList::Assign(const TStringList& other) {
    if (&other == this) return;
    Clear();
    AddStrings(other);
}

int TStringList::IndexOf(std::string_view line) const {
    if (sorted_) {
        int index = 0;
        return Find(line, index) ? index : -1;
    }
    for (std::size_t i = 0; i < items_.size(); ++i)
        if (CompareStrings(items_[i].line, line) == 0) return static_cast<int>(i);
    return -1;
}

bool TStringList::Find(std::string_view line, int& index) const {
    auto it = std::lower_bound(items_.begin(), items_.end(), line,
                               [this](const Item& item, std::string_view s) { return CompareStrings(item.line, s) < 0; });
    index = static_cast<int>(it - items_.begin());
    return it != items_.end() && CompareStrings(it->line, line) == 0;
}

std::string TStringList::Names(int index) const {
    const std::string& line = Strings(index);
    auto eq = line.find('=');
    return eq == std::string::npos ? std::string() : line.substr(0, eq);
}

std::string TStringList::ValueFromIndex(int index) const {
    const std::string& line = Strings(index);
    auto eq = line.find('=');
    return eq == std::string::npos ? std::string() : line.substr(eq + 1);
}

int TStringList::IndexOfName(std::string_view name) const {
    for (std::size_t i = 0; i < items_.size(); ++i) {
        std::string_view line = items_[i].line;
        auto eq = line.find('=');
        if (eq != std::string_view::npos && CompareStrings(line.substr(0, eq), name) == 0) return static_cast<int>(i);
    }
    return -1;
}

std::string TStringList::Values(std::string_view name) const {
    int index = IndexOfName(name);
    return index < 0 ? std::string() : ValueFromIndex(index);
}

void TStringList::SetSorted(bool sorted) {
    if (sorted && !sorted_) {
        sorted_ = true;
        Sort();
    }
    sorted_ = sorted;
}

void TStringList::SetCaseSensitive(bool caseSensitive) {
    if (caseSensitive == caseSensitive_) return;
    caseSensitive_ = caseSensitive;
    if (sorted_) Sort();
}

void TStringList::Sort() {
    std::stable_sort(items_.begin(), items_.end(),
                     [this](const Item& a, const Item& b) { return CompareStrings(a.line, b.line) < 0; });
}

std::string TStringList::Text() const {
    std::size_t size = 0;
    for (const auto& item : items_) size += item.line.size() + 2;
    std::string text;
    text.reserve(size);
    for (const auto& item : items_) {
        text += item.line;
        text += "\r\n";
    }
    return text;
}

void TStringList::SetText(std::string_view text) {
    Clear();
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) {
            Add(std::string(text.substr(start)));
            break;
        }
        Add(std::string(text.substr(start, end - start)));
        start = end + 1;
        if (text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
    }
}

namespace {

bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

}  // namespace

std::string TStringList::JoinDelimited(TDelimiters form) const {
    const char quote = form.QuoteChar;
    if (Count() == 1 && items_[0].line.empty()) return std::string(2, quote);
    std::string text;
    for (std::size_t i = 0; i < items_.size(); ++i) {
        const std::string& line = items_[i].line;
        if (i > 0) text += form.Delimiter;
        bool quoted = std::any_of(line.begin(), line.end(), [&](char c) {
            return c == quote || c == form.Delimiter || (!form.Strict && IsBlank(c));
        });
        if (!quoted) {
            text += line;
            continue;
        }
        text += quote;
        for (char c : line) {
            if (c == quote) text += quote;
            text += c;
        }
        text += quote;
    }
    return text;
}

void TStringList::SplitDelimited(std::string_view text, TDelimiters form) {
    Clear();
    std::size_t p = 0;
    const std::size_t end = text.size();
    auto skipBlanks = [&] {
        if (!form.Strict)
            while (p < end && IsBlank(text[p])) ++p;
    };
    skipBlanks();
    while (p < end) {
        std::string item;
        if (text[p] == form.QuoteChar) {
            // A quoted item: doubled quotes stand for one; an unclosed one runs to the end.
            for (++p; p < end; ++p) {
                if (text[p] != form.QuoteChar) {
                    item += text[p];
                } else if (p + 1 < end && text[p + 1] == form.QuoteChar) {
                    item += form.QuoteChar;
                    ++p;
                } else {
                    ++p;
                    break;
                }
            }
        } else {
            std::size_t start = p;
            while (p < end && text[p] != form.Delimiter && (form.Strict || !IsBlank(text[p]))) ++p;
            item.assign(text.substr(start, p - start));
        }
        Add(std::move(item));
        skipBlanks();
        if (p < end && text[p] == form.Delimiter) {
            if (p + 1 == end) Add(std::string());
            ++p;
            skipBlanks();
        }
    }
}

std::string TStringList::DelimitedText() const {
    return JoinDelimited({delimiter_, quoteChar_, strictDelimiter_});
}

void TStringList::SetDelimitedText(std::string_view text) {
    SplitDelimited(text, {delimiter_, quoteChar_, strictDelimiter_});
}

std::string TStringList::CommaText() const { return JoinDelimited({',', '"', false}); }

void TStringList::SetCommaText(std::string_view text) { SplitDelimited(text, {',', '"', false}); }

}  // namespace kv
