/*
 * Checks how keywords and their topic lists are read from the K and A indexes of a help file, and
 * how the K list is kept in an .IDS cache beside it. Help files are composed in memory from
 * keyword definitions, written to a temporary folder and opened by a test reader, whose keyword
 * reader fills a sink. Rows flattens the sink into values that can be compared and printed. The
 * cache tests place a prepared cache holding the marker keyword "from-cache", so the result tells
 * whether the cache was used or the list was rebuilt from the help files. Two seeded loops feed
 * damaged caches and damaged index files.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "fixtures/kvHlpKeywordWriter.h"
#include "fixtures/kvHlpSystemWriter.h"
#include "kvFormatKeywords.h"
#include "WinHelp/kvWinHelpKeywords.h"
#include "kvWinHelpTestReader.h"

namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;
namespace hlp = kvtest::hlp;
using hlp::InternalFile;
using hlp::KeywordDef;

// What a sink holds: each keyword with its file name and topics, in sink order.
struct Row {
    std::string Keyword;
    std::string File;
    std::vector<std::int32_t> Topics;
    bool operator==(const Row&) const = default;
};
// Found by googletest through the type's namespace, so that a failed comparison prints readable
// rows instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Row& r) {
    out << r.Keyword << " @" << r.File << " [";
    for (auto t : r.Topics) out << t << ' ';
    return out << ']';
}

std::vector<Row> Rows(const kv::TKeywordsSink& sink) {
    std::vector<Row> rows;
    for (std::int32_t i = 0; i < sink.Count(); ++i) {
        std::int32_t count = 0;
        const std::int32_t* topics = nullptr;
        const char* file = nullptr;
        const char* keyword = nullptr;
        sink.GetKeywordData(i, count, topics, file, keyword);
        // The topics are copied out of the sink. The file is cut down to its last part because the
        // temporary folder has a different path in each run.
        rows.push_back({keyword, fs::path(file).filename().string(), std::vector<std::int32_t>(topics, topics + count)});
    }
    return rows;
}

std::vector<KeywordDef> ManyKeywords(const std::string& prefix, int count) {
    std::vector<KeywordDef> keywords;
    for (int i = 0; i < count; ++i) {
        KeywordDef k;
        // Starting at 1000 keeps the numbers at four digits for the counts used here, so
        // alphabetical and numeric order agree.
        k.Keyword = prefix + std::to_string(1000 + i);
        // Lists have one to nine topics. Keyword 10 gets 10 % 9 + 1 = 2 of them, 1000 and 1001.
        for (int t = 0; t <= i % 9; ++t) k.Topics.push_back(static_cast<std::uint32_t>(i * 100 + t));
        keywords.push_back(k);
    }
    return keywords;
}

std::vector<InternalFile> KeywordFiles(const std::vector<KeywordDef>& k, const std::vector<KeywordDef>& a = {},
                                       std::uint16_t pageSize = 2048) {
    hlp::BTreeOptions o;
    o.PageSize = pageSize;
    const auto kFiles = hlp::WriteKeywords(k, o);
    std::vector<InternalFile> files = {{"|KWBTREE", kFiles.Tree}, {"|KWDATA", kFiles.Data}};
    // Without A keywords both A files are left out entirely, rather than being written empty.
    if (!a.empty()) {
        const auto aFiles = hlp::WriteKeywords(a, o);
        files.push_back({"|AWBTREE", aFiles.Tree});
        files.push_back({"|AWDATA", aFiles.Data});
    }
    return files;
}

TEST(KeywordReader, FillsKAndAIndexesWithTheirTopicLists) {
    auto k = ManyKeywords("k", 500);
    // This name sorts behind every "k" keyword, so it belongs at the end of the tree and is
    // expected in the last row.
    KeywordDef many{"many topics", {}, {}, {}};
    for (std::uint32_t t = 0; t < 5000; ++t) many.Topics.push_back(t * 3);
    k.push_back(many);
    // The topic with its highest bit set must come through bit for bit, as a negative number in
    // the signed list.
    const std::vector<KeywordDef> a = {{"alpha", {1, 2}, {}, {}}, {"beta", {0x80000005u}, {}, {}}};
    // Small pages of 512 bytes spread the 501 keywords over many leaves, so reading has to follow
    // the leaves from one to the next.
    kvtest::HelpOnDisk help(KeywordFiles(k, a, 512));
    kv::TWinHelpKeywordReader& reader = help.reader.GetKeywordReader();
    ASSERT_NE(reader.KTree(), nullptr);
    EXPECT_GT(reader.KTree()->LeafPageCount(), 5);

    kv::TKeywordsSink sink;
    reader.FillKeywords(reader.KTree(), reader.KData(), sink);
    ASSERT_EQ(sink.Count(), 501);
    const auto rows = Rows(sink);
    EXPECT_EQ(rows.back().Keyword, "many topics");
    ASSERT_EQ(rows.back().Topics.size(), 5000u);
    EXPECT_EQ(rows.back().Topics[4999], 4999 * 3);
    // A step of 37 samples 14 rows from 0 to 481, with lists of differing lengths. Each expected
    // list is computed again by the rule of ManyKeywords.
    for (int i = 0; i < 500; i += 37) {
        std::vector<std::int32_t> topics;
        for (int t = 0; t <= i % 9; ++t) topics.push_back(i * 100 + t);
        EXPECT_EQ(rows[static_cast<std::size_t>(i)], (Row{"k" + std::to_string(1000 + i), "help.hlp", topics}));
    }
    EXPECT_EQ(sink.FileNames().Count(), 1);
    EXPECT_EQ(sink.FileNames().Get(0), help.file.string());

    kv::TKeywordsSink associative;
    reader.ReadAKeywords(associative);
    EXPECT_EQ(Rows(associative), (std::vector<Row>{{"alpha", "help.hlp", {1, 2}},
                                                   {"beta", "help.hlp", {static_cast<std::int32_t>(0x80000005u)}}}));
}

// The cases are: no index files, a tree without data, data without a tree, and a tree that cannot
// be read. None of them may throw. The help file's name is still recorded, and only once although
// two reads go into the same sink.
TEST(KeywordReader, MissingFilesGiveNoKeywordsButTheFileName) {
    for (const std::vector<InternalFile>& files :
         {std::vector<InternalFile>{{"|SYSTEM", "x"}},
          std::vector<InternalFile>{{"|KWBTREE", hlp::WriteKeywords({{"a", {1}, {}, {}}}).Tree}},
          std::vector<InternalFile>{{"|KWDATA", "\1\0\0\0"s}},
          std::vector<InternalFile>{{"|KWBTREE", "damaged tree"}, {"|KWDATA", "\1\0\0\0"s}}}) {
        kvtest::HelpOnDisk help(files);
        kv::TWinHelpKeywordReader& reader = help.reader.GetKeywordReader();
        kv::TKeywordsSink sink;
        reader.FillKeywords(reader.KTree(), reader.KData(), sink);
        reader.ReadAKeywords(sink);
        EXPECT_EQ(sink.Count(), 0);
        EXPECT_EQ(sink.FileNames().Count(), 1);
    }
}

TEST(KeywordReader, TopicListsAreCheckedAgainstTheirData) {
    struct Case {
        const char* Name;
        KeywordDef Bad;
        std::vector<std::int32_t> Topics;  // of the bad entry, when it is read
        bool Fails;
    };
    // The topics of "good" fill 3 * 4 = 12 bytes of data, and "bad" adds none of its own. Offset
    // 12 is therefore just past the end and fails, while offset 4 leaves 8 bytes, so that only
    // topics 2 and 3 of the claimed 50 are read.
    const std::vector<Case> cases = {
        {"a list starting at the end of the data", {"bad", {}, std::int16_t{1}, 12u}, {}, true},
        {"a list starting far outside", {"bad", {}, std::int16_t{1}, 0xFFFFFFF0u}, {}, true},
        {"a list running past the end stops there", {"bad", {}, std::int16_t{50}, 4u}, {2, 3}, false},
        {"a negative count lists nothing", {"bad", {}, std::int16_t{-3}, 0u}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        kvtest::HelpOnDisk help(KeywordFiles({{"good", {1, 2, 3}, {}, {}}, c.Bad}));
        kv::TWinHelpKeywordReader& reader = help.reader.GetKeywordReader();
        kv::TKeywordsSink sink;
        if (c.Fails) {
            try {
                reader.FillKeywords(reader.KTree(), reader.KData(), sink);
                // Reached only if nothing was thrown. The try block is used instead of
                // EXPECT_THROW because the message has to be compared too.
                ADD_FAILURE();
            } catch (const kv::Exception& e) {
                EXPECT_STREQ(e.what(), "Error: Internal error 0053!");
            }
            continue;
        }
        reader.FillKeywords(reader.KTree(), reader.KData(), sink);
        // The rows follow the order in which the keywords were given to the writer, with "good"
        // before "bad": FillKeywords does not sort.
        EXPECT_EQ(Rows(sink), (std::vector<Row>{{"good", "help.hlp", {1, 2, 3}}, {"bad", "help.hlp", c.Topics}}));
    }
}

// Cutting at the first dot of the file name makes Guide.a.hlp and Guide.b.hlp share one cache
// path, which is why a cache must also be matched against the names stored in it.
TEST(KeywordCache, PathIsTheNameUpToItsFirstDot) {
    EXPECT_EQ(kv::KeywordCachePath("/help/Guide.old.hlp"), fs::path("/help/Guide.IDS"));
    EXPECT_EQ(kv::KeywordCachePath("/F/manual.hlp"), fs::path("/F/manual.IDS"));
    EXPECT_EQ(kv::KeywordCachePath("/F/NoDot"), fs::path("/F/NoDot.IDS"));
    EXPECT_EQ(kv::KeywordCachePath("relative.hlp"), fs::path("relative.IDS"));
}

// A folder with a main help file and two linked ones that share a keyword.
struct LinkedHelp {
    LinkedHelp() {
        main = dir.Write("Guide.old.hlp", hlp::WriteHlpFile(KeywordFiles({{"shared", {1}, {}, {}}, {"zeta", {2}, {}, {}}},
                                                                         {{"amain", {5}, {}, {}}})).Bytes);
        first = dir.Write("first.hlp", hlp::WriteHlpFile(KeywordFiles({{"shared", {10, 11}, {}, {}}},
                                                                      {{"afirst", {6}, {}, {}}})).Bytes);
        // This file has no keywords. It contributes just its name to the sink.
        second = dir.Write("second.hlp", hlp::WriteHlpFile({{"|SYSTEM", "x"}}).Bytes);
    }
    kvtest::TempDir dir;
    fs::path main, first, second;
};

TEST(KeywordCache, BuildingFillsFromLinkedFilesSortsAndWritesTheCache) {
    LinkedHelp h;
    kvtest::TestReader reader(h.main);
    // The order of linking matters: it decides the order of the A keywords below.
    reader.Link(h.first);
    reader.Link(h.second);
    kv::TKeywordsSink sink;
    reader.GetKeywordReader().BuildKKeywords(sink);
    // The list is sorted by keyword across the files. Equal keywords are not merged: "shared"
    // keeps one row per file, the main file's first.
    const std::vector<Row> expected = {{"shared", "Guide.old.hlp", {1}}, {"shared", "first.hlp", {10, 11}},
                                       {"zeta", "Guide.old.hlp", {2}}};
    EXPECT_EQ(Rows(sink), expected);
    EXPECT_EQ(sink.FileNames().Count(), 3);

    const fs::path cache = h.dir.path() / "Guide.IDS";
    ASSERT_TRUE(fs::exists(cache));
    EXPECT_EQ(kvtest::ReadFileBytes(cache), sink.SaveToBytes());
    kv::TKeywordsSink loaded;
    loaded.LoadFromBytes(kvtest::ReadFileBytes(cache));
    EXPECT_EQ(Rows(loaded), expected);
    // Nothing but the help files and the cache is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(h.dir.path()), fs::directory_iterator()), 4);

    kv::TKeywordsSink associative;
    reader.GetKeywordReader().ReadAKeywords(associative);
    // The A keywords are not sorted: "amain" stands before "afirst" because the main file is read
    // before the linked one.
    EXPECT_EQ(Rows(associative), (std::vector<Row>{{"amain", "Guide.old.hlp", {5}}, {"afirst", "first.hlp", {6}}}));

    // The index object over the sink counts the keywords and their topics.
    auto keywords = kv::MakeCom<kv::TkvKeywords>(kv::ComPtr<kv::IkvParserHandler>(), sink);
    ASSERT_EQ(keywords->GetCount(), 3);
    std::int32_t topics = 0;
    kv::AnsiString word;
    // Entry 1 is the "shared" row of first.hlp with topics 10 and 11, hence the count of two.
    ASSERT_EQ(keywords->GetEntry(1)->GetTopicCount(topics), kv::kvStatusOk);
    EXPECT_EQ(topics, 2);
    keywords->GetEntry(2)->GetKeyword(word);
    EXPECT_EQ(word, "zeta");
}

TEST(KeywordCache, AFileWithoutKeywordsCachesAnEmptyList) {
    kvtest::HelpOnDisk help({{"|SYSTEM", "x"}}, "empty.hlp");
    kv::TKeywordsSink sink;
    help.reader.GetKeywordReader().ReadKKeywords(sink);
    EXPECT_EQ(sink.Count(), 0);
    kv::TKeywordsSink loaded;
    loaded.LoadFromBytes(kvtest::ReadFileBytes(help.dir.path() / "empty.IDS"));
    EXPECT_EQ(loaded.Count(), 0);
    // Even an empty cache names its help file, since that name is what shows whom the cache
    // belongs to.
    EXPECT_EQ(loaded.FileNames().Count(), 1);
}

// The keywords that ReadKKeywords gives; a cache that is reused shows its own keyword
// "from-cache".
std::vector<Row> ReadWithCache(kvtest::TestReader& reader, bool treeOlder, bool withTree) {
    // SetContents(false) lets the cache count as current and SetContents(true) makes it stale.
    // Without the call the reader has no contents file, and then a cache is not used at all.
    if (withTree) reader.SetContents(treeOlder);
    kv::TKeywordsSink sink;
    reader.GetKeywordReader().ReadKKeywords(sink);
    return Rows(sink);
}

// A cache of this reader's own file names whose only keyword is "from-cache".
std::string OwnCache(kvtest::TestReader& reader, const std::vector<fs::path>& linked = {}) {
    kv::TKeywordsSink sink;
    sink.SetFileName(kv::WideToAnsi(reader.HelpFileName()));
    const std::int32_t topic = 77;
    // The keyword has to be added before the linked names: it is expected to belong to the main
    // file, whose name was set first.
    sink.AddKeyword(1, &topic, "from-cache");
    for (const fs::path& l : linked) sink.SetFileName(l.string());
    return sink.SaveToBytes();
}

TEST(KeywordCache, UsedOnlyWhileCurrentAndOwn) {
    LinkedHelp h;
    const fs::path cache = h.dir.path() / "Guide.IDS";
    // The readers below link no other file, so first.hlp contributes nothing here although it lies
    // in the same folder.
    const std::vector<Row> built = {{"shared", "Guide.old.hlp", {1}}, {"zeta", "Guide.old.hlp", {2}}};
    const std::vector<Row> cached = {{"from-cache", "Guide.old.hlp", {77}}};
    struct Case {
        const char* Name;
        bool WithTree;
        bool Older;
        std::vector<Row> Expected;
    };
    for (const Case& c : std::vector<Case>{{"current", true, false, cached},
                                           {"stale", true, true, built},
                                           {"no contents file", false, false, built}}) {
        SCOPED_TRACE(c.Name);
        kvtest::TestReader reader(h.main);
        // Written anew for each case, because a case that rebuilds leaves its own list in
        // Guide.IDS.
        h.dir.Write("Guide.IDS", OwnCache(reader));
        EXPECT_EQ(ReadWithCache(reader, c.Older, c.WithTree), c.Expected);
        // A cache that was not used has been written afresh.
        kv::TKeywordsSink after;
        after.LoadFromBytes(kvtest::ReadFileBytes(cache));
        EXPECT_EQ(Rows(after), c.Expected);
    }
}

TEST(KeywordCache, ACacheOfAnotherHelpFileIsRebuilt) {
    // Guide.a.hlp and Guide.b.hlp share Guide.IDS.
    kvtest::TempDir dir;
    const fs::path a = dir.Write("Guide.a.hlp", hlp::WriteHlpFile(KeywordFiles({{"from-a", {1}, {}, {}}})).Bytes);
    const fs::path b = dir.Write("Guide.b.hlp", hlp::WriteHlpFile(KeywordFiles({{"from-b", {2}, {}, {}}})).Bytes);
    kvtest::TestReader readerA(a);
    readerA.SetContents(false);
    kv::TKeywordsSink sinkA;
    readerA.GetKeywordReader().ReadKKeywords(sinkA);
    EXPECT_EQ(Rows(sinkA), (std::vector<Row>{{"from-a", "Guide.a.hlp", {1}}}));

    kvtest::TestReader readerB(b);
    readerB.SetContents(false);
    kv::TKeywordsSink sinkB;
    // The cache left by readerA counts as current here, so only the name stored in it can tell
    // that it belongs to Guide.a.hlp.
    readerB.GetKeywordReader().ReadKKeywords(sinkB);
    EXPECT_EQ(Rows(sinkB), (std::vector<Row>{{"from-b", "Guide.b.hlp", {2}}}));

    // A cache whose linked files differ from the reader's is not its own either.
    kvtest::TestReader linked(a);
    linked.SetContents(false);
    linked.Link(b);
    dir.Write("Guide.IDS", OwnCache(linked));  // names the main file only
    kv::TKeywordsSink sinkLinked;
    linked.GetKeywordReader().ReadKKeywords(sinkLinked);
    EXPECT_EQ(Rows(sinkLinked), (std::vector<Row>{{"from-a", "Guide.a.hlp", {1}}, {"from-b", "Guide.b.hlp", {2}}}));
    // With the linked file named after the main one the list of names matches the reader's, and
    // the cache is used.
    dir.Write("Guide.IDS", OwnCache(linked, {b}));
    kv::TKeywordsSink sinkOwn;
    linked.GetKeywordReader().ReadKKeywords(sinkOwn);
    EXPECT_EQ(Rows(sinkOwn), (std::vector<Row>{{"from-cache", "Guide.a.hlp", {77}}}));
}

TEST(KeywordCache, ADamagedCacheIsRebuiltNeverTrusted) {
    LinkedHelp h;
    kvtest::TestReader owner(h.main);
    const std::string good = OwnCache(owner);
    const std::vector<Row> built = {{"shared", "Guide.old.hlp", {1}}, {"zeta", "Guide.old.hlp", {2}}};
    // A fixed seed repeats the same damage in each run, so a failing round can be reproduced from
    // its number.
    std::mt19937 random(115);
    for (int round = 0; round < 150; ++round) {
        std::string damaged = good;
        // One round in three cuts the cache to a shorter length, possibly to nothing. The others
        // overwrite one to three bytes, sometimes with the value already there.
        if (round % 3 == 0) {
            damaged.resize(random() % damaged.size());
        } else {
            for (int flips = 1 + static_cast<int>(random() % 3); flips > 0; --flips)
                damaged[random() % damaged.size()] = static_cast<char>(random());
        }
        h.dir.Write("Guide.IDS", damaged);
        kvtest::TestReader reader(h.main);
        reader.SetContents(false);
        kv::TKeywordsSink sink;
        reader.GetKeywordReader().ReadKKeywords(sink);
        const auto rows = Rows(sink);
        // A flip that leaves a valid cache of this file (a changed topic or text) may
        // be read; anything else is rebuilt.
        if (rows != built) {
            ASSERT_EQ(rows.size(), 1u) << round;
            EXPECT_EQ(rows[0].File, "Guide.old.hlp");
        }
    }
    // A cache that is a foreign file of the same name is rebuilt too.
    h.dir.Write("Guide.IDS", "not a keyword list");
    kvtest::TestReader reader(h.main);
    reader.SetContents(false);
    kv::TKeywordsSink sink;
    reader.GetKeywordReader().ReadKKeywords(sink);
    EXPECT_EQ(Rows(sink), built);
}

// The sink is filled before the cache is written, so a caller that catches the exception still has
// the full list.
TEST(KeywordCache, ACacheThatCannotBeWrittenFailsTheRequestButKeepsTheKeywords) {
    LinkedHelp h;
    // A non-empty folder where the cache file belongs cannot be replaced.
    fs::create_directories(h.dir.path() / "Guide.IDS" / "inside");
    kvtest::TestReader reader(h.main);
    kv::TKeywordsSink sink;
    EXPECT_THROW(reader.GetKeywordReader().ReadKKeywords(sink), kv::EStreamError);
    EXPECT_EQ(Rows(sink), (std::vector<Row>{{"shared", "Guide.old.hlp", {1}}, {"zeta", "Guide.old.hlp", {2}}}));
    // No temporary file stays behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(h.dir.path()), fs::directory_iterator()), 4);
}

TEST(KeywordCache, FileDateTimeIsTheTimeOfTheLastWrite) {
    kvtest::TempDir dir;
    const fs::path file = dir.Write("x.IDS", "first version, long");
    kv::TDateTime time = 0;
    ASSERT_TRUE(kv::FileDateTime(file, time));
    // A TDateTime counts days, with the time of day as its fraction. A lower bound is enough to
    // tell a real date from the initial 0.
    EXPECT_GT(time, 45000.0);  // after 2023
    EXPECT_FALSE(kv::FileDateTime(dir.path() / "missing", time));
}

TEST(KeywordReader, DamagedCopies) {
    const auto originals = KeywordFiles(ManyKeywords("w", 120), ManyKeywords("a", 30), 256);
    std::mt19937 random(1150);
    for (int round = 0; round < 300; ++round) {
        // Each round starts from undamaged files, so the damage does not add up.
        auto files = originals;
        InternalFile& victim = files[random() % files.size()];
        if (random() % 3 == 0) {
            victim.Data.resize(random() % victim.Data.size());
        } else {
            for (int flips = 1 + static_cast<int>(random() % 4); flips > 0; --flips)
                victim.Data[random() % victim.Data.size()] = static_cast<char>(random());
        }
        kvtest::HelpOnDisk help(files);
        kv::TKeywordsSink sink;
        // Success and kv::Exception are both accepted. An exception of another kind leaves the try
        // block and fails the test.
        try {
            help.reader.GetKeywordReader().BuildKKeywords(sink);
        } catch (const kv::Exception&) {
        }
        // Read in a block of its own with its own sink, so the A index is tried even when the K
        // index failed.
        try {
            kv::TKeywordsSink a;
            help.reader.GetKeywordReader().ReadAKeywords(a);
        } catch (const kv::Exception&) {
        }
    }
}

}  // namespace
