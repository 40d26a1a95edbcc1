/*
 * Checks how internal files are looked up by name in a WinHelp file, using help files that a
 * fixture writer builds and, for some tests, damages. A lookup goes from the file header to the
 * directory, down its index pages to one leaf, and from there to the file's own header and data.
 * OnDisk puts the bytes in a temporary folder and ReadInternalFile opens the stream for the length
 * of one lookup, so the tests also watch the use count. A name that is not stored answers false,
 * while a damaged structure raises EParseFileError.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "fixtures/kvHlpBytes.h"
#include "fixtures/kvHlpFileWriter.h"
#include "fixtures/kvTempDir.h"
#include "WinHelp/kvWinHelpFileSystem.h"

namespace {

using namespace std::string_literals;
using kvtest::hlp::HlpFile;
using kvtest::hlp::HlpOptions;
using kvtest::hlp::InternalFile;
using kvtest::hlp::LE16;
using kvtest::hlp::LE32;
using kvtest::hlp::Patched;

// A help file on disk and the reader's stream on it.
struct OnDisk {
    explicit OnDisk(const std::string& bytes) : stream(kv::fmOpenRead) {
        stream.SetFileName(dir.Write("help.hlp", bytes));
    }
    // The internal file's data, or "<absent>".
    std::string Read(std::string_view name) {
        std::string data;
        // The marker keeps a missing file apart from one that is present but empty, which reads as
        // "".
        return kv::ReadInternalFile(stream, name, data) ? data : "<absent>";
    }
    // Declared before the stream so that it is built first and destroyed last: the folder outlives
    // the stream that works on a file in it.
    kvtest::TempDir dir;
    kv::TkvReaderStream stream;
};

// Sizes cycle through 0, 3, 6 and so on up to 18, so every seventh file is empty. The filling
// letter changes with the number, so neighbouring files cannot be mistaken for each other.
std::vector<InternalFile> Numbered(int count) {
    std::vector<InternalFile> files;
    for (int i = 0; i < count; ++i)
        files.push_back({kvtest::hlp::NumberedName(i), std::string(static_cast<std::size_t>(i % 7) * 3, char('a' + i % 26))});
    return files;
}

// Pins the writer's layout byte by byte, since the other tests rely on it. The 16-byte file
// header, a 9-byte internal file header and the 2 data bytes put the directory at 27. Its own
// 9-byte header, the 38-byte tree header and one page of 1024 bytes bring the file to 1098.
TEST(HlpWriter, LaysOutTheFileHeaderInternalFilesAndDirectory) {
    const HlpFile f = kvtest::hlp::WriteHlpFile({{"|A", "xy"}});
    std::string expected = "\x3F\x5F\x03\x00"s + LE32(27) + "\xFF\xFF\xFF\xFF" + LE32(1098);
    expected += LE32(2) + LE32(2) + "\0xy"s;
    expected += LE32(38 + 1024) + LE32(38 + 1024) + "\0"s;
    expected += "\x3B\x29\x02\x04\x00\x04z4"s + std::string(14, '\0') + LE16(0) + LE16(0) + LE16(0) + LE16(0xFFFF) +
                LE16(1) + LE16(1) + LE32(1);
    expected += LE16(0) + LE16(1) + LE16(0xFFFF) + LE16(0xFFFF) + "|A\0"s + LE32(16);
    expected.resize(1098, '\0');
    EXPECT_EQ(f.Bytes, expected);
    EXPECT_EQ(f.DirectoryStart, 27u);
}

TEST(FindInternalFile, FindsAFileAndPositionsTheStreamAtItsData) {
    OnDisk disk(kvtest::hlp::WriteHlpFile({{"|SYSTEM", "system data"}, {"|TOPIC", "topics"}}).Bytes);
    // Holds the stream open for the whole test, as FindInternalFile works on an open stream and
    // leaves its position at the data for the caller to read.
    kv::TkvStreamUse stream(disk.stream);
    std::uint32_t size = 99;
    ASSERT_TRUE(kv::FindInternalFile(*stream, "|TOPIC", size));
    EXPECT_EQ(size, 6u);
    std::string data(size, '\0');
    stream->ReadBuffer(data.data(), size);
    EXPECT_EQ(data, "topics");

    // Names compare with regard to case; a miss answers size 0.
    for (const char* missing : {"|system", "|SYSTE", "|SYSTEMS", "", "|Topic"}) {
        // Set again before each lookup, so that the 0 expected afterwards must have been written
        // by the call.
        size = 99;
        EXPECT_FALSE(kv::FindInternalFile(*stream, missing, size)) << missing;
        EXPECT_EQ(size, 0u);
    }
    // The name ends at a NUL.
    EXPECT_TRUE(kv::FindInternalFile(*stream, "|SYSTEM\0junk"s, size));
    EXPECT_EQ(size, 11u);
}

// A MaxLeaf or MaxIndex of 0 leaves the page size as the only limit on entries. MinLevels is a
// lower bound on the depth of the tree.
struct TreeShape {
    const char* Name;
    int Files;
    int MaxLeaf;
    int MaxIndex;
    std::uint16_t PageSize;
    int MinLevels;
};

void PrintTo(const TreeShape& c, std::ostream* os) { *os << c.Name; }

class DirectoryShapes : public ::testing::TestWithParam<TreeShape> {};

// Every name is found with its own data, and names between, before and after the
// stored ones are not, whatever the shape of the directory tree.
TEST_P(DirectoryShapes, FindsEveryNameAndNoOther) {
    const auto& c = GetParam();
    HlpOptions o;
    o.Directory.MaxLeafEntries = c.MaxLeaf;
    o.Directory.MaxIndexEntries = c.MaxIndex;
    o.Directory.PageSize = c.PageSize;
    const auto files = Numbered(c.Files);
    const HlpFile f = kvtest::hlp::WriteHlpFile(files, o);
    // Makes sure that the writer really built a tree of the wanted depth; a flatter one would pass
    // the lookups without testing the descent.
    ASSERT_GE(f.Directory.Levels, c.MinLevels);
    OnDisk disk(f.Bytes);
    for (const auto& file : files) {
        ASSERT_EQ(disk.Read(file.Name), file.Data) << file.Name;
        // The longer name sorts directly after the stored one and before the next number: |F00050
        // lies between |F0005 and |F0006.
        EXPECT_EQ(disk.Read(file.Name + "0"), "<absent>") << file.Name;
    }
    // One name before all stored ones, one that is only their common prefix, and one after them.
    EXPECT_EQ(disk.Read("|A"), "<absent>");
    EXPECT_EQ(disk.Read("|F"), "<absent>");
    EXPECT_EQ(disk.Read("|G"), "<absent>");
    EXPECT_EQ(disk.stream.UseCount(), 0);
    EXPECT_EQ(disk.stream.Stream(), nullptr);
}

// A leaf entry for a name like |F0005 takes 11 bytes: six characters, a NUL and a 4-byte offset.
// After the 8-byte page header a 64-byte page holds at most five of them, so 60 files need several
// leaves, whereas 40 files take 448 bytes and fit one page of 1024.
INSTANTIATE_TEST_SUITE_P(Shapes, DirectoryShapes,
                         ::testing::Values(TreeShape{"OneFile", 1, 0, 0, 1024, 1},
                                           TreeShape{"OneLeaf", 40, 0, 0, 1024, 1},
                                           TreeShape{"TwoLevelsByPageSize", 700, 0, 0, 1024, 2},
                                           TreeShape{"TwoLevelsSmallPages", 60, 0, 0, 64, 2},
                                           TreeShape{"ThreeLevels", 50, 3, 2, 1024, 3},
                                           TreeShape{"FourLevels", 90, 2, 2, 1024, 4},
                                           TreeShape{"OneEntryPerLeaf", 9, 1, 0, 1024, 2}),
                         [](const auto& info) { return std::string(info.param.Name); });

// Bytes from 0x80 up must sort after 0x7F. With a signed comparison |TOPIC\x80 would come before
// |TOPIC, and the descent would take the wrong child.
TEST(FindInternalFile, NamesThatSortNearEachOtherAsUnsignedBytes) {
    std::vector<InternalFile> files;
    for (const char* name : {"|TOPIC", "|TOPIC1", "|TOPIC\x7F", "|TOPIC\x80", "|TOPIC\xFF", "|TOPIB", "|TOPID", "|Topic",
                             "|topic", "|TTLBTREE", "|T", "|\xE9t\xE9", "|bm1", "|bm10", "|bm2", "TOPIC", "\x01"})
        files.push_back({name, std::string("data of ") + name});
    // With one entry per leaf the index pages decide nearly everything; with more, the search
    // inside the leaf matters too.
    for (int maxLeaf : {1, 2, 3}) {
        HlpOptions o;
        o.Directory.MaxLeafEntries = maxLeaf;
        o.Directory.MaxIndexEntries = 2;
        OnDisk disk(kvtest::hlp::WriteHlpFile(files, o).Bytes);
        for (const auto& file : files) EXPECT_EQ(disk.Read(file.Name), file.Data) << maxLeaf << " " << file.Name;
        // The missing names fall between close neighbours, such as |TOPIC0 between |TOPIC and
        // |TOPIC1, or just after the last of a group, such as |bm3.
        for (const char* missing : {"|TOPIC0", "|TOPIC\x81", "|TOPIC\xFE", "|TOPIA", "|TOPICS", "|bm", "|bm3", "|\xE9"})
            EXPECT_EQ(disk.Read(missing), "<absent>") << maxLeaf << " " << missing;
    }
}

// Size 0 is a valid answer and must not be taken for a miss, so the expected result is an empty
// string and not the marker.
TEST(FindInternalFile, EmptyInternalFilesAreFoundWithSizeZero) {
    OnDisk disk(kvtest::hlp::WriteHlpFile({{"|CONTEXT", ""}, {"|KWDATA", "", 40}, {"|SYSTEM", "s"}}).Bytes);
    EXPECT_EQ(disk.Read("|CONTEXT"), "");
    EXPECT_EQ(disk.Read("|KWDATA"), "");
    EXPECT_EQ(disk.Read("|SYSTEM"), "s");
}

TEST(FindInternalFile, AFileWithoutTheMagicHasNoInternalFiles) {
    HlpOptions o;
    // Differs from the real magic 0x00035F3F only in the lowest bit. A wrong magic, a file shorter
    // than the 16-byte header and an empty file all count as having no internal files, and none of
    // them raises an error.
    o.Magic = 0x00035F3E;
    OnDisk disk(kvtest::hlp::WriteHlpFile({{"|SYSTEM", "s"}}, o).Bytes);
    EXPECT_EQ(disk.Read("|SYSTEM"), "<absent>");
    OnDisk tiny("\x3F\x5F\x03\x00 short"s);
    EXPECT_EQ(tiny.Read("|SYSTEM"), "<absent>");
    OnDisk empty("");
    EXPECT_EQ(empty.Read("|SYSTEM"), "<absent>");
}

TEST(FindInternalFile, AnEmptyDirectoryFindsNothing) {
    OnDisk disk(kvtest::hlp::WriteHlpFile({}).Bytes);
    EXPECT_EQ(disk.Read("|SYSTEM"), "<absent>");
    EXPECT_EQ(disk.Read(""), "<absent>");
}

// The lookup follows the index keys and does not walk the leaf chain: a name stored
// in a later leaf than the one the index leads to is not found.
TEST(FindInternalFile, ANameInAnotherLeafThanTheIndexNamesIsNotFound) {
    HlpOptions o;
    // Writes the directory in the order given, which is what allows leaves that are out of
    // sequence.
    o.KeepOrder = true;
    o.Directory.MaxLeafEntries = 2;
    // Leaves [|B |D] [|A |E]: the index sends everything from "|A" on to the second leaf.
    OnDisk disk(kvtest::hlp::WriteHlpFile({{"|B", "b"}, {"|D", "d"}, {"|A", "a"}, {"|E", "e"}}, o).Bytes);
    EXPECT_EQ(disk.Read("|A"), "a");
    EXPECT_EQ(disk.Read("|E"), "e");
    // |B sorts after the key |A, so the search goes to the second leaf, which holds only |A and
    // |E.
    EXPECT_EQ(disk.Read("|B"), "<absent>");
    EXPECT_EQ(disk.Read("|D"), "<absent>");
}

// A name field ends at a NUL or after 19 bytes, whichever comes first. |B is stored as well to
// show that entries around the long name are still read from the right place.
TEST(FindInternalFile, NamesWithoutANulWithinNineteenBytesAreReadAsNineteenBytes) {
    HlpOptions o;
    const std::string longName = "|ABCDEFGHIJKLMNOPQR";  // 19 bytes
    o.RawNames = {longName};
    OnDisk disk(kvtest::hlp::WriteHlpFile({{longName, "long"}, {"|B", "b"}}, o).Bytes);
    EXPECT_EQ(disk.Read(longName), "long");
    EXPECT_EQ(disk.Read(longName + "S"), "<absent>");
    EXPECT_EQ(disk.Read("|B"), "b");
}

// Offsets, sizes and page numbers that lead outside the file, and loops of pages,
// raise the damaged-file error; the stream is released all the same.
TEST(FindInternalFile, DamagedDirectoriesRaiseTheDamagedFileError) {
    const std::vector<InternalFile> files = Numbered(30);
    const HlpFile good = kvtest::hlp::WriteHlpFile(files);
    HlpOptions twoLevels;
    twoLevels.Directory.MaxLeafEntries = 4;
    const HlpFile deep = kvtest::hlp::WriteHlpFile(files, twoLevels);
    ASSERT_EQ(deep.Directory.Levels, 2);
    // The position of the root index page in the file; the number of its leftmost child lies 4
    // bytes into the page, where two of the cases below patch it.
    const std::size_t rootAt = deep.DirectoryData() + deep.Directory.PageOffset(deep.Directory.RootPage);

    // Writes the same files again with a single option changed, so each case differs from the good
    // file in one respect.
    auto with = [&](auto change) {
        HlpOptions o;
        change(o);
        return kvtest::hlp::WriteHlpFile(files, o).Bytes;
    };
    const std::string name = "|F0005";
    struct Case {
        const char* What;
        std::string Bytes;
        std::string Name = "|F0005";  // the name looked up
    };
    // "Just past the end" is one byte too many: after the 9-byte header, size minus offset minus 9
    // bytes remain, and the case claims size minus offset minus 8. |Z sorts after every stored
    // name, so the search runs through all the entries that the false count claims. |A and |F0000
    // lead to the leftmost child, the one that is patched.
    const std::vector<Case> cases = {
        {"directory start past the end", with([](HlpOptions& o) { o.DirectoryStart = 1u << 30; })},
        {"directory start near the end", with([&](HlpOptions& o) { o.DirectoryStart = good.Bytes.size() - 20; })},
        {"file offset past the end", with([&](HlpOptions& o) { o.Offsets[name] = 0xFFFFFFF0u; })},
        {"file header cut by the end", with([&](HlpOptions& o) { o.Offsets[name] = good.Bytes.size() - 4; })},
        {"used space past the end", with([&](HlpOptions& o) { o.UsedSpace[name] = 0x7FFFFFFFu; })},
        {"used space just past the end",
         with([&](HlpOptions& o) { o.UsedSpace[name] = good.Bytes.size() - good.Offsets.at(name) - 8; })},
        {"root page past the end", with([](HlpOptions& o) { o.Directory.RootPage = 100; })},
        {"negative root page", with([](HlpOptions& o) { o.Directory.RootPage = -2; })},
        {"more levels than the tree has", with([](HlpOptions& o) { o.Directory.Levels = 3; })},
        {"page size zero", Patched(good.Bytes, good.DirectoryData() + 4, LE16(0))},
        {"page size larger than the file", Patched(good.Bytes, good.DirectoryData() + 4, LE16(0xFFFF))},
        {"entry count beyond the page", Patched(good.Bytes, good.DirectoryData() + 38 + 2, LE16(0x7FFF)), "|Z"},
        // The root's leftmost child is the root itself, and the tree claims more levels.
        {"loop of index pages",
         Patched(Patched(deep.Bytes, rootAt + 4, LE16(static_cast<std::uint16_t>(deep.Directory.RootPage))),
                 deep.DirectoryData() + 32, LE16(5)),
         "|A"},
        {"child page past the end", Patched(deep.Bytes, rootAt + 4, LE16(0x7FFF)), "|F0000"},
    };
    for (const auto& c : cases) {
        OnDisk disk(c.Bytes);
        std::string data;
        EXPECT_THROW(kv::ReadInternalFile(disk.stream, c.Name, data), kv::EParseFileError) << c.What;
        // The use count must return to 0 although the lookup was left by an exception; otherwise
        // the file would stay open.
        EXPECT_EQ(disk.stream.UseCount(), 0) << c.What;
        EXPECT_EQ(disk.stream.Stream(), nullptr) << c.What;
    }
}

// Read opens a use of its own inside the outer one. Afterwards the count is back at 1 and the
// stream object is the same, so the inner use neither closed nor reopened the file.
TEST(ReadInternalFile, ANestedUseSharesTheOpenStreamAndLeavesItOpen) {
    OnDisk disk(kvtest::hlp::WriteHlpFile({{"|SYSTEM", "s"}, {"|FONT", "f"}}).Bytes);
    kv::TkvStreamUse outer(disk.stream);
    EXPECT_EQ(disk.Read("|FONT"), "f");
    EXPECT_EQ(disk.stream.UseCount(), 1);
    EXPECT_EQ(disk.stream.Stream(), &*outer);
}

TEST(StreamPrimitives, ReadLittleEndianNumbersAndKeyStrings) {
    kvtest::TempDir dir;
    // The literal is split so that abc does not extend the escape \x07 and the digit 0 does not
    // join the \0 before it.
    kv::TAliasFileStream s(dir.Write("p.bin", "\x01\x02\x03\x04\x05\x06\x07" "abc\0" "0123456789ABCDEFGHIJ"s), kv::fmOpenRead);
    EXPECT_EQ(kv::ReadByte(s), 0x01);
    EXPECT_EQ(kv::ReadWord(s), 0x0302);
    EXPECT_EQ(kv::ReadDWord(s), 0x07060504u);
    EXPECT_EQ(kv::ReadKeyString(s, 19), "abc");
    // Seven bytes of numbers, then abc and its NUL, which is consumed with the string: 7 + 4 = 11.
    EXPECT_EQ(s.Position(), 11);
    EXPECT_EQ(kv::ReadKeyString(s, 19), "0123456789ABCDEFGHI");  // 19 bytes, no NUL among them
    EXPECT_EQ(kv::ReadByte(s), 'J');
    EXPECT_THROW(kv::ReadByte(s), kv::EReadError);
    EXPECT_THROW(kv::ReadKeyString(s, 19), kv::EReadError);
}

// Truncated and flipped copies of the fixtures: every lookup answers a file, no file
// or the damaged-file error; it never reads past the file, crashes or hangs.
TEST(FindInternalFile, TruncatedAndCorruptedCopiesAnswerFailure) {
    HlpOptions deep;
    deep.Directory.MaxLeafEntries = 3;
    deep.Directory.MaxIndexEntries = 2;
    const std::vector<InternalFile> files = Numbered(25);
    const std::vector<HlpFile> fixtures = {kvtest::hlp::WriteHlpFile(files), kvtest::hlp::WriteHlpFile(files, deep)};
    std::mt19937 rng(2024);
    // One folder and one stream serve all the copies, so a use left open by one lookup would be
    // noticed at the next check.
    kvtest::TempDir dir;
    kv::TkvReaderStream stream(kv::fmOpenRead);
    int found = 0, failed = 0;
    auto probe = [&](const std::string& bytes, const HlpFile& original, std::size_t cut) {
        stream.SetFileName(dir.Write("damaged.hlp", bytes));
        for (const auto& file : files) {
            std::string data;
            try {
                if (kv::ReadInternalFile(stream, file.Name, data)) {
                    ++found;
                    // A file whose data the cut reaches is never answered whole.
                    const std::size_t end = original.Offsets.at(file.Name) + 9 + file.Data.size();
                    if (end > cut) {
                        EXPECT_NE(data, file.Data) << file.Name << " cut at " << cut;
                    }
                }
            } catch (const kv::EParseFileError&) {
                ++failed;
            }
            // Checked after successes, misses and errors alike. ASSERT leaves only the lambda, so
            // the remaining copies are still tried.
            ASSERT_EQ(stream.UseCount(), 0);
        }
    };
    for (const auto& f : fixtures) {
        for (int round = 0; round < 150; ++round) {
            // Always shorter than the file, so at least the last byte is lost. The directory comes
            // last, so most cuts damage it, but a cut in the unused end of its last page can leave
            // every file readable.
            const std::size_t cut = rng() % f.Bytes.size();
            probe(f.Bytes.substr(0, cut), f, cut);
        }
        for (int round = 0; round < 400; ++round) {
            std::string bytes = f.Bytes;
            // Flip bytes in the headers and the directory most of the time.
            for (int k = 0, flips = 1 + static_cast<int>(rng() % 3); k < flips; ++k) {
                // Half of the flips hit the first 16 bytes of the file or of the directory, and
                // the others may hit any byte.
                const std::size_t at = rng() % 2 ? rng() % 16 + (rng() % 2 ? f.DirectoryStart : 0)
                                                 : rng() % bytes.size();
                // The mask is 1 to 255 and never 0, so a flip always changes the byte it hits.
                bytes[std::min(at, bytes.size() - 1)] ^= static_cast<char>(1 + rng() % 255);
            }
            // Passing the full size switches off the check on cut data, since no file ends beyond
            // it. Flipped bytes may change the data without any error.
            probe(bytes, f, bytes.size());
        }
    }
    // Both outcomes must have occurred; otherwise the damage was too heavy or too light for the
    // loop to prove anything.
    EXPECT_GT(found, 0);
    EXPECT_GT(failed, 0);
}

}  // namespace
