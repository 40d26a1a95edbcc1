#include "kvCompressedSection.h"

#include <algorithm>
#include <array>
#include <cstring>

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

TkvCompressedSection::TkvCompressedSection(TkvSectionScheme Scheme, AnsiString SectionName)
    : scheme_(Scheme), sectionName_(std::move(SectionName)) {}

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

// --- TkvIntervalCache --------------------------------------------------------------

bool TkvIntervalCache::Holds(std::uint32_t Interval) const { return index_.contains(Interval); }

const std::string* TkvIntervalCache::Find(std::uint32_t Interval) {
    auto it = index_.find(Interval);
    if (it == index_.end()) return nullptr;
    recent_.splice(recent_.begin(), recent_, it->second);
    return &it->second->second;
}

const std::string& TkvIntervalCache::Add(std::uint32_t Interval, std::string Bytes) {
    auto old = index_.find(Interval);
    if (old != index_.end()) {
        bytes_ -= old->second->second.size();
        recent_.erase(old->second);
        index_.erase(old);
    }
    bytes_ += Bytes.size();
    recent_.emplace_front(Interval, std::move(Bytes));
    index_[Interval] = recent_.begin();
    while (bytes_ > bound_ && recent_.size() > 1) {
        bytes_ -= recent_.back().second.size();
        index_.erase(recent_.back().first);
        recent_.pop_back();
    }
    return recent_.front().second;
}

void TkvIntervalCache::Clear() {
    recent_.clear();
    index_.clear();
    bytes_ = 0;
}

// --- TkvCompressedSection ----------------------------------------------------------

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

    length_ = uncompressed;
    resetFrames_ = resetInterval;
    contentOffset_ = contentOffset;
    contentLength_ = contentLength;
    decoder_ = std::move(decoder);
    ReadIntervals(resetTable);
    return true;
}

// The reset table: a header of version, entry count, entry size, the entries' offset
// and the lengths, then one 64-bit offset into Content per 32 KB frame. Interval k
// begins at entry k * N and ends where interval k + 1 begins (the last one at the end
// of Content); an interval whose entries are missing, do not increase or lie outside
// Content is marked failed (an entry between two intervals fails both).
void TkvCompressedSection::ReadIntervals(std::string_view ResetTable) {
    const std::uint64_t frames = (static_cast<std::uint64_t>(length_) + lzxFrameSize - 1) / lzxFrameSize;
    const std::uint64_t framesPerInterval = resetFrames_ == 0 || resetFrames_ >= frames ? frames : resetFrames_;
    intervalLength_ = framesPerInterval * lzxFrameSize;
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

    intervalStarts_.assign(count, 0);
    intervalEnds_.assign(count, 0);
    intervalFailed_.assign(count, false);
    std::uint64_t previous = 0;  // where interval k - 1 begins (its entry, when k has one)
    for (std::uint64_t k = 0; k < count; ++k) {
        std::uint64_t start = 0, end = contentLength_;
        bool usable = entry(k * framesPerInterval, start);
        // The stream begins at the start of Content, and the intervals follow in order.
        usable = usable && (k == 0 ? start == 0 : previous < start);
        previous = start;
        if (usable && k + 1 < count) usable = entry((k + 1) * framesPerInterval, end);
        usable = usable && start < end && end <= contentLength_;
        intervalStarts_[k] = start;
        intervalEnds_[k] = end;
        intervalFailed_[k] = !usable;
    }
}

bool TkvCompressedSection::Copy(const TkvSectionFiles& Files, const WideString& FileName, std::uint32_t Offset,
                                std::uint32_t Length, std::string& Data) {
    if (state_ != State::Made) return false;
    if (Offset > length_ || Length > length_ - Offset) return false;
    Data.resize(Length);
    std::uint64_t at = Offset;
    const std::uint64_t end = static_cast<std::uint64_t>(Offset) + Length;
    try {
        while (at < end) {
            const auto index = static_cast<std::uint32_t>(at / intervalLength_);
            const std::uint64_t first = index * intervalLength_;
            const std::string& bytes = Interval(Files, FileName, index, std::min(end - first, intervalLength_));
            const std::uint64_t n = std::min<std::uint64_t>(end - at, bytes.size() - (at - first));
            std::memcpy(Data.data() + (at - Offset), bytes.data() + (at - first), static_cast<std::size_t>(n));
            at += n;
        }
    } catch (...) {
        Data.clear();
        throw;
    }
    return true;
}

// An interval is decoded whole when the one before it was decoded lately (a walk
// through the section will want the rest of it); otherwise only up to the end of the
// frame that holds the last byte needed. A kept part that is too short is decoded again
// whole.
const std::string& TkvCompressedSection::Interval(const TkvSectionFiles& Files, const WideString& FileName,
                                                  std::uint32_t Index, std::uint64_t Needed) {
    if (intervalFailed_[Index]) RaiseParseFileError(FileName, 9);
    const std::string* kept = cache_.Find(Index);
    if (kept && kept->size() >= Needed) return *kept;
    const std::uint64_t whole = std::min<std::uint64_t>(intervalLength_, length_ - Index * intervalLength_);
    std::uint64_t length = whole;
    if (!kept && (Index == 0 || !cache_.Holds(Index - 1)))
        length = std::min<std::uint64_t>(whole, (Needed + lzxFrameSize - 1) / lzxFrameSize * lzxFrameSize);
    std::string bytes;
    if (!Decode(Files, Index, static_cast<std::uint32_t>(length), bytes)) {
        intervalFailed_[Index] = true;
        RaiseParseFileError(FileName, 9);
    }
    return cache_.Add(Index, std::move(bytes));
}

bool TkvCompressedSection::Decode(const TkvSectionFiles& Files, std::uint32_t Index, std::uint32_t Length,
                                  std::string& Bytes) {
    const std::uint64_t start = intervalStarts_[Index];
    const auto size = static_cast<std::size_t>(intervalEnds_[Index] - start);
    std::vector<std::uint8_t> source(size);
    if (!Files.ReadRange(contentOffset_ + start, size, source.data())) return false;
    Bytes.resize(Length);
    const auto firstFrame = static_cast<std::uint32_t>(Index * intervalLength_ / lzxFrameSize);
    ++decoded_;
    return decoder_->DecompressFrames(firstFrame, source.data(), reinterpret_cast<std::uint8_t*>(Bytes.data()),
                                      static_cast<std::uint32_t>(size), Length) == lzxOk;
}

void TkvCompressedSection::Clear() {
    length_ = 0;
    resetFrames_ = 0;
    intervalLength_ = 0;
    contentOffset_ = contentLength_ = 0;
    intervalStarts_.clear();
    intervalEnds_.clear();
    intervalFailed_.clear();
    decoder_.reset();
    cache_.Clear();
    decoded_ = 0;
    state_ = State::NotMade;
    failCode_ = 0;
}

}  // namespace kv
