// The compressed section of an ITS container ("MSCompressed" in HTML Help and Help 2
// files): three stored files describe it, "ControlData" (the LZX window and reset
// interval), the reset table of its transform (the section's lengths and where each
// 32 KB frame begins in the stream) and "Content" (the LZX stream, stored in section
// 0). The stream resets every N frames; the section is decoded on demand one such reset
// interval at a time, its compressed bytes read by range from the file, and the decoded
// intervals are kept in one cache of the process within one budget, the least recently
// used of any file given up first.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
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

// The budget of decoded intervals that the process keeps by default, shared by every
// open section.
inline constexpr std::size_t kvDefaultSectionCacheBytes = std::size_t{64} << 20;
// A budget without a bound: every interval once decoded stays until its file closes.
inline constexpr std::size_t kvUnboundedSectionCache = static_cast<std::size_t>(-1);

// Reads a stored file of the container by path: false when it is not stored (or not
// usable). Data receives the file's bytes.
using TkvStoredFileReader = std::function<bool(const WideString& Path, std::string& Data)>;

// How a section reaches the container's files while it is made; the container answers
// under its lock.
struct TkvSectionFiles {
    // A whole stored file (ControlData, the reset table).
    TkvStoredFileReader Read;
    // Where the data of the stored file at Path lies in the container file: false when
    // it is not stored in section 0 or reaches beyond the file.
    std::function<bool(const WideString& Path, std::uint64_t& Offset, std::uint64_t& Length)> Locate;
    // The container file, which the made section opens once more for itself: its
    // intervals are read from there with positioned reads, without the container's
    // stream or lock.
    std::filesystem::path File;
};

// Makes the decoder of a section (one per section, prepared once; its DecompressFrames
// is then called from several threads at once).
using TkvDecoderFactory = std::function<std::unique_ptr<TLzxDecoder>()>;
TkvDecoderFactory DefaultDecoderFactory();

// The decoded bytes of an interval, shared: a reader copies from them while the cache
// may already have given them up.
using TkvIntervalBytes = std::shared_ptr<const std::string>;

// The decoded intervals of every open section of the process, keyed by the section's
// id and the interval's number; the least recently used, whatever its file, is given
// up first once they hold more than the budget (the interval just added always stays).
// Its own lock guards it; it never calls out while it holds the lock.
class TkvSectionCache {
public:
    explicit TkvSectionCache(std::size_t BudgetBytes = kvDefaultSectionCacheBytes) : budget_(BudgetBytes) {}
    TkvSectionCache(const TkvSectionCache&) = delete;
    TkvSectionCache& operator=(const TkvSectionCache&) = delete;

    // The cache of the process; every section holds it, so that it goes with the last
    // of them once the process (or kvCore) lets go of it.
    static const std::shared_ptr<TkvSectionCache>& Shared();
    static TkvSectionCache& Process() { return *Shared(); }
    // A new section id, never answered before in this process.
    static std::uint64_t NewSectionId();

    // Sets the budget (kvUnboundedSectionCache: no bound) and gives up what exceeds it.
    void SetBudget(std::size_t BudgetBytes);
    std::size_t Budget() const;
    // The folder of the spool files (none: sections are not spooled).
    void SetSpoolFolder(std::filesystem::path Folder);
    std::filesystem::path SpoolFolder() const;

    // The interval's bytes, now the most recently used; none when not kept.
    TkvIntervalBytes Find(std::uint64_t Section, std::uint32_t Interval);
    // Whether the interval is kept, without making it the most recently used.
    bool Holds(std::uint64_t Section, std::uint32_t Interval) const;
    // Keeps the interval's bytes (in place of a part kept before) as the most recently
    // used, and answers them.
    TkvIntervalBytes Add(std::uint64_t Section, std::uint32_t Interval, std::string Bytes);
    // Gives up every interval of the section.
    void Drop(std::uint64_t Section);

