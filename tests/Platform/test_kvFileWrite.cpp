#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Sys/kvFileWrite.h"
#include "fixtures/kvTempDir.h"

namespace {

namespace fs = std::filesystem;
using kv::TFileWriteMode;
using kv::WriteWholeFile;

std::vector<std::string> Entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// What each mode does to each kind of name it meets.
TEST(FileWrite, EachModeMeetsWhatIsThere) {
    enum class Before { Nothing, File, DanglingLink };
    struct Case {
        TFileWriteMode mode;
        Before before;
        bool written;
    };
    const Case cases[] = {
        {TFileWriteMode::Replace, Before::Nothing, true},
        {TFileWriteMode::Replace, Before::File, true},
        {TFileWriteMode::Replace, Before::DanglingLink, true},  // the link itself is replaced
        {TFileWriteMode::NoReplace, Before::Nothing, true},
        {TFileWriteMode::NoReplace, Before::File, false},
        {TFileWriteMode::NoReplace, Before::DanglingLink, false},
    };
    for (const Case& c : cases) {
        kvtest::TempDir dir;
        const fs::path file = dir.path() / "data.txt";
        if (c.before == Before::File) dir.Write("data.txt", "old contents");
        if (c.before == Before::DanglingLink) fs::create_symlink(dir.path() / "nowhere", file);
        const std::error_code ec = WriteWholeFile(file, "new", c.mode);
        SCOPED_TRACE(static_cast<int>(c.mode) * 10 + static_cast<int>(c.before));
        if (c.written) {
            EXPECT_FALSE(ec) << ec.message();
            EXPECT_EQ(kvtest::ReadFileBytes(file), "new");
            EXPECT_FALSE(fs::is_symlink(file));
        } else {
            EXPECT_EQ(ec, std::errc::file_exists);
            if (c.before == Before::File) {
                EXPECT_EQ(kvtest::ReadFileBytes(file), "old contents");
            } else {
                EXPECT_TRUE(fs::is_symlink(file));
            }
        }
        // No temporary file is left, whatever the answer.
        EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"data.txt"});
    }
}

TEST(FileWrite, ReplacingKeepsThePermissionsANewFileTakesItsMode) {
    kvtest::TempDir dir;
    const fs::path file = dir.path() / "users.xml";
    const mode_t mask = ::umask(022);
    ASSERT_FALSE(WriteWholeFile(file, "one", TFileWriteMode::NoReplace, 0600));
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ASSERT_FALSE(WriteWholeFile(file, "two", TFileWriteMode::Replace, 0666));
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(kvtest::ReadFileBytes(file), "two");
    ::umask(mask);
}

TEST(FileWrite, FailuresAnswerTheSystemErrorAndLeaveNothing) {
    kvtest::TempDir dir;
    EXPECT_EQ(WriteWholeFile(dir.path() / "no" / "folder.txt", "x", TFileWriteMode::Replace), std::errc::no_such_file_or_directory);
    EXPECT_EQ(WriteWholeFile(dir.path() / "no" / "folder.txt", "x", TFileWriteMode::NoReplace), std::errc::no_such_file_or_directory);
    // A folder of the name cannot be replaced by a file.
    fs::create_directory(dir.path() / "sub");
    EXPECT_TRUE(WriteWholeFile(dir.path() / "sub", "x", TFileWriteMode::Replace));
    EXPECT_EQ(WriteWholeFile(dir.path() / "sub", "x", TFileWriteMode::NoReplace), std::errc::file_exists);
    EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"sub"});
}

// Writers racing for one new name: exactly one of them places its file, whole.
TEST(FileWrite, OneOfManyRacingNewFileWritersWins) {
    kvtest::TempDir dir;
    const fs::path file = dir.path() / "settings.xml";
    std::atomic<int> placed{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < 8; ++i)
        writers.emplace_back([&, i] {
            std::error_code ec = WriteWholeFile(file, std::string(4096, static_cast<char>('a' + i)), TFileWriteMode::NoReplace);
            if (!ec) ++placed;
            else EXPECT_EQ(ec, std::errc::file_exists);
        });
    for (auto& t : writers) t.join();
    EXPECT_EQ(placed.load(), 1);
    const std::string bytes = kvtest::ReadFileBytes(file);
    ASSERT_EQ(bytes.size(), 4096u);
    EXPECT_EQ(bytes, std::string(4096, bytes[0]));
    EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"settings.xml"});
}

}  // namespace
