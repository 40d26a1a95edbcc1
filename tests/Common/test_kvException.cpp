// The exception manager: reports written when an exception is raised or when it escapes
// a page, reports of faults read back as minidumps (and by a debugger where one is
// installed), dump names, and the error page.
#include "kvException.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

#include "fixtures/kvMiniDumpReader.h"
#include "fixtures/kvFaults.h"
#include "fixtures/kvSteppingClock.h"
#include "fixtures/kvTempDir.h"
#if __has_include("Web/kvWebExceptions.h")
#include "Web/kvWebExceptions.h"
#endif

namespace {

using namespace kv;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Milliseconds as the report throttle sees them, moved by hand so that no test has to sleep. It is
// global because the tick source is a plain function pointer, and atomic because one test advances
// it from a second thread.
std::atomic<std::uint32_t> g_now{100000};
std::uint32_t FakeTicks() { return g_now.load(); }

// An exception class that is not reported at the moment it is raised. The tests use it for reports
// that are made only when a handler asks for them.
KV_DECLARE_EXCEPTION(EDatabaseError, Exception);

// Gives each test its own dump folder, watcher and manager. The tick source and the dump clock are
// global, so they are set and reset around each test.
class ExceptionManagerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { dqExWatcherStartUp(); }
    void SetUp() override {
        dqSetTickSource(&FakeTicks);
        // Jumps far beyond the 500 ms throttle, so an exception thrown by the previous test cannot
        // suppress the first one of this test.
        g_now += 100000;
        manager.SetWatcher(&watcher);
        manager.SetDumpFolder(Utf8ToWide(dir.path().string()));
    }
    // Both hooks are global and outlive the fixture. Left in place, they would hand made-up times
    // to whatever runs next.
    void TearDown() override {
        dqSetTickSource(nullptr);
        TkvMiniDumpHelper::SetClock(nullptr);
    }

    // The reports in the dump folder, by extension.
    std::vector<fs::path> Files(const std::string& extension) const {
        // Only the last extension counts, so "x.dmp.txt" is found under ".txt" and not under
        // ".dmp". The names carry a time stamp, so for reports of one program the sort also puts
        // the oldest first.
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(dir.path()))
            if (entry.path().extension() == extension) found.push_back(entry.path());
        std::sort(found.begin(), found.end());
        return found;
    }

    // Members are destroyed in reverse order: the manager goes first, while its watcher and the
    // dump folder still exist.
    kvtest::TempDir dir;
    TdqExceptWatcher watcher;
    TkvExceptionManager manager;
};
using ExceptionManagerDeathTest = ExceptionManagerTest;

// Kept out of line so that the throwing function has a stack frame of its own, which the tests can
// look for by name.
[[gnu::noinline]] void ThrowListError() { throw EListError("List index out of bounds (3)"); }
[[gnu::noinline]] void ThrowDatabaseError() { throw EDatabaseError("Table is read only"); }

TEST_F(ExceptionManagerTest, AReportableExceptionIsReportedWhenRaisedAndNotAgainWhenItEscapes) {
    try {
        ThrowListError();
    } catch (const std::exception& e) {
        // The files are checked before the handler calls the manager, which proves that the report
        // was made by the throw itself.
        ASSERT_EQ(Files(".dmp").size(), 1u);
        ASSERT_EQ(Files(".txt").size(), 1u);
        const fs::path dump = Files(".dmp")[0];
        EXPECT_EQ(fs::path(WideToUtf8(manager.LastDumpFile())), dump);
        // The text file's name is the full dump name with ".txt" added, not the dump name with its
        // extension replaced. LastReportText relies on this.
        EXPECT_EQ(Files(".txt")[0], fs::path(dump.string() + ".txt"));
        EXPECT_EQ(kvtest::ReadFileBytes(Files(".txt")[0]), "EListError: List index out of bounds (3)\r\nRuntime Exception\r\n");
        const auto read = kvtest::MiniDump::Read(kvtest::ReadFileBytes(dump));
        ASSERT_TRUE(read.Exception);
        ASSERT_EQ(read.Exception->Parameters.size(), 3u);  // the code, then the address and the object
        EXPECT_EQ(read.Exception->Parameters[0], cDelphiException);

        // The page then shows no dump and no stack.
        EXPECT_FALSE(manager.HandleException(true));
        EXPECT_TRUE(manager.LastDumpFile().empty());
        std::string page;
        TkvExceptionManager::FormatErrorPage(e, nullptr, page, nullptr, manager.LastDumpFile());
        EXPECT_THAT(page, HasSubstr("<p>EListError: List index out of bounds (3)<br>\r\n<br>\r\n</p>\r\n<pre></pre>"));
    }
    EXPECT_EQ(Files(".dmp").size(), 1u);
}

