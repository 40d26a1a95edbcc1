#include "kvWinHelpSystem.h"

#include <algorithm>
#include <array>
#include <span>

#include "kvFastList.h"

#include "kvWinHelpCursor.h"
#include "kvWinHelpDecompress.h"
#include "kvWinHelpWindows.h"

namespace kv {

namespace {

constexpr std::size_t kSystemHeaderSize = 12;
constexpr std::uint8_t kRecordTitle = 1;
constexpr std::uint8_t kRecordCopyright = 2;
constexpr std::uint8_t kRecordContents = 3;
constexpr std::uint8_t kRecordWindow = 6;

[[noreturn]] void ListIndexError(std::int32_t Index) {
    throw EListError(Format("List index out of bounds (%d)", Index));
}

// An upper bound of what LZ77 makes of Size bytes: a flag byte and eight 2-byte
// references, 17 bytes, give at most 8 x 18 bytes.
std::size_t Lz77Bound(std::size_t Size) { return (Size / 17 + 1) * 144; }

// Decompresses LZ77 data into a text of at most Declared bytes; the text keeps only
// the bytes written.
std::string Lz77Text(std::string_view Source, std::uint32_t Declared) {
    std::string text(std::min<std::size_t>(Declared, Lz77Bound(Source.size())), '\0');
    text.resize(Decompress(kvMethodLZ77, Source, std::span<char>(text.data(), text.size())));
    return text;
}

}  // namespace

TConfigFile::TConfigFile(TkvWinHelpReaderBase& Reader, std::int32_t WindowNumber) {
    Reader.ReadHelpInternalFile(Format("|CF%d", WindowNumber), data_);
}

THSystemFile::THSystemFile(TkvWinHelpReaderBase& Reader, std::string Data) : data_(std::move(Data)) {
    ReadSystemRecords(Reader);
}

THSystemFile::~THSystemFile() = default;

void THSystemFile::ReadSystemRecords(TkvWinHelpReaderBase& Reader) {
    if (data_.size() < 2 || TkvWinHelpCursor(data_).ReadU16() != kvSystemMagic)
        throw Exception("Error: Internal error 0049!");
    TkvWinHelpCursor header(data_, 2);
    minor_ = header.ReadU16();
    header.Skip(2 + 4);
    flags_ = header.ReadU16();

    // Records up to the end of the data; a record that runs past the end ends the walk.
    std::size_t at = kSystemHeaderSize;
    while (at + 4 <= data_.size()) {
        TkvWinHelpCursor c(data_, at);
        const std::uint8_t type = static_cast<std::uint8_t>(c.ReadU16() & 0xFF);
        const std::uint16_t size = c.ReadU16();
        if (size > c.Remaining()) break;
        const std::string_view record = c.ReadBytes(size);
        at = c.Position();
        switch (type) {
            case kRecordTitle:
                title_.assign(UpToNul(record));
                break;
            case kRecordCopyright:
                copyright_.emplace(UpToNul(record));
                break;
            case kRecordContents:
                if (record.size() >= 4) contents_ = TkvWinHelpCursor(record).ReadU32();
                break;
            case kRecordWindow: {
                auto window = MakeCom<TkvWinHelpWindowInfo>(record);
                window->AttachConfigFile(Reader, WindowCount());
                windows_.push_back(std::move(window));
                break;
            }
            default:
                break;
        }
    }
    // A window named "main" (with regard to case) shows the help title when its
    // record gives no caption.
    for (const auto& window : windows_)
        if (window->GetName() == "main") window->SetCaptionFallback(title_);

    if (windows_.empty()) {
        auto window = MakeCom<TkvWinHelpWindowInfo>();
        window->AttachConfigFile(Reader, 0);
        windows_.push_back(std::move(window));
    }
}

ComPtr<IkvHelpWindow> THSystemFile::GetWindow(std::int32_t Index) const {
    if (Index < 0 || Index >= WindowCount()) ListIndexError(Index);
    return windows_[static_cast<std::size_t>(Index)];
}

void THSystemFile::ReleaseWindows() { windows_.clear(); }

THlpFont::THlpFont(AnsiString FaceName, std::string_view Descriptor) : faceName_(std::move(FaceName)) {
    std::copy_n(Descriptor.begin(), std::min(Descriptor.size(), DescriptorSize), descriptor_);
    attributes_ = descriptor_[0] & 0x3F;
}

THlpFontFile::THlpFontFile(TkvWinHelpReaderBase& Reader)
    : data_([&Reader] {
          std::string data;
          Reader.ReadHelpInternalFile("|FONT", data);
          return data;
      }()) {
    Load();
}

THlpFontFile::THlpFontFile(std::string Data) : data_(std::move(Data)) { Load(); }

void THlpFontFile::Load() {
    if (data_.empty()) return;
    TkvWinHelpCursor header(data_);
    const std::uint16_t faceCount = header.ReadU16();
    const std::uint16_t descriptorCount = header.ReadU16();
    const std::uint16_t faceOffset = header.ReadU16();
    const std::uint16_t descriptorOffset = header.ReadU16();

    if (faceCount) {
        if (descriptorOffset < faceOffset) RaiseWinHelpDamaged("its font names overlap the font descriptors");
        const std::size_t width = (descriptorOffset - faceOffset) / faceCount;
        for (std::size_t i = 0; i < faceCount; ++i) {
            if (faceOffset >= 12 && faceOffset < 16) break;
            TkvWinHelpCursor c(data_, faceOffset + i * width);
            faceNames_.emplace_back(UpToNul(c.ReadBytes(width)));
            if (faceOffset >= 16) break;
        }
    }
    if (faceOffset >= 12) throw Exception("Continue Process ...");

    TkvWinHelpCursor c(data_, descriptorOffset);
    for (std::size_t i = 0; i < descriptorCount; ++i) {
        const std::string_view descriptor = c.ReadBytes(THlpFont::DescriptorSize);
        const std::uint16_t face = TkvWinHelpCursor(descriptor, 3).ReadU16();
        if (face >= faceNames_.size()) ListIndexError(face);
        fonts_.push_back(std::make_unique<THlpFont>(faceNames_[face], descriptor));
    }
}

const THlpFont& THlpFontFile::FontAt(std::int32_t Index) const {
    if (Index < 0 || Index >= FontCount()) ListIndexError(Index);
    return *fonts_[static_cast<std::size_t>(Index)];
}

void ResetCurrentFont(TkvFontSelection& Selection) { Selection = TkvFontSelection{}; }

namespace {

// The weight of each character in a context hash. Help compilers weigh digits, "."
// and "_" (and a few other characters) as this table does.
constexpr std::array<std::uint32_t, 256> kHashWeights = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t c = 1; c < 256; ++c) {
        if (c < 48)
            t[c] = c + 208;
        else if (c < 96)
            t[c] = c - 48;
        else if (c < 128)
            t[c] = c - 80;
        else
            t[c] = c - 48;
    }
    t['!'] = 11;
    t['.'] = 12;
    t['0'] = 10;
    t['['] = 11;
    t['\\'] = 12;
    t[']'] = 13;
    t['^'] = 14;
    t['_'] = 13;
    t[0xB4] = 11;
    return t;
}();

}  // namespace

