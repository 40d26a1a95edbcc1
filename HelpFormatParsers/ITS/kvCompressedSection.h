// The compressed section of an ITS container ("MSCompressed" in HTML Help and Help 2
// files): three stored files describe it, "ControlData" (the LZX window and reset
// interval), the reset table of its transform (the section's lengths and where each
// 32 KB frame begins in the stream) and "Content" (the LZX stream, stored in section
// 0). The stream resets every N frames; the section is decoded on demand one such reset
// interval at a time, its compressed bytes read by range from the file, and the decoded
// intervals are kept in a small cache of the reader, the least recently used given up
// first.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kvFormatIntf.h"
#include "lzCrt/lzCrt.h"

namespace kv {

// What differs between the containers that share this scheme.
struct TkvSectionScheme {
    // The transform GUID in the ResetTable path, braces form, upper-case digits.
    const char* TransformGUID;
    // Whether an answer of the decoder's Prepare other than 0 is a failure.
    bool CheckPrepare;
};

inline constexpr TkvSectionScheme kvCHMSectionScheme{"{7FC28940-9D31-11D0-9B27-00A0C91E9C7C}", false};
inline constexpr TkvSectionScheme kvHxSSectionScheme{"{0A9007C6-4076-11D3-8789-0000F8105754}", true};

// The most bytes of decoded intervals that one section keeps.
inline constexpr std::size_t kvSectionCacheBytes = std::size_t{4} << 20;

// Reads a stored file of the container by path: false when it is not stored (or not
// usable). Data receives the file's bytes.
using TkvStoredFileReader = std::function<bool(const WideString& Path, std::string& Data)>;

// How a section reaches the container's files; the container answers under its lock.
struct TkvSectionFiles {
    // A whole stored file (ControlData, the reset table).
    TkvStoredFileReader Read;
    // Where the data of the stored file at Path lies in the container file: false when
    // it is not stored in section 0 or reaches beyond the file.
    std::function<bool(const WideString& Path, std::uint64_t& Offset, std::uint64_t& Length)> Locate;
    // Reads Length bytes of the container file at Offset into To: false when they are
    // not all there.
    std::function<bool(std::uint64_t Offset, std::size_t Length, std::uint8_t* To)> ReadRange;
};

// Makes the decoder of a section (one per section, prepared once).
using TkvDecoderFactory = std::function<std::unique_ptr<TLzxDecoder>()>;
TkvDecoderFactory DefaultDecoderFactory();

// Decoded intervals (or their first frames) by number, the least recently used given up
// first once they hold more than the bound (the interval just added always stays).
class TkvIntervalCache {
public:
    explicit TkvIntervalCache(std::size_t BoundBytes) : bound_(BoundBytes) {}

    // The interval's bytes, now the most recently used; nullptr when not kept.
    const std::string* Find(std::uint32_t Interval);
    // Whether the interval is kept, without making it the most recently used.
    bool Holds(std::uint32_t Interval) const;
    const std::string& Add(std::uint32_t Interval, std::string Bytes);
    std::size_t Bytes() const noexcept { return bytes_; }
    std::size_t Count() const noexcept { return index_.size(); }
    void Clear();

private:
    using Entry = std::pair<std::uint32_t, std::string>;
    std::size_t bound_;
    std::size_t bytes_ = 0;
    std::list<Entry> recent_;  // the most recently used first
    std::unordered_map<std::uint32_t, std::list<Entry>::iterator> index_;
};

class TkvCompressedSection {
public:
    explicit TkvCompressedSection(TkvSectionScheme Scheme, AnsiString SectionName = "MSCompressed");

    // Makes the section on its first need and answers true once it is made: reads
    // ControlData and the reset table, finds Content and prepares the decoder; nothing
    // is decoded yet. False when ControlData, the reset table or Content is not stored
    // (a later call tries again), or when it is called again while the section is being
    // made (a describing file that lies in the section itself). Raises EParseFileError
    // with FileName and code 6 (ControlData longer than 32 bytes), 7 (window size not
    // 1, 2, 4, ... 64 units of 32 KB), 8 (Content's length differs from the reset
    // table's) or 9 (the reset table claims more than the Content can hold, or a
    // checked Prepare failed); a failure is kept, and every later call raises it again.
    bool Make(const TkvSectionFiles& Files, const WideString& FileName, const TkvDecoderFactory& Decoders);

    bool IsMade() const noexcept { return state_ == State::Made; }
    std::uint32_t Length() const noexcept { return length_; }
    // Copies Length bytes at Offset of the made section into Data, decoding the reset
    // intervals that hold them unless they are cached; false when the range reaches
    // beyond the section. Raises EParseFileError with code 9 when an interval that the
    // range needs cannot be decoded (reset-table entries that are not usable, bytes that
    // cannot be read, a decoder failure); that is kept for the interval, and the other
    // intervals stay readable.
    bool Copy(const TkvSectionFiles& Files, const WideString& FileName, std::uint32_t Offset, std::uint32_t Length,
              std::string& Data);
    // Frees the section; the next Make starts afresh.
    void Clear();

    // The bytes of decoded intervals kept, at most kvSectionCacheBytes (or one interval
    // when an interval is larger).
    std::size_t CachedBytes() const noexcept { return cache_.Bytes(); }
    // How many intervals the section has, and how many were decoded so far.
    std::uint32_t IntervalCount() const noexcept { return static_cast<std::uint32_t>(intervalFailed_.size()); }
    std::uint64_t DecodedIntervals() const noexcept { return decoded_; }

    // The stored paths of the three describing files.
    WideString ControlDataPath() const;
    WideString ResetTablePath() const;
    WideString ContentPath() const;

private:
    enum class State { NotMade, Making, Made, Failed };

    bool MakeOnce(const TkvSectionFiles& Files, const WideString& FileName, const TkvDecoderFactory& Decoders);
    void ReadIntervals(std::string_view ResetTable);
    [[noreturn]] void Fail(const WideString& FileName, int Code);
    // The decoded interval, at least its first Needed bytes, from the cache or decoded
    // now.
    const std::string& Interval(const TkvSectionFiles& Files, const WideString& FileName, std::uint32_t Index,
                                std::uint64_t Needed);
    // Decodes the first Length bytes of the interval.
    bool Decode(const TkvSectionFiles& Files, std::uint32_t Index, std::uint32_t Length, std::string& Bytes);

    TkvSectionScheme scheme_;
    AnsiString sectionName_;
    State state_ = State::NotMade;
    int failCode_ = 0;
    std::uint32_t length_ = 0;
    std::uint32_t resetFrames_ = 0;     // N of ControlData
    std::uint64_t intervalLength_ = 0;  // decoded bytes of every interval but the last
    std::uint64_t contentOffset_ = 0;   // of Content in the file
    std::uint64_t contentLength_ = 0;
    // Where each interval begins in Content, and its end (the next one's beginning, or
    // the end of Content for the last); intervals whose entries are not usable, or whose
    // decoding failed, are marked failed.
    std::vector<std::uint64_t> intervalStarts_;
    std::vector<std::uint64_t> intervalEnds_;
    std::vector<bool> intervalFailed_;
    std::unique_ptr<TLzxDecoder> decoder_;
    TkvIntervalCache cache_{kvSectionCacheBytes};
    std::uint64_t decoded_ = 0;
};

// The window bits that a ControlData window size (in units of 32 KB) stands for, or 0.
int WindowBitsOfSize(std::uint32_t WindowSize);

}  // namespace kv