TEST_F(ExceptionManagerTest, AnExceptionOfAnotherClassIsReportedWhenItEscapesAPage) {
    try {
        ThrowDatabaseError();
    } catch (const std::exception& e) {
        // Nothing is written at the throw for this class, but a snapshot was taken.
        // HandleException turns it into a report and returns its frames.
        EXPECT_TRUE(Files(".dmp").empty());
        std::optional<TdqStackFrames> frames = manager.HandleException(true);
        ASSERT_TRUE(frames);
        ASSERT_EQ(Files(".dmp").size(), 1u);
        const fs::path dump = Files(".dmp")[0];
        EXPECT_EQ(fs::path(WideToUtf8(manager.LastDumpFile())), dump);
        EXPECT_EQ(kvtest::ReadFileBytes(dump.string() + ".txt"), "EDatabaseError: Table is read only\r\nRuntime Exception\r\n");
        bool namesThrower = false;
        // The symbol may carry more than the bare name, such as a parameter list, so a substring
        // is searched for.
        for (const TdqStackFrame& f : *frames) namesThrower = namesThrower || f.Symbol.find("ThrowDatabaseError") != std::string::npos;
        EXPECT_TRUE(namesThrower);

        // The dump shows the stack of the throw, not of the handler.
        const auto read = kvtest::MiniDump::Read(kvtest::ReadFileBytes(dump));
        ASSERT_EQ(read.Threads.size(), 1u);
        ASSERT_TRUE(read.Exception);
        // The thread's registers must be those saved with the exception. The stack memory at that
        // address must be in the dump too, or a debugger could not walk the frames.
        EXPECT_EQ(read.Threads[0].Registers.Rsp, read.Exception->Registers.Rsp);
        EXPECT_EQ(read.MemoryAt(read.Threads[0].Registers.Rsp, 64).size(), 64u);

        std::string page;
        const std::string path = "/site/__kvTopics/page.htm";
        TkvExceptionManager::FormatErrorPage(e, &*frames, page, &path, manager.LastDumpFile());
        EXPECT_THAT(page, HasSubstr("<p>EDatabaseError: Table is read only<br>\r\n" + path + "<br>\r\n" +
                                    dump.filename().string() + "</p>"));
        std::smatch pre;
        // In this regular expression dialect a dot does not match line breaks, so "[^]" is used to
        // take in the whole block over several lines.
        ASSERT_TRUE(std::regex_search(page, pre, std::regex("<pre>([^]*)</pre>")));
        std::size_t lines = 0;
        // Counts the line ends in the block. Every frame must give exactly one line, so the total
        // has to equal the number of frames.
        for (std::size_t at = 0; (at = pre[1].str().find("\r\n", at)) != std::string::npos; at += 2) ++lines;
        EXPECT_EQ(lines, static_cast<std::size_t>(frames->Count()));
        EXPECT_THAT(pre[1].str(), ::testing::ContainsRegex("[0-9A-F]+: [^ ]+ - .*ThrowDatabaseError"));
    }
    // Each snapshot is reported once, however often it is asked for.
    EXPECT_FALSE(manager.HandleException(false));
    EXPECT_FALSE(manager.HandleException(true));
    EXPECT_EQ(Files(".dmp").size(), 1u);
}

// Two throwers that differ only in name, so that a stack shows which of them raised the exception.
[[gnu::noinline]] void ThrowOtherDatabaseError(const char* message) { throw EDatabaseError(message); }
[[gnu::noinline]] void ThrowDatabaseErrorSaying(const char* message) { throw EDatabaseError(message); }

