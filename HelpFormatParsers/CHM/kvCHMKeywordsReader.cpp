#include "kvCHMKeywordsReader.h"

#include "ITS/kvITSContainer.h"

namespace kv {

namespace {

constexpr std::size_t kIndexPageHeader = 8;
constexpr std::size_t kListingPageHeader = 12;

[[noreturn]] void Damaged() { RaiseParseFileError(WideString(), 2); }

// Structures of a B-tree that reach beyond its bytes are damage of the B-tree.
struct TBTreeCursorPolicy {
    [[noreturn]] static void OutOfData(const char*) { Damaged(); }
};
using TPageCursor = TByteCursor<TBTreeCursorPolicy>;

// UTF-16 characters up to a 16-bit zero, which is passed too.
void ReadText(TPageCursor& C, std::u16string* Text) {
    for (;;) {
        const std::uint16_t c = C.ReadU16();
        if (c == 0) return;
        if (Text) Text->push_back(static_cast<char16_t>(c));
    }
}

// Reads (or, with no Entry, steps over) the entry at At of a block; answers the
// position after it.
std::size_t ParseEntry(std::string_view Block, std::size_t At, bool IsIndex, TCHMKeywordEntry* Entry) {
    TPageCursor c(Block, At);
    if (Entry) {
        Entry->Keyword.clear();
        Entry->Topics.clear();
    }
    ReadText(c, Entry ? &Entry->Keyword : nullptr);
    const std::uint16_t seeAlso = c.ReadU16();
    c.Skip(2 + 4 + 4);
    const std::uint32_t topics = c.ReadU32();
    if (Entry) Entry->SeeAlso = seeAlso;
    if (seeAlso == 2) {
        ReadText(c, nullptr);
    } else {
        if (topics > c.Remaining() / 4) Damaged();
        if (Entry) {
            Entry->Topics.reserve(topics);
            for (std::uint32_t t = 0; t < topics; ++t) Entry->Topics.push_back(c.ReadI32());
        } else {
            c.Skip(static_cast<std::size_t>(topics) * 4);
        }
    }
    c.Skip(IsIndex ? 4 : 8);
    return c.Position();
}

}  // namespace

TTreePageCHM::TTreePageCHM(std::string_view Block, bool IsIndex) : block_(Block), isIndex_(IsIndex) {
    TPageCursor c(block_, 0);
    c.Skip(2);
    count_ = c.ReadU16();
    if (isIndex_) {
        firstChild_ = c.ReadU32();
    } else {
        previousBlock_ = c.ReadI32();
        nextBlock_ = c.ReadI32();
    }
    positions_.push_back(isIndex_ ? kIndexPageHeader : kListingPageHeader);
}

std::size_t TTreePageCHM::StepListingEntry(std::size_t At) const { return ParseEntry(block_, At, false, nullptr); }

std::size_t TTreePageCHM::StepIndexEntry(std::size_t At) const { return ParseEntry(block_, At, true, nullptr); }

std::size_t TTreePageCHM::EntryAt(std::int32_t K) {
    if (K < 0 || K >= count_) Damaged();
    while (positions_.size() <= static_cast<std::size_t>(K)) {
        const std::size_t last = positions_.back();
        positions_.push_back(isIndex_ ? StepIndexEntry(last) : StepListingEntry(last));
    }
    return positions_[static_cast<std::size_t>(K)];
}

TBTreeDirectoryCHM::TBTreeDirectoryCHM(std::string_view Bytes) : copy_(Bytes) {
    if (copy_.size() < HeaderSize) Damaged();
    const std::string_view header(copy_.data(), HeaderSize);
    TPageCursor c(header, 4);
    blockSize_ = c.ReadU16();
    c.Seek(26);
    const std::uint32_t lastListing = c.ReadU32();
    const std::uint32_t root = c.ReadU32();
    // The depth counts the listing level too. Compilers write 0 for a tree of one
    // level, so it is a signed number and anything below 2 means no index level.
    c.Seek(42);
    const std::int16_t depth = c.ReadI16();
    keywordCount_ = c.ReadU32();
    if (blockSize_ < kListingPageHeader) Damaged();
    const std::size_t blocks = (copy_.size() - firstBlock_) / blockSize_;
    if (!FollowLinks(root, depth, blocks)) TakeListingInBlockOrder(lastListing, blocks);
}

// The pages as the tree links them. False when a link names a block outside the data,
// the index levels go deeper than there are blocks, or the listing chain comes back to
// a page it has passed (itself included).
bool TBTreeDirectoryCHM::FollowLinks(std::uint32_t Root, std::int16_t Depth, std::size_t Blocks) {
    std::uint32_t block = Root;
    for (int level = 1; level < Depth; ++level) {
        if (block >= Blocks || index_.size() >= Blocks) return false;
        index_.push_back(MakePage(block, true));
        block = index_.back().FirstChild();
    }
    std::vector<bool> passed(Blocks);
    for (;;) {
        if (block >= Blocks || passed[block]) return false;
        passed[block] = true;
        listing_.push_back(MakePage(block, false));
        if (listing_.back().NextBlock() == -1) return true;
        block = static_cast<std::uint32_t>(listing_.back().NextBlock());
    }
}

// chmcmd (Free Pascal) writes trees of more than one page whose links cannot be
// followed: every listing page names itself as the next one, and the depth is short,
// so that the descent from the root takes an index page for the first listing page.
// Its listing pages are still blocks 0 to the header's last listing block, each
// naming the one before it as its previous block. Those are taken in block order, with
// no index pages, when they are just that and together hold exactly the header's
// keyword count; otherwise the tree is damaged.
void TBTreeDirectoryCHM::TakeListingInBlockOrder(std::uint32_t LastListing, std::size_t Blocks) {
    index_.clear();
    listing_.clear();
    if (LastListing >= Blocks) Damaged();
    std::uint64_t entries = 0;
    for (std::uint32_t block = 0; block <= LastListing; ++block) {
        listing_.push_back(MakePage(block, false));
        const std::int32_t previous = block == 0 ? -1 : static_cast<std::int32_t>(block - 1);
        if (listing_.back().PreviousBlock() != previous) Damaged();
        entries += static_cast<std::uint64_t>(listing_.back().Count());
    }
    if (entries != keywordCount_) Damaged();
}

TTreePageCHM TBTreeDirectoryCHM::MakePage(std::uint32_t BlockNumber, bool IsIndex) const {
    const std::uint64_t start = firstBlock_ + static_cast<std::uint64_t>(BlockNumber) * blockSize_;
    if (start > copy_.size() || copy_.size() - start < blockSize_) Damaged();
    return TTreePageCHM(std::string_view(copy_).substr(static_cast<std::size_t>(start), blockSize_), IsIndex);
}

TTreePageCHM& TBTreeDirectoryCHM::PageOf(std::uint32_t I, std::int32_t& K) {
    const std::size_t pages = listing_.size() + index_.size();
    auto page = [&](std::size_t n) -> TTreePageCHM& {
        return n < listing_.size() ? listing_[n] : index_[n - listing_.size()];
    };
    if (I < hintBase_) {
        hintPage_ = 0;
        hintBase_ = 0;
    }
    for (; hintPage_ < pages; ++hintPage_) {
        TTreePageCHM& p = page(hintPage_);
        if (I < hintBase_ + static_cast<std::uint64_t>(p.Count())) {
            K = static_cast<std::int32_t>(I - hintBase_);
            return p;
        }
        hintBase_ += static_cast<std::uint64_t>(p.Count());
    }
    // Not held by any page: start from the first page next time.
    hintPage_ = 0;
    hintBase_ = 0;
    Damaged();
}

void TBTreeDirectoryCHM::ReadEntry(std::uint32_t I, TCHMKeywordEntry& Entry) {
    std::int32_t k = 0;
    TTreePageCHM& page = PageOf(I, k);
    ParseEntry(page.Block(), page.EntryAt(k), page.IsIndex(), &Entry);
}

void TCHMKeywordsReader::Feed(std::string_view FileName, TKeywordsSink& Sink) {
    TCHMKeywordEntry entry;
    for (std::uint32_t i = 0; i < KeywordCount(); ++i) {
        ReadEntry(i, entry);
        const AnsiString keyword = WideToAnsi(entry.Keyword);
        Sink.SetFileName(FileName);
        if (entry.SeeAlso == 0)
            Sink.AddKeyword(static_cast<std::int32_t>(entry.Topics.size()), entry.Topics.data(), keyword);
    }
}

}  // namespace kv
