// The keyword B-trees of an HTML Help file ("/$WWKeywordLinks/BTree" for the keyword
// index, "/$WWAssociativeLinks/BTree" for the associative keywords): TBTreeDirectoryCHM
// finds the pages of a B-tree and its keyword entries, TTreePageCHM is one page, and
// TCHMKeywordsReader feeds every keyword of a B-tree into a keyword sink.
//
// Layout (little-endian): a 76-byte header (block size at 4, last listing block at 26,
// root block at 30, depth at 42, keyword count at 44), then blocks of the block size.
// Index pages (the levels above the listing level) hold their entry count at 2 and
// their first child at 4, entries from 8; listing pages their entry count at 2, the
// previous listing block at 4 (-1 for the first) and the next one at 8 (-1 for the
// last), entries from 12. An entry: the keyword (UTF-16, ending with a zero), a 16-bit
// see-also flag (2: the entry names another keyword instead of topics), 10 bytes not
// used, a 32-bit topic count n, then the target keyword (UTF-16, ending with a zero)
// for a see-also entry or n 32-bit topic numbers for any other, and one 32-bit value;
// a listing entry carries a second one.
//
// Whatever of that lies outside the bytes (block numbers, counts, entries, a listing
// chain that runs in a circle and no listing pages in block order to stand in for it)
// raises EParseFileError with code 2 and no file name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kvFormatIntf.h"
#include "kvFormatKeywordsList.h"

namespace kv {

// One page of a B-tree, over the bytes of its block.
class TTreePageCHM {
public:
    TTreePageCHM(std::string_view Block, bool IsIndex);

    std::int32_t Count() const noexcept { return count_; }
    bool IsIndex() const noexcept { return isIndex_; }
    // The blocks before and after a listing page in the chain, or -1.
    std::int32_t PreviousBlock() const noexcept { return previousBlock_; }
    std::int32_t NextBlock() const noexcept { return nextBlock_; }
    // The first child block of an index page.
    std::uint32_t FirstChild() const noexcept { return firstChild_; }
    // The offset within the block of entry K (0 to Count - 1). Entries are found by
    // stepping from the last one found, so a walk in order reads each entry once.
    std::size_t EntryAt(std::int32_t K);

    // The position just after the entry at At.
    std::size_t StepListingEntry(std::size_t At) const;
    std::size_t StepIndexEntry(std::size_t At) const;

    std::string_view Block() const noexcept { return block_; }

private:
    std::string_view block_;
    bool isIndex_;
    std::int32_t count_ = 0;
    std::int32_t previousBlock_ = -1;
    std::int32_t nextBlock_ = -1;
    std::uint32_t firstChild_ = 0;
    std::vector<std::size_t> positions_;  // of the entries found so far
};

// One keyword entry as read from a page.
struct TCHMKeywordEntry {
    std::u16string Keyword;
    std::uint16_t SeeAlso = 0;
    std::vector<std::int32_t> Topics;  // empty for a see-also entry
};

class TBTreeDirectoryCHM {
public:
    static constexpr std::size_t HeaderSize = 76;

    // Copies Bytes and finds the pages: the index pages from the root block down, one
    // per level above the listing level, then the chain of listing pages; when those
    // links lead nowhere, the listing pages in block order (see the .cpp).
    explicit TBTreeDirectoryCHM(std::string_view Bytes);
    TBTreeDirectoryCHM(const TBTreeDirectoryCHM&) = delete;
    TBTreeDirectoryCHM& operator=(const TBTreeDirectoryCHM&) = delete;

    std::uint32_t KeywordCount() const noexcept { return keywordCount_; }
    std::size_t ListingPageCount() const noexcept { return listing_.size(); }
    std::size_t IndexPageCount() const noexcept { return index_.size(); }

    // Keyword entry I: counted over the listing pages in chain order, then over the
    // index pages top level first. Raises code 2 when neither holds it.
    void ReadEntry(std::uint32_t I, TCHMKeywordEntry& Entry);

private:
    TTreePageCHM MakePage(std::uint32_t BlockNumber, bool IsIndex) const;
    bool FollowLinks(std::uint32_t Root, std::int16_t Depth, std::size_t Blocks);
    void TakeListingInBlockOrder(std::uint32_t LastListing, std::size_t Blocks);
    TTreePageCHM& PageOf(std::uint32_t I, std::int32_t& K);

    std::string copy_;
    std::size_t firstBlock_ = HeaderSize;
    std::vector<TTreePageCHM> listing_;
    std::vector<TTreePageCHM> index_;
    std::uint32_t blockSize_ = 0;
    std::uint32_t keywordCount_ = 0;
    // Where the last lookup ended (page number in listing-then-index order, and the
    // entries of the pages before it), so that lookups in order do not start afresh.
    std::size_t hintPage_ = 0;
    std::uint64_t hintBase_ = 0;
};

class TCHMKeywordsReader final : public TBTreeDirectoryCHM {
public:
    using TBTreeDirectoryCHM::TBTreeDirectoryCHM;

    // Adds every keyword of the tree, in order, under FileName; see-also entries add
    // nothing. The sink is sorted later by its owner.
    void Feed(std::string_view FileName, TKeywordsSink& Sink);
};

}  // namespace kv
