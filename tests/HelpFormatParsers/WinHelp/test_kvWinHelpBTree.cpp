/*
 * Builds WinHelp B-trees in memory with a test writer and checks that the reader finds the same
 * pages, entries and errors. The writer also returns a layout with page numbers and offsets, which
 * serves both as the expected answer and as the map for patching single fields. The first test
 * compares the writer's bytes with a tree spelled out by hand, so that the later ones can rely on
 * it. Most trees use entries whose values follow from their number, so a value read back tells
 * which entry it came from. The last tests damage trees, first at chosen fields and then at random
 * with a fixed seed.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "fixtures/kvHlpBTreeWriter.h"
#include "fixtures/kvHlpBytes.h"
#include "WinHelp/kvWinHelpBTree.h"

namespace {

using namespace std::string_literals;
using kvtest::hlp::BTreeEntry;
using kvtest::hlp::BTreeLayout;
using kvtest::hlp::BTreeOptions;
using kvtest::hlp::LE16;
using kvtest::hlp::LE32;
using kvtest::hlp::Patched;

// Entries of a |CONTEXT-like tree: {u32 hash; u32 offset}, keyed by the hash.
std::vector<BTreeEntry> HashEntries(int count) {
    std::vector<BTreeEntry> entries;
    for (int i = 0; i < count; ++i) {
        // The hashes must ascend, as the entries are handed over in key order. The largest tree
        // here ends at 4999 * 7919 = 39,587,081, far from wrapping in 32 bits. Entry 2 has the key
        // 15838 and the offset 32.
        const auto hash = static_cast<std::uint32_t>(i) * 7919u;
        entries.push_back({LE32(hash), LE32(hash) + LE32(static_cast<std::uint32_t>(i) * 16)});
    }
    return entries;
}

// Small limits force many pages, and so several levels, out of few entries; with zero the page
// size decides. Each "L4" entry takes 8 bytes, two fields of 4.
BTreeLayout HashTree(int count, int maxLeaf = 0, int maxIndex = 0, std::uint16_t pageSize = 2048) {
    BTreeOptions o;
    o.Structure = "L4";
    o.MaxLeafEntries = maxLeaf;
    o.MaxIndexEntries = maxIndex;
    o.PageSize = pageSize;
    return kvtest::hlp::WriteBTree(HashEntries(count), o);
}

std::string MessageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const kv::Exception& e) {
        return e.what();
    }
    return "<none>";
}

TEST(BTreeWriter, LaysOutLeafChainAndIndexPages) {
    // Two entries at one per leaf give leaves on pages 0 and 1 and an index page 2 above them, the
    // smallest tree with a leaf chain and a root of its own.
    const BTreeLayout t = HashTree(2, 1);
    ASSERT_EQ(t.Levels, 2);
    ASSERT_EQ(t.RootPage, 2);
    // The structure string is padded to 16 bytes, which brings the header to 38. Other tests patch
    // it by offset: the page size at 4 and the total entry count at 34. The s suffix keeps the NUL
    // bytes inside the literal.
    std::string header = "\x3B\x29\x02\x00"s + LE16(2048) + "L4"s + std::string(14, '\0') + LE16(0) + LE16(0) +
                         LE16(2) + LE16(0xFFFF) + LE16(3) + LE16(2) + LE32(2);
    EXPECT_EQ(t.Bytes.substr(0, 38), header);
    EXPECT_EQ(t.Bytes.size(), 38u + 3 * 2048);
    // A leaf starts with 8 bytes: a zero word, the entry count, the previous page and the next
    // page, with 0xFFFF where the chain ends. The index page has only 6: its third word is the
    // first child, and each key is followed by the child for entries from that key on, here 7919
    // and page 1.
    EXPECT_EQ(t.Bytes.substr(t.PageOffset(0), 16), LE16(0) + LE16(1) + LE16(0xFFFF) + LE16(1) + LE32(0) + LE32(0));
    EXPECT_EQ(t.Bytes.substr(t.PageOffset(1), 16), LE16(0) + LE16(1) + LE16(0) + LE16(0xFFFF) + LE32(7919) + LE32(16));
    EXPECT_EQ(t.Bytes.substr(t.PageOffset(2), 12), LE16(0) + LE16(1) + LE16(0) + LE32(7919) + LE16(1));
}

struct Shape {
    const char* Name;
    int Entries, MaxLeaf, MaxIndex;
    std::uint16_t PageSize;
    int Levels;
};

// GoogleTest finds this function by its argument type and prints the shape's name in place of its
// raw bytes.
void PrintTo(const Shape& s, std::ostream* os) { *os << s.Name; }

class TreeShapes : public ::testing::TestWithParam<Shape> {};

TEST_P(TreeShapes, EntriesByIndexFollowTheLeafChain) {
    const auto& s = GetParam();
    const BTreeLayout t = HashTree(s.Entries, s.MaxLeaf, s.MaxIndex, s.PageSize);
    ASSERT_EQ(t.Levels, s.Levels);
    kv::TBTreeDirectory tree(t.Bytes);
    EXPECT_EQ(tree.TotalEntries(), static_cast<std::uint32_t>(s.Entries));
    EXPECT_EQ(tree.LeafPageCount(), static_cast<std::int32_t>(t.LeafPages.size()));
    // The reader holds one index page per level and not the whole index: ThreeLevels has 15 leaves
    // and so several pages on its middle level, yet two are expected.
    EXPECT_EQ(tree.IndexPages().size(), static_cast<std::size_t>(s.Levels - 1));
    if (s.Levels > 1)
        EXPECT_EQ(tree.RootPageAddress(), t.PageOffset(t.RootPage));
    else
        EXPECT_FALSE(tree.RootPageAddress().has_value());
    for (std::int32_t i = 0; i < tree.LeafPageCount(); ++i) {
        EXPECT_EQ(tree.LeafPage(i).PageAddress(), t.PageOffset(t.LeafPages[i]));
        EXPECT_EQ(tree.LeafPage(i).EntryCount(), static_cast<std::int32_t>(t.LeafCounts[i]));
    }
    // Reads each entry by its global number. Entry n must hold n * 7919 and n * 16, so a wrong
    // step from one leaf to the next shows at the first entry after it.
    for (std::int32_t n = 0; n < s.Entries; ++n) {
        kv::TkvWinHelpCursor c = tree.EntryCursor(n);
        ASSERT_EQ(c.Position(), tree.EntryByIndex(n));
        ASSERT_EQ(c.ReadU32(), static_cast<std::uint32_t>(n) * 7919u);
        ASSERT_EQ(c.ReadU32(), static_cast<std::uint32_t>(n) * 16u);
    }
}

// The shapes reach their levels in different ways. A 64-byte page has 56 bytes after its header,
// room for 7 entries, so 300 entries need at least 43 leaves without a set limit; a 2048-byte page
// holds up to 255, so 5000 need at least 20.
INSTANTIATE_TEST_SUITE_P(Shapes, TreeShapes,
                         ::testing::Values(Shape{"OneLeaf", 100, 0, 0, 2048, 1},
                                           Shape{"TwoLevels", 5000, 0, 0, 2048, 2},
                                           Shape{"ThreeLevels", 60, 4, 3, 2048, 3},
                                           Shape{"SmallPages", 300, 0, 0, 64, 3}),
                         [](const auto& info) { return std::string(info.param.Name); });

struct Layout {
    const char* Structure;
    std::vector<std::string> Entries;  // the leaf entries, in order
};

// Each structure character stands for a field of a width (strings up to their NUL);
// entry starts follow from the widths.
TEST(TTreePage, EntryStartsFollowTheStructureString) {
    // The literals are split after "\0" because digits right behind it would be read as part of an
    // octal escape. Sixteen structure characters fill the header field with no NUL to end it, and
    // the empty structure gives entries of no width that share one start.
    const std::vector<Layout> layouts = {
        {"z4", {"ab\0" "1234"s, "\0" "5678"s, "longer name\0" "9abc"s}},
        {"Lz", {"1234x\0"s, "5678\0"s, "9abcdef\0"s}},
        {"F24", {"k\0" "22" "4444"s, "kw\0" "22" "4444"s, "\0" "22" "4444"s}},
        {"i2l", {"a\0" "22"s, "bb\0" "22"s, "\0" "22"s}},
        {"S4x2", {"s\0" "4444" "22"s, "\0" "4444" "22"s, "ss\0" "4444" "22"s}},
        {"2222222222222222", {std::string(32, 'a'), std::string(32, 'b'), std::string(32, 'c')}},
        {"", {"", "", ""}},
    };
    for (const auto& l : layouts) {
        BTreeOptions o;
        o.Structure = l.Structure;
        std::vector<BTreeEntry> entries;
        for (const auto& e : l.Entries) entries.push_back({e, e});
        kv::TBTreeDirectory tree(kvtest::hlp::WriteBTree(entries, o).Bytes);
        ASSERT_EQ(tree.LeafPageCount(), 1) << l.Structure;
        kv::TTreePage& page = tree.LeafPage(0);
        // The first entry follows the 38-byte tree header and the 8-byte leaf header. For "z4" the
        // entries are 7, 5 and 16 bytes long, so they start at 46, 53 and 58.
        std::size_t expected = 38 + 8;
        for (std::int32_t i = 0; i < 3; ++i) {
            EXPECT_EQ(page.EntryAt(i), expected) << l.Structure << " entry " << i;
            std::size_t cursor = expected;
            // SkipEntry moves the cursor in place and must arrive where EntryAt puts the next
            // entry, so both ways of finding a start are held to the same widths.
            page.SkipEntry(cursor);
            expected += l.Entries[static_cast<std::size_t>(i)].size();
            EXPECT_EQ(cursor, expected) << l.Structure << " entry " << i;
        }
    }
}

TEST(TTreePage, FailsWithTheDocumentedMessages) {
    BTreeOptions bang;
    bang.Structure = "z!4";
    kv::TBTreeDirectory withBang(kvtest::hlp::WriteBTree({{"a", "a\0" "1234"s}, {"b", "b\0" "1234"s}}, bang).Bytes);
    // Entry 0 starts right after the page header, so no structure character is looked at. Entry 1
    // is reached by skipping entry 0, and that meets the '!'.
    EXPECT_EQ(withBang.LeafPage(0).EntryAt(0), 46u);
    EXPECT_EQ(MessageOf([&] { withBang.LeafPage(0).EntryAt(1); }), "Error: Internal error 0044.");

    kv::TBTreeDirectory tree(HashTree(10).Bytes);
    kv::TTreePage& page = tree.LeafPage(0);
    EXPECT_EQ(MessageOf([&] { page.EntryAt(10); }), "Error: Internal error 0046!");
    EXPECT_EQ(MessageOf([&] { page.EntryAt(-1); }), "Error: Internal error 0046!");
    EXPECT_EQ(MessageOf([&] { tree.EntryByIndex(10); }), "Error: Context Record Index Out Of Bound !");
    EXPECT_EQ(MessageOf([&] { tree.EntryByIndex(-1); }), "Error: Context Record Index Out Of Bound !");
    EXPECT_THROW(tree.LeafPage(1), kv::EListError);

    // The header claims 12 entries while the leaves hold 10. Index 10 passes the range check
    // against the total, and the chain then ends before it is found, hence a different message
    // from the one above.
    BTreeOptions claimsMore;
    claimsMore.Structure = "L4";
    claimsMore.TotalEntries = 12;
    kv::TBTreeDirectory more(kvtest::hlp::WriteBTree(HashEntries(10), claimsMore).Bytes);
    EXPECT_NO_THROW(more.EntryByIndex(9));
    EXPECT_EQ(MessageOf([&] { more.EntryByIndex(10); }), "Error: Context Record not found!");
}

TEST(TBTreeDirectory, SmallTreesAndAbsentFiles) {
    // No bytes at all stand for a file that is absent and give a tree without entries. A header
    // that is merely cut short is damage and raises, as a later test shows.
    kv::TBTreeDirectory absent("");
    EXPECT_EQ(absent.LeafPageCount(), 0);
    EXPECT_EQ(absent.TotalEntries(), 0u);
    EXPECT_EQ(MessageOf([&] { absent.EntryByIndex(0); }), "Error: Context Record Index Out Of Bound !");

    // A tree without entries still has one leaf, with a count of zero and no next page.
    kv::TBTreeDirectory empty(HashTree(0).Bytes);
    ASSERT_EQ(empty.LeafPageCount(), 1);
    EXPECT_EQ(empty.LeafPage(0).EntryCount(), 0);
    EXPECT_EQ(empty.LeafPage(0).NextPage(), -1);

    kv::TBTreeDirectory one(HashTree(3).Bytes);
    EXPECT_EQ(one.LeafPageCount(), 1);
}

// Leaves without entries inside the chain are passed over by the global index.
TEST(TBTreeDirectory, EntriesByIndexPassLeavesWithoutEntries) {
    const BTreeLayout t = HashTree(9, 3);
    ASSERT_EQ(t.LeafPages.size(), 3u);
    // Sets the middle leaf's count, 2 bytes into the page, to zero and lowers the header's total
    // from 9 to 6 to match. Global index 3 must then give original entry 6, the first of the third
    // leaf.
    std::string bytes = Patched(t.Bytes, t.PageOffset(t.LeafPages[1]) + 2, LE16(0));
    bytes = Patched(bytes, 34, LE32(6));
    kv::TBTreeDirectory tree(bytes);
    EXPECT_EQ(tree.LeafPage(1).EntryCount(), 0);
    const std::vector<std::uint32_t> hashes = {0, 1, 2, 6, 7, 8};
    for (std::int32_t n = 0; n < 6; ++n) EXPECT_EQ(tree.EntryCursor(n).ReadU32(), hashes[n] * 7919u) << n;
}

TEST(TBTreeDirectory, DamagedTreesRaiseTheDamagedFileError) {
    const BTreeLayout t = HashTree(40, 4, 3);
    ASSERT_EQ(t.Levels, 3);
    BTreeOptions cyclic;
    cyclic.Structure = "L4";
    cyclic.MaxLeafEntries = 4;
    cyclic.CyclicLeafChain = true;
    BTreeOptions deepRoot;
    deepRoot.RootPage = 500;
    BTreeOptions negativeRoot;
    negativeRoot.RootPage = -1;
    BTreeOptions manyLevels;
    manyLevels.Levels = 30000;
    BTreeOptions zStructure;
    zStructure.Structure = "z4";
    const BTreeLayout z =
        kvtest::hlp::WriteBTree({{"a", "a\0" "1234"s}, {"b", "b\0" "1234"s}, {"c", "c\0" "1234"s}}, zStructure);
    std::string unterminated = z.Bytes;
    // Each entry is 6 bytes, so the second string starts at 6 and its NUL is at 7. Overwriting
    // from there to the end leaves entry 0 whole, and the error comes when entry 1 has to be
    // skipped to reach entry 2.
    for (std::size_t i = z.PageOffset(0) + 8 + 7; i < unterminated.size(); ++i) unterminated[i] = 'x';

    struct Case {
        const char* What;
        std::string Bytes;
        bool WalkEntries = false;  // the damage shows when the entries are walked
    };
    // In a leaf the count is at offset 2 and the next page at 6; in an index page the first child
    // is at 4. Cases without the flag must raise while the tree is being built. The two with it
    // build normally: 600 entries of 8 bytes need 4800 bytes, but that shows only when an entry
    // past the page is reached.
    const std::vector<Case> cases = {
        {"header cut short", t.Bytes.substr(0, 30)},
        {"cyclic leaf chain", kvtest::hlp::WriteBTree(HashEntries(20), cyclic).Bytes},
        {"leaf chain into itself", Patched(t.Bytes, t.PageOffset(t.LeafPages[2]) + 6, LE16(t.LeafPages[1]))},
        {"next page past the end", Patched(t.Bytes, t.PageOffset(t.LeafPages[0]) + 6, LE16(999))},
        {"root page past the end", kvtest::hlp::WriteBTree(HashEntries(5), deepRoot).Bytes},
        {"negative root page", kvtest::hlp::WriteBTree(HashEntries(5), negativeRoot).Bytes},
        {"more levels than pages", kvtest::hlp::WriteBTree(HashEntries(5), manyLevels).Bytes},
        {"index child past the end", Patched(t.Bytes, t.PageOffset(t.RootPage) + 4, LE16(0x7000))},
        {"page size zero", Patched(t.Bytes, 4, LE16(0))},
        {"negative entry count", Patched(t.Bytes, t.PageOffset(t.LeafPages[0]) + 2, LE16(0x8000))},
        {"pages cut off", t.Bytes.substr(0, t.PageOffset(t.RootPage) + 3)},
        {"entry count beyond the page", Patched(t.Bytes, t.PageOffset(t.LeafPages[0]) + 2, LE16(600)), true},
        {"string without its NUL", unterminated, true},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(
            {
                kv::TBTreeDirectory tree(c.Bytes);
                if (c.WalkEntries)
                    for (std::int32_t i = 0; i < tree.LeafPage(0).EntryCount(); ++i) tree.LeafPage(0).EntryCursor(i).ReadU32();
            },
            kv::EParseFileError)
            << c.What;
    }
}

// Truncated and flipped trees: building and walking them answers the documented
// errors or the damaged-file error, never a crash, an out-of-bounds read or a hang.
TEST(TBTreeDirectory, TruncatedAndCorruptedTreesAnswerFailure) {
    const std::vector<BTreeLayout> fixtures = {HashTree(30), HashTree(120, 5, 3), HashTree(60, 0, 0, 64)};
    std::mt19937 rng(99);
    int walked = 0, refused = 0;
    auto probe = [&](const std::string& bytes) {
        try {
            kv::TBTreeDirectory tree(bytes);
            // A damaged header can claim up to four billion entries. The minimum is taken before
            // the cast, so the loop stays bounded and the signed count cannot turn negative.
            const auto total = static_cast<std::int32_t>(std::min<std::uint32_t>(tree.TotalEntries(), 100000));
            for (std::int32_t n = 0; n < total; ++n) {
                kv::TkvWinHelpCursor c = tree.EntryCursor(n);
                c.ReadU32();
                c.ReadU32();
            }
            ++walked;
        } catch (const kv::EParseFileError&) {
            ++refused;
        } catch (const kv::Exception& e) {
            // Another kv::Exception must carry one of these two messages. The index-out-of-bounds
            // message is not among them, because n stays below the tree's own total.
            const std::string m = e.what();
            EXPECT_TRUE(m == "Error: Context Record not found!" || m == "Error: Internal error 0044.") << m;
            ++refused;
        }
    };
    for (const auto& t : fixtures) {
        // The length is drawn below the full size, so at least one byte is missing each time, and
        // an empty string is possible.
        for (int round = 0; round < 200; ++round) probe(t.Bytes.substr(0, rng() % t.Bytes.size()));
        for (int round = 0; round < 600; ++round) {
            std::string bytes = t.Bytes;
            for (int k = 0, flips = 1 + static_cast<int>(rng() % 3); k < flips; ++k) {
                // Mostly the header and the page headers, where the links are.
                const std::size_t at = rng() % 2 ? rng() % 38 : rng() % bytes.size();
                // The mask is 1 to 255 and never 0, so each flip changes its byte.
                bytes[at] ^= static_cast<char>(1 + rng() % 255);
            }
            probe(bytes);
        }
    }
    // Both outcomes must occur: with no tree walked the damage would be too heavy to test the
    // entries, and with none refused it would not have reached the checks.
    EXPECT_GT(walked, 0);
    EXPECT_GT(refused, 0);
}

}  // namespace
