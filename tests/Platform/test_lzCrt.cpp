#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fixtures/kvLzxWriter.h"
#include "lzCrt/lzCrt.h"

namespace {

using kvtest::LzxBlock;
using kvtest::LzxCompress;
using kvtest::LzxOptions;

constexpr std::size_t kSpare = 1024;
constexpr unsigned char kGuard = 0xA5;

struct Decoded {
    int prepare = -1;
    int rc = -1;
    std::string data;
    bool guardIntact = true;
};

// Decodes into a buffer with 1024 spare bytes and checks that none of them is touched.
Decoded Decode(const std::string& src, std::uint32_t length, int windowBits, std::uint32_t resetFrames) {
    Decoded d;
    kv::TLzxDecoder decoder;
    d.prepare = decoder.Prepare(windowBits, resetFrames);
    std::vector<std::uint8_t> buf(length + kSpare, kGuard);
    d.rc = decoder.Decompress(reinterpret_cast<const std::uint8_t*>(src.data()), buf.data(),
                              static_cast<std::uint32_t>(src.size()), length);
    for (std::size_t i = length; i < buf.size(); ++i)
        if (buf[i] != kGuard) d.guardIntact = false;
    d.data.assign(reinterpret_cast<const char*>(buf.data()), length);
    return d;
}

// Text with repeats near and far, runs, and bytes of every value.
std::string SampleData(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s;
    static const char* words[] = {"help ", "topic ", "<p>", "</p>\n", "window ", "index ", "contents ", "the "};
    while (s.size() < size) {
        switch (rng() % 6) {
            case 0: s += std::string(rng() % 300 + 1, static_cast<char>('a' + rng() % 26)); break;
            case 1: s.push_back(static_cast<char>(rng() % 256)); break;
            case 2:
                if (s.size() > 100) s += s.substr(rng() % (s.size() - 50), rng() % 50 + 2);
                break;
            default: s += words[rng() % 8]; break;
        }
    }
    s.resize(size);
    return s;
}

TEST(LzxDecoder, DecodesThePublishedStoredBlockExample) {
    // "abc" in one stored block: E8 bit 0, type 3, size 3, padding, R0-R2 = 1, the
    // bytes and one pad byte.
    const unsigned char bytes[] = {0x00, 0x30, 0x30, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00,
                                   0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63, 0x00};
    Decoded d = Decode(std::string(reinterpret_cast<const char*>(bytes), sizeof bytes), 3, 15, 0);
    EXPECT_EQ(d.rc, kv::lzxOk);
    EXPECT_EQ(d.data, "abc");
    EXPECT_TRUE(d.guardIntact);
}

TEST(LzxDecoder, RoundTripsStreamsOfEveryBlockKindWindowAndResetInterval) {
    struct Case {
        const char* name;
        std::size_t size;
        LzxOptions options;
    };
    const Case cases[] = {
        {"stored, one frame", 1000, {.windowBits = 15, .resetFrames = 0, .blocks = {LzxBlock::Stored}}},
        {"stored, odd size over frames", 3 * 32768 + 7, {.windowBits = 16, .resetFrames = 2, .blocks = {LzxBlock::Stored}}},
        {"verbatim, 64 KB window, reset 2", 300000, {.windowBits = 16, .resetFrames = 2}},
        {"aligned, 2 MB window, no reset", 300000,
         {.windowBits = 21, .resetFrames = 0, .blocks = {LzxBlock::Aligned}, .blockFrames = 3}},
        {"all kinds in turn, 1 MB window, reset 4", 500000,
         {.windowBits = 20,
          .resetFrames = 4,
          .blocks = {LzxBlock::Verbatim, LzxBlock::Stored, LzxBlock::Aligned},
          .blockFrames = 1}},
        {"literals only", 70000, {.windowBits = 17, .resetFrames = 1, .maxMatch = 0}},
        {"short matches only", 70000, {.windowBits = 18, .resetFrames = 0, .maxMatch = 8}},
        {"blocks over several frames, 512 KB window", 400000,
         {.windowBits = 19, .resetFrames = 8, .blocks = {LzxBlock::Verbatim, LzxBlock::Aligned}, .blockFrames = 3}},
        {"E8 translation", 200000, {.windowBits = 16, .resetFrames = 2, .e8TranslationSize = 12000000}},
        {"E8 translation, stored", 100000,
         {.windowBits = 16, .resetFrames = 2, .blocks = {LzxBlock::Stored}, .e8TranslationSize = 150000}},
        {"tiny", 1, {.windowBits = 15, .resetFrames = 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string data = SampleData(c.size, static_cast<unsigned>(c.size));
        // Call instructions, so that E8 translation has work to do.
        for (std::size_t i = 100; i + 5 < data.size(); i += 997) data[i] = static_cast<char>(0xE8);
        auto stream = LzxCompress(data, c.options);
        Decoded d = Decode(stream.bytes, static_cast<std::uint32_t>(data.size()), c.options.windowBits,
                           c.options.resetFrames);
        EXPECT_EQ(d.prepare, kv::lzxOk);
        ASSERT_EQ(d.rc, kv::lzxOk);
        EXPECT_TRUE(d.data == data) << "decoded bytes differ";
        EXPECT_TRUE(d.guardIntact);
        if (c.options.e8TranslationSize) {
            // The translation really changed the stream.
            LzxOptions plain = c.options;
            plain.e8TranslationSize = 0;
            EXPECT_NE(LzxCompress(data, plain).bytes, stream.bytes);
        }
        if (c.options.maxMatch > 2 && c.size > 50000 && c.options.blocks[0] != LzxBlock::Stored) {
            EXPECT_LT(stream.bytes.size(), data.size() / 2);
        }
    }
}

TEST(LzxDecoder, StopsAtTheDeclaredLengthWhenTheLastBlockClaimsMore) {
    for (LzxBlock kind : {LzxBlock::Verbatim, LzxBlock::Stored, LzxBlock::Aligned}) {
        std::string data = SampleData(40000, 7);
        auto stream = LzxCompress(data, {.windowBits = 16, .resetFrames = 2, .blocks = {kind},
                                         .lastBlockClaimsWholeFrame = true});
        Decoded d = Decode(stream.bytes, static_cast<std::uint32_t>(data.size()), 16, 2);
        ASSERT_EQ(d.rc, kv::lzxOk) << static_cast<int>(kind);
        EXPECT_TRUE(d.data == data);
        EXPECT_TRUE(d.guardIntact);
        // Asking for less than the stream holds is answered the same way.
        Decoded part = Decode(stream.bytes, 12345, 16, 2);
        EXPECT_EQ(part.rc, kv::lzxOk);
        EXPECT_EQ(part.data, data.substr(0, 12345));
        EXPECT_TRUE(part.guardIntact);
    }
}

TEST(LzxDecoder, RefusesBadParametersAndAWrongResetInterval) {
    kv::TLzxDecoder decoder;
    std::uint8_t out[16];
    const std::uint8_t in[4] = {};
    EXPECT_EQ(decoder.Decompress(in, out, 4, 4), kv::lzxNotPrepared);
    for (int bits : {0, 14, 22, -1}) EXPECT_EQ(decoder.Prepare(bits, 2), kv::lzxBadParameter) << bits;
    EXPECT_EQ(decoder.Decompress(in, out, 4, 4), kv::lzxNotPrepared);
    for (int bits = 15; bits <= 21; ++bits) EXPECT_EQ(decoder.Prepare(bits, 2), kv::lzxOk) << bits;
    EXPECT_EQ(decoder.Decompress(nullptr, out, 4, 4), kv::lzxBadParameter);
    EXPECT_EQ(decoder.Decompress(in, out, 4, 0), kv::lzxOk);

    // A stream with resets every 2 frames read as if it had none: the second reset's
    // header is taken for data and decoding fails or yields other bytes, never more.
    std::string data = SampleData(5 * 32768, 3);
    auto stream = LzxCompress(data, {.windowBits = 16, .resetFrames = 2});
    Decoded d = Decode(stream.bytes, static_cast<std::uint32_t>(data.size()), 16, 0);
    EXPECT_TRUE(d.rc != kv::lzxOk || d.data != data);
    EXPECT_TRUE(d.guardIntact);
    // A window smaller than the stream's matches reach is refused.
    auto wide = LzxCompress(data, {.windowBits = 21, .resetFrames = 0});
    Decoded narrow = Decode(wide.bytes, static_cast<std::uint32_t>(data.size()), 15, 0);
    EXPECT_TRUE(narrow.rc != kv::lzxOk || narrow.data != data);
}

TEST(LzxDecoder, DamagedStreamsFailOrDecodeWithoutWritingPastTheLength) {
    std::vector<std::pair<std::string, LzxOptions>> streams;
    std::string data = SampleData(120000, 11);
    for (auto kind : {LzxBlock::Verbatim, LzxBlock::Aligned, LzxBlock::Stored})
        streams.push_back({LzxCompress(data, {.windowBits = 17, .resetFrames = 2, .blocks = {kind}}).bytes,
                           {.windowBits = 17, .resetFrames = 2}});
    std::mt19937 rng(20240611);
    for (const auto& [bytes, options] : streams) {
        // Truncations: a stream cut short never answers success with all bytes.
        for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{7}, bytes.size() / 3, bytes.size() - 2}) {
            Decoded d = Decode(bytes.substr(0, cut), static_cast<std::uint32_t>(data.size()), 17, 2);
            EXPECT_NE(d.rc, kv::lzxOk) << cut;
            EXPECT_TRUE(d.guardIntact);
        }
        for (int round = 0; round < 300; ++round) {
            std::string damaged = bytes;
            int flips = 1 + static_cast<int>(rng() % 8);
            for (int f = 0; f < flips; ++f)
                damaged[rng() % damaged.size()] ^= static_cast<char>(1u << (rng() % 8));
            Decoded d = Decode(damaged, static_cast<std::uint32_t>(data.size()), 17, 2);
            EXPECT_TRUE(d.guardIntact) << round;
        }
    }
}

TEST(LzxDecoder, DecodesFromAResetFrameWhatTheWholeStreamHoldsThere) {
    struct Case {
        const char* name;
        LzxOptions options;
    };
    const Case cases[] = {
        {"verbatim, reset every 2 frames", {.windowBits = 16, .resetFrames = 2}},
        {"all kinds, reset every 3 frames, E8",
         {.windowBits = 18,
          .resetFrames = 3,
          .blocks = {LzxBlock::Aligned, LzxBlock::Stored, LzxBlock::Verbatim},
          .e8TranslationSize = 9000000}},
        {"stored, reset every frame", {.windowBits = 15, .resetFrames = 1, .blocks = {LzxBlock::Stored}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string data = SampleData(9 * 32768 + 1000, 5);
        for (std::size_t i = 70; i + 5 < data.size(); i += 1013) data[i] = static_cast<char>(0xE8);
        auto stream = LzxCompress(data, c.options);
        const std::uint32_t n = c.options.resetFrames;
        for (std::uint32_t first = 0; first * 32768 < data.size(); first += n) {
            // From the reset to the end, and only its first frame (or less).
            for (std::uint32_t length : {static_cast<std::uint32_t>(data.size() - first * 32768),
                                         std::min<std::uint32_t>(32768, static_cast<std::uint32_t>(data.size() - first * 32768))}) {
                kv::TLzxDecoder decoder;
                ASSERT_EQ(decoder.Prepare(c.options.windowBits, n), kv::lzxOk);
                const std::size_t at = stream.frameOffsets[first];
                std::vector<std::uint8_t> out(length + kSpare, kGuard);
                ASSERT_EQ(decoder.DecompressFrames(first, reinterpret_cast<const std::uint8_t*>(stream.bytes.data()) + at,
                                                   out.data(), static_cast<std::uint32_t>(stream.bytes.size() - at), length),
                          kv::lzxOk)
                    << first;
                EXPECT_TRUE(std::string(out.begin(), out.begin() + length) == data.substr(first * 32768, length)) << first;
                EXPECT_EQ(out[length], kGuard);
            }
        }
    }
    // A frame where the state does not reset is refused; a stream entered where it does
    // not reset fails without reading before its start.
    std::string data = SampleData(4 * 32768, 8);
    data.replace(32768, 32768, data.substr(0, 32768));  // frame 1 repeats frame 0
    auto stream = LzxCompress(data, {.windowBits = 17, .resetFrames = 0});
    kv::TLzxDecoder decoder;
    ASSERT_EQ(decoder.Prepare(17, 2), kv::lzxOk);
    std::vector<std::uint8_t> out(32768 + kSpare, kGuard);
    const auto* src = reinterpret_cast<const std::uint8_t*>(stream.bytes.data());
    EXPECT_EQ(decoder.DecompressFrames(1, src, out.data(), static_cast<std::uint32_t>(stream.bytes.size()), 32768),
              kv::lzxBadParameter);
    const std::size_t at = stream.frameOffsets[2];
    int rc = decoder.DecompressFrames(2, src + at, out.data(), static_cast<std::uint32_t>(stream.bytes.size() - at), 32768);
    EXPECT_TRUE(rc != kv::lzxOk || std::string(out.begin(), out.begin() + 32768) != data.substr(2 * 32768, 32768));
    EXPECT_EQ(out[32768], kGuard);
    kv::TLzxDecoder never;
    ASSERT_EQ(never.Prepare(17, 0), kv::lzxOk);
    EXPECT_EQ(never.DecompressFrames(2, src, out.data(), 100, 100), kv::lzxBadParameter);
}

}  // namespace