    // The bytes of the intervals kept: of all sections, and of one.
    std::size_t Bytes() const;
    std::size_t BytesOf(std::uint64_t Section) const;
    // Reads of an interval that found it decoded (kept, or decoded by another thread
    // while they waited), and reads that decoded it.
    std::uint64_t Hits() const noexcept { return hits_.load(std::memory_order_relaxed); }
    std::uint64_t Misses() const noexcept { return misses_.load(std::memory_order_relaxed); }
    void CountHit() noexcept { hits_.fetch_add(1, std::memory_order_relaxed); }
    void CountMiss() noexcept { misses_.fetch_add(1, std::memory_order_relaxed); }

private:
    struct Key {
        std::uint64_t Section;
        std::uint32_t Interval;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& K) const noexcept {
            return std::hash<std::uint64_t>()(K.Section * 0x9E3779B97F4A7C15ull ^ K.Interval);
        }
    };
    struct Entry {
        Key Name;
        TkvIntervalBytes Bytes;
    };
    void Trim();  // under the lock

    mutable std::mutex lock_;
    std::size_t budget_;
    std::filesystem::path spoolFolder_;
    std::size_t bytes_ = 0;
    std::list<Entry> recent_;  // the most recently used first
    std::unordered_map<Key, std::list<Entry>::iterator, KeyHash> index_;
    std::unordered_map<std::uint64_t, std::size_t> bytesBySection_;
    std::atomic<std::uint64_t> hits_{0}, misses_{0};
};

// A made section: its interval table and what its reads need, shared by the reads
// under way. Reads decode outside every reader's lock: the table's own lock guards the
// intervals being decoded and the failed ones, and is held neither while a decode runs
// nor while a reader's lock is taken. A read that needs an interval that another
// thread decodes waits for that interval alone; reads of different intervals decode in
// parallel.
//
// A section larger than the cache's budget that has decoded a budget's worth (it is
// read often, and its reads keep missing) is spooled when the cache has a spool folder:
// one thread of its own decodes it whole, once, into an unlinked file there, and
// from then on its reads copy from that file (whose pages the system caches) and decode
// nothing; until then the reads decode as before.
class TkvSectionIntervals {
public:
    struct TLayout {
        std::uint32_t Length = 0;          // of the decoded section
        std::uint64_t IntervalLength = 0;  // decoded bytes of every interval but the last
        std::uint64_t ContentOffset = 0;   // of Content in the file
        // Where each interval begins in Content, and its end; intervals whose entries
        // are not usable are marked failed from the start.
        std::vector<std::uint64_t> Starts, Ends;
        std::vector<bool> Failed;
    };

    TkvSectionIntervals(TLayout Layout, std::unique_ptr<TLzxDecoder> Decoder, int File,
                        std::shared_ptr<TkvSectionCache> Cache);
    ~TkvSectionIntervals();
    TkvSectionIntervals(const TkvSectionIntervals&) = delete;
    TkvSectionIntervals& operator=(const TkvSectionIntervals&) = delete;

    // Copies Length bytes at Offset of the section into Data; false when the range
    // reaches beyond the section. Raises EParseFileError with FileName and code 9 when
    // an interval that the range needs cannot be decoded; that is kept for the
    // interval, and the other intervals stay readable.
    bool Copy(const WideString& FileName, std::uint32_t Offset, std::uint32_t Length, std::string& Data);
    // Gives up the section's intervals in the cache (later decodes are not kept) and
    // stops its spool.
    void Close();

    std::uint64_t Id() const noexcept { return id_; }
    std::uint32_t Length() const noexcept { return layout_.Length; }
    std::uint32_t IntervalCount() const noexcept { return static_cast<std::uint32_t>(layout_.Starts.size()); }
    std::uint64_t Decodes() const noexcept { return decodes_.load(std::memory_order_relaxed); }
    // Reads that found their interval being decoded by another thread and waited.
    std::uint64_t Waits() const noexcept { return waits_.load(std::memory_order_relaxed); }
    // Whether the reads copy from the spool file.
    bool Spooled() const noexcept { return spooled_.load(std::memory_order_acquire); }

private:
    struct TPending {
        std::condition_variable Done;
        bool Finished = false;
        TkvIntervalBytes Bytes;  // none when the decode failed
    };
    // The decoded interval, at least its first Needed bytes.
    TkvIntervalBytes Interval(const WideString& FileName, std::uint32_t Index, std::uint64_t Needed);
    // Decodes the first Length bytes of the interval; no lock is held.
    bool Decode(std::uint32_t Index, std::uint32_t Length, std::string& Bytes);
    std::uint64_t WholeLength(std::uint32_t Index) const;
    // Starts the spool when the section is due for one; under the table's lock.
    void SpoolIfDue();
    // The spool thread: decodes every interval into a new unlinked file of Folder.
    void Spool(const std::filesystem::path& Folder);
    bool CopySpooled(const WideString& FileName, std::uint32_t Offset, std::uint32_t Length, std::string& Data);
    void StopSpool();

