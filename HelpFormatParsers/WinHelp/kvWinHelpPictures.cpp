/*
 * Rebuilds the packed bitmaps of a picture file as BMP files in memory and keeps them by name.
 * Convert reads the table of offsets at the front and decodes each picture from its own offset;
 * ConvertBitmap writes new headers, a palette and the unpacked rows, while a metafile leaves its
 * block empty. THelpBitmapList guards the results with one mutex and hands out pointers into them,
 * which ClearBitmaps makes invalid; TkvWinHelpBitmapTopic therefore holds a copy.
 */
#include "kvWinHelpPictures.h"

#include <algorithm>
#include <span>

#include "kvWinHelpCursor.h"
#include "kvWinHelpDecompress.h"
#include "kvWinHelpSystem.h"

namespace kv {

namespace {

constexpr std::size_t kFileHeaderSize = 14;
constexpr std::size_t kInfoHeaderSize = 40;
constexpr std::size_t kHeadersSize = kFileHeaderSize + kInfoHeaderSize;
// Larger images do not fit the BMP's 32-bit sizes.
constexpr std::uint64_t kMaxImageSize = 0x7FFFFFFF;

void Put16(std::string& Out, std::uint32_t v) {
    Out.push_back(static_cast<char>(v & 0xFF));
    Out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void Put32(std::string& Out, std::uint32_t v) {
    Put16(Out, v & 0xFFFF);
    Put16(Out, v >> 16);
}

// An upper bound of the bytes that Method makes of Size packed bytes: a run-length
// control byte and one byte give at most 127 bytes; a flag byte and eight 2-byte
// LZ77 references, 17 bytes, give at most 144.
std::uint64_t OutputBound(std::uint8_t Method, std::uint64_t Size) {
    // With both bits set, the LZ77 result is the input of the run-length step, so the bounds are
    // chained in this order: 34 bytes give at most (34 / 17 + 1) * 144 = 432, then (432 / 2 + 1) *
    // 127 = 27559. The + 1 covers an incomplete last group.
    if (Method & kvMethodLZ77) Size = (Size / 17 + 1) * 144;
    if (Method & kvMethodRunLength) Size = (Size / 2 + 1) * 127;
    return Size;
}

// Decompresses Source with Method into at most Limit bytes.
std::string Unpack(std::uint8_t Method, std::string_view Source, std::uint64_t Limit) {
    // Limit comes from the dimensions in the picture header, so a few packed bytes could claim an
    // image of nearly 2 GB. The bound keeps the allocation in proportion to the packed data, and
    // the resize then cuts the buffer to what was really written.
    std::string out(static_cast<std::size_t>(std::min(Limit, OutputBound(Method, Source.size()))), '\0');
    out.resize(Decompress(Method, Source, std::span<char>(out.data(), out.size())));
    return out;
}

struct TBitmapHeader {
    std::uint32_t XDpi, YDpi;
    std::uint32_t Planes, BitCount;
    std::uint32_t Width, Height;
    std::uint32_t ColorsUsed, ColorsImportant;
    std::uint32_t DataSize, HotspotSize;
};

TBitmapHeader ReadBitmapHeader(TkvWinHelpCursor& c) {
    TBitmapHeader h{};
    // The fields must be scanned in stored order, as each scan starts where the one before it
    // ended.
    h.XDpi = static_cast<std::uint32_t>(ScanUnsignedLong(c));
    h.YDpi = static_cast<std::uint32_t>(ScanUnsignedLong(c));
    h.Planes = static_cast<std::uint32_t>(ScanUnsignedShort(c));
    h.BitCount = static_cast<std::uint32_t>(ScanUnsignedShort(c));
    h.Width = static_cast<std::uint32_t>(ScanUnsignedLong(c));
    h.Height = static_cast<std::uint32_t>(ScanUnsignedLong(c));
    h.ColorsUsed = static_cast<std::uint32_t>(ScanUnsignedLong(c));
    h.ColorsImportant = static_cast<std::uint32_t>(ScanUnsignedLong(c));
    h.DataSize = static_cast<std::uint32_t>(ScanUnsignedLong(c));
    h.HotspotSize = static_cast<std::uint32_t>(ScanUnsignedLong(c));
    c.Skip(4 + 4);  // the offsets of the pixel data and the hot spots
    return h;
}

std::uint32_t PaletteColors(const TBitmapHeader& h) {
    // Only the low 16 bits count. When they are zero the palette is the full one for the depth: 16
    // entries for 4 bits, 256 for 8 bits, none from 16 bits up.
    const std::uint32_t used = h.ColorsUsed & 0xFFFF;
    if (used) return used;
    return h.BitCount < 16 ? 1u << h.BitCount : 0;
}

std::int32_t PixelsPerMetre(std::uint32_t Dpi, std::uint16_t MinorVersion) {
    if (MinorVersion < 16) return 0;
    // Multiplies by 39.5, about the number of inches in a metre, and rounds a half up: 96 dpi
    // gives (7584 + 1) >> 1 = 3792. The product is formed in 64 bits so that a large Dpi does not
    // overflow before the shift.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>((std::uint64_t{Dpi} * 79 + 1) >> 1));
}

// The 54 header bytes of a BMP whose palette has PaletteEntries entries.
std::string BmpHeaders(const TBitmapHeader& h, std::uint32_t PaletteEntries, std::uint32_t ImageSize,
                       std::uint16_t MinorVersion) {
    std::string out;
    out.reserve(kHeadersSize);
    // Written low byte first, this gives the letters "BM" that open a BMP file.
    Put16(out, 0x4D42);
    Put32(out, 0);
    Put16(out, 0);
    Put16(out, 0);
    // The pixel data starts behind the palette: 54 + 2 * 4 = 62 for two entries, 54 + 256 * 4 =
    // 1078 for 256. The caller must append exactly that many entries before the pixels.
    Put32(out, static_cast<std::uint32_t>(kHeadersSize + std::size_t{PaletteEntries} * 4));
    Put32(out, kInfoHeaderSize);
    Put32(out, h.Width);
    Put32(out, h.Height);
    Put16(out, h.Planes);
    Put16(out, h.BitCount);
    Put32(out, 0);
    Put32(out, ImageSize);
    Put32(out, static_cast<std::uint32_t>(PixelsPerMetre(h.XDpi, MinorVersion)));
    Put32(out, static_cast<std::uint32_t>(PixelsPerMetre(h.YDpi, MinorVersion)));
    Put32(out, h.ColorsUsed);
    Put32(out, h.ColorsImportant);
    return out;
}

// Converts one device-dependent (DDB) or device-independent (DIB) bitmap at the cursor.
std::string ConvertBitmap(std::uint8_t Type, std::uint8_t Method, TkvWinHelpCursor& c, std::uint16_t MinorVersion) {
    const TBitmapHeader h = ReadBitmapHeader(c);
    if (h.BitCount == 0 || h.BitCount > 32) RaiseWinHelpDamaged("a picture has a bit count that is not valid");
    // BMP rows are padded to whole 32-bit units: 10 pixels of 1 bit take (10 + 31) / 32 * 4 = 4
    // bytes.
    const std::uint64_t stride = (std::uint64_t{h.BitCount} * h.Width + 31) / 32 * 4;
    const std::uint64_t imageSize = stride * h.Height;
    if (imageSize > kMaxImageSize) RaiseWinHelpDamaged("a picture is too large");

    if (Type == THelpBitmap::TypeDIB) {
        const std::uint32_t colors = PaletteColors(h);
        std::string bmp = BmpHeaders(h, colors, static_cast<std::uint32_t>(imageSize), MinorVersion);
        // A DIB stores its palette unpacked in front of the pixel data, so it must be taken from
        // the cursor first. The rows already have the BMP alignment and need no work beyond
        // unpacking.
        bmp.append(c.ReadBytes(std::size_t{colors} * 4));
        bmp.append(Unpack(Method, c.ReadBytes(h.DataSize), imageSize));
        return bmp;
    }

    // A DDB always gets the palette black and white; its rows are stored 16-bit
    // aligned and become 32-bit aligned. The rows of a run-length packed DDB are one
    // run-length stream; other packings are taken as stored.
    std::string bmp = BmpHeaders(h, 2, static_cast<std::uint32_t>(imageSize), MinorVersion);
    // The length is given because the text begins with NUL bytes; without it, append would add
    // nothing.
    bmp.append("\0\0\0\0\xFF\xFF\xFF\0", 8);
    const std::uint64_t row = (std::uint64_t{h.BitCount} * h.Width + 15) / 16 * 2;
    // The fill is 0 or 2 bytes: 10 pixels of 1 bit make a stored row of 2 bytes and need 2 more,
    // while 20 pixels make 4 and need none.
    const std::uint64_t fill = (row + 3) / 4 * 4 - row;
    const std::string_view packed = c.ReadBytes(h.DataSize);
    const std::uint64_t rowsSize = row * h.Height;
    // This string has to live as long as rows, which is only a view into it.
    const std::string unpacked = Method == kvMethodRunLength ? Unpack(Method, packed, rowsSize) : std::string();
    std::string_view rows = Method == kvMethodRunLength ? std::string_view(unpacked) : packed;
    // Drops whatever follows the last row. A width of 0 makes both row and rowsSize 0, so rows
    // becomes empty here and the loop below, which steps by row, does not run.
    rows = rows.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(rows.size(), rowsSize)));
    // The rows that the data holds; a last row cut short is filled with zero bytes.
    for (std::size_t at = 0; at < rows.size(); at += static_cast<std::size_t>(row)) {
        const std::string_view bytes = rows.substr(at, static_cast<std::size_t>(row));
        bmp.append(bytes);
        // With a row of 6 bytes and a fill of 2, a last row of only 3 bytes gets 6 - 3 + 2 = 5
        // zero bytes and still ends on the 8-byte stride.
        bmp.append(static_cast<std::size_t>(row - bytes.size() + fill), '\0');
    }
    return bmp;
}

void SkipMetafile(TkvWinHelpCursor& c) {
    ScanUnsignedShort(c);  // mapping mode
    c.Skip(2 + 2);         // width, height
    ScanUnsignedLong(c);   // decompressed size
    const std::uint32_t compressed = static_cast<std::uint32_t>(ScanUnsignedLong(c));
    ScanUnsignedLong(c);   // hot-spot size
    c.Skip(4 + 4);
    c.ReadBytes(compressed);
}

}  // namespace

