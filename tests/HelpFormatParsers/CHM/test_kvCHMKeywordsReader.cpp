// The keyword B-tree reader over B-tree images built in memory: trees of one and two
// levels, see-also entries, and damaged images that must fail with code 2, never read
// out of bounds or loop.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fixtures/kvChmBTreeWriter.h"
#include "fixtures/kvHlpBytes.h"
#include "CHM/kvCHMKeywordsReader.h"

namespace {

using kvtest::BTreeKeyword;
using kvtest::BTreeOptions;

struct Fed {
    std::string keyword;
    std::string file;
    std::vector<std::int32_t> topics;
    bool operator==(const Fed&) const = default;
};

std::vector<Fed> SinkEntries(const kv::TKeywordsSink& sink) {
    std::vector<Fed> out;
    for (std::int32_t i = 0; i < sink.Count(); ++i) {
        std::int32_t n = 0;
        const std::int32_t* topics = nullptr;
        const char* file = nullptr;
        const char* keyword = nullptr;
        sink.GetKeywordData(i, n, topics, file, keyword);
        out.push_back({keyword, file, std::vector<std::int32_t>(topics, topics + n)});
    }
    return out;
}

std::vector<Fed> FeedImage(const std::string& image, const char* file = "help.chm") {
    kv::TKeywordsSink sink;
    kv::TCHMKeywordsReader reader(image);
    reader.Feed(file, sink);
    return SinkEntries(sink);
}

std::vector<BTreeKeyword> Numbered(int count) {
    std::vector<BTreeKeyword> k;
    for (int i = 0; i < count; ++i) {
        std::u16string word = u"keyword ";
        word += static_cast<char16_t>(u'A' + i % 26);
        word += static_cast<char16_t>(u'a' + i / 26);
        k.push_back({word, {i, i + 100}, {}});
    }
    return k;
}

std::vector<Fed> Expected(const std::vector<BTreeKeyword>& keywords) {
    std::vector<Fed> out;
    for (const BTreeKeyword& k : keywords)
        if (k.seeAlso.empty()) out.push_back({kv::WideToAnsi(k.keyword), "help.chm", k.topics});
    return out;
}

// Options with the keywords and whatever Change sets.
BTreeOptions Tree(std::vector<BTreeKeyword> keywords, const std::function<void(BTreeOptions&)>& change = {}) {
    BTreeOptions o;
    o.keywords = std::move(keywords);
    if (change) change(o);
    return o;
}

struct TreeCase {
    const char* name;
    BTreeOptions options;
    std::size_t listingPages;
    std::size_t indexPages;
};

TEST(CHMKeywordsReader, FeedsEveryKeywordOfTreesOfOneAndTwoLevels) {
    const std::vector<BTreeKeyword> three = {
        {u"alpha", {2}, {}}, {u"beta, sub one", {3, 4}, {}}, {u"caf\u00E9", {}, {}}};
    const std::vector<BTreeKeyword> withSeeAlso = {
        {u"alpha", {1}, {}}, {u"gamma", {}, u"alpha"}, {u"omega", {7, 8, 9}, {}}};
    const TreeCase cases[] = {
        {"depth 1", Tree(three), 1, 0},
        {"depth 0, as chmcmd writes it", Tree(three, [](BTreeOptions& o) { o.depth = 0; }), 1, 0},
        {"a negative depth", Tree(three, [](BTreeOptions& o) { o.depth = -3; }), 1, 0},
        {"depth 1 from a root that is not block 0", Tree(three, [](BTreeOptions& o) { o.leadingBlocks = 2; }), 1, 0},
        {"several listing pages", Tree(Numbered(40), [](BTreeOptions& o) { o.perPage = 7; }), 6, 0},
        {"pages filled to their block size", Tree(Numbered(60), [](BTreeOptions& o) { o.blockSize = 256; }), 15, 0},
        {"depth 2",
         Tree(Numbered(40),
              [](BTreeOptions& o) {
                  o.perPage = 7;
                  o.indexLevel = true;
              }),
         6, 1},
        {"depth 2 behind empty blocks",
         Tree(Numbered(9),
              [](BTreeOptions& o) {
                  o.perPage = 4;
                  o.indexLevel = true;
                  o.leadingBlocks = 1;
              }),
         3, 1},
        {"a see-also entry between two others", Tree(withSeeAlso), 1, 0},
        // The links of chmcmd's trees lead nowhere; their listing pages are read in
        // block order.
        {"chmcmd's layout, one page", Tree(three, [](BTreeOptions& o) { o.chmcmdLayout = true; }), 1, 0},
        {"chmcmd's layout, several pages",
         Tree(Numbered(40),
              [](BTreeOptions& o) {
                  o.perPage = 7;
                  o.chmcmdLayout = true;
              }),
         6, 0},
        {"chmcmd's layout, pages filled to their block size",
         Tree(Numbered(60),
              [](BTreeOptions& o) {
                  o.blockSize = 512;
                  o.chmcmdLayout = true;
              }),
         7, 0},
        {"chmcmd's layout with the depth it means",
         Tree(Numbered(40),
              [](BTreeOptions& o) {
                  o.perPage = 7;
                  o.chmcmdLayout = true;
                  o.depth = 2;
              }),
         6, 0},
        {"no keywords", Tree({}), 1, 0},
    };
    for (const TreeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = kvtest::WriteBTree(c.options);
        kv::TCHMKeywordsReader reader(image);
        EXPECT_EQ(reader.ListingPageCount(), c.listingPages);
        EXPECT_EQ(reader.IndexPageCount(), c.indexPages);
        EXPECT_EQ(FeedImage(image), Expected(c.options.keywords));
    }
}

TEST(CHMKeywordsReader, KeywordsOfTwoFilesStayApartUnderTheirOwnNames) {
    kv::TKeywordsSink sink;
    const std::string one = kvtest::WriteBTree(Tree({{u"shared", {1}, {}}}));
    const std::string two = kvtest::WriteBTree(Tree({{u"shared", {5}, {}}, {u"own", {6}, {}}}));
    kv::TCHMKeywordsReader(one).Feed("main.chm", sink);
    kv::TCHMKeywordsReader(two).Feed("other.chm", sink);
    const std::vector<Fed> want = {{"shared", "main.chm", {1}}, {"shared", "other.chm", {5}}, {"own", "other.chm", {6}}};
    EXPECT_EQ(SinkEntries(sink), want);
}

// A keyword count beyond the listing entries goes on into the index entries.
TEST(CHMKeywordsReader, CountsBeyondTheListingEntriesReadTheIndexEntries) {
    const std::vector<BTreeKeyword> keywords = Numbered(4);
    const std::string image =
        kvtest::WriteBTree(Tree(keywords, [](BTreeOptions& o) {
        o.perPage = 2;
        o.indexLevel = true;
        o.keywordCount = 6;
    }));
    std::vector<Fed> want = Expected(keywords);
    want.push_back({"keyword Ba", "help.chm", {1, 101}});  // the last keyword of page 1
    want.push_back({"keyword Da", "help.chm", {3, 103}});  // and of page 2
    EXPECT_EQ(FeedImage(image), want);
}

void SetU16(std::string& s, std::size_t at, std::uint16_t v) { s = kvtest::hlp::Patched(s, at, kvtest::hlp::LE16(v)); }
void SetU32(std::string& s, std::size_t at, std::uint32_t v) { s = kvtest::hlp::Patched(s, at, kvtest::hlp::LE32(v)); }

struct DamageCase {
    const char* name;
    std::function<void(std::string&)> damage;
};

// Each damaged copy of Image fails to feed with code 2.
template <std::size_t N>
void ExpectCodeTwo(const std::string& image, const DamageCase (&cases)[N]) {
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string damaged = image;
        c.damage(damaged);
        try {
            FeedImage(damaged);
            ADD_FAILURE() << "no error";
        } catch (const kv::EParseFileError& e) {
            EXPECT_EQ(e.Message(), "Error: The \"\" file is not a Windows Help file, or the file is corrupted (2).");
        }
    }
}

