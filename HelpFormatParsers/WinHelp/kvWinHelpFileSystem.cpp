/*
 * Resolves an internal file's name to its bytes by walking the directory's B-tree straight from
 * the stream. FindInternalFile fetches each header or page through ReadAt, which checks the range
 * first, and decodes the copy with a TkvWinHelpCursor. It hands back the size through its
 * parameter and the data's position through the stream itself, so ReadInternalFile must read
 * before anything else moves the stream.
 */
#include "kvWinHelpFileSystem.h"

#include <set>

#include "kvWinHelpCursor.h"

namespace kv {

std::uint8_t ReadByte(TFileStream& Stream) {
    std::uint8_t b = 0;
    Stream.ReadBuffer(&b, 1);
    return b;
}

std::uint16_t ReadWord(TFileStream& Stream) {
    // The low byte is read in a statement of its own because C++ leaves the order of the two
    // operands of | open; the bytes 34 12 must give 0x1234.
    const std::uint16_t low = ReadByte(Stream);
    return static_cast<std::uint16_t>(low | (ReadByte(Stream) << 8));
}

std::uint32_t ReadDWord(TFileStream& Stream) {
    const std::uint32_t low = ReadWord(Stream);
    return low | (static_cast<std::uint32_t>(ReadWord(Stream)) << 16);
}

std::string ReadKeyString(TFileStream& Stream, std::size_t Max) {
    std::string key;
    // With Max 4, "abc" and its NUL are consumed whole, while of "abcde" only "abcd" is consumed
    // and the next read starts at "e".
    while (key.size() < Max) {
        const char c = static_cast<char>(ReadByte(Stream));
        if (c == '\0') break;
        key.push_back(c);
    }
    return key;
}

namespace {

// Reads Count bytes at Offset, which must lie inside the file.
std::string ReadAt(TFileStream& Stream, std::uint64_t Offset, std::size_t Count, const char* What) {
    const auto size = static_cast<std::uint64_t>(Stream.Size());
    // Testing Offset first keeps size - Offset from wrapping, which a test of Offset + Count would
    // not rule out.
    if (Offset > size || Count > size - Offset) RaiseWinHelpDamaged(What);
    std::string bytes(Count, '\0');
    Stream.Seek(static_cast<std::int64_t>(Offset));
    Stream.ReadBuffer(bytes.data(), Count);
    return bytes;
}

}  // namespace

bool FindInternalFile(TFileStream& Stream, std::string_view Name, std::uint32_t& Size) {
    Size = 0;
    if (const auto nul = Name.find('\0'); nul != std::string_view::npos) Name = Name.substr(0, nul);
    if (Stream.Size() < static_cast<std::int64_t>(kvWinHelpFileHeaderSize)) return false;

    const std::string header = ReadAt(Stream, 0, kvWinHelpFileHeaderSize, "its file header is cut short");
    TkvWinHelpCursor h(header);
    if (h.ReadU32() != kvWinHelpMagic) return false;
    const std::uint32_t directoryStart = h.ReadU32();

    const std::string top = ReadAt(Stream, directoryStart, kvInternalFileHeaderSize + kvBTreeHeaderSize,
                                   "its directory lies outside the file");
    TkvWinHelpCursor t(top, kvInternalFileHeaderSize);
    t.Skip(4);
    const std::uint16_t pageSize = t.ReadU16();
    t.Skip(16 + 2 + 2);
    const std::int16_t rootPage = t.ReadI16();
    t.Skip(2 + 2);
    const std::int16_t levels = t.ReadI16();
    // Page n starts at firstPage + n * pageSize: with directoryStart 16 and pages of 1024 bytes,
    // page 2 is at 16 + 9 + 38 + 2048 = 2111.
    const std::uint64_t firstPage = std::uint64_t{directoryStart} + kvInternalFileHeaderSize + kvBTreeHeaderSize;

    // The pages on the path from the root to one leaf; a page seen twice on the way
    // is a loop.
    std::set<std::int32_t> seen;
    auto readPage = [&](std::int32_t page) {
        if (page < 0 || !seen.insert(page).second) RaiseWinHelpDamaged("its directory names a page that is not valid");
        return ReadAt(Stream, firstPage + std::uint64_t(page) * pageSize, pageSize,
                      "a directory page lies outside the file");
    };

    std::string page = readPage(rootPage);
    // The level count includes the leaves, so with one level the root is itself the leaf and this
    // loop does not run.
    for (std::int32_t level = 1; level < levels; ++level) {
        TkvWinHelpCursor c(page);
        c.Skip(2);
        const std::int16_t count = c.ReadI16();
        std::int32_t child = c.ReadI16();
        for (std::int32_t i = 0; i < count; ++i) {
            const std::string_view key = c.ReadCString(kvDirectoryNameMax);
            // Each key is followed by the page for names from that key on. With first child 3,
            // then "M" 5 and "T" 7, the name "P" passes "M", stops at "T" and descends to page 5;
            // "M" itself also goes to 5.
            if (Name < key) break;
            child = c.ReadU16();
        }
        page = readPage(child);
    }

    TkvWinHelpCursor c(page);
    c.Skip(2);
    const std::int16_t count = c.ReadI16();
    c.Skip(4);
    for (std::int32_t i = 0; i < count; ++i) {
        const std::string_view key = c.ReadCString(kvDirectoryNameMax);
        const std::uint32_t offset = c.ReadU32();
        if (key != Name) continue;
        const std::string fileHeader =
            ReadAt(Stream, offset, kvInternalFileHeaderSize, "an internal file lies outside the file");
        TkvWinHelpCursor f(fileHeader, 4);
        const std::uint32_t used = f.ReadU32();
        const std::uint64_t data = std::uint64_t{offset} + kvInternalFileHeaderSize;
        // ReadAt has shown that the 9 header bytes fit, so data is at most the stream size and the
        // subtraction cannot wrap.
        if (used > static_cast<std::uint64_t>(Stream.Size()) - data)
            RaiseWinHelpDamaged("an internal file runs past the end of the file");
        // This seek comes last because each ReadAt above moves the stream.
        Stream.Seek(static_cast<std::int64_t>(data));
        Size = used;
        return true;
    }
    return false;
}

bool ReadInternalFile(TkvReaderStream& Owner, std::string_view Name, std::string& Data) {
    Data.clear();
    TkvStreamUse stream(Owner);
    std::uint32_t size = 0;
    if (!FindInternalFile(*stream, Name, size)) return false;
    Data.resize(size);
    stream->ReadBuffer(Data.data(), size);
    return true;
}

}  // namespace kv