THelpBitmap::THelpBitmap(TkvWinHelpReaderBase& Reader, std::string_view Data) {
    // A help file without |SYSTEM raises here, before any picture is looked at.
    Convert(Reader.GetSystemFile().GetMinorVersion(), Data);
}

THelpBitmap::THelpBitmap(std::uint16_t MinorVersion, std::string_view Data) { Convert(MinorVersion, Data); }

void THelpBitmap::Convert(std::uint16_t MinorVersion, std::string_view Data) {
    TkvWinHelpCursor c(Data);
    // Data too short for a magic counts as magic 0 and so raises the same error as a wrong one.
    const std::uint16_t magic = Data.size() >= 2 ? c.ReadU16() : 0;
    if (magic != kvPictureMagicSHG && magic != kvPictureMagicMRB) throw Exception("Error: Internal error 0035!");
    const std::uint16_t count = c.ReadU16();
    std::vector<std::uint32_t> offsets(count);
    for (std::uint32_t& offset : offsets) offset = c.ReadU32();
    // Each picture has a block from the start, so indexes follow the file's own numbering even
    // where a picture yields no BMP.
    blocks_.assign(count, std::string());

    for (std::size_t i = 0; i < offsets.size(); ++i) {
        // Offsets count from the start of Data, and each picture gets a cursor of its own, so how
        // far one is read does not affect the next. An exception from one picture ends the
        // constructor, so no half-converted object remains.
        TkvWinHelpCursor p(Data, offsets[i]);
        const std::uint8_t type = p.ReadU8();
        const std::uint8_t method = p.ReadU8();
        if (type == TypeDDB || type == TypeDIB) {
            blocks_[i] = ConvertBitmap(type, method, p, MinorVersion);
            converted_ = true;
        } else if (type == TypeMetafile) {
            SkipMetafile(p);
        }
    }
}