std::uint32_t ContextHash(std::string_view Name) {
    std::uint32_t hash = 0;
    for (char ch : UpToNul(Name)) {
        if (ch == ' ') continue;
        hash = hash * 43 + kHashWeights[static_cast<unsigned char>(ch)];
    }
    return hash;
}

std::int64_t THlpContextFile::FindContext(std::uint32_t Hash) {
    const std::uint32_t total = TotalEntries();
    for (std::uint32_t n = 0; n < total; ++n) {
        TkvWinHelpCursor c = EntryCursor(static_cast<std::int32_t>(n));
        if (c.ReadU32() == Hash) return c.ReadU32();
    }
    return -1;
}

THelpMAPFile::THelpMAPFile(std::string Data) : data_(std::move(Data)) {
    if (data_.size() >= 2) count_ = TkvWinHelpCursor(data_).ReadI16();
}

std::int64_t THelpMAPFile::FindMapEntry(std::int32_t MapNumber) const {
    // Entries beyond the data do not count.
    const std::int64_t present = data_.size() >= 2 ? static_cast<std::int64_t>((data_.size() - 2) / 8) : 0;
    const std::int64_t count = std::clamp<std::int64_t>(count_, 0, present);
    TkvWinHelpCursor c(data_, data_.size() >= 2 ? 2 : 0);
    for (std::int64_t i = 0; i < count; ++i) {
        const std::int32_t map = c.ReadI32();
        const std::int32_t offset = c.ReadI32();
        if (map == MapNumber) return offset;
    }
    return -1;
}