// The text file of the report that LastDumpFile names; empty when there is none.
std::string LastReportText(const TkvExceptionManager& manager) {
    const std::string dump = WideToUtf8(manager.LastDumpFile());
    return dump.empty() ? std::string() : kvtest::ReadFileBytes(dump + ".txt");
}

// True when some frame's symbol contains the name. No frames at all counts as not named.
bool NamesFunction(const std::optional<TdqStackFrames>& frames, const std::string& name) {
    if (frames)
        for (const TdqStackFrame& f : *frames)
            if (f.Symbol.find(name) != std::string::npos) return true;
    return false;
}

// The overload that takes the exception must notice when the thread's snapshot belongs to a
// different one. Otherwise a page would show the right message above the stack of an older error.
TEST_F(ExceptionManagerTest, AnExceptionWithoutASnapshotOfItsOwnIsReportedFromItselfNeverFromAnEarlierOne) {
    try {
        ThrowDatabaseErrorSaying("first");
    } catch (const std::exception& e) {
        // The first throw comes well after any earlier one, so it has a snapshot of its own, and
        // that is what gets reported here.
        ASSERT_TRUE(manager.HandleException(e, true));
        EXPECT_EQ(LastReportText(manager), "EDatabaseError: first\r\nRuntime Exception\r\n");
        EXPECT_FALSE(manager.HandleException(e, true)) << "a snapshot is reported once";
    }
    // Within 500 ms the throttle takes no snapshot: the thread's snapshot is still the
    // first exception's. The same thrower (its object likely at the same address) and
    // another one.
    for (bool sameThrower : {true, false}) {
        // The ticks are not advanced anywhere in this test, so both throws fall at the same time
        // as the first and get no snapshot.
        SCOPED_TRACE(sameThrower);
        try {
            if (sameThrower)
                ThrowDatabaseErrorSaying("second");
            else
                ThrowOtherDatabaseError("third");
        } catch (const std::exception& e) {
            // The report is built from the exception itself and from the stack at this point. The
            // message is therefore exact, while the frames start at the handler and cannot name
            // the thrower.
            std::optional<TdqStackFrames> frames = manager.HandleException(e, true);
            ASSERT_TRUE(frames);
            EXPECT_EQ(LastReportText(manager),
                      std::string("EDatabaseError: ") + (sameThrower ? "second" : "third") + "\r\nRuntime Exception\r\n");
            // The frames are those of the handler, not the earlier throw's.
            EXPECT_FALSE(NamesFunction(frames, "ThrowDatabaseErrorSaying"));
            EXPECT_TRUE(NamesFunction(frames, "AnExceptionWithoutASnapshotOfItsOwn"));
            std::string page;
            TkvExceptionManager::FormatErrorPage(e, &*frames, page, nullptr, manager.LastDumpFile());
            EXPECT_THAT(page, ::testing::Not(HasSubstr("ThrowDatabaseErrorSaying")));
        }
    }
    // One report for each of the three exceptions: the throttle limits the snapshots taken at the
    // throw, not the reports a handler asks for.
    EXPECT_EQ(Files(".dmp").size(), 3u);
}

