/*
 * Checks how pictures stored in a help file are converted to BMP files and how a list keeps the
 * converted pictures by name. Sample defines the pixel values: Rows packs them into the source
 * picture, a writer builds the picture file with the chosen packing, and after conversion
 * DecodeBmp and ExpectPixels read the pixels back and compare them with the same formula. The rest
 * covers resolution, files that mix bitmaps with metafiles, damaged input with its exact error
 * messages, the list under several threads, and the topic object that serves a finished BMP.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/kvHlpBytes.h"
#include "fixtures/kvHlpPictureWriter.h"
#include "fixtures/kvHlpSystemWriter.h"
#include "WinHelp/kvWinHelpPictures.h"
#include "kvWinHelpTestReader.h"

namespace {

using namespace std::string_literals;
namespace hlp = kvtest::hlp;
using hlp::PictureDef;

// A BMP file as the test reads it back, field by field.
struct Bmp {
    std::uint32_t PixelOffset = 0;
    std::int32_t Width = 0, Height = 0;
    std::uint16_t Planes = 0, BitCount = 0;
    std::uint32_t Compression = 0, ImageSize = 0;
    std::int32_t XPelsPerMeter = 0, YPelsPerMeter = 0;
    std::uint32_t ColorsUsed = 0, ColorsImportant = 0;
    std::string Palette;
    std::string Bytes;

    // Rows of a BMP are padded to multiples of 4 bytes. At 1 bit, 17 pixels give (17 + 31) / 32 *
    // 4 = 4 bytes and 33 pixels give 8.
    std::uint32_t Stride() const { return (std::uint32_t(BitCount) * std::uint32_t(Width) + 31) / 32 * 4; }
    // The pixel at (x, row): a palette index, or 0xRRGGBB for 24 bits.
    std::uint32_t Pixel(std::uint32_t x, std::uint32_t row) const {
        // Rows are counted in the order in which they are stored, as in Rows, so the bottom-up
        // order of a BMP plays no part in the comparison.
        const std::size_t at = PixelOffset + std::size_t(row) * Stride();
        // at() throws when a pixel lies outside the data, which fails the test instead of reading
        // past the string.
        auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(Bytes.at(at + i)); };
        // A 24-bit pixel is stored as blue, green, red.
        if (BitCount == 24) return std::uint32_t(byte(x * 3 + 2)) << 16 | std::uint32_t(byte(x * 3 + 1)) << 8 | byte(x * 3);
        const std::uint32_t bit = x * BitCount;
        // The leftmost pixel sits in the highest bits. At 4 bits, pixel 1 has bit 4, so the shift
        // is 8 - 4 - 4 = 0 and the mask 15 takes the low half of the byte.
        return (byte(bit / 8) >> (8 - BitCount - bit % 8)) & ((1u << BitCount) - 1);
    }
};

// Reads a little-endian number by starting at its highest byte: the bytes 28 00 give 0x0028, which
// is 40.
std::uint32_t U(const std::string& b, std::size_t at, int width) {
    std::uint32_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(b.at(at + static_cast<std::size_t>(i)));
    return v;
}

Bmp DecodeBmp(const std::string& b) {
    Bmp bmp;
    EXPECT_EQ(b.substr(0, 2), "BM");
    // The converter leaves the file size field at zero, so the size is checked through the length
    // of the block instead.
    EXPECT_EQ(U(b, 2, 4), 0u);
    bmp.PixelOffset = U(b, 10, 4);
    EXPECT_EQ(U(b, 14, 4), 40u);
    bmp.Width = static_cast<std::int32_t>(U(b, 18, 4));
    bmp.Height = static_cast<std::int32_t>(U(b, 22, 4));
    bmp.Planes = static_cast<std::uint16_t>(U(b, 26, 2));
    bmp.BitCount = static_cast<std::uint16_t>(U(b, 28, 2));
    bmp.Compression = U(b, 30, 4);
    bmp.ImageSize = U(b, 34, 4);
    bmp.XPelsPerMeter = static_cast<std::int32_t>(U(b, 38, 4));
    bmp.YPelsPerMeter = static_cast<std::int32_t>(U(b, 42, 4));
    bmp.ColorsUsed = U(b, 46, 4);
    bmp.ColorsImportant = U(b, 50, 4);
    // The file header of 14 bytes and the info header of 40 put the palette at 54. It extends to
    // the pixel data.
    bmp.Palette = b.substr(54, bmp.PixelOffset - 54);
    bmp.Bytes = b;
    return bmp;
}

// The value of pixel (x, row) of a generated picture.
std::uint32_t Sample(std::uint32_t x, std::uint32_t row, unsigned bits) {
    const std::uint32_t v = x * 7 + row * 13 + (x * row) % 5 + (x / 4) * 3;
    // At 24 bits the factor gives each channel its own multiple, so swapped channels show up: a
    // value of 1 becomes red 1, green 3, blue 7. For fewer bits the value wraps to the depth:
    // pixel (5, 1) gives 35 + 13 + 0 + 3 = 51, which is 3 at 4 bits.
    return bits == 24 ? (v * 0x010307u) & 0xFFFFFF : v % (1u << bits);
}

// Pixel rows of a generated picture, each padded to a multiple of Align bytes. Rows
// of a few equal bytes give the run-length packings runs across row ends.
std::string Rows(std::uint32_t width, std::uint32_t height, unsigned bits, unsigned align) {
    // For 33 pixels of 1 bit, an alignment of 2 gives (33 + 15) / 16 * 2 = 6 bytes and an
    // alignment of 4 gives 8.
    const std::uint32_t row = (bits * width + align * 8 - 1) / (align * 8) * align;
    std::string out(std::size_t(row) * height, '\0');
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint32_t v = Sample(x, y, bits);
            char* r = &out[std::size_t(y) * row];
            if (bits == 24) {
                r[x * 3] = static_cast<char>(v & 0xFF);
                r[x * 3 + 1] = static_cast<char>((v >> 8) & 0xFF);
                r[x * 3 + 2] = static_cast<char>(v >> 16);
            } else {
                const std::uint32_t bit = x * bits;
                // Pixels sharing a byte are combined with OR, which relies on the buffer starting
                // out as zeros. The padding stays zero for the same reason.
                r[bit / 8] = static_cast<char>(r[bit / 8] | (v << (8 - bits - bit % 8)));
            }
        }
    return out;
}

void ExpectPixels(const Bmp& bmp, std::uint32_t width, std::uint32_t height, unsigned bits) {
    // The length is checked first, so a short picture is reported once here. A fatal check leaves
    // only this helper, and the calling test goes on.
    ASSERT_GE(bmp.Bytes.size(), bmp.PixelOffset + std::size_t(bmp.Stride()) * height);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            ASSERT_EQ(bmp.Pixel(x, y), Sample(x, y, bits)) << "pixel " << x << "," << y;
}

PictureDef Dib(unsigned bits, std::uint32_t width, std::uint32_t height, std::uint8_t method, std::uint32_t used = 0) {
    PictureDef p;
    p.Type = 6;
    p.Method = method;
    p.BitCount = static_cast<std::uint16_t>(bits);
    p.Width = width;
    p.Height = height;
    p.ColorsUsed = used;
    // Only the low 16 bits of the colour count determine the palette: 0x10002 gives two entries.
    // Zero stands for a full palette, 16 entries at 4 bits, and for none at 24 bits.
    const unsigned low = used & 0xFFFF;
    const unsigned colors = low ? low : bits < 16 ? 1u << bits : 0;
    p.Palette = hlp::GreyPalette(colors);
    p.Pixels = Rows(width, height, bits, 4);
    return p;
}

PictureDef Ddb(std::uint32_t width, std::uint32_t height, std::uint8_t method) {
    PictureDef p;
    p.Type = 5;
    p.Method = method;
    p.BitCount = 1;
    p.Width = width;
    p.Height = height;
    // These rows are aligned to 2 bytes rather than 4, and the picture carries no palette. The
    // converter has to supply both the wider rows and the colours.
    p.Pixels = Rows(width, height, 1, 2);
    return p;
}

TEST(Pictures, DeviceIndependentBitmapsInEveryPacking) {
    struct Case {
        unsigned Bits;
        std::uint32_t Width, Height;
        std::uint32_t ColorsUsed;
        std::uint32_t PixelOffset;
    };
    // The last column is 54 bytes of headers plus 4 bytes per palette entry: five used colours
    // give 54 + 20, and a full 8-bit palette gives 54 + 1024 = 1078.
    const std::vector<Case> cases = {
        {1, 17, 5, 0, 54 + 8}, {4, 13, 7, 0, 54 + 64}, {4, 9, 3, 5, 54 + 20},
        {8, 31, 9, 0, 1078},   {24, 10, 4, 0, 54},     {8, 1, 1, 0x10002, 54 + 8},
    };
    for (const Case& c : cases)
        for (std::uint8_t method = 0; method < 4; ++method) {
            SCOPED_TRACE(testing::Message() << c.Bits << " bits " << c.Width << "x" << c.Height << " method " << int(method));
            const PictureDef def = Dib(c.Bits, c.Width, c.Height, method, c.ColorsUsed);
            kv::THelpBitmap picture(33, hlp::WritePictureFile({def}));
            ASSERT_TRUE(picture.Converted());
            const Bmp bmp = DecodeBmp(picture.Block(0));
            EXPECT_EQ(bmp.PixelOffset, c.PixelOffset);
            EXPECT_EQ(bmp.Width, std::int32_t(c.Width));
            EXPECT_EQ(bmp.Height, std::int32_t(c.Height));
            EXPECT_EQ(bmp.Planes, 1);
            EXPECT_EQ(bmp.BitCount, c.Bits);
            EXPECT_EQ(bmp.Compression, 0u);
            EXPECT_EQ(bmp.ImageSize, bmp.Stride() * c.Height);
            // The count is passed on unchanged, with its high bits, even where only its low half
            // determined the palette size.
            EXPECT_EQ(bmp.ColorsUsed, c.ColorsUsed);
            EXPECT_EQ(bmp.Palette, def.Palette.substr(0, bmp.PixelOffset - 54));
            EXPECT_EQ(picture.Block(0).size(), bmp.PixelOffset + bmp.ImageSize);
            ExpectPixels(bmp, c.Width, c.Height, c.Bits);
        }
}

TEST(Pictures, DeviceDependentBitmapsGetBlackAndWhiteAndAlignedRows) {
    struct Case {
        std::uint32_t Width, Height;
        std::uint32_t StoredRow, BmpRow;
    };
    // At 33 pixels the stored row of 6 bytes grows to 8. At 64 pixels both are 8 and nothing is
    // filled in.
    for (const Case& c : std::vector<Case>{{16, 3, 2, 4}, {33, 5, 6, 8}, {64, 2, 8, 8}, {1, 40, 2, 4}})
        for (std::uint8_t method : {0, 1}) {
            SCOPED_TRACE(testing::Message() << c.Width << "x" << c.Height << " method " << int(method));
            PictureDef def = Ddb(c.Width, c.Height, method);
            ASSERT_EQ(def.Pixels.size(), std::size_t(c.StoredRow) * c.Height);
            kv::THelpBitmap picture(33, hlp::WritePictureFile({def}));
            ASSERT_TRUE(picture.Converted());
            const Bmp bmp = DecodeBmp(picture.Block(0));
            // 54 bytes of headers and two palette entries, black and then white.
            EXPECT_EQ(bmp.PixelOffset, 62u);
            EXPECT_EQ(bmp.Palette, "\0\0\0\0\xFF\xFF\xFF\0"s);
            EXPECT_EQ(bmp.Stride(), c.BmpRow);
            EXPECT_EQ(picture.Block(0).size(), 62 + std::size_t(c.BmpRow) * c.Height);
            ExpectPixels(bmp, c.Width, c.Height, 1);
            // The fill bytes behind each row are zero.
            for (std::uint32_t y = 0; y < c.Height; ++y)
                EXPECT_EQ(bmp.Bytes.substr(62 + y * c.BmpRow + c.StoredRow, c.BmpRow - c.StoredRow),
                          std::string(c.BmpRow - c.StoredRow, '\0'));
        }
}

TEST(Pictures, RunLengthDdbRowsRunAcrossRowEnds) {
    // One run of 6 bytes covers three rows of 2 bytes.
    PictureDef def = Ddb(16, 3, 1);
    // Because the run crosses row ends, the data has to be unpacked as a whole before it is
    // divided into rows and padded.
    def.Pixels = std::string(6, '\xA5');
    kv::THelpBitmap picture(33, hlp::WritePictureFile({def}));
    EXPECT_EQ(picture.Block(0).substr(62), "\xA5\xA5\0\0\xA5\xA5\0\0\xA5\xA5\0\0"s);
}

TEST(Pictures, ResolutionDependsOnTheSystemVersion) {
    PictureDef def = Dib(8, 4, 4, 0);
    def.XDpi = 96;
    def.YDpi = 300;
    const std::string file = hlp::WritePictureFile({def});
    // Below version 16 the stored resolution is ignored and both fields stay zero.
    const Bmp old = DecodeBmp(kv::THelpBitmap(15, file).Block(0));
    EXPECT_EQ(old.XPelsPerMeter, 0);
    EXPECT_EQ(old.YPelsPerMeter, 0);
    const Bmp current = DecodeBmp(kv::THelpBitmap(16, file).Block(0));
    // Dots per inch become pixels per metre by multiplying with 39.5 in whole numbers: (96 * 79 +
    // 1) >> 1 = 7585 >> 1 = 3792. For 300 the result is 11850.
    EXPECT_EQ(current.XPelsPerMeter, 3792);
    EXPECT_EQ(current.YPelsPerMeter, (300 * 79 + 1) >> 1);
}

PictureDef Metafile() {
    PictureDef m;
    m.Type = 8;
    m.Method = 2;
    m.Width = 100;
    m.Height = 50;
    m.Pixels = std::string(300, 'm');
    return m;
}

TEST(Pictures, FilesWithMetafilesAndOtherPictures) {
    const PictureDef dib = Dib(4, 5, 5, 2);
    PictureDef unknown;
    unknown.Type = 3;

    kv::THelpBitmap dibFirst(33, hlp::WritePictureFile({dib, Metafile()}, {0x706C, {}}));
    EXPECT_TRUE(dibFirst.Converted());
    EXPECT_EQ(dibFirst.PictureCount(), 2);
    // A metafile keeps its place in the list with an empty block, so block numbers match the
    // picture numbers in the file.
    EXPECT_TRUE(dibFirst.Block(1).empty());
    ASSERT_NE(dibFirst.FirstBitmap(), nullptr);
    EXPECT_EQ(*dibFirst.FirstBitmap(), dibFirst.Block(0));

    kv::THelpBitmap metafileFirst(33, hlp::WritePictureFile({Metafile(), unknown, dib}));
    EXPECT_TRUE(metafileFirst.Converted());
    ASSERT_NE(metafileFirst.FirstBitmap(), nullptr);
    // The metafile and the picture of another type come first, so the first bitmap is block 2.
    EXPECT_EQ(*metafileFirst.FirstBitmap(), metafileFirst.Block(2));

    kv::THelpBitmap onlyMetafile(33, hlp::WritePictureFile({Metafile(), unknown}));
    EXPECT_FALSE(onlyMetafile.Converted());
    EXPECT_EQ(onlyMetafile.FirstBitmap(), nullptr);

    kv::THelpBitmap empty(33, hlp::WritePictureFile({}));
    EXPECT_FALSE(empty.Converted());
    EXPECT_EQ(empty.PictureCount(), 0);
    EXPECT_THROW(empty.Block(0), kv::EListError);
}

std::string Failure(const std::string& file) {
    try {
        kv::THelpBitmap picture(33, file);
    } catch (const std::exception& e) {
        return e.what();
    }
    // Matches none of the expected messages, so a file that is converted without an error fails
    // its case.
    return "<no error>";
}

TEST(Pictures, DamagedFilesFailCleanly) {
    const std::string damaged = "Error: The help file is damaged: ";
    PictureDef big = Dib(8, 4, 4, 0);
    // Claims far more pixel data than the file holds.
    big.DataSize = 100000;
    PictureDef noBits = Dib(8, 4, 4, 0);
    noBits.BitCount = 0;
    PictureDef tooManyBits = Dib(8, 4, 4, 0);
    tooManyBits.BitCount = 33;
    // Run-length packing means the stored size does not limit the picture's size. The width in
    // bits is about 2^34, more than 32 bits can hold, so the size has to be worked out in a wider
    // type.
    PictureDef huge = Dib(8, 4, 4, 1);
    huge.Width = 0x7FFFFFFF;
    huge.Height = 0x7FFFFFFF;
    PictureDef wideFromLittle = Dib(1, 4, 4, 1);
    // A row takes 60031 / 32 * 4 = 7500 bytes, so the full picture would need 225 million. This is
    // still accepted as a size, unlike the one above.
    wideFromLittle.Width = 60000;
    wideFromLittle.Height = 30000;
    struct Case {
        const char* Name;
        std::string File;
        std::string Message;
    };
    // The file cut short in its offsets announces three pictures but holds one 4-byte offset. The
    // other entries vary a single thing in a valid file, so that each message can be traced to one
    // check.
    const std::vector<Case> cases = {
        {"wrong magic", hlp::WritePictureFile({Dib(8, 2, 2, 0)}, {0x506D, {}}), "Error: Internal error 0035!"},
        {"empty", "", "Error: Internal error 0035!"},
        {"offset outside", hlp::WritePictureFile({Dib(8, 2, 2, 0)}, {0x506C, {5000}}), damaged + "a position lies outside its data."},
        {"offsets cut short", "\x6C\x50\x03\x00\x08\x00\x00\x00"s, damaged + "its data ends too early."},
        {"pixel data beyond the file", hlp::WritePictureFile({big}), damaged + "its data ends too early."},
        {"no bits", hlp::WritePictureFile({noBits}), damaged + "a picture has a bit count that is not valid."},
        {"33 bits", hlp::WritePictureFile({tooManyBits}), damaged + "a picture has a bit count that is not valid."},
        {"huge", hlp::WritePictureFile({huge}), damaged + "a picture is too large."},
        {"header cut short", hlp::WritePictureFile({Dib(8, 2, 2, 0)}).substr(0, 14), damaged + "its data ends too early."},
    };
    for (const Case& c : cases) EXPECT_EQ(Failure(c.File), c.Message) << c.Name;

    // A large picture from little data gives only what the data holds.
    kv::THelpBitmap little(33, hlp::WritePictureFile({wideFromLittle}));
    EXPECT_LT(little.Block(0).size(), 100000u);
}

std::string SystemFile(std::uint16_t minor) {
    hlp::SystemHeader h;
    h.Minor = minor;
    return hlp::WriteSystem(h, {});
}

// A name is looked up before its data is converted, and a picture is entered only after its
// conversion succeeded. The list therefore never holds a half-built entry.
TEST(BitmapList, RegistersOncePerNameWithoutRegardToCase) {
    kvtest::HelpOnDisk help({{"|SYSTEM", SystemFile(16)}});
    auto list = kv::MakeCom<kv::THelpBitmapList>();
    const std::string first = hlp::WritePictureFile({Dib(8, 3, 3, 1)});
    kv::THelpBitmap* a = list->AddBitmap(help.reader, "BITMAP_3", first);
    ASSERT_NE(a, nullptr);
    // The name is known: the data is not looked at.
    EXPECT_EQ(list->AddBitmap(help.reader, "bitmap_3", "not a picture"), a);
    EXPECT_EQ(list->Count(), 1);

    const std::uint8_t* data = nullptr;
    std::int32_t size = 0;
    ASSERT_TRUE(list->FindBitmap("Bitmap_3", data, size));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), std::size_t(size)), a->Block(0));
    // Version 16 in the |SYSTEM file is the lowest that keeps the resolution. The value shows that
    // AddBitmap passes the reader's version to the conversion.
    EXPECT_EQ(DecodeBmp(a->Block(0)).XPelsPerMeter, 3792);
    EXPECT_FALSE(list->FindBitmap("BITMAP_4", data, size));
    // A failed search also resets both outputs, which still held the values of the search before.
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0);

    // A failed conversion registers nothing.
    EXPECT_THROW(list->AddBitmap(help.reader, "BITMAP_5", "xx"), kv::Exception);
    EXPECT_FALSE(list->FindBitmap("BITMAP_5", data, size));
    // A file without bitmaps is registered but not found.
    list->AddBitmap(help.reader, "BITMAP_6", hlp::WritePictureFile({Metafile()}));
    EXPECT_FALSE(list->FindBitmap("BITMAP_6", data, size));
    // BITMAP_3 and BITMAP_6 are counted. The metafile takes up an entry although FindBitmap does
    // not give it out.
    EXPECT_EQ(list->Count(), 2);

    list->ClearBitmaps();
    EXPECT_EQ(list->Count(), 0);
    EXPECT_FALSE(list->FindBitmap("BITMAP_3", data, size));
    // The list answers its interface.
    EXPECT_TRUE(kv::ComPtr<kv::IkvBitmapList>(list.get()).as<kv::IkvBitmapList>());
}

TEST(BitmapList, ThreadsConvertRunLengthPicturesSideBySide) {
    kvtest::HelpOnDisk help({{"|SYSTEM", SystemFile(33)}});
    auto list = kv::MakeCom<kv::THelpBitmapList>();
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                const std::uint32_t width = 40 + static_cast<std::uint32_t>(t * 7 + i);
                // The names are distinct across threads, so each call converts a picture of its
                // own, and 6 * 10 entries are expected at the end.
                const auto name = "BITMAP_" + std::to_string(t * 100 + i);
                const std::string file = hlp::WritePictureFile({Dib(8, width, 20, 3)});
                const kv::THelpBitmap* picture = list->AddBitmap(help.reader, name, file);
                // The picture is read while other threads are still adding, so growth of the list
                // must not move or alter the pictures already in it.
                ExpectPixels(DecodeBmp(picture->Block(0)), width, 20, 8);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(list->Count(), 60);
}

TEST(BitmapTopic, HandsOutItsOwnCopyAsImageBmp) {
    // The s suffix keeps the zero byte inside the literal, so the content has five bytes and a
    // copy that stopped at the zero would be noticed.
    std::string bytes = "BM\0\x01\x02"s;
    auto topic = kv::MakeCom<kv::TkvWinHelpBitmapTopic>(bytes.data(), bytes.size());
    // Changing the source after the topic was made shows that the topic does not refer to the
    // caller's buffer.
    bytes[0] = 'X';
    EXPECT_EQ(topic->GetContent(false), "BM\0\x01\x02"s);
    EXPECT_EQ(topic->GetContent(true), "BM\0\x01\x02"s);
    EXPECT_EQ(topic->GetContentType(), "image/bmp");
    EXPECT_EQ(topic->GetTitle(), u"");
    EXPECT_EQ(topic->GetCaption(), u"");
    EXPECT_EQ(topic->GetHeading(), u"");
    EXPECT_EQ(topic->GetFileName(), u"");
    EXPECT_EQ(topic->GetEntryMacros(), "");
    EXPECT_EQ(topic->GetTopicLink(), "");
    // Nothing is compared afterwards: the call just has to be possible on a topic of this kind.
    topic->Reset();
}

TEST(Pictures, DamagedCopies) {
    // The originals cover the four packing methods, both accepted magic numbers and files with
    // more than one picture.
    const std::vector<std::string> originals = {
        hlp::WritePictureFile({Dib(8, 20, 10, 3), Metafile()}),
        hlp::WritePictureFile({Ddb(33, 9, 1), Dib(24, 7, 7, 2)}, {0x706C, {}}),
        hlp::WritePictureFile({Dib(4, 16, 16, 1), Ddb(16, 16, 0)}),
    };
    std::mt19937 random(114);
    for (int round = 0; round < 600; ++round) {
        std::string file = originals[random() % originals.size()];
        // One file in four on average is cut short, the others get one to three bytes overwritten.
        if (random() % 4 == 0) {
            file.resize(random() % file.size());
        } else {
            for (int flips = 1 + static_cast<int>(random() % 3); flips > 0; --flips)
                file[random() % file.size()] = static_cast<char>(random());
        }
        // A damaged file may be refused with an exception or converted in part. In the second case
        // each block must be empty or begin like a BMP file.
        try {
            kv::THelpBitmap picture(33, file);
            for (std::int32_t i = 0; i < picture.PictureCount(); ++i) {
                const std::string& block = picture.Block(i);
                if (!block.empty()) {
                    EXPECT_EQ(block.substr(0, 2), "BM");
                }
            }
        } catch (const std::exception&) {
        }
    }
}

}  // namespace