std::int32_t THelpMAPFile::MapEntryCount() const {
    // An absent file has no entries: (0 - 2) / 8 is 0.
    KV_ASSERT(count_ == (static_cast<std::int64_t>(data_.size()) - 2) / 8, "The entry count of |CTXOMAP does not fit its size");
    return count_;
}

THelpTLBFile::THelpTLBFile(TkvWinHelpReaderBase& Reader, std::string Data)
    : TBTreeDirectory(std::move(Data)), reader_(Reader) {
    for (std::int32_t p = 0; p < LeafPageCount(); ++p) {
        TTreePage& page = LeafPage(p);
        for (std::int32_t i = 0; i < page.EntryCount(); ++i) {
            TkvWinHelpCursor c = page.EntryCursor(i);
            const std::uint32_t offset = c.ReadU32();
            const std::string_view title = c.ReadCString(c.Remaining() + 1);
            if (!entries_.empty() && offset < entries_.back().Offset) ascending_ = false;
            entries_.push_back({offset, title});
        }
    }
}

void THelpTLBFile::TopicTitle(std::uint32_t Offset, bool WithHelpTitle, AnsiString& Title) {
    const TEntry* found = nullptr;
    if (ascending_) {
        auto it = std::upper_bound(entries_.begin(), entries_.end(), Offset,
                                   [](std::uint32_t o, const TEntry& e) { return o < e.Offset; });
        if (it != entries_.begin()) found = &*(it - 1);
    } else {
        for (const TEntry& e : entries_)
            if (e.Offset <= Offset) found = &e;
    }
    Title.assign(found ? found->Title : std::string_view());
    if (WithHelpTitle) Title = Format("%s (%s)", Title.c_str(), reader_.GetSystemFile().Title().c_str());
}

THlpPhrases::THlpPhrases(TkvWinHelpReaderBase& Reader) { LoadPhrases(Reader); }

void THlpPhrases::LoadPhrases(TkvWinHelpReaderBase& Reader) {
    if (Reader.ReadHelpInternalFile("|Phrases", data_)) return LoadPhrasesFile(data_);
    if (Reader.ReadHelpInternalFile("|PhrIndex", data_)) return LoadPhraseIndex(Reader, data_);
    throw Exception("Error: Internal error 0051!");
}