TEST(CHMKeywordsReader, DamagedImagesFailWithCodeTwo) {
    constexpr std::uint16_t bs = 1024;
    const BTreeOptions options = Tree(Numbered(30), [](BTreeOptions& o) {
        o.blockSize = bs;
        o.perPage = 10;
    });
    const std::size_t block0 = 76;
    const DamageCase cases[] = {
        {"a header cut short", [](std::string& s) { s.resize(60); }},
        {"a last block cut short", [](std::string& s) { s.resize(s.size() - 1); }},
        {"more keywords than entries", [](std::string& s) { SetU32(s, 44, 31); }},
        {"a keyword count near 2^32", [](std::string& s) { SetU32(s, 44, 0xFFFFFFF0u); }},
        {"a block size of 0", [](std::string& s) { SetU16(s, 4, 0); }},
        {"a block size below a page header", [](std::string& s) { SetU16(s, 4, 8); }},
        {"a root block beyond the data", [](std::string& s) { SetU32(s, 30, 3); }},
        {"a root block near 2^32", [](std::string& s) { SetU32(s, 30, 0xFFFFFFFFu); }},
        {"a listing chain that runs back to its start", [=](std::string& s) { SetU32(s, block0 + 2 * bs + 8, 0); }},
        {"a listing chain that points at itself", [=](std::string& s) { SetU32(s, block0 + 8, 0); }},
        {"a next block beyond the data", [=](std::string& s) { SetU32(s, block0 + 8, 99); }},
        {"a depth of 30000 over index pages that point at themselves",
         [=](std::string& s) {
             SetU16(s, 42, 30000);
             SetU32(s, block0 + 4, 0);
         }},
        {"a page that claims more entries than its block holds",
         [=](std::string& s) {
             SetU16(s, block0 + 2, 0xFFFF);
             SetU32(s, 44, 0xFFFF + 20);
         }},
        {"a topic count beyond the block",
         [=](std::string& s) {
             const std::size_t e = kvtest::BTreeListingEntryOffset(s, bs, 0, 1);
             SetU32(s, e + 2 * 11 + 12, 0x40000000u);
         }},
        {"a keyword without its zero up to the block's end",
         [=](std::string& s) {
             const std::size_t e = kvtest::BTreeListingEntryOffset(s, bs, 2, 9);
             for (std::size_t i = e; i < block0 + 3 * bs; ++i) s[i] = 'x';
         }},
    };
    const std::string image = kvtest::WriteBTree(options);
    ASSERT_EQ(FeedImage(image).size(), 30u);
    ExpectCodeTwo(image, cases);
}

