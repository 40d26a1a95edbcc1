// The keyword index of a Help 2 file: "/$Index/K/$LEAVES", pages of 4096 bytes of
// leaf entries, and "/$Index/K/$LEAF_COUNTS", the running number of the first entry of
// every page. THTML2KeywordReader feeds the index into a keyword sink.
//
// A leaf entry (little-endian): its size in bytes (the next entry starts that far on),
// a level L (the number of further strings), a byte not used, a topic count n, the
// first string (UTF-16, ending with a zero), L further such strings, then n 32-bit
// topic numbers (indexes into the topic table "/$Index/$TOPICS").
//
// A page ends after the entry that brings the running entry number to the page's end
// (the next page's running number, or the number of keywords for the last page), or
// earlier where its bytes end: at an entry size of 0, or an entry, string or topic
// list that reaches beyond the page. Damaged counts thus never walk beyond the data.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "kvFormatIntf.h"
#include "kvFormatKeywordsList.h"

namespace kv {

// Reads a file that a help file stores: false when it is not stored.
using TkvHelpDataReader = std::function<bool(const WideString& Path, std::string& Data)>;

class THTML2KeywordReader {
public:
    static constexpr std::size_t PageSize = 4096;

    // Reads "/$Index/K/$LEAVES" and "/$Index/K/$LEAF_COUNTS" (either may be missing).
    THTML2KeywordReader(const TkvHelpDataReader& Read, std::uint32_t KeywordCount);

    // Adds the keywords to Sink under FileName. An entry with topics adds its first
    // string when it differs from the previous entry's (without topics when the entry
    // has further strings), and, for further strings, the strings joined by ", " with
    // the topics. Entries without topics add nothing.
    void Feed(std::string_view FileName, TKeywordsSink& Sink) const;

private:
    void FeedPage(std::string_view Page, std::uint64_t PageEnd, std::uint64_t& Running, std::u16string& Previous,
                  TKeywordsSink& Sink) const;

    std::string leaves_;
    bool hasLeaves_ = false;
    std::string leafCounts_;
    bool hasLeafCounts_ = false;
    std::uint32_t keywordCount_ = 0;
};

}  // namespace kv
