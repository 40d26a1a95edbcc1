#include "kvFormatCHM.h"

#include "kvDamagedFile.h"

#include <cstring>

#include "Sys/kvPaths.h"
#include "Text/kvText.h"

namespace kv {

namespace {

constexpr std::size_t kListingHeader = 20;
constexpr std::size_t kIndexHeader = 8;
constexpr std::uint16_t kStreamMode = fmOpenRead | fmShareDenyWrite;

}  // namespace

TkvCHMContainer::TkvCHMContainer(TkvDecoderFactory Decoders)
    : stream_(kStreamMode), section_(kvCHMSectionScheme), decoders_(std::move(Decoders)) {}

TkvCHMContainer::~TkvCHMContainer() = default;

TAliasFileStream& TkvCHMContainer::AcquireStream() {
    Lock().lock();
    try {
        return stream_.Acquire();
    } catch (...) {
        Lock().unlock();
        throw;
    }
}

void TkvCHMContainer::ReleaseStream() {
    stream_.Release();
    Lock().unlock();
}

void TkvCHMContainer::CloseContainer() {
    std::lock_guard lock(Lock());
    KV_ASSERT(stream_.UseCount() == 0, "The container is closed while its stream is in use");
    itsfHeader_.fill(0);
    directoryHeader_.fill(0);
    directory_.Clear();
    sectionNames_.clear();
    section_.Clear();
    fileName_.clear();
    contentOffset_ = 0;
    opened_ = broken_ = false;
}

void TkvCHMContainer::OpenContainer(const WideString& FileName) {
    std::lock_guard lock(Lock());
    KV_ASSERT(!opened_ && !broken_, "The container is opened twice");
    fileName_ = FileName;
    stream_.SetFileName(NativePath(FileName));
    try {
        TkvStreamUse stream(stream_);
        stream->Seek(0);
        std::size_t got = stream->Read(itsfHeader_.data(), itsfHeader_.size());
        if (got < 4 || std::memcmp(itsfHeader_.data(), "ITSF", 4) != 0) RaiseParseFileError(fileName_, 8);
        KV_CHECK_DATA(got == itsfHeader_.size(), "The file ends within its header");
        ReadDirectory(*stream);
        ReadNameList(*stream);
        opened_ = true;
        ReadSystemFiles();
    } catch (...) {
        broken_ = true;
        throw;
    }
}

void TkvCHMContainer::ReadDirectory(TAliasFileStream& Stream) {
    const std::string_view itsf(itsfHeader_.data(), itsfHeader_.size());
    const auto directoryOffset = static_cast<std::uint32_t>(GetU64(itsf, 72));
    contentOffset_ = static_cast<std::uint32_t>(GetU64(itsf, 88));
    const auto fileSize = static_cast<std::uint64_t>(Stream.Size());
    KV_CHECK_DATA(directoryOffset <= fileSize && fileSize - directoryOffset >= directoryHeader_.size(),
              "The directory header lies beyond the end of the file");
    Stream.Seek(directoryOffset);
    Stream.ReadBuffer(directoryHeader_.data(), directoryHeader_.size());

    const std::string_view header(directoryHeader_.data(), directoryHeader_.size());
    const std::uint32_t headerLength = GetU32(header, 8);
    const std::uint32_t chunkSize = GetU32(header, 16);
    const std::uint32_t rootIndex = GetU32(header, 28);
    const std::uint32_t firstListing = GetU32(header, 32);
    const std::uint32_t lastListing = GetU32(header, 36);
    const std::uint32_t chunkCount = GetU32(header, 44);
    if (chunkCount == 0) return;

    const std::uint64_t chunksStart = static_cast<std::uint64_t>(directoryOffset) + headerLength;
    const std::uint64_t chunksLength = static_cast<std::uint64_t>(chunkCount) * chunkSize;
    KV_CHECK_DATA(chunkSize >= kListingHeader, "The directory chunks are smaller than a chunk header");
    KV_CHECK_DATA(chunksStart <= fileSize && chunksLength <= fileSize - chunksStart,
              "The directory chunks reach beyond the end of the file");
    std::string chunks(static_cast<std::size_t>(chunksLength), '\0');
    Stream.Seek(static_cast<std::int64_t>(chunksStart));
    Stream.ReadBuffer(chunks.data(), chunks.size());

    const std::string_view all(chunks);
    for (std::uint32_t n = 0; n < chunkCount; ++n) {
        std::string_view chunk = all.substr(static_cast<std::size_t>(n) * chunkSize, chunkSize);
        // Compilers differ in how they number the chunks (listing chunks before the
        // root index chunk, several index chunks, a listing range one chunk short):
        // a chunk's own signature decides, then its number.
        if (HasSignature(chunk, "PMGL"))
            ReadListingChunk(chunk);
        else if (HasSignature(chunk, "PMGI"))
            ReadIndexChunk(chunk);
        else if (n >= firstListing && n <= lastListing)
            ReadListingChunk(chunk);
        else if (n == rootIndex)
            ReadIndexChunk(chunk);
        else
            RaiseDamagedHelpData("A directory chunk is neither a listing nor an index chunk");
    }
    directory_.Finish();
}

void TkvCHMContainer::ReadListingChunk(std::string_view Chunk) {
    TkvContainerCursor c(EntryArea(Chunk, kListingHeader));
    while (!c.AtEnd()) {
        TkvDirectoryEntry e;
        std::uint32_t nameLength = c.ReadEncInt();
        e.Name = AnsiString(c.ReadBytes(nameLength));
        e.Section = c.ReadEncInt();
        e.Offset = c.ReadEncInt();
        e.Length = c.ReadEncInt();
        directory_.Add(std::move(e));
    }
}

void TkvCHMContainer::ReadIndexChunk(std::string_view Chunk) {
    TkvContainerCursor c(EntryArea(Chunk, kIndexHeader));
    while (!c.AtEnd()) {
        c.Skip(c.ReadEncInt());
        c.ReadEncInt();
    }
}

void TkvCHMContainer::ReadNameList(TAliasFileStream& Stream) {
    std::size_t at = directory_.FindSameText("::DataSpace/NameList");
    if (at == TkvDirectory::npos) RaiseParseFileError(fileName_, 5);
    const TkvDirectoryEntry& e = directory_[at];
    const std::uint64_t start = static_cast<std::uint64_t>(contentOffset_) + e.Offset;
    const auto fileSize = static_cast<std::uint64_t>(Stream.Size());
    KV_CHECK_DATA(start <= fileSize && e.Length <= fileSize - start, "The section names lie beyond the end of the file");
    std::string bytes(e.Length, '\0');
    Stream.Seek(static_cast<std::int64_t>(start));
    Stream.ReadBuffer(bytes.data(), bytes.size());
    sectionNames_ = ReadSectionNames(bytes);
}

std::size_t TkvCHMContainer::FindEntry(const WideString& Path) {
    std::lock_guard lock(Lock());
    const AnsiString path = WideToAnsi(Path);
    std::size_t first = directory_.FindSameTextOrRooted(path);
    if (first != TkvDirectory::npos) return first;
    return directory_.FindFirstEndingAt("/" + path);
}

bool TkvCHMContainer::ReadFileData(const WideString& Path, std::string& Data) {
    return NameDamagedFile(fileName_, [&] { return ReadStoredFile(Path, Data); });
}

bool TkvCHMContainer::ReadStoredFile(const WideString& Path, std::string& Data) {
    Data.clear();
    TkvSectionRead compressed;
    {
        std::lock_guard lock(Lock());
        if (!opened_ || broken_) return false;
        std::size_t at = FindEntry(Path);
        if (at == TkvDirectory::npos) return false;
        const TkvDirectoryEntry& e = directory_[at];
        if (e.Section >= sectionNames_.size()) return false;
        const AnsiString& name = sectionNames_[e.Section];
        if (name == "Uncompressed") return ReadUncompressed(e, Data);
        if (name != "MSCompressed") RaiseParseFileError(fileName_, 10);
        if (!MakeSection()) return false;
        compressed = {section_.Intervals(), e.Offset, e.Length};
    }
    // The decode runs outside the reader's lock, on the section's own descriptor.
    return compressed.Copy(fileName_, Data);
}

bool TkvCHMContainer::ReadUncompressed(const TkvDirectoryEntry& Entry, std::string& Data) {
    TkvStreamUse stream(stream_);
    const std::uint64_t start = static_cast<std::uint64_t>(contentOffset_) + Entry.Offset;
    const auto fileSize = static_cast<std::uint64_t>(stream->Size());
    if (start > fileSize || Entry.Length > fileSize - start) return false;
    Data.resize(Entry.Length);
    stream->Seek(static_cast<std::int64_t>(start));
    if (stream->Read(Data.data(), Data.size()) != Data.size()) {
        Data.clear();
        return false;
    }
    return true;
}

TkvSectionFiles TkvCHMContainer::SectionFiles(const std::filesystem::path& File) {
    TkvSectionFiles files;
    files.Read = [this](const WideString& Path, std::string& Bytes) { return ReadFileData(Path, Bytes); };
    files.Locate = [this](const WideString& Path, std::uint64_t& Offset, std::uint64_t& Length) {
        std::size_t at = FindEntry(Path);
        if (at == TkvDirectory::npos) return false;
        const TkvDirectoryEntry& e = directory_[at];
        if (e.Section >= sectionNames_.size() || sectionNames_[e.Section] != "Uncompressed") return false;
        TkvStreamUse stream(stream_);
        Offset = static_cast<std::uint64_t>(contentOffset_) + e.Offset;
        Length = e.Length;
        const auto fileSize = static_cast<std::uint64_t>(stream->Size());
        return Offset <= fileSize && Length <= fileSize - Offset;
    };
    files.File = File;
    return files;
}

bool TkvCHMContainer::MakeSection() {
    if (section_.IsMade()) return true;
    // One open stream for the three describing files.
    TkvStreamUse stream(stream_);
    return section_.Make(SectionFiles(stream->FileName()), fileName_, decoders_);
}

}  // namespace kv
