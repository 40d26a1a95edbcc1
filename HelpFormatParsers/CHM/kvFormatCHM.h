// TkvCHMContainer: the container layer of the HTML Help reader TkvFormatCHMParser
// (kvFormatCHMParser.h). An HTML Help file is an ITSF container: a header, a directory
// of stored files in chunks, and content sections; section 0 ("Uncompressed") keeps
// files as they are, "MSCompressed" keeps them in one LZX stream that is decoded on
// demand (kvCompressedSection.h).
#pragma once

#include <array>
#include <filesystem>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "kvAliasFileStream.h"
#include "ITS/kvCompressedSection.h"
#include "kvFormatIntf.h"
#include "ITS/kvITSContainer.h"

namespace kv {

class TkvCHMContainer {
public:
    explicit TkvCHMContainer(TkvDecoderFactory Decoders = DefaultDecoderFactory());
    virtual ~TkvCHMContainer();
    TkvCHMContainer(const TkvCHMContainer&) = delete;
    TkvCHMContainer& operator=(const TkvCHMContainer&) = delete;

    // Reads the container: the header, the directory and the section names, then the
    // reader's system files (ReadSystemFiles). Raises EParseFileError (code 8: not an
    // ITSF file; 5: no "::DataSpace/NameList") or EAssertionFailed for a damaged file;
    // the reader is then unusable. Called on a closed reader only.
    void OpenContainer(const WideString& FileName);

    // The bytes of the stored file at Path (see FindEntry). False when no such file is
    // stored, when its section number names no section, when its data reaches beyond
    // its section or the file, or when its compressed section lacks a describing file.
    // Raises EParseFileError with code 6, 7, 8 or 9 for a damaged compressed section
    // (kept: every later read of the section, or for code 9 of a reset interval that
    // failed, raises it again; the other intervals stay readable) and
    // code 10 for a section of another name than "Uncompressed" and "MSCompressed";
    // other damage found in the bytes raises EParseFileError naming the file.
    // A compressed file is copied, and its intervals decoded, outside the reader's
    // lock: a caller that wants other threads to go on reading holds no lock of the
    // reader around this call.
    bool ReadFileData(const WideString& Path, std::string& Data);

    // The directory entry that Path names, or TkvDirectory::npos: the first entry named
    // Path or "/" + Path without regard to case; else the first entry in which the first
    // occurrence of "/" + Path (with regard to case) ends at its last character.
    std::size_t FindEntry(const WideString& Path);

    // The reader's file stream: opened on the first acquisition, closed by the last
    // release. Every user of the stream holds the reader's lock from the acquisition to
    // the release (TkvStreamUse does both).
    TAliasFileStream& AcquireStream();
    void ReleaseStream();
    // The reader's lock around its stream and the parts built on first use; the holding
    // thread may take it again.
    std::recursive_mutex& Lock() { return stream_.Lock(); }

    const WideString& ContainerFileName() const noexcept { return fileName_; }
    const TkvDirectory& Directory() const noexcept { return directory_; }
    const std::vector<AnsiString>& SectionNames() const noexcept { return sectionNames_; }
    bool IsSectionMade() const noexcept { return section_.IsMade(); }
    // The compressed section (its cache and decoding counts).
    const TkvCompressedSection& Section() const noexcept { return section_; }

protected:
    // Reads the system files once the container is read; the stream is held.
    virtual void ReadSystemFiles() {}
    // Forgets the container: directory, section names, decompressed section, file name.
    void CloseContainer();

private:
    void ReadDirectory(TAliasFileStream& Stream);
    void ReadListingChunk(std::string_view Chunk);
    void ReadIndexChunk(std::string_view Chunk);
    void ReadNameList(TAliasFileStream& Stream);
    // ReadFileData, with damage found in the bytes not yet named.
    bool ReadStoredFile(const WideString& Path, std::string& Data);
    bool ReadUncompressed(const TkvDirectoryEntry& Entry, std::string& Data);
    // Makes the compressed section on its first need; under the reader's lock.
    bool MakeSection();
    // The describing files of the section, which lies in File (the stream's file).
    TkvSectionFiles SectionFiles(const std::filesystem::path& File);

    // Container state, in the order of the file.
    std::array<char, 96> itsfHeader_{};
    std::array<char, 84> directoryHeader_{};
    TkvDirectory directory_;
    std::vector<AnsiString> sectionNames_;
    WideString fileName_;
    TkvReaderStream stream_;
    TkvCompressedSection section_;
    TkvDecoderFactory decoders_;
    std::uint32_t contentOffset_ = 0;  // of section 0, from the start of the file
    bool opened_ = false;
    bool broken_ = false;
};

}  // namespace kv