void THlpPhrases::LoadPhrasesFile(std::string_view Data) {
    TkvWinHelpCursor c(Data);
    std::uint16_t first = c.ReadU16();
    const bool mvb = first == 0x0800;
    const std::uint16_t count = mvb ? c.ReadU16() : first;
    const std::size_t table = (std::size_t{count} + 1) * 2;
    auto storedOffsetAt = [&](std::size_t at, std::size_t i) {
        return TkvWinHelpCursor(Data, at + 2 * i).ReadU16();
    };
    auto tableFits = [&](std::size_t at) { return at + table <= Data.size() && storedOffsetAt(at, 0) == table; };

    // Help files built without compression store the text plain behind a 4-byte
    // header {count; 0x0100}: the offset table then starts at 4 and its last offset
    // is the end of the file.
    if (!mvb && tableFits(4) && storedOffsetAt(4, count) == Data.size() - 4) {
        count_ = count;
        offsets_.resize(std::size_t{count} + 1);
        for (std::size_t i = 0; i <= count; ++i) offsets_[i] = storedOffsetAt(4, i) - static_cast<std::uint32_t>(table);
        text_.assign(Data.substr(4 + table));
        textSize_ = static_cast<std::uint32_t>(text_.size());
        return;
    }

    c.Skip(2);
    const std::uint32_t decompressed = c.ReadU32();
    std::size_t at = c.Position();
    // Some files of this header form keep 30 more bytes before the offsets.
    if (mvb && !tableFits(at) && tableFits(at + 30)) at += 30;
    c.Seek(at);
    count_ = count;
    offsets_.resize(std::size_t{count} + 1);
    for (std::size_t i = 0; i < count; ++i) offsets_[i] = c.ReadU16() - static_cast<std::uint32_t>(table);
    c.Skip(2);
    text_ = Lz77Text(Data.substr(c.Position()), decompressed);
    textSize_ = decompressed;
    offsets_[count] = decompressed;
}

void THlpPhrases::LoadPhraseIndex(TkvWinHelpReaderBase& Reader, std::string_view Index) {
    fromIndex_ = true;
    TkvWinHelpCursor c(Index);
    c.Skip(4);
    const std::uint32_t count = c.ReadU32();
    c.Skip(4);
    const std::uint32_t decompressed = c.ReadU32();
    const std::uint32_t stored = c.ReadU32();
    c.Skip(4);
    const std::uint16_t bits = c.ReadU16() & 0x0F;
    c.Skip(2);

    std::string image;
    if (!Reader.ReadHelpInternalFile("|PhrImage", image)) throw Exception("Error: Internal error 0051!");
    if (image.size() != stored) throw Exception("Error: Internal error 0050!");
    if (stored == decompressed)
        text_ = std::move(image);
    else
        text_ = Lz77Text(image, decompressed);
    textSize_ = decompressed;

    // Every phrase takes at least two bits of the stream.
    if (count > c.Remaining() * 4) RaiseWinHelpDamaged("its phrase index counts more phrases than it holds");
    count_ = static_cast<std::int32_t>(count);
    offsets_.assign(std::size_t{count} + 1, 0);

    std::uint32_t word = 0;
    std::uint32_t mask = 0;
    auto nextBit = [&] {
        mask <<= 1;
        if (mask == 0) {
            word = c.ReadU32();
            mask = 1;
        }
        return (word & mask) != 0;
    };
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t n = 1;
        while (nextBit()) n += 1u << bits;
        if (nextBit()) n += 1;
        if (bits > 1 && nextBit()) n += 2;
        if (bits > 2 && nextBit()) n += 4;
        if (bits > 3 && nextBit()) n += 8;
        if (bits > 4 && nextBit()) n += 16;
        offsets_[i + 1] = offsets_[i] + n;
    }
}

const char* THlpPhrases::GetPhrase(std::int32_t Index, std::int32_t& Length) const {
    const std::string_view phrase = Phrase(Index);
    Length = static_cast<std::int32_t>(phrase.size());
    return phrase.data();
}

std::string_view THlpPhrases::Phrase(std::int32_t Index) const {
    if (Index < 0 || Index >= count_) throw Exception("Error: Internal error 0052!");
    const std::uint32_t start = offsets_[static_cast<std::size_t>(Index)];
    const std::uint32_t end = Index + 1 == count_ ? textSize_ : offsets_[static_cast<std::size_t>(Index) + 1];
    if (start > end || end > text_.size()) RaiseWinHelpDamaged("a phrase lies outside the phrase text");
    return std::string_view(text_).substr(start, end - start);
}

}  // namespace kv
