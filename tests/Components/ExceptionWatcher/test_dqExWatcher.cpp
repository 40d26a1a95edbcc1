// The exception watcher: what it announces for throws, rethrows and faults, the
// throttle, reportability, per-thread snapshots and its debugger output.
#include <gmock/gmock.h>
#include <gnu/libc-version.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "dqExWatcher.h"
#include "fixtures/kvFaults.h"
#include "fixtures/kvTempDir.h"

namespace {

using namespace kv;
using ::testing::HasSubstr;

std::atomic<std::uint32_t> g_now{100000};
std::uint32_t FakeTicks() { return g_now.load(); }

class ExWatcherTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { dqExWatcherStartUp(); }
    void SetUp() override {
        dqSetTickSource(&FakeTicks);
        g_now += 100000;  // well clear of the previous test's exceptions
    }
    void TearDown() override { dqSetTickSource(nullptr); }
};
using ExWatcherDeathTest = ExWatcherTest;

KV_DECLARE_EXCEPTION(EMyListError, EListError);

struct Seen {
    std::uint32_t Code = 0;
    bool HasObject = false;
    std::string ClassName, Message;
    bool Reportable = false;
    std::vector<TdqStackFrame> Frames;
};

void Record(TdqExceptWatcher& watcher, std::vector<Seen>& seen) {
    watcher.OnRuntimeException = [&seen](TdqExceptWatcher*, const TdqLanguageException* e,
                                         TdqExceptionInformation& ei, TdqStackTracer& tracer) {
        Seen s;
        s.Code = ei.ExceptionRecordPtr()->ExceptionCode;
        s.HasObject = e != nullptr;
        if (e) {
            s.ClassName = e->ClassName;
            s.Message = e->Message;
        }
        s.Reportable = ei.IsReportable();
        const TdqStackFrames& frames = tracer.WalkException(ei);
        s.Frames.assign(frames.begin(), frames.end());
        seen.push_back(std::move(s));
    };
}

bool Names(const std::vector<TdqStackFrame>& frames, const std::string& function) {
    for (const TdqStackFrame& f : frames)
        if (f.Symbol.find(function) != std::string::npos) return true;
    return false;
}

[[gnu::noinline]] void ThrowListError() { throw EListError("List index out of bounds (5)"); }
[[gnu::noinline]] void ThrowMyListError() { throw EMyListError("derived"); }
[[gnu::noinline]] int AtOutOfRange() {
    std::vector<int> v(3);
    return v.at(7);
}
[[gnu::noinline]] void ThrowRuntimeError() { throw std::runtime_error("plain"); }
[[gnu::noinline]] void ThrowInt() { throw 42; }

TEST_F(ExWatcherTest, TheThrowHookStandsInFrontOfTheRuntime) { EXPECT_TRUE(dqThrowHookActive()); }

TEST_F(ExWatcherTest, EachThrowIsAnnouncedOnceWithItsClassAndTheThrowingFunction) {
    struct Case {
        const char* what;
        void (*thrower)();
        const char* className;
        const char* message;
        const char* function;
        bool reportable;
    };
    const Case cases[] = {
        {"project exception", ThrowListError, "EListError", "List index out of bounds (5)", "ThrowListError", true},
        {"descendant of a reportable class", ThrowMyListError, "EMyListError", "derived", "ThrowMyListError", false},
        {"standard exception thrown by the C++ library", [] { (void)AtOutOfRange(); }, "ERangeError", nullptr,
         "AtOutOfRange", true},
        {"standard exception of no platform class", ThrowRuntimeError, "std::runtime_error", "plain",
         "ThrowRuntimeError", false},
        {"not an exception class", ThrowInt, "int", "", "ThrowInt", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_now += 10000;
        TdqExceptWatcher watcher;
        std::vector<Seen> seen;
        Record(watcher, seen);
        try {
            c.thrower();
        } catch (...) {
        }
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].Code, cDelphiException);
        ASSERT_TRUE(seen[0].HasObject);
        EXPECT_EQ(seen[0].ClassName, c.className);
        if (c.message) {
            EXPECT_EQ(seen[0].Message, c.message);
        }
        EXPECT_EQ(seen[0].Reportable, c.reportable);
        EXPECT_TRUE(Names(seen[0].Frames, c.function));
    }
}

