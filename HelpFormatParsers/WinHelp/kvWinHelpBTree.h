// A B-tree internal file of a WinHelp help file (the directory's layout, shared by
// several internal files), held whole in memory. A 38-byte header, then pages of a
// fixed size: index pages {reserved; entry count; leftmost child} with entries {key;
// u16 child}, and leaf pages {reserved; entry count; previous page; next page} whose
// entries the header's structure string lays out. Every page number and entry is
// checked against the buffer; a damaged tree raises EParseFileError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvFormatIntf.h"
#include "kvWinHelpCursor.h"

namespace kv {

// One page of a loaded tree. Entry starts are found on demand and kept.
class TTreePage {
public:
    // Page is the page's bytes inside the tree's buffer, at PageAddress.
    TTreePage(std::string_view Buffer, std::size_t PageAddress, std::size_t PageSize, bool IsLeaf,
              std::string_view StructureString);
    TTreePage(const TTreePage&) = delete;
    TTreePage& operator=(const TTreePage&) = delete;

    std::int32_t EntryCount() const noexcept { return entryCount_; }
    // Start of entry i, as an offset into the tree's buffer. Fails with "Error:
    // Internal error 0046!" when i is not below the entry count.
    std::size_t EntryAt(std::int32_t i);
    // Moves a cursor (an offset into the tree's buffer) from the start of one entry to
    // the start of the next, by the structure string.
    void SkipEntry(std::size_t& Cursor) const;
    // A cursor over the page's bytes standing at entry i.
    TkvWinHelpCursor EntryCursor(std::int32_t i);

    bool IsLeaf() const noexcept { return leaf_; }
    std::size_t PageAddress() const noexcept { return address_; }
    // The previous-page field: the previous leaf, or an index page's leftmost child.
    std::int16_t PreviousPage() const noexcept { return previous_; }
    // The next-page field of a leaf; -1 ends the chain.
    std::int16_t NextPage() const noexcept { return next_; }

private:
    std::mutex lock_;
    std::vector<std::size_t> starts_;
    std::string_view structure_;
    std::size_t cursor_;
    bool leaf_;
    std::size_t address_;
    std::string_view buffer_;  // the tree's buffer up to the end of this page
    std::int32_t entryCount_ = 0;
    std::int16_t previous_ = -1;
    std::int16_t next_ = -1;
};

class TBTreeDirectory {
public:
    // Takes the internal file's data, which starts with the B-tree header. An empty
    // buffer is an absent file: a tree without pages.
    explicit TBTreeDirectory(std::string Buffer);
    virtual ~TBTreeDirectory();
    TBTreeDirectory(const TBTreeDirectory&) = delete;
    TBTreeDirectory& operator=(const TBTreeDirectory&) = delete;

    std::int32_t LeafPageCount() const noexcept { return static_cast<std::int32_t>(leafPages_.size()); }
    TTreePage& LeafPage(std::int32_t i);
    // The header's number of leaf entries in the whole tree.
    std::uint32_t TotalEntries() const noexcept { return totalEntries_; }
    // Start of leaf entry n counted over all leaf pages in chain order.
    std::size_t EntryByIndex(std::int32_t n);
    // A cursor over the page of leaf entry n, standing at the entry.
    TkvWinHelpCursor EntryCursor(std::int32_t n);

    std::string_view Buffer() const noexcept { return buffer_; }
    std::size_t BufferSize() const noexcept { return buffer_.size(); }
    // The root page's address when the tree has index levels.
    std::optional<std::size_t> RootPageAddress() const noexcept { return rootPage_; }
    std::size_t FirstPageAddress() const noexcept { return kFirstPage; }
    const std::vector<std::unique_ptr<TTreePage>>& IndexPages() const noexcept { return indexPages_; }

private:
    static constexpr std::size_t kFirstPage = 38;

    void LoadPages(std::int32_t RootPage, std::int32_t Levels);
    std::size_t PageCount() const noexcept;
    std::size_t PageStart(std::int32_t Page) const;
    // The leaf page that holds entry n, and n's index within it.
    TTreePage& PageOfEntry(std::int32_t n, std::int32_t& Index);

    const std::string buffer_;
    std::optional<std::size_t> rootPage_;
    std::vector<std::unique_ptr<TTreePage>> leafPages_;
    std::vector<std::unique_ptr<TTreePage>> indexPages_;
    std::vector<std::int64_t> firstEntry_;  // entries on the leaves before each leaf
    std::uint32_t totalEntries_ = 0;
    std::uint16_t pageSize_ = 0;
    std::string_view structure_;
};

}  // namespace kv