const std::string& THelpBitmap::Block(std::int32_t Index) const {
    if (Index < 0 || Index >= PictureCount()) throw EListError(Format("List index out of bounds (%d)", Index));
    return blocks_[static_cast<std::size_t>(Index)];
}

const std::string* THelpBitmap::FirstBitmap() const noexcept {
    // Emptiness marks a picture that is not a bitmap, since a converted one has at least its 54
    // header bytes.
    for (const std::string& block : blocks_)
        if (!block.empty()) return &block;
    return nullptr;
}

bool THelpBitmapList::TNameLess::operator()(const AnsiString& A, const AnsiString& B) const {
    return AsciiLowerCase(A) < AsciiLowerCase(B);
}

THelpBitmap* THelpBitmapList::AddBitmap(TkvWinHelpReaderBase& Reader, const AnsiString& Name, std::string_view Data) {
    // The lock is held through the conversion, so two readers that ask for the same name at once
    // convert it a single time. For a name already registered, Data is ignored and the earlier
    // picture is returned.
    std::lock_guard guard(lock_);
    auto it = bitmaps_.find(Name);
    if (it == bitmaps_.end()) it = bitmaps_.emplace(Name, std::make_unique<THelpBitmap>(Reader, Data)).first;
    return it->second.get();
}

bool THelpBitmapList::FindBitmap(const AnsiString& Name, const std::uint8_t*& Data, std::int32_t& Size) {
    std::lock_guard guard(lock_);
    // Cleared first, so that both ways of answering false leave a null pointer and size 0.
    Data = nullptr;
    Size = 0;
    auto it = bitmaps_.find(Name);
    if (it == bitmaps_.end()) return false;
    const std::string* bmp = it->second->FirstBitmap();
    if (!bmp) return false;
    // The pointer stays good after the lock is released, because AddBitmap never replaces a
    // registered picture.
    Data = reinterpret_cast<const std::uint8_t*>(bmp->data());
    Size = static_cast<std::int32_t>(bmp->size());
    return true;
}

void THelpBitmapList::ClearBitmaps() {
    std::lock_guard guard(lock_);
    bitmaps_.clear();
}

std::int32_t THelpBitmapList::Count() {
    std::lock_guard guard(lock_);
    return static_cast<std::int32_t>(bitmaps_.size());
}

TkvWinHelpBitmapTopic::TkvWinHelpBitmapTopic(const void* Data, std::size_t Size)
    : content_(static_cast<const char*>(Data), Size) {}

// The BodyOnly flag has no effect; the whole BMP is returned either way.
AnsiString TkvWinHelpBitmapTopic::GetContent(bool) { return content_; }

}  // namespace kv
