#include "kvHxSContainer.h"

#include "Sys/kvPaths.h"
#include "Text/kvText.h"
#include "kvDamagedFile.h"

namespace kv {

namespace {

constexpr std::size_t kListingHeader = 48;
constexpr std::size_t kIndexHeader = 16;
constexpr std::size_t kBlocksAfterPieces = 152 + 48 + 32;

// Count bytes at Offset of the stream, which must lie within FileSize.
void ReadAt(TAliasFileStream& Stream, std::uint64_t FileSize, std::uint64_t Offset, void* Buffer, std::size_t Count,
            const char* What) {
    if (Offset > FileSize || Count > FileSize - Offset) RaiseDamagedHelpData(What);
    Stream.Seek(static_cast<std::int64_t>(Offset));
    Stream.ReadBuffer(Buffer, Count);
}

// Count bytes at Offset of the stream, checked against FileSize before any memory is
// taken for them.
std::string ReadBytesAt(TAliasFileStream& Stream, std::uint64_t FileSize, std::uint64_t Offset, std::size_t Count,
                        const char* What) {
    if (Offset > FileSize || Count > FileSize - Offset) RaiseDamagedHelpData(What);
    std::string bytes(Count, '\0');
    ReadAt(Stream, FileSize, Offset, bytes.data(), bytes.size(), What);
    return bytes;
}

std::string_view LastPart(std::string_view Name) {
    std::size_t slash = Name.rfind('/');
    return slash == std::string_view::npos ? Name : Name.substr(slash + 1);
}

}  // namespace

// --- TITOLITLSReader -------------------------------------------------------------

TITOLITLSReader::TITOLITLSReader(TkvDecoderFactory Decoders)
    : section_(kvHxSSectionScheme), decoders_(std::move(Decoders)) {}

TITOLITLSReader::~TITOLITLSReader() = default;

void TITOLITLSReader::Clear() {
    header_.fill(0);
    pieces_.clear();
    block1_.fill(0);
    block2_.fill(0);
    block3_.fill(0);
    directoryHeader_.fill(0);
    directory_.Clear();
    sectionNames_.clear();
    section_.Clear();
    byLastPart_.clear();
    start_ = 0;
    contentOffset_ = 0;
}

void TITOLITLSReader::ReadContainer(TAliasFileStream& Stream, std::uint64_t Start) {
    const auto fileSize = static_cast<std::uint64_t>(Stream.Size());
    start_ = Start;
    ReadAt(Stream, fileSize, Start, header_.data(), header_.size(), "The container header lies beyond the end of the file");
    const std::uint32_t pieceCount = GetU32(std::string_view(header_.data(), header_.size()), 16);
    // The piece table and the blocks after it must lie within the file; this also
    // bounds the table that the count sizes.
    const std::uint64_t tableLength = static_cast<std::uint64_t>(pieceCount) * 16;
    KV_CHECK_DATA(tableLength + kBlocksAfterPieces <= fileSize - Start - HeaderSize,
              "The piece table of the container reaches beyond the end of the file");
    std::string table(static_cast<std::size_t>(tableLength), '\0');
    Stream.ReadBuffer(table.data(), table.size());
    TkvContainerCursor c(table);
    pieces_.resize(pieceCount);
    for (TPiece& piece : pieces_) {
        piece.Offset = c.ReadU64();
        piece.Length = c.ReadU64();
    }
    Stream.ReadBuffer(block1_.data(), block1_.size());
    Stream.ReadBuffer(block2_.data(), block2_.size());
    Stream.ReadBuffer(block3_.data(), block3_.size());
    contentOffset_ = static_cast<std::uint32_t>(GetU64(std::string_view(block3_.data(), block3_.size()), 16));

    ReadDirectory(Stream, fileSize);
    ReadNameList(Stream, fileSize);
    Stream.Seek(static_cast<std::int64_t>(Start));
}

void TITOLITLSReader::ReadDirectory(TAliasFileStream& Stream, std::uint64_t FileSize) {
    KV_CHECK_DATA(pieces_.size() >= 2, "The container has no directory piece");
    const std::uint64_t directoryStart = start_ + static_cast<std::uint32_t>(pieces_[1].Offset);
    ReadAt(Stream, FileSize, directoryStart, directoryHeader_.data(), directoryHeader_.size(),
           "The directory header lies beyond the end of the file");
    const std::string_view header(directoryHeader_.data(), directoryHeader_.size());
    const std::uint32_t chunkSize = GetU32(header, 8);
    const std::uint32_t chunkCount = GetU32(header, 24);
    if (chunkCount != 0) {
        const std::uint64_t chunksStart = directoryStart + DirectoryHeaderSize;
        const std::uint64_t chunksLength = static_cast<std::uint64_t>(chunkCount) * chunkSize;
        KV_CHECK_DATA(chunkSize >= 4, "The directory chunks are smaller than their signature");
        KV_CHECK_DATA(chunksLength <= FileSize - chunksStart, "The directory chunks reach beyond the end of the file");
        std::string chunks(static_cast<std::size_t>(chunksLength), '\0');
        Stream.ReadBuffer(chunks.data(), chunks.size());
        const std::string_view all(chunks);
        for (std::uint32_t n = 0; n < chunkCount; ++n) {
            std::string_view chunk = all.substr(static_cast<std::size_t>(n) * chunkSize, chunkSize);
            if (HasSignature(chunk, "AOLL"))
                ReadListingChunk(chunk);
            else if (HasSignature(chunk, "AOLI"))
                ReadIndexChunk(chunk);
            else
                RaiseDamagedHelpData("A directory chunk is neither a listing nor an index chunk");
        }
    }
    directory_.Finish();
    IndexLastParts();
}

// Entries are read only while they lie in the entry area, so an empty chunk adds
// nothing, and an entry that would reach beyond the area is a damaged chunk.
void TITOLITLSReader::ReadListingChunk(std::string_view Chunk) {
    TkvContainerCursor c(EntryArea(Chunk, kListingHeader));
    while (!c.AtEnd()) {
        TkvDirectoryEntry e;
        std::uint32_t nameLength = c.ReadEncInt();
        KV_CHECK_DATA(nameLength <= MaxNameLength, "A directory name is longer than 1024 bytes");
        e.Name = AnsiString(c.ReadBytes(nameLength));
        e.Section = c.ReadEncInt();
        e.Offset = c.ReadEncInt();
        e.Length = c.ReadEncInt();
        directory_.Add(std::move(e));
    }
}

void TITOLITLSReader::ReadIndexChunk(std::string_view Chunk) {
    TkvContainerCursor c(EntryArea(Chunk, kIndexHeader));
    while (!c.AtEnd()) {
        std::uint32_t nameLength = c.ReadEncInt();
        KV_CHECK_DATA(nameLength <= MaxNameLength, "A directory name is longer than 1024 bytes");
        c.Skip(nameLength);
        c.ReadEncInt();
    }
}

void TITOLITLSReader::IndexLastParts() {
    byLastPart_.clear();
    const auto& entries = directory_.Entries();
    for (std::size_t i = 0; i < entries.size(); ++i) byLastPart_[AsciiLowerCase(LastPart(entries[i].Name))].push_back(i);
}

void TITOLITLSReader::ReadNameList(TAliasFileStream& Stream, std::uint64_t FileSize) {
    std::size_t at = directory_.FindSameText("::DataSpace/NameList");
    if (at == TkvDirectory::npos) return;  // every stored file is refused (no section names)
    const TkvDirectoryEntry& e = directory_[at];
    const std::string bytes = ReadBytesAt(Stream, FileSize, start_ + contentOffset_ + e.Offset, e.Length,
                                          "The section names lie beyond the end of the file");
    sectionNames_ = ReadSectionNames(bytes);
    if (sectionNames_.empty()) sectionNames_ = {"Uncompressed", "MSCompressed"};
}

std::size_t TITOLITLSReader::FindEntry(const WideString& Path) const {
    if (Path.empty()) return TkvDirectory::npos;
    const AnsiString given = WideToAnsi(Path);
    AnsiString path = given;
    for (char& ch : path)
        if (ch == '\\') ch = '/';
    std::size_t at = directory_.FindSameText(path);
    if (at == TkvDirectory::npos && path[0] != '/') at = directory_.FindSameText("/" + path);
    if (at != TkvDirectory::npos) return at;

    // By ending: the name ends with the path as given, and the match begins a path
    // part (the whole name, right after a "/", or the path itself begins with "/").
    auto it = byLastPart_.find(AsciiLowerCase(LastPart(given)));
    if (it == byLastPart_.end()) return TkvDirectory::npos;
    for (std::size_t i : it->second) {
        std::string_view name = directory_[i].Name;
        if (name.size() < given.size()) continue;
        const std::size_t from = name.size() - given.size();
        if (!AsciiSameText(name.substr(from), given)) continue;
        if (from == 0 || given[0] == '/' || name[from - 1] == '/') return i;
    }
    return TkvDirectory::npos;
}

bool TITOLITLSReader::ReadFileData(TAliasFileStream& Stream, const WideString& Path, std::string& Data) {
    TkvSectionRead compressed;
    if (!ReadOrLocate(Stream, Path, Data, compressed)) return false;
    return compressed.Copy(fileName_, Data);
}

bool TITOLITLSReader::ReadOrLocate(TAliasFileStream& Stream, const WideString& Path, std::string& Data,
                                   TkvSectionRead& Compressed) {
    Data.clear();
    Compressed = {};
    std::size_t at = FindEntry(Path);
    if (at == TkvDirectory::npos) return false;
    const TkvDirectoryEntry& e = directory_[at];
    if (e.Section >= sectionNames_.size()) RaiseParseFileError(fileName_, 10);
    const AnsiString& section = sectionNames_[e.Section];
    if (section == "Uncompressed") return ReadUncompressed(Stream, e, Data);
    if (section != "MSCompressed") return false;
    if (!section_.IsMade() && !section_.Make(SectionFiles(Stream), fileName_, decoders_)) return false;
    Compressed = {section_.Intervals(), e.Offset, e.Length};
    return true;
}

TkvSectionFiles TITOLITLSReader::SectionFiles(TAliasFileStream& Stream) {
    TkvSectionFiles files;
    files.Read = [this, &Stream](const WideString& Path, std::string& Bytes) { return ReadFileData(Stream, Path, Bytes); };
    files.Locate = [this, &Stream](const WideString& Path, std::uint64_t& Offset, std::uint64_t& Length) {
        std::size_t at = FindEntry(Path);
        if (at == TkvDirectory::npos) return false;
        const TkvDirectoryEntry& e = directory_[at];
        if (e.Section >= sectionNames_.size()) RaiseParseFileError(fileName_, 10);
        if (sectionNames_[e.Section] != "Uncompressed") return false;
        Offset = start_ + contentOffset_ + e.Offset;
        Length = e.Length;
        const auto fileSize = static_cast<std::uint64_t>(Stream.Size());
        return Offset <= fileSize && Length <= fileSize - Offset;
    };
    files.File = Stream.FileName();
    return files;
}

bool TITOLITLSReader::ReadUncompressed(TAliasFileStream& Stream, const TkvDirectoryEntry& Entry, std::string& Data) {
    const std::uint64_t begin = start_ + contentOffset_ + Entry.Offset;
    const auto fileSize = static_cast<std::uint64_t>(Stream.Size());
    if (begin > fileSize || Entry.Length > fileSize - begin) return false;
    Data.resize(Entry.Length);
    Stream.Seek(static_cast<std::int64_t>(begin));
    if (Stream.Read(Data.data(), Data.size()) != Data.size()) {
        Data.clear();
        return false;
    }
    return true;
}

// --- THTML2Reader ----------------------------------------------------------------

THTML2Reader::~THTML2Reader() { ClearImage(); }

void THTML2Reader::ClearImage() {
    TITOLITLSReader::Clear();
    sections_.clear();
    fileSize_ = 0;
    dosHeader_ = {};
    fileHeader_ = {};
    optionalHeader_ = {};
    opened_ = false;
}

void THTML2Reader::Clear() {
    std::lock_guard lock(stream_.Lock());
    KV_ASSERT(stream_.UseCount() == 0, "The container is cleared while its stream is in use");
    ClearImage();
}

bool THTML2Reader::OpenContainer(const WideString& FileName) {
    std::lock_guard lock(stream_.Lock());
    Clear();
    fileName_ = FileName;
    stream_.SetFileName(NativePath(FileName));
    TkvStreamUse stream(stream_);
    if (!ReadImage(*stream)) {
        ClearImage();
        return false;
    }
    ReadContainer(*stream, GetContainerStart());
    opened_ = true;
    return true;
}

bool THTML2Reader::ReadImage(TAliasFileStream& Stream) {
    fileSize_ = static_cast<std::uint64_t>(Stream.Size());
    std::array<char, TImageDosHeader::Size> dos{};
    Stream.Seek(0);
    std::size_t got = Stream.Read(dos.data(), dos.size());
    if (got < 2 || dos[0] != 'M' || dos[1] != 'Z') return false;
    KV_CHECK_DATA(got == dos.size(), "The file ends within its DOS header");
    dosHeader_ = TImageDosHeader::Read(std::string_view(dos.data(), dos.size()));

    const std::uint64_t peOffset =
        dosHeader_.e_lfanew != 0 && dosHeader_.e_lfanew < fileSize_ ? dosHeader_.e_lfanew : 0;
    std::array<char, TImageFileHeader::Size> file{};
    ReadAt(Stream, fileSize_, peOffset + 4, file.data(), file.size(), "The PE file header lies beyond the end of the file");
    fileHeader_ = TImageFileHeader::Read(std::string_view(file.data(), file.size()));
    KV_CHECK_DATA(fileHeader_.SizeOfOptionalHeader == TImageOptionalHeader::Size,
              "The PE optional header is not the header of a 32-bit image");
    std::array<char, TImageOptionalHeader::Size> optional{};
    ReadAt(Stream, fileSize_, peOffset + 4 + file.size(), optional.data(), optional.size(),
           "The PE optional header lies beyond the end of the file");
    optionalHeader_ = TImageOptionalHeader::Read(std::string_view(optional.data(), optional.size()));

    std::string table(static_cast<std::size_t>(fileHeader_.NumberOfSections) * TImageSectionHeader::Size, '\0');
    ReadAt(Stream, fileSize_, peOffset + 4 + file.size() + optional.size(), table.data(), table.size(),
           "The PE section table lies beyond the end of the file");
    sections_.reserve(fileHeader_.NumberOfSections);
    for (std::size_t i = 0; i < fileHeader_.NumberOfSections; ++i)
        sections_.push_back(TImageSectionHeader::Read(
            std::string_view(table).substr(i * TImageSectionHeader::Size, TImageSectionHeader::Size)));
    return true;
}

std::uint64_t THTML2Reader::GetContainerStart() const {
    for (const TImageSectionHeader& s : sections_)
        if (s.Name == ".its") return static_cast<std::uint64_t>(s.PointerToRawData) + s.VirtualSize;
    return 0;
}

bool THTML2Reader::ReadFileData(const WideString& Path, std::string& Data) {
    TkvSectionRead compressed;
    {
        std::lock_guard lock(stream_.Lock());
        Data.clear();
        if (!opened_) return false;
        TkvStreamUse stream(stream_);
        if (!ReadOrLocate(*stream, Path, Data, compressed)) return false;
    }
    // The decode runs outside the reader's lock, on the section's own descriptor.
    return compressed.Copy(fileName_, Data);
}

}  // namespace kv
