// The string list of the platform: lines of 8-bit text, each with an optional object
// pointer, optionally kept sorted (in the locale order, without regard to case), with
// name=value access, the CR LF text form and the comma and delimited text forms. Line
// objects are not owned by the list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kv {

// Base of the objects that lists and maps hold by pointer.
class TObject {
public:
    virtual ~TObject() = default;
    // The class name, as error texts and the open-array text conversion print it.
    virtual std::string ClassName() const;
};

// What a sorted list does with a line that it holds already.
enum class TDuplicates { dupIgnore, dupAccept, dupError };

class TStringList {
public:
    TStringList() = default;
    TStringList(const TStringList&) = default;
    TStringList& operator=(const TStringList&) = default;
    virtual ~TStringList() = default;

    int Count() const noexcept { return static_cast<int>(items_.size()); }
    bool Empty() const noexcept { return items_.empty(); }
    // Line and object by index; an index out of range raises EListError.
    const std::string& Strings(int index) const;
    const std::string& operator[](int index) const { return Strings(index); }
    TObject* Objects(int index) const;
    void SetObject(int index, TObject* object);

    // Adds a line and answers its index. A sorted list inserts at the line's place;
    // a line that it holds already is then dropped (dupIgnore, answering the index of
    // the held line), added again (dupAccept) or refused with EListError (dupError).
    int Add(std::string line) { return AddObject(std::move(line), nullptr); }
    int AddObject(std::string line, TObject* object);
    // Inserts at a position; refused with EListError for a sorted list.
    void Insert(int index, std::string line, TObject* object = nullptr);
    void Delete(int index);
    virtual void Clear();
    void AddStrings(const TStringList& other);
    void Assign(const TStringList& other);

    // Index of the first line equal to the text (case rule of the list), -1 when none.
    int IndexOf(std::string_view line) const;
    // Binary search of a sorted list: true when found; Index is the place of the line
    // or where it would be inserted.
    bool Find(std::string_view line, int& index) const;

    // Name=value lines: the name is the text before the first "=", the value after it.
    std::string Names(int index) const;
    std::string ValueFromIndex(int index) const;
    int IndexOfName(std::string_view name) const;
    std::string Values(std::string_view name) const;

    bool Sorted() const noexcept { return sorted_; }
    // Turning sorting on sorts the lines at once.
    void SetSorted(bool sorted);
    TDuplicates Duplicates() const noexcept { return duplicates_; }
    void SetDuplicates(TDuplicates duplicates) noexcept { duplicates_ = duplicates; }
    bool CaseSensitive() const noexcept { return caseSensitive_; }
    void SetCaseSensitive(bool caseSensitive);
    void Sort();

    // Every line followed by CR LF.
    std::string Text() const;
    // Replaces the lines by those of the text, split at CR, LF or CR LF; a last line
    // without a line break counts, an empty text gives no line.
    void SetText(std::string_view text);

    // Delimited text: the lines joined by the delimiter; a line holding the delimiter,
    // the quote character or (unless StrictDelimiter) a blank or control character is
    // quoted, its quote characters doubled. A list of one empty line is two quotes.
    std::string DelimitedText() const;
    // Replaces the lines by the items of the text: items end at the delimiter and,
    // unless StrictDelimiter, also at blanks and control characters, which are skipped
    // around items; a quote character opens a quoted item (doubled quotes stand for one)
    // that runs to the closing quote or the end of the text. A delimiter at the very end
    // adds an empty line.
    void SetDelimitedText(std::string_view text);
    // The delimited text with "," and double quotes, blanks separating too, whatever
    // the list's own delimiter settings are.
    std::string CommaText() const;
    void SetCommaText(std::string_view text);
    char Delimiter() const noexcept { return delimiter_; }
    void SetDelimiter(char delimiter) noexcept { delimiter_ = delimiter; }
    char QuoteChar() const noexcept { return quoteChar_; }
    void SetQuoteChar(char quoteChar) noexcept { quoteChar_ = quoteChar; }
    bool StrictDelimiter() const noexcept { return strictDelimiter_; }
    void SetStrictDelimiter(bool strict) noexcept { strictDelimiter_ = strict; }

    // Compares two lines by the list's rule: in the locale order without regard to case
    // (AnsiCompareText) unless the list is case-sensitive, then byte by byte.
    int CompareStrings(std::string_view a, std::string_view b) const;

private:
    struct Item {
        std::string line;
        TObject* object = nullptr;
    };
    struct TDelimiters {
        char Delimiter, QuoteChar;
        bool Strict;
    };
    void CheckIndex(int index) const;
    std::string JoinDelimited(TDelimiters form) const;
    void SplitDelimited(std::string_view text, TDelimiters form);

    std::vector<Item> items_;
    bool sorted_ = false;
    bool caseSensitive_ = false;
    TDuplicates duplicates_ = TDuplicates::dupIgnore;
    char delimiter_ = ',';
    char quoteChar_ = '"';
    bool strictDelimiter_ = false;
};

}  // namespace kv
