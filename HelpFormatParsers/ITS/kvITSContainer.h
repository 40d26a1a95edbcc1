// Pieces shared by the readers of the ITS container family (HTML Help ".chm" files and
// the ITOL/ITLS container inside Help 2 ".hxs" files): the readers' error message, the
// checked byte cursor through which their structures are read (with the ENCINT
// numbers of their directories), the in-memory directory of stored files with its
// indexes, and the section names of "::DataSpace/NameList".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Sys/kvByteCursor.h"
#include "kvFormatIntf.h"

namespace kv {

// Raises EParseFileError with "Error: The "<file>" file is not a Windows Help file, or
// the file is corrupted (<code>)." (the file name in UTF-8).
[[noreturn]] void RaiseParseFileError(const WideString& FileName, int Code);
std::string ParseFileErrorMessage(const WideString& FileName, int Code);

// The checked byte cursor of these containers: data that ends before a structure that
// it holds is a structural inconsistency (EAssertionFailed).
struct TkvContainerCursorPolicy {
    [[noreturn]] static void OutOfData(const char* What);
};
using TkvContainerCursor = TByteCursor<TkvContainerCursorPolicy>;

// Little-endian numbers of a fixed block (a header already read whole).
std::uint32_t GetU32(std::string_view Block, std::size_t Offset);
std::uint64_t GetU64(std::string_view Block, std::size_t Offset);

// Directory chunks: whether Chunk begins with the four-byte Signature, and the entry
// area of a chunk whose header is HeaderSize bytes and whose free length stands at
// bytes 4-7 (a chunk smaller than its header or its free area is a structural
// inconsistency).
bool HasSignature(std::string_view Chunk, const char (&Signature)[5]);
std::string_view EntryArea(std::string_view Chunk, std::size_t HeaderSize);

// One stored file: its name as stored (8-bit), its section number and the offset and
// length of its data within the section.
struct TkvDirectoryEntry {
    AnsiString Name;
    std::uint32_t Section = 0;
    std::uint32_t Offset = 0;
    std::uint32_t Length = 0;
};

// The stored files in directory order, which the readers keep as read (not sorted,
// names that differ only in case allowed). The lookups answer what a walk from the
// first entry answers, through indexes built once.
class TkvDirectory {
public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    void Add(TkvDirectoryEntry Entry);
    // Builds the indexes once every entry is added; from then on the lookups only
    // read, and threads may share them. (A lookup before Finish builds them itself.)
    void Finish() const;
    void Clear();
    std::size_t Count() const noexcept { return entries_.size(); }
    const TkvDirectoryEntry& operator[](std::size_t Index) const { return entries_[Index]; }
    const std::vector<TkvDirectoryEntry>& Entries() const noexcept { return entries_; }

    // The first entry whose name equals Name without regard to (ASCII) case.
    std::size_t FindSameText(std::string_view Name) const;
    // The first entry whose name equals Name or "/" + Name without regard to case.
    std::size_t FindSameTextOrRooted(std::string_view Name) const;
    // The first entry whose name holds Tail (with regard to case) for the first time
    // exactly at its end; Tail begins with "/".
    std::size_t FindFirstEndingAt(std::string_view Tail) const;

private:
    void BuildFolded() const;
    void BuildLastParts() const;

    std::vector<TkvDirectoryEntry> entries_;
    // Built by Finish or by the first lookup. Names are keyed
    // case-folded and without one leading "/", so that one probe answers both a name
    // and the name with "/" in front.
    struct FirstOf {
        std::size_t plain = npos;   // the first entry named exactly the key
        std::size_t rooted = npos;  // the first entry named "/" + the key
    };
    mutable std::unordered_map<std::string, FirstOf> folded_;
    mutable bool doubleSlash_ = false;  // some name begins with "//"
    // Entries by the part of their name after its last "/", in directory order.
    mutable std::unordered_map<std::string_view, std::vector<std::size_t>> byLastPart_;
    mutable bool foldedBuilt_ = false;
    mutable bool lastPartsBuilt_ = false;
};

// The section names of "::DataSpace/NameList": a 16-bit length (not used), a 16-bit
// count, then per name a 16-bit character count, the UTF-16 characters and a 16-bit
// zero; converted to 8-bit. A name without its zero is a structural inconsistency.
std::vector<AnsiString> ReadSectionNames(std::string_view NameList);

}  // namespace kv
