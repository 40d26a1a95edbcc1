// The compressed section of CHM and HxS files, decoded one reset interval at a time:
// every stored file reads as a decode of the whole stream gives it, in any order and
// from many threads; damage stays in the interval it hits; the cache keeps its bound.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "fixtures/kvChmHelpWriter.h"
#include "fixtures/kvChmProject.h"
#include "fixtures/kvChmWriter.h"
#include "fixtures/kvHxsWriter.h"
#include "fixtures/kvTempDir.h"
#include "fixtures/kvTextCorpus.h"
#include "CHM/kvFormatCHM.h"
#include "CHM/kvFormatCHMParser.h"
#include "HxS/kvHxSContainer.h"

namespace {

using kvtest::ChmOptions;
using kvtest::ItsFile;
using kvtest::LzxBlock;

// The folder comes from a macro that the build has to define; the tests read small.chm and
// many.chm from it.
const std::filesystem::path kChmFixtures = KV_CHM_FIXTURES;
// Ends in a slash, so the names of the describing files are appended to it directly.
const std::string kStorage = "::DataSpace/Storage/MSCompressed/";

// Sets the budget of the process cache for one test, and the one before it back.
class SectionBudget {
public:
    // The old budget is read in the initialiser list, before the body replaces it. The cache
    // belongs to the whole process, so a test that changed the budget without this object would
    // change it for the tests that run after it.
    explicit SectionBudget(std::size_t Bytes) : before_(kv::TkvSectionCache::Process().Budget()) {
        kv::TkvSectionCache::Process().SetBudget(Bytes);
    }
    // Being a destructor, this also runs when an ASSERT leaves the test body early.
    ~SectionBudget() { kv::TkvSectionCache::Process().SetBudget(before_); }

private:
    std::size_t before_;
};

// Reads eight bytes at a given position, lowest byte first, by starting at the top byte and
// shifting down: the bytes 00 80 00 00 00 00 00 00 give 0x8000, that is 32768. Because of at(), a
// string that is too short throws instead of being read past its end.
std::uint64_t U64(const std::string& s, std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s.at(at + static_cast<std::size_t>(i)));
    return v;
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
// read the caller goes on with whatever is in data, so the comparisons that follow may fail as
// well.
template <class Reader>
std::string ReadStored(Reader& r, const std::string& path) {
    std::string data;
    EXPECT_TRUE(r.ReadFileData(kv::AnsiToWide(path), data)) << path;
    return data;
}

// What the compressed files of a reader hold by a decode of the whole stream in one call,
// from the describing files of section 0.
template <class Reader>
std::map<std::string, std::string> WholeSectionFiles(Reader& r, const std::string& transformGuid) {
    // The bytes come through the reader's own ReadFileData, but the decoding below does not use
    // its compressed section. That makes the result an independent measure for the reads by
    // interval.
    const std::string control = ReadStored(r, kStorage + "ControlData");
    const std::string table = ReadStored(r, kStorage + "Transform/" + transformGuid + "/InstanceData/ResetTable");
    const std::string content = ReadStored(r, kStorage + "Content");
    // U64 takes eight bytes and the cast keeps the low four, so this is the 32-bit field at bytes
    // 16 to 19. ControlData must still hold at least 24 bytes, or U64 throws.
    const std::uint32_t windowSize = static_cast<std::uint32_t>(U64(control, 16));
    const std::uint32_t resetInterval = static_cast<std::uint32_t>(U64(control, 12));
    const auto length = static_cast<std::uint32_t>(U64(table, 16));
    kv::TLzxDecoder decoder;
    EXPECT_EQ(decoder.Prepare(kv::WindowBitsOfSize(windowSize), resetInterval), kv::lzxOk);
    // The decoder writes straight into this buffer, so it needs its full size beforehand; the size
    // is the uncompressed length named by the reset table.
    std::string whole(length, '\0');
    EXPECT_EQ(decoder.Decompress(reinterpret_cast<const std::uint8_t*>(content.data()),
                                 reinterpret_cast<std::uint8_t*>(whole.data()), static_cast<std::uint32_t>(content.size()),
                                 length),
              kv::lzxOk);
    std::map<std::string, std::string> files;
    // The sum is made in 64 bits so that a large offset plus length cannot wrap around and pass
    // the check. An entry that reaches beyond the decoded data is left out of the map, so a
    // comparison with the written files shows it as missing.
    for (const auto& e : r.Directory().Entries())
        if (e.Section == 1 && static_cast<std::uint64_t>(e.Offset) + e.Length <= whole.size())
            files[e.Name] = whole.substr(e.Offset, e.Length);
    return files;
}

// Reads every file of Expected from a fresh reader in directory order, in random order,
// and from eight threads at once.
template <class Reader>
void ExpectSameFiles(const std::function<std::unique_ptr<Reader>()>& open,
                     const std::map<std::string, std::string>& expected) {
    // With no files the loops would pass without testing anything, and the threads would compute a
    // remainder by zero.
    ASSERT_FALSE(expected.empty());
    {
        // The reader lives in its own block, so it is closed before the next pass opens a fresh
        // one, and no pass profits from intervals that an earlier one decoded.
        auto r = open();
        // The map walks by name, so /page11.htm comes before /page2.htm. Comparing inside
        // EXPECT_TRUE keeps a failure from printing whole files.
        for (const auto& [name, bytes] : expected) EXPECT_TRUE(ReadStored(*r, name) == bytes) << name;
        // For budgets below 2 MB (1 << 21 bytes) the check allows 2 MB; above that the budget
        // itself is the limit.
        EXPECT_LE(r->Section().CachedBytes(), std::max<std::size_t>(kv::TkvSectionCache::Process().Budget(), 1u << 21));
    }
    // Holds pointers into expected, which outlives every pass here, so shuffling moves no file
    // contents.
    std::vector<const std::pair<const std::string, std::string>*> order;
    for (const auto& entry : expected) order.push_back(&entry);
    {
        auto r = open();
        std::mt19937 rng(99);
        // The second round reads the files again in another order, through whatever the first
        // round left in the cache. The generator has a fixed seed, so a failing order can be
        // repeated.
        for (int round = 0; round < 2; ++round) {
            std::shuffle(order.begin(), order.end(), rng);
            for (const auto* f : order) EXPECT_TRUE(ReadStored(*r, f->first) == f->second) << f->first;
        }
    }
    // All eight threads share this one reader, so they compete for the same intervals.
    auto r = open();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // Each thread needs a generator of its own, because std::mt19937 may not be used from
            // several threads without a lock.
            std::mt19937 rng(static_cast<unsigned>(t));
            for (std::size_t i = 0; i < 2 * order.size(); ++i) {
                const auto* f = order[rng() % order.size()];
                std::string data;
                // Mismatches are only counted here and judged after the join, which gives one
                // result in place of a message for every bad read.
                if (!r->ReadFileData(kv::AnsiToWide(f->first), data) || data != f->second) ++wrong;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Files of many sizes: small ones, ones that span frames and intervals, and one that
// ends within the last, partial interval.
std::vector<ItsFile> VariedFiles(unsigned seed) {
    // The same seed gives the same files, so a test can compare what it reads with the list it
    // handed to the writer.
    std::mt19937 rng(seed);
    // The explicit length 4 is needed: without it the string would end at its first zero byte. The
    // file lies in section 0 and stays first in the list, where the damage test looks for it as
    // files[0].
    std::vector<ItsFile> files{{"/#SYSTEM", std::string("\x03\x00\x00\x00", 4) + "system", 0}};
    for (int i = 0; i < 60; ++i) {
        // Every tenth page (9, 19, up to 59) gets 40,000 to 129,999 bytes, more than one frame of
        // 32,768, so it must cross a frame border. The others get 0 to 5,999 bytes and mostly
        // share their frame with neighbours.
        std::size_t size = i % 10 == 9 ? 40000 + rng() % 90000 : rng() % 6000;
        std::string data = kvtest::MakeHelpText(size, static_cast<std::uint32_t>(seed + i));
        // Call instructions, for the E8 translation.
        for (std::size_t at = 50; at + 5 < data.size(); at += 4111) data[at] = static_cast<char>(0xE8);
        // Pages 3, 10, 17 and so on up to 59 go uncompressed into section 0, nine of the sixty.
        // Page 59 is one of the large ones, which leaves five large pages in the compressed
        // section.
        files.push_back({"/page" + std::to_string(i) + ".htm", std::move(data), i % 7 == 3 ? 0u : 1u});
    }
    // An empty file needs no interval at all, so it has to read without error even where the
    // section is damaged.
    files.push_back({"/empty.htm", "", 1});
    files.push_back({"/last.htm", kvtest::MakeHelpText(1234, seed), 1});
    return files;
}

// The result has the form that WholeSectionFiles gives, so the two maps can be compared as a
// whole. Such a comparison also fails when the container lists a compressed file that was not in
// the list.
std::map<std::string, std::string> CompressedOf(const std::vector<ItsFile>& files) {
    std::map<std::string, std::string> out;
    for (const auto& f : files)
        if (f.section == 1) out[f.name] = f.data;
    return out;
}

// Both numbers are handed to the writers unchanged. The window counts units of 32 KB, so 2 is 64
// KB and 64 is 2 MB; the reset interval counts frames, and 0 means that the stream is never reset.
struct SectionCase {
    const char* name;
    std::uint32_t windowSize, resetInterval;
    kvtest::LzxOptions lzx;
};

// Options not named in a case keep the defaults of LzxOptions. Designated initialisers have to
// follow the order in which the fields are declared, so a new one cannot be put just anywhere.
const SectionCase kSectionCases[] = {
    {"64 KB window, reset every 2 frames, verbatim", 2, 2, {.blocks = {LzxBlock::Verbatim}}},
    {"32 KB window, reset every frame, all kinds", 1, 1,
     {.blocks = {LzxBlock::Verbatim, LzxBlock::Aligned, LzxBlock::Stored}}},
    {"256 KB window, reset every 4 frames, E8", 8, 4,
     {.blocks = {LzxBlock::Aligned, LzxBlock::Verbatim}, .blockFrames = 2, .e8TranslationSize = 8000000}},
    {"2 MB window, reset every 3 frames, last block whole", 64, 3, {.lastBlockClaimsWholeFrame = true}},
    {"no resets", 4, 0, {.blocks = {LzxBlock::Verbatim}, .blockFrames = 4}},
    {"stored", 2, 2, {.blocks = {LzxBlock::Stored}, .lastBlockClaimsWholeFrame = true}},
};

// A template because the CHM and HxS options are separate types that share these three field
// names.
template <class Options>
void Apply(const SectionCase& c, Options& o) {
    o.windowSize = c.windowSize;
    o.resetInterval = c.resetInterval;
    o.lzx = c.lzx;
}

// GoogleTest builds a new fixture for each test, so each test gets a dir_ of its own.
class SectionTest : public ::testing::Test {
protected:
    // The returned function holds its own copy of the path and can be called after the argument is
    // gone. Each call opens the file anew, which ExpectSameFiles relies on for its fresh readers.
    template <class Reader>
    std::function<std::unique_ptr<Reader>()> Opener(const std::filesystem::path& file) {
        return [file] {
            auto r = std::make_unique<Reader>();
            r->OpenContainer(kv::Utf8ToWide(file.string()));
            return r;
        };
    }
    std::filesystem::path Write(const std::string& name, const std::string& bytes) { return dir_.Write(name, bytes); }
    // The readers are locals of the test bodies, so they are destroyed before this member is.
    kvtest::TempDir dir_;
};

// Each case is tested in two steps for both formats. First a decode of the whole stream must give
// the files that were written, which tests the writer and the decoder. Then the reads by interval
// must give the same, so a failure only in the second step points to the section code.
TEST_F(SectionTest, WriterMadeFilesReadAsTheWholeSectionDecodes) {
    // Raised before each use, so the first case takes 2 for its CHM and 3 for its HxS file. The
    // number is also part of the file name, which keeps the names of all cases apart.
    unsigned seed = 1;
    for (const auto& c : kSectionCases) {
        SCOPED_TRACE(c.name);
        ChmOptions chm;
        chm.files = VariedFiles(++seed);
        Apply(c, chm);
        auto openChm = Opener<kv::TkvCHMContainer>(Write("w" + std::to_string(seed) + ".chm", kvtest::WriteChm(chm)));
        auto probe = openChm();
        EXPECT_EQ(WholeSectionFiles(*probe, kvtest::kChmTransformGuid), CompressedOf(chm.files));
        ExpectSameFiles(openChm, CompressedOf(chm.files));
        // So far the probe has read only the describing files of section 0. This read goes through
        // the compressed section before its interval count is asked for.
        ReadStored(*probe, "/last.htm");
        // With a reset after every frame an interval is 32,768 bytes, so more than 15 intervals
        // mean over 491,520 bytes of content. That makes sure the case really has many borders to
        // cross.
        if (c.resetInterval == 1) {
            EXPECT_GT(probe->Section().IntervalCount(), 15u);
        }

        kvtest::HxsOptions hxs;
        hxs.files = VariedFiles(++seed);
        Apply(c, hxs);
        // The file is written once, when the capture is initialised; each call of the lambda then
        // opens that same file. Opener is not used here because this OpenContainer returns a
        // result that is to be checked.
        auto openHxs = [file = Write("w" + std::to_string(seed) + ".hxs", kvtest::WriteHxs(hxs))] {
            auto r = std::make_unique<kv::THTML2Reader>();
            EXPECT_TRUE(r->OpenContainer(kv::Utf8ToWide(file.string())));
            return r;
        };
        auto hxsProbe = openHxs();
        EXPECT_EQ(WholeSectionFiles(*hxsProbe, kvtest::kHxsTransformGuid), CompressedOf(hxs.files));
        // The reader type has to be named, since it cannot be deduced from a lambda; openChm above
        // is a std::function already.
        ExpectSameFiles<kv::THTML2Reader>(openHxs, CompressedOf(hxs.files));
    }
}

// The contents expected here come from the decode of the whole stream, not from the sources. The
// test therefore shows that both ways of reading agree on files that the writer of these tests did
// not make.
TEST_F(SectionTest, ChmcmdFilesReadAsTheWholeSectionDecodes) {
    std::vector<std::filesystem::path> files = {kChmFixtures / "small.chm", kChmFixtures / "many.chm"};
    kvtest::ChmProject project = kvtest::GeneratedChmProject(300, 100);
    // Asks for three times the present size in extra text, so a file of 1,000 bytes grows to about
    // 4,000. The larger project spreads over several intervals.
    for (auto& f : project.files) f.bytes += kvtest::MakeHelpText(f.bytes.size() * 3, static_cast<std::uint32_t>(f.bytes.size()));
    const auto generated = kvtest::CompileChm(project, dir_.path());
    ASSERT_FALSE(generated.empty()) << "chmcmd did not compile the project";
    files.push_back(generated);
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename().string());
        auto open = Opener<kv::TkvCHMContainer>(file);
        auto probe = open();
        ExpectSameFiles(open, WholeSectionFiles(*probe, kvtest::kChmTransformGuid));
    }
    // A new reader that reads one file before its interval count is checked. More than four
    // intervals are required, since a section of one interval would say little about reading by
    // interval.
    auto generatedReader = Opener<kv::TkvCHMContainer>(generated)();
    ReadStored(*generatedReader, "/f2/t299.htm");
    EXPECT_GT(generatedReader->Section().IntervalCount(), 4u);
}

// The Content stream and reset table of a written CHM, and where they lie in its bytes.
struct Located {
    // The two strings are copies of the undamaged bytes. The damage functions take the old entries
    // from them, while the two positions say where to write in the whole file.
    std::string content, table;
    std::size_t contentAt = 0, tableAt = 0;
};

// Finds both streams by searching the file for their bytes. This works because section 0 stores
// them unchanged and in one piece; the search takes the first match.
Located Locate(kv::TkvCHMContainer& r, const std::string& bytes) {
    Located l;
    l.content = ReadStored(r, kStorage + "Content");
    l.table = ReadStored(r, kStorage + "Transform/" + kvtest::kChmTransformGuid + "/InstanceData/ResetTable");
    l.contentAt = bytes.find(l.content);
    l.tableAt = bytes.find(l.table);
    EXPECT_NE(l.contentAt, std::string::npos);
    EXPECT_NE(l.tableAt, std::string::npos);
    return l;
}

// Damages one spot of a good file for each case, then reads every compressed file twice. Whether a
// read may fail is worked out from the file's offset and length alone, so the test notices damage
// that spreads as well as damage that goes unreported.
TEST_F(SectionTest, DamageStaysInTheIntervalsItHits) {
    ChmOptions o;
    o.files = VariedFiles(7);
    o.windowSize = 2;
    o.resetInterval = 1;
    o.lzx = {.blocks = {LzxBlock::Verbatim, LzxBlock::Aligned}};
    const std::string original = kvtest::WriteChm(o);
    Located at;
    {
        auto r = Opener<kv::TkvCHMContainer>(Write("original.chm", original))();
        at = Locate(*r, original);
        ReadStored(*r, "/last.htm");
        // Interval 6 is the one that gets damaged, so there must be intact intervals on both sides
        // of it.
        ASSERT_GT(r->Section().IntervalCount(), 12u);
    }
    constexpr std::uint32_t j = 6;  // the interval (of one frame) that the damage hits
    // The entries start 40 bytes into the reset table and take 8 bytes each, so entry 6 lies 40 +
    // 48 = 88 bytes after the start of the table.
    auto entryAt = [&](std::uint32_t k) { return at.tableAt + 40 + 8 * static_cast<std::size_t>(k); };
    // The counterpart of U64, lowest byte first. It overwrites in place, so the file keeps its
    // length and every position in Located stays valid.
    auto putU64 = [](std::string& s, std::size_t pos, std::uint64_t v) {
        for (int i = 0; i < 8; ++i) s[pos + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    struct Case {
        const char* name;
        std::function<void(std::string&)> damage;
        std::uint32_t firstBad, lastBad;  // the intervals that fail
    };
    // Entry j is where interval j starts and also where interval j - 1 ends, which is why a wrong
    // entry 6 costs intervals 5 and 6. Entry 0 has no interval before it, so only interval 0
    // fails. With the count cut to 6, entries 0 to 5 remain and interval 5 loses its end, so
    // everything from 5 on fails; 1000 merely lies beyond the last interval.
    const Case cases[] = {
        {"a stream that does not decode from its reset",
         [&](std::string& b) {
             // The table gives offsets within Content, so the position of Content is added to get
             // one in the file. Entries are left alone here, and the intervals around this one
             // keep their bounds.
             const std::size_t start = at.contentAt + U64(at.table, 40 + 8 * j);
             b[start] = static_cast<char>(0xFF);
             b[start + 1] = static_cast<char>(0x7F);
         },
         j, j},
        {"an entry equal to the one before",
         [&](std::string& b) { putU64(b, entryAt(j), U64(at.table, 40 + 8 * (j - 1))); }, j - 1, j},
        {"an entry beyond Content",
         [&](std::string& b) { putU64(b, entryAt(j), at.content.size() + 100); }, j - 1, j},
        {"a first entry that is not 0", [&](std::string& b) { putU64(b, entryAt(0), 2); }, 0, 0},
        {"a table cut short by its count",
         [&](std::string& b) { kvtest::PatchU32(b, at.tableAt + 4, j); }, j - 1, 1000},
    };
    const std::uint64_t interval = 32768;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts again from the undamaged bytes, so the damage of one case does not carry over
        // into the next.
        std::string bytes = original;
        c.damage(bytes);
        // Declared before the reader, because the decoders that the reader creates hold a
        // reference to it and must be gone first.
        std::atomic<std::uint32_t> decodes{0};
        auto r = std::make_unique<kv::TkvCHMContainer>([&decodes] {
            struct Counting : kv::TLzxDecoder {
                explicit Counting(std::atomic<std::uint32_t>& n) : n_(n) {}
                int DecompressFrames(std::uint32_t FirstFrame, const std::uint8_t* Source, std::uint8_t* Destination,
                                     std::uint32_t SourceLength, std::uint32_t DestinationLength) override {
                    // Counted before the decode runs, so a decode that fails is counted too.
                    ++n_;
                    return TLzxDecoder::DecompressFrames(FirstFrame, Source, Destination, SourceLength, DestinationLength);
                }
                std::atomic<std::uint32_t>& n_;
            };
            return std::make_unique<Counting>(decodes);
        });
        r->OpenContainer(kv::Utf8ToWide(Write("damaged.chm", bytes).string()));
        int good = 0, bad = 0;
        // The second round meets intervals that have failed before. They must fail again with the
        // same error, though without another decode.
        for (int round = 0; round < 2; ++round) {
            for (const auto& f : o.files) {
                if (f.section != 1) continue;
                std::size_t e = r->FindEntry(kv::AnsiToWide(f.name));
                ASSERT_NE(e, kv::TkvDirectory::npos);
                const auto& entry = r->Directory()[e];
                const std::uint64_t first = entry.Offset / interval;
                // For an empty file the length is taken as 1, so that an offset of 0 does not wrap
                // around. Offset 190,000 with length 10,000 gives first 5 and last 199,999 /
                // 32,768 = 6, so such a file needs the damaged interval 6.
                const std::uint64_t last = (entry.Offset + std::max<std::uint32_t>(entry.Length, 1) - 1) / interval;
                const bool hit = entry.Length > 0 && first <= c.lastBad && last >= c.firstBad;
                std::string data;
                // Both outcomes are checked against hit: a read that succeeds must not need a bad
                // interval, and a read that throws must need one.
                try {
                    EXPECT_TRUE(r->ReadFileData(kv::AnsiToWide(f.name), data)) << f.name;
                    EXPECT_FALSE(hit) << f.name;
                    EXPECT_TRUE(data == f.data) << f.name;
                    ++good;
                } catch (const kv::EParseFileError& error) {
                    EXPECT_TRUE(hit) << f.name;
                    EXPECT_NE(std::string(error.what()).find("corrupted (9)"), std::string::npos);
                    ++bad;
                }
            }
        }
        // These two make sure that both branches above were really taken.
        EXPECT_GT(good, 10);
        EXPECT_GT(bad, 0);
        // Each interval is decoded at most once: the failed ones are not tried again.
        EXPECT_LE(decodes, r->Section().IntervalCount());
        // This file lies in section 0, which no case damages, so it still has to read.
        EXPECT_EQ(ReadStored(*r, "/#SYSTEM"), o.files[0].data);
    }
}

TEST_F(SectionTest, AReaderOfALargeFileKeepsNoMoreThanTheBudget) {
    // The braces make the shift run in size_t; the result is 8,388,608 bytes.
    const std::size_t budget = std::size_t{8} << 20;
    SectionBudget scope(budget);
    // 12,400 pages of 8.5 KB: over 100 MB in the compressed section.
    kvtest::ChmHelpSpec spec;
    spec.defaultTopic = "/p0.htm";
    spec.title = "Large";
    const std::string body = kvtest::MakeHelpText(8500, 5);
    std::uint64_t content = 0;
    for (int i = 0; i < 12400; ++i) {
        const std::string name = "/p" + std::to_string(i) + ".htm";
        spec.topics.push_back({"Page " + std::to_string(i), name.substr(1)});
        // Each page begins its text with its own number, so the check below can tell whether the
        // right page was read and not a neighbour with the same body.
        spec.files.push_back(kvtest::ChmPage(name, "Page " + std::to_string(i), std::to_string(i) + body));
        content += spec.files.back().data.size();
    }
    // 100 << 20 is 104,857,600, and 12,400 bodies of 8,500 bytes already make 105,400,000. The
    // check keeps the test meaningful if the page size is ever changed.
    ASSERT_GE(content, 100u << 20);
    std::filesystem::path file;
    file = Write("large.chm", kvtest::WriteChmHelp(spec));
    // The page texts are on disk by now, so over 100 MB of them are released before the reader
    // opens the file.
    spec.files.clear();
    kv::ComPtr<kv::TkvFormatCHMParser> reader = kv::MakeCom<kv::TkvFormatCHMParser>();
    ASSERT_TRUE(reader->Open(kv::Utf8ToWide(file.string()), u"large"));
    const kv::TkvCompressedSection& section = reader->Section();
    // Jumps from the end to the start and into the middle; 6001 follows 6000 to read close to the
    // page before it.
    for (int i : {12399, 0, 6000, 6001, 12398}) {
        std::string data;
        ASSERT_TRUE(reader->ReadFileData(kv::AnsiToWide("/p" + std::to_string(i) + ".htm"), data));
        EXPECT_NE(data.find(std::to_string(i) + body.substr(0, 40)), std::string::npos);
    }
    EXPECT_GT(section.IntervalCount(), 1500u);
    EXPECT_LE(section.CachedBytes(), budget);
    // The open read the system files (which lie in the section, the last of them near
    // its end), and the reads touched a few intervals each.
    EXPECT_LT(section.DecodedIntervals(), 40u);
    // A walk through every page keeps the bound too.
    for (int i = 0; i < 12400; i += 7) {
        std::string data;
        ASSERT_TRUE(reader->ReadFileData(kv::AnsiToWide("/p" + std::to_string(i) + ".htm"), data));
    }
    EXPECT_LE(section.CachedBytes(), budget);
    // The upper bound alone would also hold for a cache that kept nothing, so this asks that the
    // budget is really used.
    EXPECT_GT(section.CachedBytes(), budget / 2);
}

// A search walk over a file far larger than the budget decodes the intervals in order,
// each once (the first one, which the open may have decoded in part, at most twice).
TEST_F(SectionTest, ASearchWalkDecodesEachIntervalOnceInOrder) {
    // Room for two intervals of 65,536 bytes, far less than the 400 pages of about 3,000 bytes
    // take.
    SectionBudget scope(2 * 65536);
    kvtest::ChmHelpSpec spec;
    spec.title = "Walk";
    spec.defaultTopic = "/p000.htm";
    // The order of the pages in the section matters here, as the test expects the intervals to be
    // decoded from front to back. The names are padded to three digits, so sorting by name gives
    // the same order.
    spec.keepOrder = true;
    for (int i = 0; i < 400; ++i) {
        const std::string name = kv::Format("/p%03d.htm", i);
        spec.files.push_back(kvtest::ChmPage(name, "Page " + std::to_string(i), kvtest::MakeHelpText(3000, 50 + i)));
    }
    // Declared before the reader, whose decoders write into it through a reference.
    struct Frames {
        std::mutex lock;
        std::vector<std::uint32_t> first;
    } frames;
    struct Recording : kv::TLzxDecoder {
        explicit Recording(Frames& f) : frames_(f) {}
        int DecompressFrames(std::uint32_t FirstFrame, const std::uint8_t* Source, std::uint8_t* Destination,
                             std::uint32_t SourceLength, std::uint32_t DestinationLength) override {
            {
                // The lock covers only the list and is released before the decode, so recording
                // does not make decodes wait for each other.
                std::lock_guard lock(frames_.lock);
                frames_.first.push_back(FirstFrame);
            }
            return TLzxDecoder::DecompressFrames(FirstFrame, Source, Destination, SourceLength, DestinationLength);
        }
        Frames& frames_;
    };
    kv::ComPtr<kv::TkvFormatCHMParser> reader =
        kv::MakeCom<kv::TkvFormatCHMParser>([&frames] { return std::make_unique<Recording>(frames); });
    ASSERT_TRUE(reader->Open(kv::Utf8ToWide(Write("walk.chm", kvtest::WriteChmHelp(spec)).string()), u"walk"));
    // Opening the file may decode intervals as well; their number marks where the walk's own
    // entries begin.
    const std::size_t opened = frames.first.size();
    reader->Reset();
    kv::AnsiString text, link;
    kv::WideString title;
    int pages = 0;
    while (reader->Next(text, title, link)) ++pages;
    EXPECT_EQ(pages, 400);
    const std::vector<std::uint32_t> walk(frames.first.begin() + static_cast<std::ptrdiff_t>(opened), frames.first.end());
    const std::uint32_t intervals = reader->Section().IntervalCount();
    ASSERT_GT(intervals, 10u);
    // Equal neighbours pass this check, so it tests the order only. Repeated decodes are caught by
    // the last check.
    EXPECT_TRUE(std::is_sorted(walk.begin(), walk.end()));
    // Up to two intervals can still be cached from the open, and the walk then need not decode
    // them.
    EXPECT_GE(walk.size(), intervals - 2u);  // the budget holds two intervals
    EXPECT_LE(walk.size(), intervals + 1u);
    // The set drops repeated frames, so the sizes agree only if no frame was decoded twice, apart
    // from the first. A walk of 0, 0, 2, 4 gives 3 + 1 = 4 and passes; 0, 2, 2, 4 gives 3 + 0 and
    // fails.
    EXPECT_EQ(std::set<std::uint32_t>(walk.begin(), walk.end()).size() + (walk.size() > 1 && walk[0] == walk[1]),
              walk.size());
}

// --- reads from many threads -------------------------------------------------------

// The real decoder, counting its decodes by first frame, that can hold the decode of
// one frame until it is let go.
class GatedDecoder : public kv::TLzxDecoder {
public:
    // The lock guards heldFrame, inside and open, while the counters are atomic and can be read
    // without it. Frames from 64 on count only in total; the compressed files of VariedFiles stay
    // below 1 MB, or about 29 frames.
    struct Gate {
        std::mutex lock;
        std::condition_variable changed;
        // The default matches no real frame, so a gate that is left alone only counts.
        std::uint32_t heldFrame = UINT32_MAX;  // the decode that waits
        bool inside = false, open = false;
        std::array<std::atomic<int>, 64> decodes{};
        std::atomic<int> total{0};
    };
    explicit GatedDecoder(Gate& gate) : gate_(gate) {}
    int DecompressFrames(std::uint32_t FirstFrame, const std::uint8_t* Source, std::uint8_t* Destination,
                         std::uint32_t SourceLength, std::uint32_t DestinationLength) override {
        // Counted before the wait, so a decode that is being held already shows in the numbers.
        ++gate_.total;
        if (FirstFrame < gate_.decodes.size()) ++gate_.decodes[FirstFrame];
        {
            // Waiting on the condition gives the lock back, so decodes of other frames get past
            // this block while one is held. Once open is set it stays set, and later decodes of
            // the held frame go straight through.
            std::unique_lock lock(gate_.lock);
            if (FirstFrame == gate_.heldFrame && !gate_.open) {
                gate_.inside = true;
                gate_.changed.notify_all();
                gate_.changed.wait(lock, [&] { return gate_.open; });
            }
        }
        // Runs after the lock is released, so real decodes can overlap.
        return TLzxDecoder::DecompressFrames(FirstFrame, Source, Destination, SourceLength, DestinationLength);
    }

private:
    // Only a reference, so the gate must live longer than every container whose factory uses it.
    Gate& gate_;
};

// Waits (at most 20 s) until Ready answers true.
bool WaitFor(const std::function<bool()>& Ready) {
    // Ready is called once more after the loop, even when it has just answered true, so its answer
    // has to stay true. The limit counts the sleeps only: a Ready that does work itself makes the
    // wait longer.
    for (int i = 0; i < 20000 && !Ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return Ready();
}

class SectionThreadsTest : public SectionTest {
protected:
    // The containers of both kinds over the same files, each with Decoders.
    struct Readers {
        std::unique_ptr<kv::TkvCHMContainer> chm;
        std::unique_ptr<kv::THTML2Reader> hxs;
    };
    // Both containers get the same decoder factory, so a gate behind it counts the decodes of
    // both. The damage goes into the finished CHM bytes and leaves the HxS file as it is; an empty
    // function means no damage.
    Readers Open(const std::vector<ItsFile>& files, const kv::TkvDecoderFactory& decoders,
                 const std::function<void(std::string&)>& damageChm = {}) {
        ChmOptions chm;
        chm.files = files;
        chm.windowSize = 2;
        chm.resetInterval = 1;
        chm.lzx = {.blocks = {LzxBlock::Verbatim, LzxBlock::Aligned}};
        kvtest::HxsOptions hxs;
        hxs.files = files;
        hxs.windowSize = 2;
        hxs.resetInterval = 1;
        hxs.lzx = chm.lzx;
        std::string chmBytes = kvtest::WriteChm(chm);
        if (damageChm) damageChm(chmBytes);
        Readers r;
        r.chm = std::make_unique<kv::TkvCHMContainer>(decoders);
        // The counter gives t1.chm, t2.hxs, t3.chm and so on, so a second call does not write over
        // a file that is still open.
        r.chm->OpenContainer(kv::Utf8ToWide(Write("t" + std::to_string(++n_) + ".chm", chmBytes).string()));
        r.hxs = std::make_unique<kv::THTML2Reader>(decoders);
        EXPECT_TRUE(r.hxs->OpenContainer(kv::Utf8ToWide(Write("t" + std::to_string(++n_) + ".hxs", kvtest::WriteHxs(hxs)).string())));
        return r;
    }
    // Damages the stream of one-frame interval J of a written CHM file, found through
    // the reset table of the undamaged bytes, so that it does not decode.
    std::function<void(std::string&)> DamageInterval(std::uint32_t J) {
        // Holds a pointer to the fixture, so it must be used while the test is running.
        return [this, J](std::string& bytes) {
            // The probe has a decoder of its own, so its work does not appear in the counts of a
            // test's gate.
            auto probe = std::make_unique<kv::TkvCHMContainer>();
            probe->OpenContainer(kv::Utf8ToWide(Write("probe.chm", bytes).string()));
            Located at = Locate(*probe, bytes);
            const std::size_t start = at.contentAt + U64(at.table, 40 + 8 * J);
            bytes[start] = static_cast<char>(0xFF);
            bytes[start + 1] = static_cast<char>(0x7F);
        };
    }
    // Whether each compressed file needs one-frame interval J.
    static std::map<std::string, bool> FilesNeeding(kv::TkvCHMContainer& Reader, const std::vector<ItsFile>& Files,
                                                    std::uint32_t J) {
        std::map<std::string, bool> hit;
        for (const auto& f : Files) {
            if (f.section != 1) continue;
            // The entry is used without a check for npos, so each compressed name in Files has to
            // exist in the container.
            const auto& e = Reader.Directory()[Reader.FindEntry(kv::AnsiToWide(f.name))];
            // The test for length comes first, as an empty file at offset 0 would wrap around in
            // the subtraction. The end is inclusive: offset 32,000 with length 768 ends at byte
            // 32,767 and does not need interval 1.
            hit[f.name] = e.Length > 0 && e.Offset / 32768 <= J && (e.Offset + e.Length - 1) / 32768 >= J;
        }
        return hit;
    }
    int n_ = 0;
};

// Sixteen threads read random files at once under a budget of a few intervals, so that
// intervals are given up while others copy from them and decoded again.
TEST_F(SectionThreadsTest, ThreadsReadingRandomFilesGetTheWholeSectionDecode) {
    // 98,304 bytes, three intervals, against the more than 15 that the section has.
    SectionBudget scope(3 * 32768);
    const std::vector<ItsFile> files = VariedFiles(31);
    Readers r = Open(files, kv::DefaultDecoderFactory());
    const auto expected = CompressedOf(files);
    // Done before any thread starts, so a wrong file or decoder shows here and is not mistaken for
    // a threading error.
    ASSERT_EQ(WholeSectionFiles(*r.chm, kvtest::kChmTransformGuid), expected);
    ASSERT_EQ(WholeSectionFiles(*r.hxs, kvtest::kHxsTransformGuid), expected);
    ReadStored(*r.chm, "/last.htm");
    ASSERT_GT(r.chm->Section().IntervalCount(), 15u);
    std::vector<const std::pair<const std::string, std::string>*> order;
    for (const auto& entry : expected) order.push_back(&entry);
    // A generic lambda, as the two containers have no common type here. They are read one after
    // the other, so the second run starts while intervals of the first may still be cached.
    auto hammer = [&](auto& reader) {
        std::atomic<int> wrong{0}, reads{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 16; ++t)
            threads.emplace_back([&, t] {
                std::mt19937 rng(static_cast<unsigned>(t + 100));
                for (int i = 0; i < 150; ++i) {
                    const auto* f = order[rng() % order.size()];
                    std::string data;
                    if (!reader.ReadFileData(kv::AnsiToWide(f->first), data) || data != f->second) ++wrong;
                    ++reads;
                }
            });
        for (auto& th : threads) th.join();
        EXPECT_EQ(wrong.load(), 0);
        // Shows that all 16 threads went through their 150 reads, 2,400 together.
        EXPECT_EQ(reads.load(), 16 * 150);
        // Checked after the join, when no read is under way. The count is that of the process, so
        // in the second run it covers both containers.
        EXPECT_LE(kv::TkvSectionCache::Process().Bytes(), 3u * 32768);
    };
    hammer(*r.chm);
    hammer(*r.hxs);
}

// Files that lie within one interval each, in different intervals.
std::vector<std::string> OneIntervalFiles(const kv::TkvDirectory& Directory, std::size_t Count) {
    std::vector<std::string> names;
    std::set<std::uint32_t> used;
    for (const auto& e : Directory.Entries()) {
        // The minimum length keeps Length - 1 from wrapping around and gives the callers files
        // that are not empty.
        if (e.Section != 1 || e.Length < 100) continue;
        const std::uint32_t first = e.Offset / 32768, last = (e.Offset + e.Length - 1) / 32768;
        // The insert stands last, so an interval is marked as used only by a file that is really
        // taken. Interval 0 is passed over. If too few files qualify the list is shorter than
        // Count, and the caller has to check that.
        if (first != last || first == 0 || !used.insert(first).second) continue;
        names.push_back(e.Name);
        if (names.size() == Count) break;
    }
    return names;
}

// Two threads that need the same bytes of one interval decode it once, the second
// waiting for the first; a third thread reads another interval meanwhile.
TEST_F(SectionThreadsTest, TwoThreadsNeedingOneIntervalDecodeItOnce) {
    const std::vector<ItsFile> files = VariedFiles(32);
    auto run = [&](auto& reader, GatedDecoder::Gate& gate) {
        const std::vector<std::string> names = OneIntervalFiles(reader.Directory(), 2);
        ASSERT_EQ(names.size(), 2u);
        const auto& held = reader.Directory()[reader.FindEntry(kv::AnsiToWide(names[0]))];
        const auto& other = reader.Directory()[reader.FindEntry(kv::AnsiToWide(names[1]))];
        // With a reset after every frame, the number of an interval is also the first frame that
        // its decode is called with.
        const std::uint32_t heldFrame = held.Offset / 32768, otherFrame = other.Offset / 32768;
        {
            std::lock_guard lock(gate.lock);
            gate.heldFrame = heldFrame;
        }
        std::string first, second;
        // The steps from here on depend on their order: this thread must be inside its decode
        // before the second one starts, or it would be open which of them decodes and which waits.
        std::thread a([&] { first = ReadStored(reader, names[0]); });
        {
            std::unique_lock lock(gate.lock);
            // The predicate covers the case that the decoder was already inside before this wait
            // began.
            ASSERT_TRUE(gate.changed.wait_for(lock, std::chrono::seconds(20), [&] { return gate.inside; }));
        }
        std::thread b([&] { second = ReadStored(reader, names[0]); });
        // The first decode is still held at this point, so a count of 1 shows that a decode is
        // counted before it ends. The wait count shows that the second thread has found the
        // interval busy.
        ASSERT_TRUE(WaitFor([&] { return reader.Section().DecodedIntervals() >= 1 && reader.Section().Waits() >= 1; }));
        // Another interval is decoded while the first is held.
        EXPECT_FALSE(ReadStored(reader, names[1]).empty());
        // This read could only finish because no lock of the section is held during a decode.
        EXPECT_EQ(gate.decodes[otherFrame].load(), 1);
        {
            std::lock_guard lock(gate.lock);
            // Set under the lock, so the waiting decoder cannot miss the change between its check
            // and its wait.
            gate.open = true;
        }
        gate.changed.notify_all();
        a.join();
        b.join();
        EXPECT_EQ(gate.decodes[heldFrame].load(), 1);
        // One decode for the held interval and one for the other. Opening the files must therefore
        // decode nothing, as the gate would have counted that too.
        EXPECT_EQ(gate.total.load(), 2);
        EXPECT_FALSE(first.empty());
        EXPECT_EQ(first, second);
    };
    // Each format gets its own gate, since open and the counters are not set back after a run.
    // Both are declared before the readers that refer to them.
    GatedDecoder::Gate chmGate, hxsGate;
    Readers chm = Open(files, [&] { return std::make_unique<GatedDecoder>(chmGate); });
    run(*chm.chm, chmGate);
    Readers hxs = Open(files, [&] { return std::make_unique<GatedDecoder>(hxsGate); });
    run(*hxs.hxs, hxsGate);
}

// A damaged interval fails the reads of its files from every thread, every time,
// after one decode; the files of the other intervals read as stored.
TEST_F(SectionThreadsTest, ADamagedIntervalFailsItsReadsFromEveryThreadAndNoOthers) {
    const std::vector<ItsFile> files = VariedFiles(33);
    constexpr std::uint32_t j = 5;
    GatedDecoder::Gate gate;
    Readers r = Open(files, [&] { return std::make_unique<GatedDecoder>(gate); }, DamageInterval(j));
    kv::TkvCHMContainer& reader = *r.chm;
    const std::map<std::string, bool> hit = FilesNeeding(reader, files, j);
    // If no file needed the damaged interval, the checks below would pass without testing it.
    ASSERT_GT(std::count_if(hit.begin(), hit.end(), [](const auto& h) { return h.second; }), 0);
    std::atomic<int> wrong{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 12; ++t)
        threads.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(t));
            std::vector<const ItsFile*> order;
            for (const auto& f : files)
                if (f.section == 1) order.push_back(&f);
            std::shuffle(order.begin(), order.end(), rng);
            for (const ItsFile* f : order) {
                std::string data;
                try {
                    // A read that succeeds although its file needs the damaged interval is also
                    // wrong. Looking up with at() changes nothing in the map, so the threads can
                    // share it.
                    if (!reader.ReadFileData(kv::AnsiToWide(f->name), data) || data != f->data || hit.at(f->name))
                        ++wrong;
                } catch (const kv::EParseFileError& e) {
                    if (!hit.at(f->name) || std::string(e.what()).find("corrupted (9)") == std::string::npos) ++wrong;
                    ++failed;
                }
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    // Each thread reads each file once, so the failures must be exactly 12 for each file that
    // needs the interval.
    EXPECT_EQ(failed.load(), 12 * std::count_if(hit.begin(), hit.end(), [](const auto& h) { return h.second; }));
    // The first failure is remembered for all threads, so the later reads fail without another
    // decode.
    EXPECT_EQ(gate.decodes[j].load(), 1);
}

// A section read often that is larger than the budget is decoded once into an unlinked
// spool file; its reads then copy from there without decoding, from many threads, and
// a damaged interval still fails its files and no others.
TEST_F(SectionThreadsTest, ASectionReadOftenIsSpooledAndThenReadWithoutDecoding) {
    // Room for two intervals of 32,768 bytes, while the five large pages alone make at least
    // 200,000 bytes.
    SectionBudget scope(64 * 1024);
    const std::filesystem::path spool = dir_.path() / "spool";
    kv::TkvSectionCache::Process().SetSpoolFolder(spool);
    // Sets the folder of the process back even when an ASSERT ends the test. It is declared before
    // the reader and so is destroyed after it: the reader closes first, then the setting goes.
    struct NoSpool {
        ~NoSpool() { kv::TkvSectionCache::Process().SetSpoolFolder({}); }
    } noSpool;
    const std::vector<ItsFile> files = VariedFiles(34);
    constexpr std::uint32_t j = 4;
    GatedDecoder::Gate gate;
    Readers r = Open(files, [&] { return std::make_unique<GatedDecoder>(gate); }, DamageInterval(j));
    kv::TkvCHMContainer& reader = *r.chm;
    const std::map<std::string, bool> hit = FilesNeeding(reader, files, j);
    // One pass over the compressed files that counts each outcome that does not fit hit. It runs
    // both before and after the section is spooled, so both ways of reading meet the same demands.
    auto readAll = [&](std::atomic<int>& wrong) {
        for (const auto& f : files) {
            if (f.section != 1) continue;
            std::string data;
            try {
                if (!reader.ReadFileData(kv::AnsiToWide(f.name), data) || data != f.data || hit.at(f.name)) ++wrong;
            } catch (const kv::EParseFileError&) {
                if (!hit.at(f.name)) ++wrong;
            }
        }
    };
    std::atomic<int> wrong{0};
    // The reads are part of the condition: each try reads all files again, and this repeated
    // reading is what gets the section spooled.
    ASSERT_TRUE(WaitFor([&] {
        readAll(wrong);
        return reader.Section().Spooled();
    }));
    EXPECT_EQ(wrong.load(), 0);
    // Once the section is spooled it keeps no intervals in memory.
    EXPECT_EQ(reader.Section().CachedBytes(), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(spool));  // the spool file has no name
    // Taken after the spooling is done; 24 more passes from eight threads must leave the number
    // unchanged.
    const int decodes = gate.total.load();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int round = 0; round < 3; ++round) readAll(wrong);
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(gate.total.load(), decodes);
    EXPECT_EQ(reader.Section().CachedBytes(), 0u);
}

// --- the budget of the process ---------------------------------------------------------

// Several open files share the one budget: the cache's own count stays within it
// whatever file is read, the file being read takes most of it, and a file that closes
// gives its intervals up. Without a bound every interval stays.
TEST_F(SectionTest, TheBudgetHoldsAcrossSeveralOpenFiles) {
    // 204,800 bytes, enough for six whole intervals of 32,768.
    const std::size_t budget = 200 * 1024;
    SectionBudget scope(budget);
    kv::TkvSectionCache& cache = kv::TkvSectionCache::Process();
    std::vector<std::unique_ptr<kv::TkvCHMContainer>> readers;
    std::vector<std::vector<ItsFile>> files;
    for (unsigned k = 0; k < 3; ++k) {
        ChmOptions o;
        o.files = VariedFiles(40 + k);
        o.windowSize = 2;
        o.resetInterval = 1;
        files.push_back(o.files);
        readers.push_back(Opener<kv::TkvCHMContainer>(Write("b" + std::to_string(k) + ".chm", kvtest::WriteChm(o)))());
        ReadStored(*readers.back(), "/last.htm");
        // Each file alone would fill the budget more than twice, so the three have to push out
        // each other's intervals.
        ASSERT_GT(readers.back()->Section().Length(), 2 * budget);
    }
    // The sum of what the sections report is compared with the cache's own count, so an interval
    // that is missed or counted twice in either of them shows up.
    auto bytesOfAll = [&] {
        std::size_t sum = 0;
        for (const auto& r : readers) sum += r->Section().CachedBytes();
        return sum;
    };
    std::mt19937 rng(5);
    for (int i = 0; i < 600; ++i) {
        const std::size_t k = rng() % 3;
        const auto& f = files[k][rng() % files[k].size()];
        EXPECT_EQ(ReadStored(*readers[k], f.name), f.data);
        // Asserted after each single read, so the test stops at the first one that goes over the
        // budget.
        ASSERT_LE(cache.Bytes(), budget);
        ASSERT_EQ(bytesOfAll(), cache.Bytes());
    }
    for (const auto& f : files[2]) ReadStored(*readers[2], f.name);
    // Three quarters are 153,600 bytes, so at least five intervals must belong to the file just
    // read and the other two have made room.
    EXPECT_GT(readers[2]->Section().CachedBytes(), budget * 3 / 4);
    EXPECT_LE(cache.Bytes(), budget);

    const std::size_t before = cache.Bytes();
    // Has to be read before pop_back, which destroys the reader and its section.
    const std::size_t closing = readers[2]->Section().CachedBytes();
    readers.pop_back();
    EXPECT_EQ(cache.Bytes(), before - closing);

    cache.SetBudget(kv::kvUnboundedSectionCache);
    std::size_t decoded = 0;
    for (std::size_t k = 0; k < readers.size(); ++k) {
        // The second round must add nothing, as without a bound each interval is still there from
        // the first.
        for (int round = 0; round < 2; ++round)
            for (const auto& f : files[k]) ReadStored(*readers[k], f.name);
        decoded += readers[k]->Section().Length();
    }
    // Equality means that each interval of both remaining files is cached exactly once, with the
    // last one counted by its real length.
    EXPECT_EQ(cache.Bytes(), decoded);
    cache.SetBudget(budget);
    // Lowering the budget has to give up intervals at once, as no read comes between the two
    // lines.
    EXPECT_LE(cache.Bytes(), budget);
}

}  // namespace
