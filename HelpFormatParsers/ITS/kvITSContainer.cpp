/*
 * Turns damaged or short container data into errors, cuts the used part out of directory chunks,
 * and answers name lookups over the stored files. Directory entries are collected with Add, after
 * which Finish, or else the first lookup, builds the indexes of positions in the entry list. The
 * lookups probe these indexes and answer the lowest matching position, or npos. Add and Clear
 * throw the indexes away, so filling must end before threads share the directory.
 */
#include "kvITSContainer.h"

#include <cstring>

#include "Text/kvText.h"
#include "kvDamagedFile.h"

namespace kv {

std::string ParseFileErrorMessage(const WideString& FileName, int Code) {
    return Format("Error: The \"%s\" file is not a Windows Help file, or the file is corrupted (%d).",
                  WideToUtf8(FileName).c_str(), Code);
}

void RaiseParseFileError(const WideString& FileName, int Code) {
    throw EParseFileError(ParseFileErrorMessage(FileName, Code));
}

void TkvContainerCursorPolicy::OutOfData(const char* What) {
    RaiseDamagedHelpData(Format("container data is damaged: %s", What));
}

std::uint32_t GetU32(std::string_view Block, std::size_t Offset) { return TkvContainerCursor(Block, Offset).ReadU32(); }

std::uint64_t GetU64(std::string_view Block, std::size_t Offset) { return TkvContainerCursor(Block, Offset).ReadU64(); }

bool HasSignature(std::string_view Chunk, const char (&Signature)[5]) {
    return Chunk.size() >= 4 && std::memcmp(Chunk.data(), Signature, 4) == 0;
}

// The header check comes first because the subtractions below are unsigned and would wrap. A chunk
// of 4096 bytes with a 20-byte header and 100 free bytes yields the 3976 bytes from offset 20; the
// free bytes lie at the end.
std::string_view EntryArea(std::string_view Chunk, std::size_t HeaderSize) {
    KV_CHECK_DATA(Chunk.size() >= HeaderSize, "A directory chunk is smaller than its header");
    std::uint32_t free = GetU32(Chunk, 4);
    KV_CHECK_DATA(free <= Chunk.size() - HeaderSize, "The free area of a directory chunk is larger than the chunk");
    return Chunk.substr(HeaderSize, Chunk.size() - HeaderSize - free);
}

// The last-part index is keyed by views into the stored names, which growth of the vector can
// move, so it cannot outlive an added entry.
void TkvDirectory::Add(TkvDirectoryEntry Entry) {
    entries_.push_back(std::move(Entry));
    folded_.clear();
    byLastPart_.clear();
    foldedBuilt_ = lastPartsBuilt_ = false;
}

void TkvDirectory::Finish() const {
    if (!foldedBuilt_) BuildFolded();
    if (!lastPartsBuilt_) BuildLastParts();
}

void TkvDirectory::Clear() {
    entries_.clear();
    folded_.clear();
    byLastPart_.clear();
    foldedBuilt_ = lastPartsBuilt_ = false;
}

void TkvDirectory::BuildFolded() const {
    folded_.reserve(entries_.size());
    doubleSlash_ = false;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        std::string key = AsciiLowerCase(entries_[i].Name);
        bool rooted = !key.empty() && key[0] == '/';
        // Only one slash goes: "//x" is kept under the key "/x" in the rooted slot, apart from
        // "/x", which is kept under "x".
        if (rooted) key.erase(0, 1);
        if (rooted && !key.empty() && key[0] == '/') doubleSlash_ = true;
        FirstOf& first = folded_[std::move(key)];
        std::size_t& slot = rooted ? first.rooted : first.plain;
        if (slot == npos) slot = i;
    }
    foldedBuilt_ = true;
}

void TkvDirectory::BuildLastParts() const {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        std::string_view name = entries_[i].Name;
        std::size_t slash = name.rfind('/');
        if (slash == std::string_view::npos) continue;  // no "/" in it: nothing can end there
        byLastPart_[name.substr(slash + 1)].push_back(i);
    }
    lastPartsBuilt_ = true;
}

std::size_t TkvDirectory::FindSameText(std::string_view Name) const {
    if (!foldedBuilt_) BuildFolded();
    bool rooted = !Name.empty() && Name[0] == '/';
    auto it = folded_.find(AsciiLowerCase(rooted ? Name.substr(1) : Name));
    if (it == folded_.end()) return npos;
    return rooted ? it->second.rooted : it->second.plain;
}

std::size_t TkvDirectory::FindSameTextOrRooted(std::string_view Name) const {
    if (!foldedBuilt_) BuildFolded();
    if (Name.empty() || Name[0] != '/') {
        auto it = folded_.find(AsciiLowerCase(Name));
        if (it == folded_.end()) return npos;
        // npos is the largest value, so a slot that was never filled loses the comparison, and two
        // empty slots give npos.
        return it->second.plain < it->second.rooted ? it->second.plain : it->second.rooted;
    }
    // "/x": the entry "/x", or "//x", which only names that begin with "//" can be.
    std::size_t a = FindSameText(Name);
    if (!doubleSlash_) return a;
    std::size_t b = FindSameText("/" + std::string(Name));
    return a < b ? a : b;
}

std::size_t TkvDirectory::FindFirstEndingAt(std::string_view Tail) const {
    std::size_t slash = Tail.rfind('/');
    if (slash == std::string_view::npos) return npos;
    if (!lastPartsBuilt_) BuildLastParts();
    auto it = byLastPart_.find(Tail.substr(slash + 1));
    if (it == byLastPart_.end()) return npos;
    for (std::size_t i : it->second) {
        std::string_view name = entries_[i].Name;
        // Without the size test the subtraction wraps: a name one byte shorter than Tail would
        // give npos, which equals the answer of a failed find. For Tail "/a" the name "/a/a" is
        // passed over, since find stops at 0 and not at 2.
        if (name.size() >= Tail.size() && name.find(Tail) == name.size() - Tail.size()) return i;
    }
    return npos;
}

std::vector<AnsiString> ReadSectionNames(std::string_view NameList) {
    TkvContainerCursor c(NameList);
    c.Skip(2);
    std::uint16_t count = c.ReadU16();
    std::vector<AnsiString> names;
    for (std::uint16_t n = 0; n < count; ++n) {
        std::uint16_t chars = c.ReadU16();
        std::string_view bytes = c.ReadBytes(static_cast<std::size_t>(chars) * 2);
        std::u16string wide;
        wide.reserve(chars);
        // The low byte comes first; the casts to unsigned keep a byte such as 0xE9 from being
        // sign-extended into the high half of the character.
        for (std::size_t i = 0; i < bytes.size(); i += 2)
            wide.push_back(static_cast<char16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                                 (static_cast<std::uint8_t>(bytes[i + 1]) << 8)));
        // Remaining is tested first so that a list cut off here raises this message and not the
        // cursor's.
        KV_CHECK_DATA(c.Remaining() >= 2 && c.ReadU16() == 0, "A section name is not followed by a zero");
        names.push_back(WideToAnsi(wide));
    }
    return names;
}

}  // namespace kv