TEST_F(ExWatcherTest, ARethrowIsAnnouncedWithoutAnObjectFromTheRethrowingFunction) {
    TdqExceptWatcher watcher;
    std::vector<Seen> seen;
    Record(watcher, seen);
    struct Rethrower {
        [[gnu::noinline]] static void Run() {
            try {
                ThrowListError();
            } catch (...) {
                g_now += 1000;
                throw;
            }
        }
    };
    EXPECT_THROW(Rethrower::Run(), EListError);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].Code, cDelphiException);
    EXPECT_EQ(seen[1].Code, cDelphiReRaise);
    EXPECT_FALSE(seen[1].HasObject);
    EXPECT_FALSE(seen[1].Reportable);
    EXPECT_TRUE(Names(seen[1].Frames, "Run"));
}

TEST_F(ExWatcherTest, TheThrottleRefusesExceptionsWithin500msOfThePreviousOne) {
    struct Case {
        const char* what;
        std::vector<std::uint32_t> gaps;  // ms before each exception
        std::vector<bool> announced;
    };
    const Case cases[] = {
        {"burst: a refused exception moves the tick too", {0, 300, 300, 600}, {true, false, false, true}},
        {"exactly 500 ms is still too soon", {0, 500, 501}, {true, false, true}},
        {"spaced out", {0, 700, 900}, {true, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_now += 10000;
        TdqExceptWatcher watcher;
        int count = 0;
        watcher.OnRuntimeException = [&](auto*, auto*, auto&, auto&) { ++count; };
        for (std::size_t i = 0; i < c.gaps.size(); ++i) {
            g_now += c.gaps[i];
            const int before = count;
            try {
                ThrowListError();
            } catch (...) {
            }
            EXPECT_EQ(count > before, c.announced[i]) << "exception " << i;
            EXPECT_EQ(watcher.LastTick(), g_now.load());
        }
    }
}

TEST_F(ExWatcherTest, AnExceptionInsideAHandlerIsNeitherAnnouncedNorLetOut) {
    TdqExceptWatcher watcher;
    int calls = 0;
    watcher.OnRuntimeException = [&](auto*, auto*, auto&, auto&) {
        ++calls;
        g_now += 1000;
        throw std::runtime_error("inside the handler");
    };
    EXPECT_THROW(ThrowListError(), EListError);
    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(watcher.Snapshot());
    EXPECT_EQ(watcher.Snapshot()->LanguageExceptionObject()->ClassName, "EListError");
}

TEST_F(ExWatcherTest, SnapshotsAreKeptPerThreadAndOnlyBoundThreadsAreWatched) {
    TdqExceptWatcher watcher;
    int count = 0;
    watcher.OnRuntimeException = [&](auto*, auto*, auto&, auto&) { ++count; };
    try {
        ThrowListError();
    } catch (...) {
    }
    std::string otherClass;
    std::thread bound([&] {
        watcher.SetActive(false);  // binds this thread as well
        watcher.SetActive(true);
        g_now += 1000;
        try {
            ThrowRuntimeError();
        } catch (...) {
        }
        otherClass = watcher.Snapshot()->LanguageExceptionObject()->ClassName;
    });
    bound.join();
    std::thread unbound([&] {
        g_now += 1000;
        try {
            ThrowListError();
        } catch (...) {
        }
        EXPECT_FALSE(watcher.Snapshot());
    });
    unbound.join();
    EXPECT_EQ(count, 2);
    EXPECT_EQ(otherClass, "std::runtime_error");
    EXPECT_EQ(watcher.Snapshot()->LanguageExceptionObject()->ClassName, "EListError");

    watcher.SetActive(false);
    g_now += 1000;
    try {
        ThrowListError();
    } catch (...) {
    }
    EXPECT_EQ(count, 2);
}

[[gnu::noinline]] std::uintptr_t AddressInThisModule() {
    return reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
}

TEST_F(ExWatcherTest, ASystemExceptionIsReportableOnlyWhenItsStackPassesThroughThisModule) {
    const std::uintptr_t outside = reinterpret_cast<std::uintptr_t>(&::gnu_get_libc_version) + 1;
    const std::uintptr_t inside = AddressInThisModule();
    struct Case {
        const char* what;
        std::uint32_t code;
        std::vector<std::uintptr_t> trace;
        bool reportable;
    };
    const Case cases[] = {
        {"access violation in this module", STATUS_ACCESS_VIOLATION, {outside, inside}, true},
        {"access violation elsewhere only", STATUS_ACCESS_VIOLATION, {outside, outside}, false},
        {"division by zero in this module", STATUS_INTEGER_DIVIDE_BY_ZERO, {inside}, true},
        {"a code that is not reportable", 0xC0000135, {inside}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TdqContext context;
        context.TraceCount = static_cast<int>(c.trace.size());
        std::copy(c.trace.begin(), c.trace.end(), context.Trace);
        TdqExceptionRecord record;
        record.ExceptionCode = c.code;
        TdqExceptionInformation ei(context, record);
        EXPECT_EQ(ei.IsReportable(), c.reportable);
        EXPECT_EQ(ei.LanguageExceptionObject(), nullptr);
    }
}

TEST_F(ExWatcherTest, DumpToDebuggerWritesTheCodeTheClassAndOneLinePerFrame) {
    TdqExceptWatcher watcher;
    try {
        ThrowListError();
    } catch (...) {
    }
    auto snapshot = watcher.Snapshot();
    ASSERT_TRUE(snapshot);
    ::testing::internal::CaptureStderr();
    snapshot->DumpToDebugger(nullptr);
    std::istringstream out(::testing::internal::GetCapturedStderr());
    std::vector<std::string> lines;
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], "Exception code: 0EEDFADE");
    EXPECT_EQ(lines[1], "EListError: List index out of bounds (5)");
    EXPECT_EQ(lines[2], "------------");
    EXPECT_EQ(lines.back(), "------------");
    const std::string program = std::filesystem::read_symlink("/proc/self/exe").filename().string();
    EXPECT_THAT(lines[3], ::testing::MatchesRegex("[0-9A-F]+: " + program + " - .*ThrowListError.*"));
}

// ---- safecall conversions ----

// The registers here, with the stack walked at once (the frame ends on return).
[[gnu::noinline]] TdqContext ContextHere() {
    ucontext_t uc;
    ::getcontext(&uc);
    TdqContext context;
    TdqContext::FromUContext(uc, false, context);
    context.CaptureTrace();
    return context;
}

struct Target : IdqSafeCallTarget {
    int calls = 0;
    std::string className;
    HRESULT SafeCallException(const std::exception& E, void*) override {
        ++calls;
        className = ExceptionClassName(E);
        return static_cast<HRESULT>(0x8000FFFFu);
    }
};

TEST_F(ExWatcherTest, ConversionsIntoResultCodesRaiseTheSafeCallEvents) {
    TdqExceptWatcher watcher;
    Target target;
    std::string runtimeClass;
    void* runtimeTarget = nullptr;
    watcher.OnRuntimeSafeCallException = [&](auto*, void* t, const TdqLanguageException* e, auto&, auto&) {
        runtimeTarget = t;
        runtimeClass = e ? e->ClassName : "";
    };
    try {
        ThrowListError();
    } catch (const std::exception& e) {
        g_now += 1000;
        EXPECT_EQ(dqSafeCallException(&target, &e), cdqSafeCallFailed);
    }
    EXPECT_EQ(runtimeClass, "EListError");
    EXPECT_EQ(runtimeTarget, &target);
    EXPECT_EQ(target.calls, 0);

    // A system exception: the target gets the run time's exception object unless the
    // handler says no.
    for (bool notify : {true, false}) {
        SCOPED_TRACE(notify);
        watcher.OnSystemSafeCallException = [&](auto*, void*, auto&, bool& notifyTarget, auto&) {
            notifyTarget = notify;
        };
        g_now += 1000;
        const TdqContext context = ContextHere();
        TdqExceptionRecord record;
        record.ExceptionCode = STATUS_ACCESS_VIOLATION;
        const int before = target.calls;
        const HRESULT result = dqSafeCallSystemException(&target, context, record);
        EXPECT_EQ(result, notify ? static_cast<HRESULT>(0x8000FFFFu) : cdqSafeCallFailed);
        EXPECT_EQ(target.calls - before, notify ? 1 : 0);
    }
    EXPECT_EQ(target.className, "EAccessViolation");
}

TEST_F(ExWatcherTest, SystemExceptionsMapToThePlatformClasses) {
    const std::pair<std::uint32_t, const char*> cases[] = {
        {STATUS_ACCESS_VIOLATION, "EAccessViolation"}, {STATUS_INTEGER_DIVIDE_BY_ZERO, "EDivByZero"},
        {STATUS_INTEGER_OVERFLOW, "EIntOverflow"},     {STATUS_FLOAT_DIVIDE_BY_ZERO, "EZeroDivide"},
        {STATUS_FLOAT_OVERFLOW, "EOverflow"},          {STATUS_FLOAT_UNDERFLOW, "EUnderflow"},
        {STATUS_FLOAT_INVALID_OPERATION, "EInvalidOp"}, {STATUS_PRIVILEGED_INSTRUCTION, "EPrivilege"},
        {STATUS_STACK_OVERFLOW, "EStackOverflow"},      {0xC0000135, "EExternalException"},
    };
    for (auto [code, name] : cases) {
        TdqExceptionRecord record;
        record.ExceptionCode = code;
        EXPECT_STREQ(MapSystemException(record).ClassName(), name);
    }
}

// ---- faults: the process ends with the signal after the watcher announced it ----

// Writes what the watcher announced to a file that the parent process reads back.
void AnnounceInto(TdqExceptWatcher& watcher, const std::filesystem::path& file) {
    watcher.OnSystemException = [file](TdqExceptWatcher*, TdqExceptionInformation& ei, TdqStackTracer& tracer) {
        std::ofstream out(file);
        out << Format("%08X", ei.ExceptionRecordPtr()->ExceptionCode) << ' ' << ei.IsReportable() << ' '
            << ei.IsFatalSignal() << '\n';
        for (const TdqStackFrame& f : tracer.WalkException(ei)) out << f.Symbol << '\n';
    };
}

TEST_F(ExWatcherDeathTest, AFaultIsAnnouncedAndThenEndsTheProcessWithItsSignal) {
    struct Case {
        const char* what;
        int (*fault)();
        int signal;
        const char* code;
        const char* function;
    };
    const Case cases[] = {
        {"null read", kvtest::NullRead, SIGSEGV, "C0000005 1 1", "NullRead"},
        {"division by zero", kvtest::DivideByZero, SIGFPE, "C0000094 1 1", "DivideByZero"},
        {"stack overflow", [] { return kvtest::RunOutOfStack(0); }, SIGSEGV, "C00000FD 1 1", "RunOutOfStack"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kvtest::TempDir dir;
        const auto file = dir.path() / "announced";
        EXPECT_EXIT(
            {
                TdqExceptWatcher watcher;
                AnnounceInto(watcher, file);
                c.fault();
            },
            ::testing::KilledBySignal(c.signal), "");
        std::ifstream in(file);
        std::string line;
        std::getline(in, line);
        EXPECT_EQ(line, c.code);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_THAT(text, HasSubstr(c.function));
    }
}

// How the process ends when the fault goes to the handler that was there before the
// watcher's: the default action, or the address sanitizer's report and abort.
bool EndedAsWithoutTheWatcher(int status) {
#if defined(__SANITIZE_ADDRESS__)
    if (::testing::KilledBySignal(SIGABRT)(status)) return true;
#endif
    return ::testing::KilledBySignal(SIGSEGV)(status);
}

TEST_F(ExWatcherDeathTest, AFaultInAnUnboundThreadIsNotAnnounced) {
    kvtest::TempDir dir;
    const auto file = dir.path() / "announced";
    EXPECT_EXIT(
        {
            TdqExceptWatcher watcher;
            AnnounceInto(watcher, file);
            std::thread([] { kvtest::NullRead(); }).join();
        },
        EndedAsWithoutTheWatcher, "");
    EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