TEST_F(ExceptionManagerTest, AFloodOfReportsLeavesTheNewestWithinTheCountAndTheSize) {
    // Dump names carry the time to the millisecond, and equal names replace one another, so the
    // names here take their time from the fixture's clock and not from the system.
    TkvMiniDumpHelper::SetClock(&kvtest::SteppingClock);
    // Leftovers of other kinds in the folder are not reports and stay.
    dir.Write("notes.txt", "kept");
    // Five reports at most. The size limit of 2 to the power 40 bytes is far out of reach, so only
    // the count can cause removals in this part.
    manager.SetReportLimits({5, 1ull << 40});
    std::vector<std::string> texts;
    for (int i = 0; i < 20; ++i) {
        const std::string message = "flood " + std::to_string(i);
        try {
            ThrowDatabaseErrorSaying(message.c_str());
        } catch (const std::exception& e) {
            ASSERT_TRUE(manager.HandleException(e, true));
            EXPECT_EQ(LastReportText(manager), "EDatabaseError: " + message + "\r\nRuntime Exception\r\n");
        }
        // Checked after every report, since the limit has to hold at all times and not just when
        // the flood is over.
        EXPECT_LE(Files(".dmp").size(), 5u);
    }
    std::vector<fs::path> dumps = Files(".dmp");
    ASSERT_EQ(dumps.size(), 5u);
    EXPECT_EQ(Files(".txt").size(), 6u);  // five reports and the notes
    // Of the messages 0 to 19 the last five remain, so the oldest dump kept belongs to flood 15
    // and the newest to flood 19. Each text file must still sit beside its own dump.
    for (std::size_t i = 0; i < dumps.size(); ++i)
        EXPECT_EQ(kvtest::ReadFileBytes(dumps[i].string() + ".txt"),
                  "EDatabaseError: flood " + std::to_string(15 + i) + "\r\nRuntime Exception\r\n");

    // The size: a limit of two and a half reports keeps two; one larger than the limit
    // keeps the newest alone.
    std::uintmax_t report = fs::file_size(dumps.back()) + fs::file_size(dumps.back().string() + ".txt");
    // If a report took 100 bytes, the first limit would be 250: two fit with 200, a third would
    // need 300. The second would be 50, less than a single report, yet the one just written has to
    // stay. The count of 200 plays no part here.
    for (const auto& [limit, kept] : {std::pair{report * 5 / 2, 2u}, std::pair{report / 2, 1u}}) {
        manager.SetReportLimits({200, limit});
        try {
            ThrowDatabaseErrorSaying("sized");
        } catch (const std::exception& e) {
            ASSERT_TRUE(manager.HandleException(e, true));
        }
        EXPECT_EQ(Files(".dmp").size(), kept);
        // Whatever is removed, the name the manager gives out must still lead to an existing dump,
        // the newest one.
        EXPECT_EQ(fs::path(WideToUtf8(manager.LastDumpFile())), Files(".dmp").back());
    }
    EXPECT_EQ(kvtest::ReadFileBytes(dir.path() / "notes.txt"), "kept");
}

TEST_F(ExceptionManagerTest, TwoExceptionsWithin500msLeaveOneReport) {
    // With a start at tick T the four throws come at T, T, T+200 and T+200. All later ones lie
    // within 500 ms of the first, so only that one is reported.
    for (std::uint32_t gap : {0u, 200u}) {
        g_now += gap;
        try {
            ThrowListError();
        } catch (...) {
        }
        try {
            ThrowListError();  // the same tick: refused too
        } catch (...) {
        }
    }
    EXPECT_EQ(Files(".dmp").size(), 1u);
}

TEST_F(ExceptionManagerTest, WithoutASnapshotNothingIsReported) {
    EXPECT_FALSE(manager.HandleException(true));
    EXPECT_FALSE(manager.HandleException(false));
    EXPECT_TRUE(Files(".dmp").empty());
    // A manager that was never given a watcher must answer with nothing as well, not fail.
    TkvExceptionManager detached;
    EXPECT_FALSE(detached.HandleException(false));
}

// The nanoseconds stand for 9 ms, which become the last three digits of the stamp.
timespec FixedClock() { return {1709618828, 9'000'000}; }  // 2024-03-05 06:07:08.009 UTC

TEST_F(ExceptionManagerTest, DumpsAreNamedByModuleAndLocalTimeAndTheLaterOfOneMillisecondWins) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    TkvMiniDumpHelper::SetClock(&FixedClock);
    WideString name;
    // The name is the program's file name without extension, then two digits each for year, month,
    // day, hour, minute and second, then three for milliseconds: 24 03 05 06 07 08 009.
    TkvMiniDumpHelper::DumpFileName(name);
    const std::string program = fs::read_symlink("/proc/self/exe").stem().string();
    EXPECT_EQ(WideToUtf8(name), program + "240305060708009.dmp");
    // Fifteen digits and the closing zero fill the buffer exactly.
    char stamp[16];
    TkvMiniDumpHelper::TimeStamp(stamp, false);
    EXPECT_STREQ(stamp, "240305060708009");

    for (const char* message : {"first", "second"}) {
        // One second on the tick source gets the second throw past the throttle, while the dump
        // clock stands still. Both reports thus get the same name, and the second replaces the
        // dump and the text of the first.
        g_now += 1000;
        try {
            throw EListError(message);
        } catch (...) {
        }
    }
    ASSERT_EQ(Files(".dmp").size(), 1u);
    EXPECT_EQ(Files(".dmp")[0].filename().string(), program + "240305060708009.dmp");
    EXPECT_EQ(kvtest::ReadFileBytes(Files(".txt")[0]), "EListError: second\r\nRuntime Exception\r\n");
    ::unsetenv("TZ");
    ::tzset();
}

