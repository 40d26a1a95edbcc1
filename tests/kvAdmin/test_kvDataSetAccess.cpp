// The table access lock: refreshing a module set's copy of a table, the per-file lock
// shared by the whole process and, through its lock file, with other processes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <future>
#include <thread>

#include "fixtures/kvDataFiles.h"
#include "fixtures/kvTempDir.h"
#include "kvAdmin/kvAdminTables.h"

namespace {

namespace fs = std::filesystem;
using kvadmintest::FileTable;
using kvadmintest::TableKind;
using namespace std::chrono_literals;

// Runs the call on a thread of its own and answers whether it ended within the time.
// A call that hangs ends the test program: its thread cannot be taken back.
template <class Call>
bool EndsWithin(std::chrono::milliseconds time, Call call) {
    auto done = std::make_shared<std::promise<void>>();
    auto ended = done->get_future();
    std::thread([done, call] {
        call();
        done->set_value();
    }).detach();
    if (ended.wait_for(time) == std::future_status::ready) return true;
    std::fprintf(stderr, "a lock call did not end within its time\n");
    std::_Exit(1);
}

void AppendSetting(FileTable& t, const std::string& id) {
    kv::TkvDataSetAccess::TWriteGuard guard(*t.access);
    t.access->Refresh();
    t.table.Append();
    t.table.FieldByName("id").SetAsString(id);
    t.table.FieldByName("value").SetAsString("v");
    t.table.Post();
}

TEST(DataSetAccess, RefreshOpensOnceAndReopensAfterAnotherWriteOnTheSameRow) {
    kvtest::TempDir dir;
    auto file = dir.Write("kvNodes.xml", kvtest::NodesXml(kvtest::ManySites(3)));
    FileTable mine(file, TableKind::Nodes), other(file, TableKind::Nodes);
    EXPECT_FALSE(mine.table.Active());
    EXPECT_TRUE(mine.access->RefreshLocked());
    EXPECT_FALSE(mine.access->RefreshLocked());
    EXPECT_EQ(mine.access->KeyFieldNames(), std::vector<std::string>{"id"});
    mine.table.SetRecNo(4);
    const std::string id = mine.table.FieldByName("id").AsString();
    EXPECT_EQ(mine.access->CurrentKeyValues().Text(), "id=" + id + "\r\n");

    // Another module set deletes the first row: this one is found again by its id.
    {
        kv::TkvDataSetAccess::TWriteGuard guard(*other.access);
        other.access->Refresh();
        other.table.First();
        other.table.Delete();
    }
    EXPECT_TRUE(mine.access->RefreshLocked());
    EXPECT_EQ(mine.table.RecordCount(), 5);
    EXPECT_EQ(mine.table.FieldByName("id").AsString(), id);
    EXPECT_EQ(mine.table.RecNo(), 3);

    // The current row deleted elsewhere: the reopened table stands on its first row.
    {
        kv::TkvDataSetAccess::TWriteGuard guard(*other.access);
        other.access->Refresh();
        ASSERT_TRUE(other.table.Locate("id", {id}));
        other.table.Delete();
    }
    EXPECT_TRUE(mine.access->RefreshLocked());
    EXPECT_EQ(mine.table.RecNo(), 1);
    EXPECT_EQ(mine.table.RecordCount(), 4);

    // The users table is keyed by login.
    auto users = dir.Write("kvUsers.xml", kvtest::UsersXml(kvtest::ManyUsers(2)));
    FileTable u(users, TableKind::Users);
    u.access->RefreshLocked();
    EXPECT_EQ(u.access->KeyFieldNames(), std::vector<std::string>{"login"});
}

TEST(DataSetAccess, TwoWritesWithinOneFileTimeAreBothSeenByAThirdModuleSet) {
    kvtest::TempDir dir;
    auto file = dir.Write("kvSettings.xml", kvtest::SettingsXml({{"a", "1"}, {"b", "2"}}));
    FileTable one(file, TableKind::Settings), two(file, TableKind::Settings), third(file, TableKind::Settings);
    third.access->RefreshLocked();
    auto setValue = [&file](FileTable& t, const char* id, const char* value) {
        kv::TkvDataSetAccess::TWriteGuard guard(*t.access);
        auto stamp = fs::last_write_time(file);
        t.access->Refresh();
        ASSERT_TRUE(t.table.Locate("id", {id}));
        t.table.Edit();
        t.table.FieldByName("value").SetAsString(value);
        t.table.Post();
        // As if the file clock had not moved on.
        fs::last_write_time(file, stamp);
    };
    setValue(one, "a", "X");
    EXPECT_TRUE(third.access->RefreshLocked());
    setValue(two, "b", "Y");
    EXPECT_TRUE(third.access->RefreshLocked());
    ASSERT_TRUE(third.table.Locate("id", {"a"}));
    EXPECT_EQ(third.table.FieldByName("value").AsString(), "X");
    ASSERT_TRUE(third.table.Locate("id", {"b"}));
    EXPECT_EQ(third.table.FieldByName("value").AsString(), "Y");
    EXPECT_FALSE(third.access->RefreshLocked());
    // The lock is the same for every spelling of the path that differs in case.
    auto upper = file.parent_path() / "KVSETTINGS.XML";
    EXPECT_EQ(&kv::TkvTableLock::ForFile(upper), &one.access->TableLock());
}

TEST(DataSetAccess, TheWriterMayTakeBothLocksAgainAndReadersMayReadAgain) {
    kvtest::TempDir dir;
    auto file = dir.Write("kvSettings.xml", kvtest::SettingsXml({{"a", "1"}}));
    FileTable t(file, TableKind::Settings);
    kv::TkvDataSetAccess& access = *t.access;
    EXPECT_TRUE(EndsWithin(10s, [&] {
        kv::TkvDataSetAccess::TWriteGuard write(access);
        {
            kv::TkvDataSetAccess::TWriteGuard again(access);
            kv::TkvDataSetAccess::TReadGuard read(access);
            access.Refresh();
        }
        EXPECT_TRUE(access.TableLock().HeldForWriting());
    }));
    EXPECT_FALSE(access.TableLock().HeldForWriting());

    // A reader reads again while a writer of another thread waits for it.
    std::atomic<bool> written{false};
    access.BeginRead();
    std::thread writer([&] {
        kv::TkvDataSetAccess::TWriteGuard guard(access);
        written = true;
    });
    std::this_thread::sleep_for(50ms);
    // (On this thread: a new reader of another thread would wait for the writer.)
    access.BeginRead();
    access.EndRead();
    EXPECT_FALSE(written);
    access.EndRead();
    writer.join();
    EXPECT_TRUE(written);

    // A read lock cannot become a write lock: that would wait for itself.
    access.BeginRead();
    EXPECT_THROW(access.BeginWrite(), kv::EAssertionFailed);
    access.EndRead();
    EXPECT_TRUE(EndsWithin(10s, [&] { kv::TkvDataSetAccess::TWriteGuard guard(access); }));
}

TEST(DataSetAccess, LocksAreReleasedWhenAChangeFails) {
    kvtest::TempDir dir;
    auto file = dir.Write("kvSettings.xml", kvtest::SettingsXml({{"a", "1"}}));
    FileTable t(file, TableKind::Settings);
    t.table.BeforePost = [](kv::TTable&) { throw kv::EDatabaseError("refused"); };
    auto change = [&] {
        kv::TkvDataSetAccess::TWriteGuard guard(*t.access);
        t.access->Refresh();
        t.table.Edit();
        t.table.FieldByName("value").SetAsString("2");
        t.table.Post();
    };
    EXPECT_THROW(change(), kv::EDatabaseError);
    t.table.Cancel();
    // Another thread gets both locks at once.
    EXPECT_TRUE(EndsWithin(10s, [&] { kv::TkvDataSetAccess::TWriteGuard guard(*t.access); }));
    EXPECT_TRUE(EndsWithin(10s, [&] { t.access->RefreshLocked(); }));
}

TEST(DataSetAccess, AFileThatDoesNotOpenFailsTheRefreshAndOpensAtTheNextOne) {
    kvtest::TempDir dir;
    auto file = dir.Write("kvSettings.xml", kvtest::SettingsXml({{"a", "1"}}));
    FileTable t(file, TableKind::Settings);
    t.access->RefreshLocked();
    kvtest::RewriteFile(file, "<settings><setting");
    EXPECT_THROW(t.access->RefreshLocked(), kv::EDOMParseError);
    EXPECT_FALSE(t.table.Active());
    EXPECT_TRUE(t.access->LoadedFileTime().Exists);
    kvtest::RewriteFile(file, kvtest::SettingsXml({{"b", "2"}}));
    EXPECT_TRUE(t.access->RefreshLocked());
    EXPECT_EQ(t.table.FieldByName("id").AsString(), "b");
    // Refresh while the owner is being destroyed is a programming error.
    t.access->SetDestroying();
    EXPECT_THROW(t.access->RefreshLocked(), kv::EAssertionFailed);
    t.access->CloseTable();
    EXPECT_FALSE(t.table.Active());
}

TEST(DataSetAccess, EightThreadsAppendingThroughTheirOwnModuleSetsLoseNoRow) {
    kvtest::TempDir dir;
    auto file = dir.Write("kvSettings.xml", kvtest::SettingsXml({}));
    constexpr int threads = 8, appends = 200;
    std::vector<std::thread> workers;
    std::atomic<int> failures{0};
    for (int w = 0; w < threads; ++w) {
        workers.emplace_back([&, w] {
            FileTable t(file, TableKind::Settings);
            for (int i = 0; i < appends; ++i) {
                try {
                    AppendSetting(t, "w" + std::to_string(w) + "." + std::to_string(i));
                } catch (const std::exception&) {
                    ++failures;
                }
                // Readers in between.
                if (i % 20 == 0) t.access->RefreshLocked();
            }
        });
    }
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(failures, 0);
    FileTable reader(file, TableKind::Settings);
    reader.access->RefreshLocked();
    EXPECT_EQ(reader.table.RecordCount(), threads * appends);
}

TEST(DataSetAccess, AnotherProcessWritingTheSameFileLosesNoRowEither) {
    kvtest::TempDir dir;
    auto file = dir.Write("kvSettings.xml", kvtest::SettingsXml({}));
    constexpr int appends = 100;
    auto run = [&](const char* who) {
        FileTable t(file, TableKind::Settings);
        for (int i = 0; i < appends; ++i) AppendSetting(t, who + std::to_string(i));
    };
    pid_t child = ::fork();
    if (child == 0) {
        try {
            run("child");
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    run("parent");
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    FileTable reader(file, TableKind::Settings);
    reader.access->RefreshLocked();
    EXPECT_EQ(reader.table.RecordCount(), 2 * appends);
    // The lock file lies beside the data file.
    EXPECT_TRUE(fs::exists(dir.path() / ".kvSettings.xml.lock"));
}

}  // namespace