    const std::uint64_t id_;
    const TLayout layout_;
    const std::unique_ptr<TLzxDecoder> decoder_;
    const int file_;  // a descriptor of the container file of its own
    const std::shared_ptr<TkvSectionCache> cache_;
    std::mutex lock_;  // the table: failed intervals, decodes under way, closed
    std::vector<bool> failed_;
    std::unordered_map<std::uint32_t, std::shared_ptr<TPending>> pending_;
    bool closed_ = false;
    std::uint64_t decodedBytes_ = 0;  // by the reads, under the lock
    bool spoolStarted_ = false;       // under the lock
    std::thread spool_;
    std::atomic<bool> stopSpool_{false};
    // Set by the spool thread before Spooled answers true, read-only afterwards.
    std::atomic<bool> spooled_{false};
    int spoolFile_ = -1;
    std::vector<bool> spoolFailed_;
    std::atomic<std::uint64_t> decodes_{0}, waits_{0};
};

// A stored file of a made section, named under the container's lock for a copy after
// it is given back (none: nothing to copy).
struct TkvSectionRead {
    std::shared_ptr<TkvSectionIntervals> Section;
    std::uint32_t Offset = 0;
    std::uint32_t Length = 0;

    // Copies the file into Data (TkvSectionIntervals::Copy); true when there is none.
    bool Copy(const WideString& FileName, std::string& Data) const {
        return !Section || Section->Copy(FileName, Offset, Length, Data);
    }
};

class TkvCompressedSection {
public:
    explicit TkvCompressedSection(TkvSectionScheme Scheme, AnsiString SectionName = "MSCompressed",
                                  std::shared_ptr<TkvSectionCache> Cache = TkvSectionCache::Shared());
    ~TkvCompressedSection();

    // Makes the section on its first need and answers true once it is made: reads
    // ControlData and the reset table, finds Content and prepares the decoder; nothing
    // is decoded yet. False when ControlData, the reset table or Content is not stored
    // (a later call tries again), or when it is called again while the section is being
    // made (a describing file that lies in the section itself). Raises EParseFileError
    // with FileName and code 6 (ControlData longer than 32 bytes), 7 (window size not
    // 1, 2, 4, ... 64 units of 32 KB), 8 (Content's length differs from the reset
    // table's) or 9 (the reset table claims more than the Content can hold, a checked
    // Prepare failed, or the file cannot be opened again); a failure is kept, and every
    // later call raises it again. Runs under the container's lock.
    bool Make(const TkvSectionFiles& Files, const WideString& FileName, const TkvDecoderFactory& Decoders);

    bool IsMade() const noexcept { return state_ == State::Made; }
    // The made section, for reads outside the container's lock; none before it is made.
    std::shared_ptr<TkvSectionIntervals> Intervals() const { return intervals_; }
    // Frees the section and gives up its intervals; the next Make starts afresh.
    void Clear();

    std::uint32_t Length() const noexcept { return intervals_ ? intervals_->Length() : 0; }
    // The bytes of this section's decoded intervals that the process cache keeps.
    std::size_t CachedBytes() const;
    // How many intervals the section has, and how many decodes ran so far.
    std::uint32_t IntervalCount() const noexcept { return intervals_ ? intervals_->IntervalCount() : 0; }
    std::uint64_t DecodedIntervals() const noexcept { return intervals_ ? intervals_->Decodes() : 0; }
    // Reads that waited for an interval that another thread decoded.
    std::uint64_t Waits() const noexcept { return intervals_ ? intervals_->Waits() : 0; }
    bool Spooled() const noexcept { return intervals_ && intervals_->Spooled(); }

    // The stored paths of the three describing files.
    WideString ControlDataPath() const;
    WideString ResetTablePath() const;
    WideString ContentPath() const;

private:
    enum class State { NotMade, Making, Made, Failed };

    bool MakeOnce(const TkvSectionFiles& Files, const WideString& FileName, const TkvDecoderFactory& Decoders);
    [[noreturn]] void Fail(const WideString& FileName, int Code);

    TkvSectionScheme scheme_;
    AnsiString sectionName_;
    std::shared_ptr<TkvSectionCache> cache_;
    State state_ = State::NotMade;
    int failCode_ = 0;
    std::shared_ptr<TkvSectionIntervals> intervals_;
};

// The intervals of a section of Length decoded bytes that resets every ResetFrames
// frames, from its reset table (Layout.Length and Layout.ContentOffset are set by the
// caller; ContentLength is the length of Content).
void ReadIntervals(std::string_view ResetTable, std::uint32_t ResetFrames, std::uint64_t ContentLength,
                   TkvSectionIntervals::TLayout& Layout);

// The window bits that a ControlData window size (in units of 32 KB) stands for, or 0.
int WindowBitsOfSize(std::uint32_t WindowSize);

}  // namespace kv
