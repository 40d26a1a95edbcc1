/*
 * Checks the WinHelp decoding routines against hand-made byte strings and against encoders from
 * the fixtures. Four decompression methods are covered: 0 copies, 1 undoes run-length coding, 2
 * undoes LZ77, and 3 feeds the LZ77 output through the run-length step. Small tabled cases go
 * through Unpack; larger data is encoded and decoded again, or compared with Expand, a plain model
 * of LZ77. Further tests drive RunLengthStep byte by byte, with its state held per thread or
 * handed in by the caller. The rest cover variable-length numbers, splitting text at blanks, and
 * colours as hex digits.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/kvHlpEncoders.h"
#include "fixtures/kvTextCorpus.h"
#include "WinHelp/kvWinHelpDecompress.h"

namespace {

using namespace std::string_literals;
using kvtest::hlp::EncodeLz77;
using kvtest::hlp::EncodeLz77Items;
using kvtest::hlp::Lz77Code;
using kvtest::hlp::Lz77Item;
using kvtest::hlp::Lz77Mode;

// Decompresses into a buffer of exactly Capacity bytes (ASan reports any write past it).
std::string Unpack(std::uint8_t method, std::string_view source, std::size_t capacity) {
    std::vector<char> out(capacity);
    const std::size_t n = kv::Decompress(method, source, out);
    EXPECT_LE(n, capacity);
    // The clamp keeps a count that is too large from reading past the buffer here; the check above
    // has already recorded the failure.
    return std::string(out.data(), std::min(n, capacity));
}

// Takes ints because a value such as 0x83 does not fit a signed char and would be a narrowing
// error in a list of char. Zero bytes survive, since the string grows by push_back and is not read
// as a C string.
std::string Bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s.push_back(static_cast<char>(v));
    return s;
}

// Source and Expected carry their own length, so a case may hold NULs as long as its literal has
// the s suffix; a plain literal would end at the first NUL. A Capacity below the decoded length
// tests the cut at the buffer's end.
struct DecodeCase {
    const char* Name;
    std::uint8_t Method;
    std::string Source;
    std::size_t Capacity;
    std::string Expected;
};

// googletest finds this overload by its name and uses it to show the parameter when a case fails,
// in place of a dump of the struct's bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.Name; }

class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, WritesTheExpectedBytes) {
    const auto& c = GetParam();
    EXPECT_EQ(Unpack(c.Method, c.Source, c.Capacity), c.Expected);
}

std::string A(std::size_t n) { return std::string(n, 'A'); }

// A run-length control with the high bit set announces literals, one without it repeats the next
// byte: 0x83 A B C gives ABC, 0x03 D gives DDD. An LZ77 flag byte is used from its lowest bit up,
// a set bit meaning a reference: 0x02 is a literal, then a reference. In
// BothRunsTheCopiedBytesThroughRunLength the reference copies the pair 0x02 x twice more, so three
// pairs give six x. Literals are split as in "\x02" "A" because A is a hex digit and would join
// the escape.
INSTANTIATE_TEST_SUITE_P(
    Table, Decode,
    ::testing::Values(
        DecodeCase{"CopyIsUnchanged", 0, "abc\0d"s, 16, "abc\0d"s},
        DecodeCase{"CopyStopsAtTheBufferEnd", 0, "abcdef", 4, "abcd"},
        DecodeCase{"RunLengthLiteralsAndRepeat", 1, Bytes({0x83, 'A', 'B', 'C', 0x03, 'D'}), 16, "ABCDDD"},
        DecodeCase{"RunLengthEmptyControlsAnnounceNothing", 1, Bytes({0x00, 0x80, 0x82, 'A', 'B', 0x80, 0x02, 'C'}),
                   16, "ABCC"},
        DecodeCase{"RunLengthLongestRepeat", 1, Bytes({0x7F, 'x'}), 200, std::string(127, 'x')},
        DecodeCase{"RunLengthControlAtTheEndWritesNothing", 1, Bytes({0x82, 'A', 'B', 0x05}), 16, "AB"},
        DecodeCase{"RunLengthRepeatCutAtTheBufferEnd", 1, Bytes({0x82, 'A', 'B', 0x05, 'D'}), 4, "ABDD"},
        DecodeCase{"RunLengthLiteralsCutAtTheBufferEnd", 1, Bytes({0x85, 'a', 'b', 'c', 'd', 'e'}), 3, "abc"},
        DecodeCase{"Lz77Literals", 2, "\0abcdefgh\0ij"s, 16, "abcdefghij"},
        // Code 0xF000: length field 15, distance 1: 18 copies of the previous byte.
        DecodeCase{"Lz77Distance1Overlaps", 2, "\x02" "A" + Lz77Code(1, 18), 64, A(19)},
        DecodeCase{"Lz77Distance2Overlaps", 2, "\x04" "ab" + Lz77Code(2, 7), 64, "ababababa"},
        DecodeCase{"Lz77FlagBitWithOneByteLeftEnds", 2, "\x02" "A\x05", 16, "A"},
        DecodeCase{"Lz77FlagByteAloneWritesNothing", 2, "\xFF", 16, ""},
        // Positions of the ring that this decompression has not written are zeros.
        DecodeCase{"Lz77BeforeTheStartReadsZeros", 2, "\x01" + Lz77Code(3, 3), 16, "\0\0\0"s},
        DecodeCase{"Lz77PartlyBeforeTheStart", 2, "\x02" "A" + Lz77Code(2, 4), 16, "A\0A\0A"s},
        // The ninth item takes the next flag byte.
        DecodeCase{"Lz77NinthItemUsesTheNextFlagByte", 2, "\0abcdefgh\x01"s + Lz77Code(8, 4), 16, "abcdefghabcd"},
        DecodeCase{"Lz77ReferenceCutAtTheBufferEnd", 2, "\x02" "A" + Lz77Code(1, 18), 10, A(10)},
        DecodeCase{"Lz77LiteralAtAFullBuffer", 2, "\0abc"s, 2, "ab"},
        DecodeCase{"Lz77IntoAnEmptyBuffer", 2, "\x02" "A" + Lz77Code(1, 18), 0, ""},
        // Method 3: every byte that LZ77 produces, copied ones included, goes through
        // the run-length step; the answer counts the bytes after run-length decoding.
        DecodeCase{"BothRunsTheCopiedBytesThroughRunLength", 3, "\x04\x02x" + Lz77Code(2, 4), 16, "xxxxxx"},
        DecodeCase{"BothRepeatCutAtTheBufferEnd", 3, "\0\x7Fy"s, 5, "yyyyy"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(Decompress, AnswersTheBytesWrittenAndNeverWritesPastTheBuffer) {
    std::vector<char> out(8, '#');
    // The span covers only half of the vector. A write into bytes 4 to 7 stays inside the
    // allocation, where ASan sees nothing wrong, so the '#' filling has to reveal it.
    std::span<char> first4(out.data(), 4);
    EXPECT_EQ(kv::Decompress(2, "\x02" "A" + Lz77Code(1, 18), first4), 4u);
    EXPECT_EQ(std::string(out.data(), 8), "AAAA####");
    // The same four bytes are used again, so the z bytes also show that this call really wrote and
    // did not leave the earlier output standing.
    EXPECT_EQ(kv::Decompress(1, Bytes({0x7F, 'z'}), first4), 4u);
    EXPECT_EQ(std::string(out.data(), 8), "zzzz####");
    EXPECT_EQ(kv::Decompress(3, kvtest::hlp::Pack(3, "qqqqqqqqqqqqqq"), first4), 4u);
    EXPECT_EQ(std::string(out.data(), 8), "qqqq####");
}


// Inputs of several kinds and sizes around the ring's size.
std::vector<std::string> RoundTripInputs() {
    // The fixed seed makes the inputs the same on every run, so a failure can be repeated.
    std::mt19937 rng(12);
    std::vector<std::string> inputs = {"", "x", std::string(5000, '\0'), kvtest::MakeHelpText(20000, 3)};
    for (std::size_t size : {3u, 4095u, 4096u, 4097u, 9000u}) {
        std::string random(size, '\0');
        for (auto& c : random) c = static_cast<char>(rng());
        inputs.push_back(random);
        std::string runs;  // runs of all lengths, 0x00/0x80/0xFF bytes among them
        while (runs.size() < size) {
            // Picks one of the five bytes 0x00, 0x80, 0xFF, a and b. The literal is in two parts
            // because a and b are hex digits and would otherwise extend the last escape.
            const char b = "\x00\x80\xFF" "ab"[rng() % 5];
            // Lengths go from 1 to 300. One control byte can announce at most 127 bytes, so the
            // longer runs need several controls.
            runs.append(1 + rng() % 300, b);
        }
        // The last run usually overshoots; cutting it brings the input to exactly the wanted size,
        // which matters for 4095, 4096 and 4097.
        runs.resize(size);
        inputs.push_back(runs);
        inputs.push_back(kvtest::MakeHelpText(size, static_cast<std::uint32_t>(size)));
    }
    return inputs;
}

TEST(Decompress, RoundTripsTheWritersEncodings) {
    for (const auto& input : RoundTripInputs()) {
        for (std::uint8_t method = 0; method < 4; ++method) {
            // The cast to int is needed because a std::uint8_t would be streamed as a character
            // and not as a number.
            SCOPED_TRACE(::testing::Message() << "method " << int(method) << ", " << input.size() << " bytes");
            const std::string packed = kvtest::hlp::Pack(method, input);
            // The buffer has exactly the decoded size, so decoding can stop at the full buffer;
            // the roomy buffer below makes it stop at the end of the source.
            EXPECT_EQ(Unpack(method, packed, input.size()), input);
            // A larger buffer gets the same bytes and the same count.
            std::vector<char> roomy(input.size() + 100);
            EXPECT_EQ(kv::Decompress(method, packed, roomy), input.size());
        }
        EXPECT_EQ(Unpack(2, EncodeLz77(input, Lz77Mode::LiteralsOnly), input.size()), input);
        // These options give a second run-length form of the same input, seeded by its size so
        // that it can be reproduced. It must decode to the same bytes as the form from Pack.
        kvtest::hlp::RunLengthOptions sprinkled;
        sprinkled.EmptyControls = true;
        sprinkled.Seed = static_cast<std::uint32_t>(input.size());
        EXPECT_EQ(Unpack(1, kvtest::hlp::EncodeRunLength(input, sprinkled), input.size()), input);
        // The encoders are nested in the reverse order of decoding: run-length first and LZ77
        // around it, because method 3 undoes LZ77 first.
        EXPECT_EQ(Unpack(3, EncodeLz77(kvtest::hlp::EncodeRunLength(input, sprinkled)), input.size()), input);
    }
}

// After 4096 literals, a reference at distance 4096 starts at the first byte and copies text[0] to
// text[17]; distance 1 then repeats text[17] three times. In the method 3 stream the LZ77 output
// is 0x82 a b, then the pair 0x03 c three times, then 0x04 and a dash. The run-length step turns
// that into ab, nine c and four dashes.
TEST(Decompress, ReferencesReachTheWholeWindow) {
    std::string text = kvtest::MakeHelpText(4096, 5);
    std::vector<Lz77Item> items;
    for (char c : text) items.push_back(Lz77Item::Byte(static_cast<std::uint8_t>(c)));
    items.push_back(Lz77Item::Reference(4096, 18));  // back to the very first byte
    items.push_back(Lz77Item::Reference(1, 3));
    const std::string expected = text + text.substr(0, 18) + std::string(3, text[17]);
    EXPECT_EQ(Unpack(2, EncodeLz77Items(items), expected.size()), expected);
    // A reference that copies a run-length pair three times over.
    EXPECT_EQ(Unpack(3, EncodeLz77Items({Lz77Item::Byte(0x82), Lz77Item::Byte('a'), Lz77Item::Byte('b'),
                                         Lz77Item::Byte(0x03), Lz77Item::Byte('c'), Lz77Item::Reference(2, 4),
                                         Lz77Item::Byte(0x04), Lz77Item::Byte('-')}),
                     64),
              "ab" + std::string(9, 'c') + "----");
}

// What a stream of items stands for, item by item: positions before the start are zeros.
std::string Expand(const std::vector<Lz77Item>& items) {
    std::string out;
    for (const auto& item : items) {
        if (!item.IsReference) {
            out.push_back(static_cast<char>(item.Literal));
            continue;
        }
        for (unsigned k = 0; k < item.Length; ++k) {
            // The position is taken again for each byte, so a reference may read bytes that it has
            // just written itself. After "A", distance 2 and length 4 give a zero at position 1,
            // then A, zero, A, which is the tabled case Lz77PartlyBeforeTheStart.
            const std::size_t pos = out.size();
            out.push_back(pos >= item.Distance ? out[pos - item.Distance] : '\0');
        }
    }
    return out;
}

// Random streams of literals and references of every distance (near the window's end
// too) and length: LZ77 output matches the items, a cut buffer gets a prefix, and
// method 3 equals run-length decoding of the LZ77 output.
TEST(Decompress, RandomReferenceStreamsMatchTheirItems) {
    std::mt19937 rng(4096);
    for (int round = 0; round < 300; ++round) {
        std::vector<Lz77Item> items;
        const int count = 1 + static_cast<int>(rng() % 3000);
        for (int i = 0; i < count; ++i) {
            if (rng() % 10 < 4) {
                const unsigned pick = rng() % 4;
                // A quarter of the references are near (1 to 8) and overlap themselves often, a
                // quarter lie at the far end of the window (4073 to 4096), and half fall anywhere
                // in it.
                const unsigned distance = pick == 0   ? 1 + rng() % 8
                                          : pick == 1 ? 4096 - rng() % 24
                                                      : 1 + rng() % 4096;
                // Lengths run from 3 to 18, the range that the four-bit length field can express.
                items.push_back(Lz77Item::Reference(distance, 3 + rng() % 16));
            } else {
                // Three quarters of the literals are lower-case letters and the rest any byte.
                // Taken as run-length controls, letters announce repeats of 97 to 122 bytes, so
                // method 3 gets long runs from them.
                items.push_back(Lz77Item::Byte(static_cast<std::uint8_t>(rng() % 4 ? 'a' + rng() % 26 : rng())));
            }
        }
        const std::string stream = EncodeLz77Items(items);
        const std::string expected = Expand(items);
        ASSERT_EQ(Unpack(2, stream, expected.size()), expected) << round;
        // The remainder is taken by size plus one, so both an empty buffer and the full length can
        // come up.
        const std::size_t cut = rng() % (expected.size() + 1);
        ASSERT_EQ(Unpack(2, stream, cut), expected.substr(0, cut)) << round;

        // One run-length input byte yields at most 127 output bytes, so 128 times the size cannot
        // be filled and the decoded runs are complete.
        std::vector<char> big(expected.size() * 128 + 16);
        const std::string runs(big.data(), kv::Decompress(1, expected, big));
        ASSERT_EQ(Unpack(3, stream, runs.size()), runs) << round;
        ASSERT_EQ(Unpack(3, stream, runs.size() / 2), runs.substr(0, runs.size() / 2)) << round;
    }
}

// The run state belongs to the thread: a control byte taken on one thread leaves the
// state of another thread alone, and each decompression starts afresh.
TEST(RunLengthStep, StateIsPerThreadAndResetByEveryDecompression) {
    char buffer[16] = {};
    kv::TkvDecompressTarget target(buffer);
    // The step answers the number of bytes it wrote. A control byte writes nothing, so the answer
    // is 0 and only the state changes.
    EXPECT_EQ(kv::RunLengthStep(target, 0x83), 0);  // three literals announced here
    std::thread other([] {
        char b[4] = {};
        kv::TkvDecompressTarget t(b);
        EXPECT_EQ(kv::RunLengthStep(t, 'X'), 0);  // a control byte on this thread
        EXPECT_EQ(kv::RunLengthStep(t, 'Y'), 4);  // 'X' (88) copies, cut at the buffer
    });
    // Joining here makes sure that the other thread has finished its own run before this thread
    // goes on with its literals.
    other.join();
    // 'a' is 0x61, which would be taken as a repeat control and answer 0 if the announced literals
    // had been lost. The answer 1 shows that this thread still had them pending.
    EXPECT_EQ(kv::RunLengthStep(target, 'a'), 1);
    EXPECT_EQ(target.Written(), 1u);
    EXPECT_EQ(buffer[0], 'a');

    // Two literals are still announced on this thread; a decompression starts anew.
    EXPECT_EQ(Unpack(1, Bytes({0x03, 'D'}), 8), "DDD");

    // Threads decompressing at once each keep their own state.
    std::vector<std::thread> threads;
    // One slot for each thread. The vector keeps its size while they run and each thread changes
    // only its own element, so no lock is needed.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            std::string input;
            // Run lengths vary from 1 to 9 and depend on t, so the threads work on different data
            // and a state shared between them would spoil the results.
            for (int i = 0; i < 3000; ++i) input.append(1 + (i * (t + 3)) % 9, static_cast<char>('a' + (i + t) % 26));
            const std::string packed = kvtest::hlp::Pack(1, input);
            std::vector<char> out(input.size());
            for (int round = 0; round < 50; ++round) {
                const std::size_t n = kv::Decompress(1, packed, out);
                if (n != input.size() || std::string(out.data(), n) != input) ++failures[t];
            }
        });
    }
    // The counters may be read only after the joins, which order the threads' writes before the
    // comparison below.
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

// The caller keeps the state, so a run may go on in the next output buffer. 0x84 announces four
// literals; a, b and c fill the first row while one literal stays pending. The second row takes d,
// and then 0x02 e gives ee.
TEST(RunLengthStep, ExplicitStateRunsOnAcrossPiecesOfOutput) {
    std::uint8_t state = 0;
    char row1[3] = {}, row2[3] = {};
    kv::TkvDecompressTarget t1(row1), t2(row2);
    const std::string stream = Bytes({0x84, 'a', 'b', 'c', 'd', 0x02, 'e'});
    std::size_t i = 0;
    while (!t1.Full()) kv::RunLengthStep(state, t1, static_cast<std::uint8_t>(stream[i++]));
    while (!t2.Full()) kv::RunLengthStep(state, t2, static_cast<std::uint8_t>(stream[i++]));
    EXPECT_EQ(std::string(row1, 3), "abc");
    EXPECT_EQ(std::string(row2, 3), "dee");
}

// Scan is the reader under test and Used the number of bytes it must consume, which tells the
// short form from the long one even where the values agree.
struct NumberCase {
    const char* Name;
    std::string Bytes;
    std::int32_t (*Scan)(kv::TkvWinHelpCursor&);
    std::int32_t Expected;
    std::size_t Used;
};

void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.Name; }

class Numbers : public ::testing::TestWithParam<NumberCase> {};

TEST_P(Numbers, ReadsTheValueAndMovesPastIt) {
    const auto& c = GetParam();
    const std::string data = c.Bytes + "\x55\x55\x55";  // trailing bytes that must stay unread
    kv::TkvWinHelpCursor cursor(data);
    EXPECT_EQ(c.Scan(cursor), c.Expected);
    EXPECT_EQ(cursor.Position(), c.Used);
}

// The lowest bit of the first byte chooses the long form, and the value is the little-endian
// number shifted right by one. 0x03 0x01 is 0x0103, or 259, and gives 129. Signed forms subtract
// half their range: 0xC9 0x80 is 0x80C9, shifted to 16484, less 16384 gives 100. Short forms take
// one byte for the short types and two for the long types.
INSTANTIATE_TEST_SUITE_P(
    Table, Numbers,
    ::testing::Values(NumberCase{"UnsignedShortShort", "\x02", kv::ScanUnsignedShort, 1, 1},
                      NumberCase{"UnsignedShortLong", "\x03\x01", kv::ScanUnsignedShort, 129, 2},
                      NumberCase{"UnsignedShortLargest", "\xFF\xFF", kv::ScanUnsignedShort, 32767, 2},
                      NumberCase{"SignedShortZero", "\x80", kv::ScanSignedShort, 0, 1},
                      NumberCase{"SignedShortLowest", "\x00"s, kv::ScanSignedShort, -64, 1},
                      NumberCase{"SignedShortLong", "\xC9\x80", kv::ScanSignedShort, 100, 2},
                      NumberCase{"SignedShortLongLowest", "\x01\x00"s, kv::ScanSignedShort, -16384, 2},
                      NumberCase{"UnsignedLongShort", "\x00\x02"s, kv::ScanUnsignedLong, 256, 2},
                      NumberCase{"UnsignedLongLong", "\x01\x00\x00\x80"s, kv::ScanUnsignedLong, 0x40000000, 4},
                      NumberCase{"UnsignedLongLargest", "\xFF\xFF\xFF\xFF", kv::ScanUnsignedLong, 0x7FFFFFFF, 4},
                      NumberCase{"SignedLongShort", "\x00\x80"s, kv::ScanSignedLong, 0, 2},
                      NumberCase{"SignedLongLongZero", "\x01\x00\x00\x80"s, kv::ScanSignedLong, 0, 4},
                      NumberCase{"SignedLongLowest", "\x01\x00\x00\x00"s, kv::ScanSignedLong, -0x40000000, 4}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(Numbers, RoundTripTheWritersEncodingsInBothForms) {
    using kvtest::hlp::NumberForm;
    std::mt19937 rng(7);
    kvtest::hlp::ByteWriter w;
    struct Expect {
        int Kind;
        std::int64_t Value;
    };
    std::vector<Expect> expected;
    for (int i = 0; i < 2000; ++i) {
        const int kind = i % 4;
        // 3 and 4 have no common factor, so each of the four kinds is written in both forms.
        const auto form = i % 3 == 0 ? NumberForm::Long : NumberForm::Auto;
        switch (kind) {
            case 0: {
                std::uint32_t v = rng() % (i % 2 ? 0x80 : 0x8000);
                kvtest::hlp::PutUnsignedShort(w, v, form);
                expected.push_back({kind, v});
                break;
            }
            case 1: {
                // Covers the full range of the long form, -16384 to 16383.
                std::int32_t v = static_cast<std::int32_t>(rng() % 32768) - 16384;
                kvtest::hlp::PutSignedShort(w, v, form);
                expected.push_back({kind, v});
                break;
            }
            case 2: {
                std::uint32_t v = rng() % (i % 2 ? 0x8000u : 0x80000000u);
                kvtest::hlp::PutUnsignedLong(w, v, form);
                expected.push_back({kind, v});
                break;
            }
            default: {
                std::int32_t v = static_cast<std::int32_t>(rng() % 0x80000000u) - 0x40000000;
                kvtest::hlp::PutSignedLong(w, v, form);
                expected.push_back({kind, v});
            }
        }
    }
    // The order must follow the kinds in the switch above, because Kind is used as the index.
    std::int32_t (*scans[])(kv::TkvWinHelpCursor&) = {kv::ScanUnsignedShort, kv::ScanSignedShort,
                                                      kv::ScanUnsignedLong, kv::ScanSignedLong};
    kv::TkvWinHelpCursor cursor(w.Data());
    // The numbers stand back to back, so one wrong length would shift all later reads; ASSERT
    // stops at the first mismatch.
    for (const auto& e : expected) ASSERT_EQ(scans[e.Kind](cursor), e.Value);
    EXPECT_TRUE(cursor.AtEnd());
}

// The first byte fixes how many bytes are needed: 0x01 asks for a second byte in the short types
// and for three more in the long ones, and 0x02 still needs a second byte in a long type. A failed
// read must leave the cursor where it was.
TEST(Numbers, ANumberCutShortRaisesTheDamagedFileError) {
    for (const auto& [bytes, scan] : std::vector<std::pair<std::string, std::int32_t (*)(kv::TkvWinHelpCursor&)>>{
             {"", kv::ScanUnsignedShort},
             {"\x01", kv::ScanUnsignedShort},
             {"\x01", kv::ScanSignedShort},
             {"\x02", kv::ScanUnsignedLong},
             {"\x01\x00\x00"s, kv::ScanUnsignedLong},
             {"\x01\x00\x00"s, kv::ScanSignedLong}}) {
        kv::TkvWinHelpCursor cursor(bytes);
        EXPECT_THROW(scan(cursor), kv::EParseFileError) << bytes.size();
        EXPECT_EQ(cursor.Position(), 0u);
    }
}

TEST(SplitAtBlanks, CutsAtEverySingleBlank) {
    struct Case {
        std::u16string Text;
        std::vector<std::string> Words;
    };
    for (const auto& c : std::vector<Case>{{u"a  b", {"a", "", "b"}},
                                           {u"a b ", {"a", "b"}},
                                           {u"", {}},
                                           {u" lead", {"", "lead"}},
                                           {u"one", {"one"}},
                                           {u"caf\u00e9 au lait", {"caf\xe9", "au", "lait"}}}) {
        // The old entry shows that the list is replaced and not appended to. A leading or doubled
        // blank yields an empty word, but a blank at the very end adds none.
        std::vector<std::string> list = {"left over"};
        kv::SplitAtBlanks(c.Text, list);
        EXPECT_EQ(list, c.Words);
    }
}

// ColorToHex takes red from the lowest byte: 0x00336699 has 0x99, 0x66 and 0x33 from the bottom
// up, giving 996633. The top byte is ignored. RGBToHex takes its three bytes in array order and
// keeps leading zeros.
TEST(Colours, SixUpperCaseDigitsRedFirst) {
    EXPECT_EQ(kv::ColorToHex(0x00336699), "996633");
    EXPECT_EQ(kv::ColorToHex(0x00ABCDEF), "EFCDAB");
    EXPECT_EQ(kv::ColorToHex(static_cast<std::int32_t>(0xFF000000u)), "000000");
    const std::uint8_t rgb[3] = {0x0A, 0xFF, 0x00};
    EXPECT_EQ(kv::RGBToHex(rgb), "0AFF00");
}

}  // namespace
