#include "kvCompressedSection.h"

#include <array>
#include <cstring>

#include "Text/kvText.h"
#include "kvITSContainer.h"

namespace kv {

namespace {

constexpr std::size_t kControlDataMax = 32;
constexpr std::size_t kResetTableUsed = 48;
constexpr std::uint32_t kSpareBytes = 1024;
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

void TkvCompressedSection::Fail(const WideString& FileName, int Code) {
    buffer_.reset();
    length_ = 0;
    state_ = State::Failed;
    failCode_ = Code;
    RaiseParseFileError(FileName, Code);
}

bool TkvCompressedSection::Make(const TkvStoredFileReader& Read, const WideString& FileName,
                                const TkvDecoderFactory& Decoders) {
    switch (state_) {
        case State::Made: return true;
        case State::Making: return false;
        case State::Failed: RaiseParseFileError(FileName, failCode_);
        case State::NotMade: break;
    }
    state_ = State::Making;
    try {
        if (MakeOnce(Read, FileName, Decoders)) {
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

bool TkvCompressedSection::MakeOnce(const TkvStoredFileReader& Read, const WideString& FileName,
                                    const TkvDecoderFactory& Decoders) {
    std::array<char, kControlDataMax> control{};
    std::array<char, kResetTableUsed> reset{};
    {
        std::string data;
        if (!Read(ControlDataPath(), data)) return false;
        if (data.size() > kControlDataMax) Fail(FileName, 6);
        std::memcpy(control.data(), data.data(), data.size());
    }
    {
        std::string data;
        if (!Read(ResetTablePath(), data)) return false;
        std::memcpy(reset.data(), data.data(), data.size() < reset.size() ? data.size() : reset.size());
    }
    const std::string_view controlBlock(control.data(), control.size());
    const std::string_view resetBlock(reset.data(), reset.size());
    int windowBits = WindowBitsOfSize(GetU32(controlBlock, 16));
    if (windowBits == 0) Fail(FileName, 7);
    std::uint32_t resetInterval = GetU32(controlBlock, 12);
    auto uncompressed = static_cast<std::uint32_t>(GetU64(resetBlock, 16));
    std::uint64_t compressed = GetU64(resetBlock, 24);

    std::string content;
    if (!Read(ContentPath(), content)) return false;
    if (static_cast<std::uint64_t>(content.size()) != compressed) Fail(FileName, 8);
    if (uncompressed > (static_cast<std::uint64_t>(content.size()) + 32) * kMaxExpansion) Fail(FileName, 9);

    auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(uncompressed) + kSpareBytes);
    std::unique_ptr<TLzxDecoder> decoder = Decoders();
    int prepared = decoder->Prepare(windowBits, resetInterval);
    if (scheme_.CheckPrepare && prepared != 0) Fail(FileName, 9);
    int done = decoder->Decompress(reinterpret_cast<const std::uint8_t*>(content.data()), buffer.get(),
                                   static_cast<std::uint32_t>(content.size()), uncompressed);
    if (done != 0) Fail(FileName, 9);
    buffer_ = std::move(buffer);
    length_ = uncompressed;
    return true;
}

bool TkvCompressedSection::Copy(std::uint32_t Offset, std::uint32_t Length, std::string& Data) const {
    if (state_ != State::Made) return false;
    if (Offset > length_ || Length > length_ - Offset) return false;
    Data.assign(reinterpret_cast<const char*>(buffer_.get()) + Offset, Length);
    return true;
}

void TkvCompressedSection::Clear() {
    buffer_.reset();
    length_ = 0;
    state_ = State::NotMade;
    failCode_ = 0;
}

}  // namespace kv
