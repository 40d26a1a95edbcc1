// The container layer of the HTML Help reader on files that chmcmd compiled, checked
// against the independent reader of libchm (enum_chmLib, extract_chmLib).
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "fixtures/kvChmLibTools.h"
#include "fixtures/kvTempDir.h"
#include "CHM/kvFormatCHM.h"

namespace {

// The folder comes from a macro that the build has to define.
const std::filesystem::path kFixtures = KV_CHM_FIXTURES;
const char* const kFiles[] = {"small.chm", "many.chm"};

// An exception from OpenContainer reaches the caller, and the half-opened container is freed on
// the way. The damage test below counts refused files by it.
std::unique_ptr<kv::TkvCHMContainer> Open(const std::filesystem::path& file) {
    auto p = std::make_unique<kv::TkvCHMContainer>();
    p->OpenContainer(kv::Utf8ToWide(file.string()));
    return p;
}

TEST(ChmFiles, HoldEveryEntryThatLibchmListsAndTheEntriesItMisses) {
    for (const char* name : kFiles) {
        SCOPED_TRACE(name);
        auto p = Open(kFixtures / name);
        // Holds pointers to the container's own entries, so p has to outlive the map. If a name
        // occurs twice, the first entry is kept.
        std::map<std::string, const kv::TkvDirectoryEntry*> ours;
        for (const auto& e : p->Directory().Entries()) ours.emplace(e.Name, &e);
        auto listed = kvtest::ListWithChmLib(kFixtures / name);
        ASSERT_FALSE(listed.empty());
        for (const auto& e : listed) {
            auto it = ours.find(e.name);
            // Fatal, because the checks that follow dereference the iterator.
            ASSERT_NE(it, ours.end()) << e.name;
            EXPECT_EQ(it->second->Section, static_cast<std::uint32_t>(e.section)) << e.name;
            EXPECT_EQ(it->second->Offset, e.offset) << e.name;
            EXPECT_EQ(it->second->Length, e.length) << e.name;
        }
        // Not equality: the container may find entries that libchm does not list.
        EXPECT_GE(ours.size(), listed.size());
        // The system file lies in a listing chunk before the range that the header
        // names; it is read all the same.
        std::string system;
        EXPECT_TRUE(p->ReadFileData(u"#SYSTEM", system));
        EXPECT_GT(system.size(), 4u);
    }
    // chmcmd numbers the listing chunks of a larger directory from 1 while chunk 0 is
    // a listing chunk too: libchm misses what it holds.
    auto many = Open(kFixtures / "many.chm");
    // The total belongs to the many.chm in the fixture folder and has to change with that file.
    EXPECT_EQ(many->Directory().Count(), 400u + 15u);
    EXPECT_LT(kvtest::ListWithChmLib(kFixtures / "many.chm").size(), many->Directory().Count());
}

TEST(ChmFiles, EveryFileThatLibchmExtractsReadsTheSame) {
    for (const char* name : kFiles) {
        SCOPED_TRACE(name);
        // A folder for each file, so that the pages extracted from one are not taken for those of
        // the other.
        kvtest::TempDir work;
        auto p = Open(kFixtures / name);
        auto extracted = kvtest::ExtractWithChmLib(kFixtures / name, work.path());
        // Without this an extraction that yields nothing would let the loop pass with no file
        // compared.
        ASSERT_GT(extracted.size(), 5u);
        for (const auto& [path, bytes] : extracted) {
            std::string data;
            EXPECT_TRUE(p->ReadFileData(kv::AnsiToWide(path), data)) << path;
            // Compared inside EXPECT_TRUE so that a difference prints two sizes and not the whole
            // contents of both files.
            EXPECT_TRUE(data == bytes) << path << ": " << data.size() << " bytes, libchm " << bytes.size();
        }
    }
    auto small = Open(kFixtures / "small.chm");
    std::string data;
    // An empty file is still a file that was found: success is told by the return value, not by
    // the length of the data.
    EXPECT_TRUE(small->ReadFileData(u"html/sub/empty.htm", data));
    EXPECT_TRUE(data.empty());
    EXPECT_TRUE(small->ReadFileData(u"page.htm", data));  // by its ending
    EXPECT_NE(data.find("Text of a page in a sub-folder."), std::string::npos);
    EXPECT_TRUE(small->IsSectionMade());
}

TEST(ChmFiles, TruncatedAndFlippedCopiesFailCleanly) {
    kvtest::TempDir dir;
    std::mt19937 rng(1107);
    int opened = 0, refused = 0, readFailures = 0;
    for (const char* name : kFiles) {
        const std::string original = kvtest::ReadFileBytes(kFixtures / name);
        for (int round = 0; round < 150; ++round) {
            std::string bytes = original;
            // Every fourth round truncates, 38 of 150, to a length from 0 to one byte short of the
            // original. The others flip one to ten bits.
            if (round % 4 == 0) {
                bytes.resize(rng() % bytes.size());
            } else {
                int flips = 1 + static_cast<int>(rng() % 10);
                for (int f = 0; f < flips; ++f) bytes[rng() % bytes.size()] ^= static_cast<char>(1u << (rng() % 8));
            }
            auto file = dir.Write("damaged.chm", bytes);
            // Declared inside the round, so the container is gone before the next round overwrites
            // the same file, and outside the try block, so the reads below can use it.
            std::unique_ptr<kv::TkvCHMContainer> p;
            try {
                p = Open(file);
                ++opened;
            } catch (const kv::Exception&) {
                ++refused;
                continue;
            }
            for (const auto& e : p->Directory().Entries()) {
                std::string data;
                // Reading is held to a stricter rule than opening: only EParseFileError is
                // allowed, and any other exception fails the test. A return value of false is
                // accepted too and not counted.
                try {
                    p->ReadFileData(kv::AnsiToWide(e.Name), data);
                } catch (const kv::EParseFileError&) {
                    ++readFailures;
                }
            }
        }
    }
    // All three outcomes must turn up, or the rounds have not reached the code they are meant for.
    EXPECT_GT(opened, 0);
    EXPECT_GT(refused, 0);
    EXPECT_GT(readFailures, 0);
}

}  // namespace
