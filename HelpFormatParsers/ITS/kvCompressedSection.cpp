#include "kvCompressedSection.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "Text/kvText.h"
#include "kvITSContainer.h"

namespace kv {

namespace {

constexpr std::size_t kControlDataMax = 32;
constexpr std::size_t kResetTableHeader = 48;
constexpr std::size_t kResetTableEntry = 8;
// No LZX stream yields more than about 1024 bytes per byte of input (a 32 KB frame
// takes at least 32 bytes); a reset table that claims more is damaged.
constexpr std::uint64_t kMaxExpansion = 1024;

// Reads Length bytes at Offset of the file; false when they cannot all be read.
bool ReadAt(int File, void* To, std::size_t Length, std::uint64_t Offset) {
    auto* at = static_cast<char*>(To);
    for (std::size_t got = 0; got < Length;) {
        const ssize_t n = ::pread(File, at + got, Length - got, static_cast<off_t>(Offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

TkvDecoderFactory DefaultDecoderFactory() {
    return [] { return std::make_unique<TLzxDecoder>(); };
}

int WindowBitsOfSize(std::uint32_t WindowSize) {
    switch (WindowSize) {
        case 1: return 15;
        case 2: return 16;
        case 4: return 17;
        case 8: return 18;
        case 16: return 19;
        case 32: return 20;
        case 64: return 21;
        default: return 0;
    }
}

TkvCompressedSection::TkvCompressedSection(TkvSectionScheme Scheme, AnsiString SectionName,
                                           std::shared_ptr<TkvSectionCache> Cache)
    : scheme_(Scheme), sectionName_(std::move(SectionName)), cache_(std::move(Cache)) {}

WideString TkvCompressedSection::ControlDataPath() const {
    return AnsiToWide(Format("::DataSpace/Storage/%s/ControlData", sectionName_.c_str()));
}

WideString TkvCompressedSection::ResetTablePath() const {
    return AnsiToWide(Format("::DataSpace/Storage/%s/Transform/%s/InstanceData/ResetTable", sectionName_.c_str(),
                             scheme_.TransformGUID));
}

WideString TkvCompressedSection::ContentPath() const {
    return AnsiToWide(Format("::DataSpace/Storage/%s/Content", sectionName_.c_str()));
}

// --- TkvSectionCache --------------------------------------------------------------

const std::shared_ptr<TkvSectionCache>& TkvSectionCache::Shared() {
    static const std::shared_ptr<TkvSectionCache> cache = std::make_shared<TkvSectionCache>();
    return cache;
}

std::uint64_t TkvSectionCache::NewSectionId() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

void TkvSectionCache::SetBudget(std::size_t BudgetBytes) {
    std::lock_guard lock(lock_);
    budget_ = BudgetBytes;
    Trim();
}

std::size_t TkvSectionCache::Budget() const {
    std::lock_guard lock(lock_);
    return budget_;
}

void TkvSectionCache::SetSpoolFolder(std::filesystem::path Folder) {
    std::lock_guard lock(lock_);
    spoolFolder_ = std::move(Folder);
}

std::filesystem::path TkvSectionCache::SpoolFolder() const {
    std::lock_guard lock(lock_);
    return spoolFolder_;
}

bool TkvSectionCache::Holds(std::uint64_t Section, std::uint32_t Interval) const {
    std::lock_guard lock(lock_);
    return index_.contains(Key{Section, Interval});
}

TkvIntervalBytes TkvSectionCache::Find(std::uint64_t Section, std::uint32_t Interval) {
    std::lock_guard lock(lock_);
    auto it = index_.find(Key{Section, Interval});
    if (it == index_.end()) return {};
    recent_.splice(recent_.begin(), recent_, it->second);
    return it->second->Bytes;
}

TkvIntervalBytes TkvSectionCache::Add(std::uint64_t Section, std::uint32_t Interval, std::string Bytes) {
    auto bytes = std::make_shared<const std::string>(std::move(Bytes));
    std::lock_guard lock(lock_);
    const Key key{Section, Interval};
    if (auto old = index_.find(key); old != index_.end()) {
        bytes_ -= old->second->Bytes->size();
        bytesBySection_[Section] -= old->second->Bytes->size();
        recent_.erase(old->second);
        index_.erase(old);
    }
    bytes_ += bytes->size();
    bytesBySection_[Section] += bytes->size();
    recent_.push_front(Entry{key, bytes});
    index_[key] = recent_.begin();
    Trim();
    return bytes;
}

void TkvSectionCache::Trim() {
    while (bytes_ > budget_ && recent_.size() > 1) {
        const Entry& last = recent_.back();
        bytes_ -= last.Bytes->size();
        auto section = bytesBySection_.find(last.Name.Section);
        section->second -= last.Bytes->size();
        if (section->second == 0) bytesBySection_.erase(section);
        index_.erase(last.Name);
        recent_.pop_back();
    }
}

void TkvSectionCache::Drop(std::uint64_t Section) {
    std::vector<TkvIntervalBytes> dropped;  // freed once the lock is given back
    std::lock_guard lock(lock_);
    if (!bytesBySection_.contains(Section)) return;
    for (auto it = recent_.begin(); it != recent_.end();) {
        if (it->Name.Section != Section) {
            ++it;
            continue;
        }
        bytes_ -= it->Bytes->size();
        index_.erase(it->Name);
        dropped.push_back(std::move(it->Bytes));
        it = recent_.erase(it);
    }
    bytesBySection_.erase(Section);
}

std::size_t TkvSectionCache::Bytes() const {
    std::lock_guard lock(lock_);
    return bytes_;
}

std::size_t TkvSectionCache::BytesOf(std::uint64_t Section) const {
    std::lock_guard lock(lock_);
    auto it = bytesBySection_.find(Section);
    return it == bytesBySection_.end() ? 0 : it->second;
}

// --- TkvSectionIntervals -----------------------------------------------------------

TkvSectionIntervals::TkvSectionIntervals(TLayout Layout, std::unique_ptr<TLzxDecoder> Decoder, int File,
                                         std::shared_ptr<TkvSectionCache> Cache)
    : id_(TkvSectionCache::NewSectionId()),
      layout_(std::move(Layout)),
      decoder_(std::move(Decoder)),
      file_(File),
      cache_(std::move(Cache)),
      failed_(layout_.Failed) {}

TkvSectionIntervals::~TkvSectionIntervals() {
    Close();
    if (file_ >= 0) ::close(file_);
    if (spoolFile_ >= 0) ::close(spoolFile_);
}

void TkvSectionIntervals::Close() {
    {
        std::lock_guard lock(lock_);
        closed_ = true;
    }
    StopSpool();
    cache_->Drop(id_);
}

void TkvSectionIntervals::StopSpool() {
    stopSpool_.store(true, std::memory_order_relaxed);
    if (spool_.joinable() && spool_.get_id() != std::this_thread::get_id()) spool_.join();
}

bool TkvSectionIntervals::Copy(const WideString& FileName, std::uint32_t Offset, std::uint32_t Length,
                               std::string& Data) {
    if (Offset > layout_.Length || Length > layout_.Length - Offset) return false;
    if (Spooled()) return CopySpooled(FileName, Offset, Length, Data);
    Data.resize(Length);
    std::uint64_t at = Offset;
    const std::uint64_t end = static_cast<std::uint64_t>(Offset) + Length;
    const std::uint64_t intervalLength = layout_.IntervalLength;
    try {
        while (at < end) {
            const auto index = static_cast<std::uint32_t>(at / intervalLength);
            const std::uint64_t first = index * intervalLength;
            const TkvIntervalBytes bytes = Interval(FileName, index, std::min(end - first, intervalLength));
            const std::uint64_t n = std::min<std::uint64_t>(end - at, bytes->size() - (at - first));
            std::memcpy(Data.data() + (at - Offset), bytes->data() + (at - first), static_cast<std::size_t>(n));
            at += n;
        }
    } catch (...) {
        Data.clear();
        throw;
    }
    return true;
}

// An interval is decoded whole when the one before it is cached (a walk through the
// section will want the rest of it); otherwise only up to the end of the frame that
// holds the last byte needed. A kept part that is too short is decoded again whole.
TkvIntervalBytes TkvSectionIntervals::Interval(const WideString& FileName, std::uint32_t Index,
                                               std::uint64_t Needed) {
    std::unique_lock lock(lock_);
    for (;;) {
        if (failed_[Index]) {
            lock.unlock();
            RaiseParseFileError(FileName, 9);
        }
        TkvIntervalBytes kept = cache_->Find(id_, Index);
        if (kept && kept->size() >= Needed) {
            cache_->CountHit();
            return kept;
        }
        auto pending = pending_.find(Index);
        if (pending != pending_.end()) {
            // Another thread decodes it: wait for this interval, then take its bytes
            // (the cache may have given them up already).
            waits_.fetch_add(1, std::memory_order_relaxed);
            const std::shared_ptr<TPending> other = pending->second;
            other->Done.wait(lock, [&] { return other->Finished; });
            if (other->Bytes && other->Bytes->size() >= Needed) {
                cache_->CountHit();
                return other->Bytes;
            }
            continue;  // failed (raised above), or a part too short
        }

        const std::uint64_t whole = WholeLength(Index);
        std::uint64_t length = whole;
        if (!kept && (Index == 0 || !cache_->Holds(id_, Index - 1)))
            length = std::min<std::uint64_t>(whole, (Needed + lzxFrameSize - 1) / lzxFrameSize * lzxFrameSize);
        auto mine = std::make_shared<TPending>();
        pending_.emplace(Index, mine);
        cache_->CountMiss();
        decodedBytes_ += length;
        SpoolIfDue();
        lock.unlock();

        std::string bytes;
        bool decoded = false;
        std::exception_ptr error;
        try {
            decoded = Decode(Index, static_cast<std::uint32_t>(length), bytes);
        } catch (...) {
            error = std::current_exception();  // no memory: not kept as a failure
        }

        lock.lock();
        pending_.erase(Index);
        // Once the section is closed or spooled, its decodes are not kept.
        if (decoded)
            mine->Bytes = closed_ || Spooled() ? std::make_shared<const std::string>(std::move(bytes))
                                               : cache_->Add(id_, Index, std::move(bytes));
        else if (!error)
            failed_[Index] = true;
        mine->Finished = true;
        mine->Done.notify_all();
        TkvIntervalBytes answer = mine->Bytes;
        lock.unlock();
        if (error) std::rethrow_exception(error);
        if (!answer) RaiseParseFileError(FileName, 9);
        return answer;
    }
}

std::uint64_t TkvSectionIntervals::WholeLength(std::uint32_t Index) const {
    return std::min<std::uint64_t>(layout_.IntervalLength, layout_.Length - Index * layout_.IntervalLength);
}

void TkvSectionIntervals::SpoolIfDue() {
    if (spoolStarted_ || closed_) return;
    const std::size_t budget = cache_->Budget();
    if (layout_.Length <= budget || decodedBytes_ < budget) return;
    std::filesystem::path folder = cache_->SpoolFolder();
    if (folder.empty()) return;
    spoolStarted_ = true;
    try {
        spool_ = std::thread([this, folder = std::move(folder)] { Spool(folder); });
    } catch (const std::system_error&) {
        // No thread: the reads go on decoding.
    }
}

// The file is unlinked from the start (or right after it is made), so that nothing is
// left behind, whatever way the process ends.
void TkvSectionIntervals::Spool(const std::filesystem::path& Folder) {
    std::error_code ec;
    std::filesystem::create_directories(Folder, ec);
    int file = ::open(Folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (file < 0) {
        std::string name = (Folder / "section.XXXXXX").string();
        file = ::mkostemp(name.data(), O_CLOEXEC);
        if (file >= 0) ::unlink(name.c_str());
    }
    if (file < 0) return;
    std::vector<bool> failed(IntervalCount(), false);
    bool written = true;
    try {
        std::string bytes;
        for (std::uint32_t k = 0; k < IntervalCount() && written; ++k) {
            if (stopSpool_.load(std::memory_order_relaxed)) {
                written = false;
                break;
            }
            {
                std::lock_guard lock(lock_);
                failed[k] = failed_[k];
            }
            if (failed[k]) continue;
            if (!Decode(k, static_cast<std::uint32_t>(WholeLength(k)), bytes)) {
                failed[k] = true;
                std::lock_guard lock(lock_);
                failed_[k] = true;
                continue;
            }
            const auto at = static_cast<off_t>(k * layout_.IntervalLength);
            for (std::size_t done = 0; done < bytes.size() && written;) {
                const ssize_t n = ::pwrite(file, bytes.data() + done, bytes.size() - done, at + static_cast<off_t>(done));
                if (n < 0 && errno == EINTR) continue;
                written = n > 0;
                if (written) done += static_cast<std::size_t>(n);
            }
        }
    } catch (const std::bad_alloc&) {
        written = false;
    }
    if (!written) {  // stopped, or the disk is full: the reads go on decoding
        ::close(file);
        return;
    }
    spoolFailed_ = std::move(failed);
    spoolFile_ = file;
    {
        // Under the table's lock, so that no decode under way keeps its bytes after the
        // drop below.
        std::lock_guard lock(lock_);
        spooled_.store(true, std::memory_order_release);
    }
    cache_->Drop(id_);
}

bool TkvSectionIntervals::CopySpooled(const WideString& FileName, std::uint32_t Offset, std::uint32_t Length,
                                      std::string& Data) {
    Data.clear();
    if (Length > 0) {
        const std::uint64_t last = (static_cast<std::uint64_t>(Offset) + Length - 1) / layout_.IntervalLength;
        for (std::uint64_t k = Offset / layout_.IntervalLength; k <= last; ++k)
            if (spoolFailed_[k]) RaiseParseFileError(FileName, 9);
    }
    Data.resize(Length);
    if (!ReadAt(spoolFile_, Data.data(), Length, Offset)) {
        Data.clear();
        RaiseParseFileError(FileName, 9);
    }
    return true;
}

bool TkvSectionIntervals::Decode(std::uint32_t Index, std::uint32_t Length, std::string& Bytes) {
    const std::uint64_t start = layout_.Starts[Index];
    const auto size = static_cast<std::size_t>(layout_.Ends[Index] - start);
    std::vector<std::uint8_t> source(size);
    if (!ReadAt(file_, source.data(), size, layout_.ContentOffset + start)) return false;
    Bytes.resize(Length);
    const auto firstFrame = static_cast<std::uint32_t>(Index * layout_.IntervalLength / lzxFrameSize);
    decodes_.fetch_add(1, std::memory_order_relaxed);
    return decoder_->DecompressFrames(firstFrame, source.data(), reinterpret_cast<std::uint8_t*>(Bytes.data()),
                                      static_cast<std::uint32_t>(size), Length) == lzxOk;
}

// --- TkvCompressedSection ----------------------------------------------------------

TkvCompressedSection::~TkvCompressedSection() { Clear(); }

std::size_t TkvCompressedSection::CachedBytes() const {
    return intervals_ ? cache_->BytesOf(intervals_->Id()) : 0;
}

void TkvCompressedSection::Fail(const WideString& FileName, int Code) {
    Clear();
    state_ = State::Failed;
    failCode_ = Code;
    RaiseParseFileError(FileName, Code);
}

bool TkvCompressedSection::Make(const TkvSectionFiles& Files, const WideString& FileName,
                                const TkvDecoderFactory& Decoders) {
    switch (state_) {
        case State::Made: return true;
        case State::Making: return false;
        case State::Failed: RaiseParseFileError(FileName, failCode_);
        case State::NotMade: break;
    }
    state_ = State::Making;
    try {
        if (MakeOnce(Files, FileName, Decoders)) {
            state_ = State::Made;
            return true;
        }
        state_ = State::NotMade;
        return false;
    } catch (const EParseFileError&) {
        if (state_ != State::Failed) state_ = State::NotMade;  // raised by a nested read
        throw;
    } catch (...) {
        state_ = State::NotMade;
        throw;
    }
}

bool TkvCompressedSection::MakeOnce(const TkvSectionFiles& Files, const WideString& FileName,
                                    const TkvDecoderFactory& Decoders) {
    std::array<char, kControlDataMax> control{};
    std::string resetTable;
    {
        std::string data;
        if (!Files.Read(ControlDataPath(), data)) return false;
        if (data.size() > kControlDataMax) Fail(FileName, 6);
        std::memcpy(control.data(), data.data(), data.size());
    }
    if (!Files.Read(ResetTablePath(), resetTable)) return false;
    // The header is read as if it were never shorter than its 48 bytes.
    if (resetTable.size() < kResetTableHeader) resetTable.resize(kResetTableHeader, '\0');
    const std::string_view controlBlock(control.data(), control.size());
    int windowBits = WindowBitsOfSize(GetU32(controlBlock, 16));
    if (windowBits == 0) Fail(FileName, 7);
    std::uint32_t resetInterval = GetU32(controlBlock, 12);
    auto uncompressed = static_cast<std::uint32_t>(GetU64(resetTable, 16));
    std::uint64_t compressed = GetU64(resetTable, 24);

    std::uint64_t contentOffset = 0, contentLength = 0;
    if (!Files.Locate(ContentPath(), contentOffset, contentLength)) return false;
    if (contentLength != compressed) Fail(FileName, 8);
    if (uncompressed > (contentLength + 32) * kMaxExpansion) Fail(FileName, 9);

    std::unique_ptr<TLzxDecoder> decoder = Decoders();
    int prepared = decoder->Prepare(windowBits, resetInterval);
    if (scheme_.CheckPrepare && prepared != 0) Fail(FileName, 9);

    TkvSectionIntervals::TLayout layout;
    layout.Length = uncompressed;
    layout.ContentOffset = contentOffset;
    ReadIntervals(resetTable, resetInterval, contentLength, layout);
    const int file = ::open(Files.File.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) Fail(FileName, 9);
    intervals_ = std::make_shared<TkvSectionIntervals>(std::move(layout), std::move(decoder), file, cache_);
    return true;
}

// The reset table: a header of version, entry count, entry size, the entries' offset
// and the lengths, then one 64-bit offset into Content per 32 KB frame. Interval k
// begins at entry k * N and ends where interval k + 1 begins (the last one at the end
// of Content); an interval whose entries are missing, do not increase or lie outside
// Content is marked failed (an entry between two intervals fails both).
void ReadIntervals(std::string_view ResetTable, std::uint32_t ResetFrames, std::uint64_t ContentLength,
                   TkvSectionIntervals::TLayout& Layout) {
    const std::uint64_t frames = (static_cast<std::uint64_t>(Layout.Length) + lzxFrameSize - 1) / lzxFrameSize;
    const std::uint64_t framesPerInterval = ResetFrames == 0 || ResetFrames >= frames ? frames : ResetFrames;
    Layout.IntervalLength = framesPerInterval * lzxFrameSize;
    const std::uint64_t count = framesPerInterval == 0 ? 0 : (frames + framesPerInterval - 1) / framesPerInterval;

    const std::uint64_t entriesAt = GetU32(ResetTable, 12);
    const std::uint64_t stored =
        entriesAt <= ResetTable.size() ? (ResetTable.size() - entriesAt) / kResetTableEntry : 0;
    const std::uint64_t entries = std::min<std::uint64_t>(GetU32(ResetTable, 4), stored);
    auto entry = [&](std::uint64_t frame, std::uint64_t& at) {
        if (frame >= entries) return false;
        at = GetU64(ResetTable, static_cast<std::size_t>(entriesAt + frame * kResetTableEntry));
        return true;
    };

    Layout.Starts.assign(count, 0);
    Layout.Ends.assign(count, 0);
    Layout.Failed.assign(count, false);
    std::uint64_t previous = 0;  // where interval k - 1 begins (its entry, when k has one)
    for (std::uint64_t k = 0; k < count; ++k) {
        std::uint64_t start = 0, end = ContentLength;
        bool usable = entry(k * framesPerInterval, start);
        // The stream begins at the start of Content, and the intervals follow in order.
        usable = usable && (k == 0 ? start == 0 : previous < start);
        previous = start;
        if (usable && k + 1 < count) usable = entry((k + 1) * framesPerInterval, end);
        usable = usable && start < end && end <= ContentLength;
        Layout.Starts[k] = start;
        Layout.Ends[k] = end;
        Layout.Failed[k] = !usable;
    }
}

void TkvCompressedSection::Clear() {
    if (intervals_) intervals_->Close();
    intervals_.reset();
    state_ = State::NotMade;
    failCode_ = 0;
}

}  // namespace kv
