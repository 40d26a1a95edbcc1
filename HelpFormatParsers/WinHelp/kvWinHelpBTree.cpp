/*
 * Loads a B-tree's pages at construction, then finds leaf entries by number. LoadPages goes down
 * the leftmost children to the first leaf, follows the leaf chain and sums the entry counts;
 * PageOfEntry uses these sums to turn a tree-wide number into a leaf and an index in it, which the
 * page resolves to a buffer offset. The tree's own tables stay fixed after construction, while a
 * page extends its list of entry starts on demand under its own lock.
 */
#include "kvWinHelpBTree.h"

#include <algorithm>

namespace kv {

namespace {

constexpr std::size_t kLeafHeader = 8;
constexpr std::size_t kIndexHeader = 6;
constexpr std::size_t kStructureMax = 16;

}  // namespace

TTreePage::TTreePage(std::string_view Buffer, std::size_t PageAddress, std::size_t PageSize, bool IsLeaf,
                     std::string_view StructureString)
    : structure_(StructureString), leaf_(IsLeaf), address_(PageAddress) {
    // Must come first: the subtraction below would wrap for an address beyond the buffer.
    if (PageAddress > Buffer.size()) RaiseWinHelpDamaged("a B-tree page lies outside its file");
    // The view starts at offset 0, not at the page, so positions are offsets into the whole
    // buffer, yet reads stop at the page's end.
    buffer_ = Buffer.substr(0, PageAddress + std::min(PageSize, Buffer.size() - PageAddress));
    TkvWinHelpCursor c(buffer_, PageAddress);
    c.Skip(2);
    entryCount_ = c.ReadI16();
    previous_ = c.ReadI16();
    if (IsLeaf) next_ = c.ReadI16();
    if (entryCount_ < 0) RaiseWinHelpDamaged("a B-tree page has a negative entry count");
    cursor_ = PageAddress + (IsLeaf ? kLeafHeader : kIndexHeader);
    starts_.push_back(cursor_);
}

// Entries store no length, so the next start is found by walking the fields: with structure "L4",
// page 0 as a leaf has starts 46, 54, 62. Cursor is assigned only after the last field, so a read
// that raises leaves it unchanged.
void TTreePage::SkipEntry(std::size_t& Cursor) const {
    TkvWinHelpCursor c(buffer_, Cursor);
    for (char field : structure_) {
        switch (field) {
            case 'z':
            case 'F':
            case 'S':
            case 'i':
                c.ReadCString(c.Remaining() + 1);
                break;
            case '2':
                c.Skip(2);
                break;
            case '4':
            case 'L':
                c.Skip(4);
                break;
            case '!':
                throw Exception("Error: Internal error 0044.");
            default:
                break;
        }
    }
    Cursor = c.Position();
}

std::size_t TTreePage::EntryAt(std::int32_t i) {
    if (i < 0 || i >= entryCount_) throw Exception("Error: Internal error 0046!");
    // Guards starts_ and cursor_ together: cursor_ equals the last element of starts_ between
    // calls.
    std::lock_guard guard(lock_);
    while (starts_.size() < static_cast<std::size_t>(i) + 1) {
        SkipEntry(cursor_);
        starts_.push_back(cursor_);
    }
    return starts_[static_cast<std::size_t>(i)];
}

TkvWinHelpCursor TTreePage::EntryCursor(std::int32_t i) { return TkvWinHelpCursor(buffer_, EntryAt(i)); }

TBTreeDirectory::TBTreeDirectory(std::string Buffer) : buffer_(std::move(Buffer)) {
    // totalEntries_ stays 0, so every entry number is then out of bounds.
    if (buffer_.empty()) return;
    TkvWinHelpCursor h(buffer_);
    if (buffer_.size() < kFirstPage) RaiseWinHelpDamaged("a B-tree header is cut short");
    h.Skip(4);
    pageSize_ = h.ReadU16();
    const std::string_view structure = h.ReadBytes(kStructureMax);
    structure_ = structure.substr(0, std::min(structure.find('\0'), kStructureMax));
    h.Skip(4);
    const std::int16_t root = h.ReadI16();
    h.Skip(4);
    const std::int16_t levels = h.ReadI16();
    totalEntries_ = h.ReadU32();
    // With fewer than two levels the root is itself the first leaf.
    if (levels >= 2) rootPage_ = PageStart(root);
    LoadPages(root, levels);
}

TBTreeDirectory::~TBTreeDirectory() = default;

// Pages that start inside the buffer (the last one may be cut short).
std::size_t TBTreeDirectory::PageCount() const noexcept {
    // Rounds up: 2500 bytes of pages at size 1024 give 3. A page size of 0 gives none, so
    // PageStart rejects every number. The subtraction relies on the constructor's header size
    // check.
    return pageSize_ ? (buffer_.size() - kFirstPage + pageSize_ - 1) / pageSize_ : 0;
}

std::size_t TBTreeDirectory::PageStart(std::int32_t Page) const {
    const std::size_t pages = PageCount();
    if (Page < 0 || static_cast<std::size_t>(Page) >= pages) RaiseWinHelpDamaged("a B-tree page number is not valid");
    return kFirstPage + static_cast<std::size_t>(Page) * pageSize_;
}

void TBTreeDirectory::LoadPages(std::int32_t RootPage, std::int32_t Levels) {
    const std::size_t pages = PageCount();
    // A path from the root to a leaf or a leaf chain longer than the number of pages
    // visits some page twice: the tree is damaged.
    if (Levels > 1 && static_cast<std::size_t>(Levels) > pages) RaiseWinHelpDamaged("a B-tree has more levels than pages");
    std::int32_t page = RootPage;
    for (std::int32_t level = 1; level < Levels; ++level) {
        auto index = std::make_unique<TTreePage>(buffer_, PageStart(page), pageSize_, false, structure_);
        page = index->PreviousPage();
        indexPages_.push_back(std::move(index));
    }
    std::vector<bool> seen(pages, false);
    std::int64_t entries = 0;
    for (;;) {
        // Raises for a number out of range, so it must run before page indexes seen.
        const std::size_t start = PageStart(page);
        if (seen[static_cast<std::size_t>(page)]) RaiseWinHelpDamaged("a B-tree leaf chain runs in a loop");
        seen[static_cast<std::size_t>(page)] = true;
        auto leaf = std::make_unique<TTreePage>(buffer_, start, pageSize_, true, structure_);
        firstEntry_.push_back(entries);
        entries += leaf->EntryCount();
        page = leaf->NextPage();
        leafPages_.push_back(std::move(leaf));
        if (page == -1) break;
    }
    // The closing total makes firstEntry_ one longer than leafPages_: leaves of 3, 0 and 4 entries
    // give 0, 3, 3, 7.
    firstEntry_.push_back(entries);
}

TTreePage& TBTreeDirectory::LeafPage(std::int32_t i) {
    if (i < 0 || i >= LeafPageCount()) throw EListError(Format("List index out of bounds (%d)", i));
    return *leafPages_[static_cast<std::size_t>(i)];
}

// With firstEntry_ 0, 3, 3, 7, entry 5 is index 2 of the third leaf; entry 3 is its index 0, not
// the empty second leaf.
TTreePage& TBTreeDirectory::PageOfEntry(std::int32_t n, std::int32_t& Index) {
    if (n < 0 || static_cast<std::uint32_t>(n) >= totalEntries_)
        throw Exception("Error: Context Record Index Out Of Bound !");
    // The header's count may exceed what the chain holds, so n is also checked against the summed
    // total.
    if (leafPages_.empty() || n >= firstEntry_.back()) throw Exception("Error: Context Record not found!");
    // The last leaf whose first entry is not beyond n (leaves without entries are passed).
    const auto it = std::upper_bound(firstEntry_.begin(), firstEntry_.end() - 1, std::int64_t{n}) - 1;
    const auto page = static_cast<std::size_t>(it - firstEntry_.begin());
    Index = static_cast<std::int32_t>(n - *it);
    return *leafPages_[page];
}

std::size_t TBTreeDirectory::EntryByIndex(std::int32_t n) {
    std::int32_t index = 0;
    TTreePage& page = PageOfEntry(n, index);
    return page.EntryAt(index);
}

TkvWinHelpCursor TBTreeDirectory::EntryCursor(std::int32_t n) {
    std::int32_t index = 0;
    TTreePage& page = PageOfEntry(n, index);
    return page.EntryCursor(index);
}

}  // namespace kv