TEST_F(ExceptionManagerTest, AReportIntoAFolderThatCannotBeMadeWritesNothingButNamesTheDump) {
    // A regular file stands where a parent folder is needed, so creating the folder fails whatever
    // rights the user running the test has.
    const fs::path blocker = dir.Write("blocker", "a file where the folder would be");
    manager.SetDumpFolder(Utf8ToWide((blocker / "logs").string()));
    try {
        ThrowDatabaseError();
    } catch (const std::exception& e) {
        // Failing to write must not cost the caller the stack: the frames are still returned, and
        // the intended dump name is still set for the page.
        EXPECT_TRUE(manager.HandleException(true));
        const std::string dump = WideToUtf8(manager.LastDumpFile());
        EXPECT_THAT(dump, ::testing::StartsWith((blocker / "logs").string() + "/"));
        EXPECT_FALSE(fs::exists(dump));
        std::string page;
        TkvExceptionManager::FormatErrorPage(e, nullptr, page, nullptr, manager.LastDumpFile());
        EXPECT_THAT(page, HasSubstr(fs::path(dump).filename().string()));
    }
    EXPECT_EQ(Files(".dmp").size(), 0u);
}

TEST_F(ExceptionManagerTest, TheDumpFolderIsMadeWithItsParentsAndEndsWithASlash) {
    // Neither "Data" nor ".log" exists yet, so the report has to create both levels.
    const fs::path logs = dir.path() / "Data" / ".log";
    manager.SetDumpFolder(Utf8ToWide(logs.string()));
    EXPECT_EQ(WideToUtf8(manager.DumpFolder()), logs.string() + "/");
    try {
        ThrowListError();
    } catch (...) {
    }
    EXPECT_EQ(fs::path(WideToUtf8(manager.LastDumpFile())).parent_path(), logs);
    EXPECT_TRUE(fs::exists(manager.LastDumpFile()));
}

TEST_F(ExceptionManagerTest, RebindingBindsTheRequestThreadAndReportsStayPerThread) {
    // Clears this thread's last dump name, so that the check at the end can only see a name that
    // leaked over from the other thread.
    manager.ClearLastDump();
    std::string otherDump;
    std::thread request([&] {
        // The new thread has to be bound before it throws, so that its exceptions reach this
        // manager.
        manager.RebindWatcher();
        // Passes the throttle interval, so that an earlier snapshot cannot hold back this one.
        g_now += 1000;
        try {
            ThrowListError();
        } catch (...) {
        }
        // The name has to be read on the thread that made the report, because the manager keeps it
        // per thread. The main thread still sees none after the join.
        otherDump = WideToUtf8(manager.LastDumpFile());
    });
    request.join();
    EXPECT_FALSE(otherDump.empty());
    EXPECT_TRUE(fs::exists(otherDump));
    EXPECT_TRUE(manager.LastDumpFile().empty());
}

TEST_F(ExceptionManagerTest, TheManagerDetachesWhenItsWatcherGoes) {
    {
        auto other = std::make_unique<TdqExceptWatcher>();
        // Attaching to another watcher moves the manager's callbacks: they are set on the new one
        // and removed from the old one.
        manager.SetWatcher(other.get());
        EXPECT_TRUE(other->OnRuntimeException);
        EXPECT_FALSE(watcher.OnRuntimeException);
    }
    // The second watcher was destroyed at the end of the block. The manager must have dropped its
    // pointer by then, or it would refer to freed memory, and it can be attached again afterwards.
    EXPECT_EQ(manager.Watcher(), nullptr);
    manager.SetWatcher(&watcher);
    EXPECT_TRUE(watcher.OnSystemException);
}