// A tree in chmcmd's layout whose listing pages in block order do not agree with its
// header fails as any other damaged tree.
TEST(CHMKeywordsReader, ChmcmdTreesWhosePagesDoNotAgreeWithTheHeaderFailWithCodeTwo) {
    constexpr std::uint16_t bs = 1024;
    const BTreeOptions options = Tree(Numbered(30), [](BTreeOptions& o) {
        o.blockSize = bs;
        o.perPage = 10;
        o.chmcmdLayout = true;
    });
    const std::size_t block0 = 76;
    const DamageCase cases[] = {
        {"one keyword more than the pages hold", [](std::string& s) { SetU32(s, 44, 31); }},
        {"one keyword less than the pages hold", [](std::string& s) { SetU32(s, 44, 29); }},
        {"a last listing block one short", [](std::string& s) { SetU32(s, 26, 1); }},
        {"a last listing block that takes in the index page", [](std::string& s) { SetU32(s, 26, 3); }},
        {"a last listing block beyond the data", [](std::string& s) { SetU32(s, 26, 4); }},
        {"a last listing block near 2^32", [](std::string& s) { SetU32(s, 26, 0xFFFFFFFFu); }},
        {"a first page with a previous block", [=](std::string& s) { SetU32(s, block0 + 4, 0); }},
        {"a page whose previous block is itself", [=](std::string& s) { SetU32(s, block0 + bs + 4, 1); }},
        {"a last listing page cut short", [=](std::string& s) { s.resize(block0 + 3 * bs - 1); }},
        {"a keyword without its zero up to the block's end",
         [=](std::string& s) {
             const std::size_t e = kvtest::BTreeListingEntryOffset(s, bs, 2, 9);
             for (std::size_t i = e; i < block0 + 3 * bs; ++i) s[i] = 'x';
         }},
    };
    const std::string image = kvtest::WriteBTree(options);
    ASSERT_EQ(FeedImage(image), Expected(options.keywords));
    ExpectCodeTwo(image, cases);
}

}  // namespace
