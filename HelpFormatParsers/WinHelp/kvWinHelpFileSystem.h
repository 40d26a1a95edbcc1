// The WinHelp file system: a 16-byte file header, a directory that is a B-tree of
// names, and named internal files, each with a 9-byte header {reserved space; used
// space; flags} in front of its data. Lookups read the help file through the reader's
// file stream; every offset, size and page number read from it is checked against the
// file, so that a damaged file raises EParseFileError instead of reading elsewhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kvAliasFileStream.h"
#include "kvFormatIntf.h"

namespace kv {

inline constexpr std::uint32_t kvWinHelpMagic = 0x00035F3F;
inline constexpr std::size_t kvWinHelpFileHeaderSize = 16;
inline constexpr std::size_t kvInternalFileHeaderSize = 9;
inline constexpr std::size_t kvBTreeHeaderSize = 38;
// Directory names are read with at most this many bytes, the terminating NUL included.
inline constexpr std::size_t kvDirectoryNameMax = 19;

// Stream primitives, little-endian; a read past the end raises EReadError.
std::uint8_t ReadByte(TFileStream& Stream);
std::uint16_t ReadWord(TFileStream& Stream);
std::uint32_t ReadDWord(TFileStream& Stream);
// Reads one byte at a time until it has read a NUL or Max bytes; answers the bytes
// before the NUL (all Max bytes when there was none).
std::string ReadKeyString(TFileStream& Stream, std::size_t Max);

// Positions the stream at the first byte of the data of the internal file Name (a
// NUL-terminated 8-bit name, compared byte by byte with regard to case) and answers
// its size. False, with Size 0, when the file is no WinHelp file or the name is not in
// the directory; a damaged directory or an internal file that does not lie inside the
// help file raises EParseFileError.
bool FindInternalFile(TFileStream& Stream, std::string_view Name, std::uint32_t& Size);

// Reads the whole internal file Name into Data within one use of the reader's stream
// (acquired before the lookup, released on every way out). False, with Data empty,
// when FindInternalFile answers false.
bool ReadInternalFile(TkvReaderStream& Owner, std::string_view Name, std::string& Data);

}  // namespace kv
