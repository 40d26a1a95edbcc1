#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/kvTempDir.h"
#include "kvAliasFileStream.h"

namespace {

using kv::TkvReaderStream;
using kv::TkvStreamUse;

TEST(ReaderStream, NestedUsesShareOneOpenStreamThatTheLastReleaseCloses) {
    kvtest::TempDir dir;
    auto file = dir.Write("help.bin", "first");
    TkvReaderStream rs(kv::fmOpenRead);
    rs.SetFileName(file);
    EXPECT_EQ(rs.Stream(), nullptr);

    auto& outer = rs.Acquire();
    auto& inner = rs.Acquire();
    EXPECT_EQ(&outer, &inner);
    EXPECT_EQ(rs.UseCount(), 2);
    EXPECT_EQ(outer.FileName(), file);
    rs.Release();
    EXPECT_EQ(rs.Stream(), &outer);
    rs.Release();
    EXPECT_EQ(rs.UseCount(), 0);
    EXPECT_EQ(rs.Stream(), nullptr);

    // Closed between uses: the next use sees the file as it is now, and a file that
    // is gone fails the acquire without counting it.
    dir.Write("help.bin", "second, longer");
    {
        TkvStreamUse use(rs);
        EXPECT_EQ(use->Size(), 14);
    }
    EXPECT_EQ(rs.Stream(), nullptr);
    std::filesystem::remove(file);
    EXPECT_THROW(rs.Acquire(), kv::EFOpenError);
    EXPECT_EQ(rs.UseCount(), 0);
}

TEST(ReaderStream, AReleaseWithoutAnAcquireIsAnAssertionFailure) {
    TkvReaderStream rs(kv::fmOpenRead);
    EXPECT_THROW(rs.Release(), kv::EAssertionFailed);
    EXPECT_EQ(rs.UseCount(), 0);
}

TEST(ReaderStream, EachUseKeepsItsSeekAndReadTogetherAcrossThreads) {
    kvtest::TempDir dir;
    std::string data;
    for (int i = 0; i < 256; ++i) data.push_back(static_cast<char>(i));
    auto file = dir.Write("help.bin", data);
    TkvReaderStream rs(kv::fmOpenRead);
    rs.SetFileName(file);

    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                int at = (t * 61 + i * 7) % 250;
                TkvStreamUse use(rs);
                TkvStreamUse nested(rs);  // a reader calling another reader
                use->Seek(at);
                unsigned char b[4];
                nested->ReadBuffer(b, 4);
                if (b[0] != at || b[3] != at + 3) ++wrong[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(wrong[t], 0) << t;
    EXPECT_EQ(rs.UseCount(), 0);
    EXPECT_EQ(rs.Stream(), nullptr);
}

TEST(ReaderStream, MapFileNameAnswersTheNameUnchanged) {
    EXPECT_EQ(kv::MapFileName("/data/site/Help.HLP"), std::filesystem::path("/data/site/Help.HLP"));
}

}  // namespace
