// The container of a Help 2 file (".hxs", and its companion index file ".hxi"): a PE
// image whose section ".its" is followed by an ITOL/ITLS container. THTML2Reader finds
// the container behind the section; its base TITOLITLSReader reads the container: a
// header with a table of pieces (piece 1 is the directory), a directory of listing
// ("AOLL") and index ("AOLI") chunks, the section names and the content sections, of
// the same two kinds as in an HTML Help file (section 0 stored as is, "MSCompressed"
// one LZX stream, decoded on demand).
//
// All offsets inside the container count from its start B. Everything read from the
// file is checked against the file's size before it is used; a damaged structure
// raises EAssertionFailed, a damaged compressed section EParseFileError.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kvAliasFileStream.h"
#include "ITS/kvCompressedSection.h"
#include "kvFormatIntf.h"
#include "kvFormatPETypes.h"
#include "ITS/kvITSContainer.h"

namespace kv {

class TITOLITLSReader {
public:
    static constexpr std::size_t HeaderSize = 40;
    static constexpr std::size_t DirectoryHeaderSize = 32;
    static constexpr std::size_t MaxNameLength = 1024;

    struct TPiece {
        std::uint64_t Offset = 0;  // from B
        std::uint64_t Length = 0;
    };

    explicit TITOLITLSReader(TkvDecoderFactory Decoders = DefaultDecoderFactory());
    virtual ~TITOLITLSReader();
    TITOLITLSReader(const TITOLITLSReader&) = delete;
    TITOLITLSReader& operator=(const TITOLITLSReader&) = delete;

    // Forgets the container: directory, section names, pieces, decompressed section.
    virtual void Clear();

    // Reads the container that starts at Start of Stream: the header, the piece table,
    // the blocks after it, the directory and the section names.
    void ReadContainer(TAliasFileStream& Stream, std::uint64_t Start);

    // The directory entry that Path names, or TkvDirectory::npos. "\" counts as "/";
    // the entry named Path, else "/" + Path, without regard to case; else the first
    // entry whose name ends with Path (without regard to case) where a path part
    // begins, so that page.htm finds /html/page.htm but e.htm does not.
    std::size_t FindEntry(const WideString& Path) const;

    // The bytes of the stored file at Path; false when it is not stored, when its data
    // reaches beyond its section or the file, when its section has another name than
    // "Uncompressed" and "MSCompressed", or when its compressed section lacks a
    // describing file. Raises EParseFileError with code 10 when its section number
    // names no section, and 6 to 9 for a damaged compressed section (kept: every
    // later read of the section, or for code 9 of a reset interval that failed, raises
    // it again; the other intervals stay readable).
    bool ReadFileData(TAliasFileStream& Stream, const WideString& Path, std::string& Data);

    // ReadFileData, except that a compressed file is not copied: Compressed names it,
    // for a copy outside the reader's lock.
    bool ReadOrLocate(TAliasFileStream& Stream, const WideString& Path, std::string& Data, TkvSectionRead& Compressed);

    const TkvDirectory& Directory() const noexcept { return directory_; }
    const std::vector<AnsiString>& SectionNames() const noexcept { return sectionNames_; }
    const std::vector<TPiece>& Pieces() const noexcept { return pieces_; }
    std::uint64_t ContentOffset() const noexcept { return contentOffset_; }
    bool IsSectionMade() const noexcept { return section_.IsMade(); }
    // The compressed section (its cache and decoding counts).
    const TkvCompressedSection& Section() const noexcept { return section_; }
    // The file name in the readers' error messages.
    const WideString& ContainerFileName() const noexcept { return fileName_; }

protected:
    WideString fileName_;

private:
    void ReadDirectory(TAliasFileStream& Stream, std::uint64_t FileSize);
    void ReadListingChunk(std::string_view Chunk);
    void ReadIndexChunk(std::string_view Chunk);
    void ReadNameList(TAliasFileStream& Stream, std::uint64_t FileSize);
    void IndexLastParts();
    bool ReadUncompressed(TAliasFileStream& Stream, const TkvDirectoryEntry& Entry, std::string& Data);
    TkvSectionFiles SectionFiles(TAliasFileStream& Stream);

    // In the order of the file.
    std::array<char, HeaderSize> header_{};
    std::vector<TPiece> pieces_;
    std::array<char, 152> block1_{};
    std::array<char, 48> block2_{};
    std::array<char, 32> block3_{};  // bytes 16-23: the offset of the content
    std::array<char, DirectoryHeaderSize> directoryHeader_{};
    TkvDirectory directory_;
    std::vector<AnsiString> sectionNames_;
    TkvCompressedSection section_;
    TkvDecoderFactory decoders_;
    std::uint64_t start_ = 0;          // B, in the file
    std::uint32_t contentOffset_ = 0;  // of section 0, from B
    // Entries by the part of their name after its last "/", folded to lower case, in
    // directory order: the candidates of the lookup by ending.
    std::unordered_map<std::string, std::vector<std::size_t>> byLastPart_;
};

class THTML2Reader final : public TITOLITLSReader {
public:
    using TITOLITLSReader::TITOLITLSReader;
    ~THTML2Reader() override;

    // Reads the PE headers of FileName and the container behind its ".its" section
    // (or at offset 0 when it has none). False, with the reader cleared, when the file
    // does not begin with "MZ". Raises the platform's open error for a file that cannot
    // be opened, EAssertionFailed for damaged headers or a damaged container.
    bool OpenContainer(const WideString& FileName);

    // The reader's file stream, opened on the first acquisition and closed by the last
    // release (TkvStreamUse does both under the reader's lock).
    TkvReaderStream& Stream() noexcept { return stream_; }
    // The stored file at Path (TITOLITLSReader::ReadFileData), under the reader's lock
    // with its stream acquired; a compressed file is copied, and its intervals decoded,
    // after the lock is given back. False on a reader that holds no container.
    bool ReadFileData(const WideString& Path, std::string& Data);
    using TITOLITLSReader::ReadFileData;

    // B: behind the first section named exactly ".its", its raw-data offset plus its
    // virtual size; 0 when no section has that name.
    std::uint64_t GetContainerStart() const;

    // Also empties the section table; the stream must not be in use.
    void Clear() override;

    const TImageDosHeader& DosHeader() const noexcept { return dosHeader_; }
    const TImageFileHeader& FileHeader() const noexcept { return fileHeader_; }
    const std::vector<TImageSectionHeader>& Sections() const noexcept { return sections_; }
    std::uint64_t FileSize() const noexcept { return fileSize_; }

private:
    bool ReadImage(TAliasFileStream& Stream);
    void ClearImage();

    TkvReaderStream stream_{fmOpenRead | fmShareDenyWrite};
    std::uint64_t fileSize_ = 0;
    TImageDosHeader dosHeader_;
    TImageFileHeader fileHeader_;
    TImageOptionalHeader optionalHeader_;
    std::vector<TImageSectionHeader> sections_;
    bool opened_ = false;
};

}  // namespace kv