// Runs without the fixture because it tests the global pair, which is null before start-up and
// again after shutdown. The default dump folder is the one that holds the running program.
TEST(ExceptionManagerUnitTest, StartUpMakesTheWatcherAndTheManagerAndShutDownFreesThem) {
    EXPECT_EQ(GetExceptionManager(), nullptr);
    ExceptionManagerStartUp();
    ASSERT_NE(GetExceptionManager(), nullptr);
    ASSERT_NE(GetExceptionWatcher(), nullptr);
    EXPECT_EQ(GetExceptionManager()->Watcher(), GetExceptionWatcher());
    EXPECT_TRUE(GetExceptionWatcher()->Active());
    EXPECT_EQ(WideToUtf8(GetExceptionManager()->DumpFolder()), fs::read_symlink("/proc/self/exe").parent_path().string() + "/");
    ExceptionManagerShutDown();
    EXPECT_EQ(GetExceptionManager(), nullptr);
    EXPECT_EQ(GetExceptionWatcher(), nullptr);
}

// ---- the error page ----

TEST(ErrorPageTest, TextFromOutsideIsWrittenAsEntities) {
    // A null path stands for an error outside any request and leaves its line empty. The dump is
    // given with its folder, but only the file name may reach the page.
    struct Case {
        const char* what;
        std::string message;
        const std::string* path;
        WideString dump;
        std::string expectedDetails;
    };
    const std::string hostile = "/site/<script>alert(\"x\")</script>&more";
    const Case cases[] = {
        {"message and path", "a < b & \"c\" > d", &hostile, u"",
         "<p>EConvertError: a &lt; b &amp; &quot;c&quot; &gt; d<br>\r\n"
         "/site/&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&amp;more<br>\r\n</p>\r\n<pre></pre>"},
        {"no request", "plain", nullptr, u"/data/.log/kvShell240101000000000.dmp",
         "<p>EConvertError: plain<br>\r\n<br>\r\nkvShell240101000000000.dmp</p>\r\n<pre></pre>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string page;
        // The whole page is compared, not a part of it, so a change to the fixed text or the line
        // ends shows up here too.
        TkvExceptionManager::FormatErrorPage(EConvertError(c.message), nullptr, page, c.path, c.dump);
        EXPECT_EQ(page,
                  "<html><body><h1>Internal Application Problem</h1>\r\n"
                  "<p>We are sorry for inconvenience, but the application has encountered an unexpected error.<br>\r\n"
                  "Please try to navigate back to the page you came from and continue with your work.</p>\r\n"
                  "<p>The following details are the part of the event:</p>\r\n" +
                      c.expectedDetails + "\r\n</body></html>");
    }
}

// A standard exception appears under the platform's class name, so std::out_of_range becomes
// ERangeError.
TEST(ErrorPageTest, StandardExceptionsShowThePlatformClassAndFramesOneLineEach) {
    TdqStackFrames frames;
    // The address shown is the third value, ABCDEF in hexadecimal, not the 0x1000 before it. The
    // module loses its folder and the symbol's angle brackets become entities. A frame without
    // module or symbol keeps its line: "42:  - ".
    frames.Add({"/opt/kv/kvShell.so", 0x1000, 0xABCDEF, "kv::Page<int>::Run()", "", 0});
    frames.Add({"", 0, 0x42, "", "", 0});
    std::string page;
    TkvExceptionManager::FormatErrorPage(std::out_of_range("vector::_M_range_check"), &frames, page, nullptr, u"");
    EXPECT_THAT(page, HasSubstr("<p>ERangeError: vector::_M_range_check<br>"));
    EXPECT_THAT(page, HasSubstr("<pre>ABCDEF: kvShell.so - kv::Page&lt;int&gt;::Run()\r\n42:  - \r\n</pre>"));
}

#if __has_include("Web/kvWebExceptions.h")
// The second argument is markup that is already rendered, so it goes into the page as it is. It
// takes the place of the class name and the escaped message that other exceptions get.
TEST(ErrorPageTest, AScriptErrorIsShownAsTheWebLayerRendersIt) {
    std::string page;
    TkvExceptionManager::FormatErrorPage(web::EScriptError("x < y", "<b>x &lt; y</b>"), nullptr, page, nullptr, u"");
    EXPECT_THAT(page, HasSubstr("<p><b>x &lt; y</b><br>"));
}
#endif

// ---- faults ----

// Runs lldb on a dump and answers what it printed; empty when lldb is not installed.
std::string DebuggerBacktrace(const fs::path& dump) {
    if (std::system("command -v lldb >/dev/null 2>&1") != 0) return {};
    // The added extension keeps the debugger's output out of what Files finds for ".dmp" and
    // ".txt".
    const fs::path out = dump.string() + ".lldb";
    const std::string command = "lldb --batch --no-lldbinit -c '" + dump.string() + "' '" +
                                fs::read_symlink("/proc/self/exe").string() + "' -o bt >'" + out.string() +
                                "' 2>&1";
    // A debugger that is installed but fails gives a text, not an empty string, so the caller's
    // checks fail instead of being skipped.
    if (std::system(command.c_str()) != 0) return "lldb failed";
    return kvtest::ReadFileBytes(out);
}

// The suite uses the alias ending in DeathTest because GoogleTest runs suites with such names
// first, before other tests have started threads.
TEST_F(ExceptionManagerDeathTest, AFaultLeavesADumpAndATextFileThenEndsTheProcess) {
    struct Case {
        const char* what;
        int (*fault)();
        int signal;
        std::uint32_t code;
        const char* function;
        const char* stopReason;
    };
    const Case cases[] = {
        {"null read", kvtest::NullRead, SIGSEGV, STATUS_ACCESS_VIOLATION, "NullRead", "signal SIGSEGV"},
        {"division by zero", kvtest::DivideByZero, SIGFPE, STATUS_INTEGER_DIVIDE_BY_ZERO, "DivideByZero", "signal SIGFPE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the previous case left, the debugger's output included, so that the counts
        // below concern this fault alone.
        for (const auto& entry : fs::directory_iterator(dir.path())) fs::remove(entry.path());
        // The fault happens in a child process, and only the files in the shared folder come back
        // from it. The child must end by the signal itself: writing the report may not turn the
        // fault into a normal exit. The empty pattern accepts any error output.
        EXPECT_EXIT(c.fault(), ::testing::KilledBySignal(c.signal), "");
        ASSERT_EQ(Files(".dmp").size(), 1u);
        ASSERT_EQ(Files(".txt").size(), 1u);
        // No temporary file may remain beside the finished report.
        EXPECT_TRUE(Files(".tmp").empty());
        const fs::path dump = Files(".dmp")[0];
        EXPECT_EQ(kvtest::ReadFileBytes(dump.string() + ".txt"),
                  Format("Code: %08X\r\nSystem Exception\r\n", c.code));

        const auto read = kvtest::MiniDump::Read(kvtest::ReadFileBytes(dump));
        ASSERT_TRUE(read.Exception);
        // The dump's exception code is the signal number, while the platform's status code comes
        // as the first parameter. The text file shows only the latter, as eight hexadecimal
        // digits.
        EXPECT_EQ(read.Exception->Code, static_cast<std::uint32_t>(c.signal));
        ASSERT_FALSE(read.Exception->Parameters.empty());
        EXPECT_EQ(read.Exception->Parameters[0], c.code);
        ASSERT_EQ(read.Threads.size(), 1u);
        EXPECT_EQ(read.Threads[0].ThreadId, read.Exception->ThreadId);
        // The thread must be shown at the faulting instruction, not inside the code that handled
        // the signal.
        EXPECT_EQ(read.Exception->Registers.Rip, read.Threads[0].Registers.Rip);
        bool program = false;
        // The running program has to be listed among the modules under its full path, so that a
        // debugger can match addresses in the dump to it.
        for (const auto& m : read.Modules) program = program || m.Name == fs::read_symlink("/proc/self/exe").string();
        EXPECT_TRUE(program);

        const std::string backtrace = DebuggerBacktrace(dump);
        if (backtrace.empty()) continue;  // no debugger installed
        EXPECT_THAT(backtrace, HasSubstr(c.stopReason));
        EXPECT_THAT(backtrace, HasSubstr(c.function));
    }
}

}  // namespace
