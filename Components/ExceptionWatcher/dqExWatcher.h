// The exception watcher: sees every exception of the process at the moment it is
// raised, before any handler has run, keeps a snapshot of it for the raising thread
// and raises one of four events, so that a crash report can be written with the
// exception's stack.
//
// Language exceptions (C++ throws) are seen through the throw hook (kvExceptionHook),
// faults through signal handlers that run on an alternate stack. A fault cannot be
// survived: after the events have run, the process ends with the signal.
//
// The watcher reports only in threads that are bound to it (Active set to true in the
// thread). Notifications of all threads are serialised by one critical section.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "Com/kvCom.h"
#include "Sys/kvSysUtils.h"
#include "dqDbgHelp.h"

namespace kv {

// Exception codes of the records. A language exception raised, and raised again.
inline constexpr std::uint32_t cDelphiException = 0x0EEDFADE;
inline constexpr std::uint32_t cDelphiReRaise = 0x0EEDFADF;
// The system's codes of the faults that signals report.
inline constexpr std::uint32_t STATUS_GUARD_PAGE_VIOLATION = 0x80000001;
inline constexpr std::uint32_t STATUS_DATATYPE_MISALIGNMENT = 0x80000002;
inline constexpr std::uint32_t STATUS_ACCESS_VIOLATION = 0xC0000005;
inline constexpr std::uint32_t STATUS_IN_PAGE_ERROR = 0xC0000006;
inline constexpr std::uint32_t STATUS_INVALID_HANDLE = 0xC0000008;
inline constexpr std::uint32_t STATUS_ILLEGAL_INSTRUCTION = 0xC000001D;
inline constexpr std::uint32_t STATUS_NONCONTINUABLE_EXCEPTION = 0xC0000025;
inline constexpr std::uint32_t STATUS_INVALID_DISPOSITION = 0xC0000026;
inline constexpr std::uint32_t STATUS_ARRAY_BOUNDS_EXCEEDED = 0xC000008C;
inline constexpr std::uint32_t STATUS_FLOAT_DENORMAL_OPERAND = 0xC000008D;
inline constexpr std::uint32_t STATUS_FLOAT_DIVIDE_BY_ZERO = 0xC000008E;
inline constexpr std::uint32_t STATUS_FLOAT_INEXACT_RESULT = 0xC000008F;
inline constexpr std::uint32_t STATUS_FLOAT_INVALID_OPERATION = 0xC0000090;
inline constexpr std::uint32_t STATUS_FLOAT_OVERFLOW = 0xC0000091;
inline constexpr std::uint32_t STATUS_FLOAT_STACK_CHECK = 0xC0000092;
inline constexpr std::uint32_t STATUS_FLOAT_UNDERFLOW = 0xC0000093;
inline constexpr std::uint32_t STATUS_INTEGER_DIVIDE_BY_ZERO = 0xC0000094;
inline constexpr std::uint32_t STATUS_INTEGER_OVERFLOW = 0xC0000095;
inline constexpr std::uint32_t STATUS_PRIVILEGED_INSTRUCTION = 0xC0000096;
inline constexpr std::uint32_t STATUS_STACK_OVERFLOW = 0xC00000FD;
inline constexpr std::uint32_t EXCEPTION_NONCONTINUABLE = 1;

// The result code of a method that failed.
inline constexpr HRESULT cdqSafeCallFailed = static_cast<HRESULT>(0x80004005u);  // E_FAIL

// The class name that reports print for an exception object: the project's exceptions
// answer their own (Delphi-style) name, standard exceptions of exactly the types below
// answer the name of the platform class they stand for (std::out_of_range: ERangeError,
// std::invalid_argument: EConvertError, std::bad_alloc: EOutOfMemory, std::overflow_error:
// EOverflow, std::underflow_error: EUnderflow, std::system_error and
// std::filesystem::filesystem_error: EOSError), anything else its C++ type name.
std::string ExceptionClassName(const std::type_info& type, const void* object);
std::string ExceptionClassName(const std::exception& e);
// The message of an exception object: what() of a standard exception, else empty.
std::string ExceptionMessage(const std::type_info& type, const void* object);

// What a snapshot keeps of a language exception object. The object itself lives only
// until its handler ends, and a snapshot is kept longer, so its class name and message
// are copied when the snapshot is taken.
struct TdqLanguageException {
    std::string ClassName;
    std::string Message;
};

// A snapshot of one exception: copies of the processor context and the exception
// record, and of the stack memory above the context's stack pointer.
class TdqExceptionInformation {
public:
    TdqExceptionInformation(const TdqContext& Context, const TdqExceptionRecord& ExceptionRecord);

    // The exception object of a raised language exception, none otherwise.
    const TdqLanguageException* LanguageExceptionObject() const noexcept;
    const TdqContext* ContextPtr() const noexcept { return &context_; }
    const TdqExceptionRecord* ExceptionRecordPtr() const noexcept { return &record_; }
    const TdqStackMemory* StackMemory() const noexcept { return &stack_; }

    bool IsInThisModule() const noexcept;
    bool IsReportable() const noexcept;
    // Writes the exception and its stack to the debugger output (stderr).
    void DumpToDebugger(TdqStackTracer* Tracer) const;

    // A fault reported by a signal: the process ends when its notification is over.
    bool IsFatalSignal() const noexcept { return record_.Signal != 0; }

    void SetLanguageException(TdqLanguageException E) { object_ = std::move(E); }
    // The language exception object that was raised, by its address and most derived
    // class, and the number of the raise in its thread (see dqRaiseSerial); the
    // address may be reused by a later exception, the number is not.
    void SetRaisedObject(const void* Object, const std::type_info* Type, std::uint64_t Serial) noexcept {
        raisedObject_ = Object;
        raisedType_ = Type;
        raiseSerial_ = Serial;
    }
    // Whether the snapshot was taken when this object was raised, and no later raise
    // of the thread threw an object of the same class at the same address.
    bool IsRaiseOf(const void* Object, const std::type_info& Type) const noexcept;
    // Set once a report of the snapshot was written: a snapshot is reported once.
    bool Reported() const noexcept { return reported_.load(); }
    void SetReported() noexcept { reported_.store(true); }
    // Walks the context's stack, which must still be live, unless a walk is kept already.
    void CaptureTrace(std::uintptr_t SkipUntil) noexcept {
        if (context_.TraceCount < 0) context_.CaptureTrace(SkipUntil);
    }
    // Copies the stack above the context's stack pointer (at most 256 KiB).
    void CaptureStackMemory();

private:
    TdqContext context_;
    TdqExceptionRecord record_;
    std::optional<TdqLanguageException> object_;
    TdqStackMemory stack_;
    const void* raisedObject_ = nullptr;
    const std::type_info* raisedType_ = nullptr;
    std::uint64_t raiseSerial_ = 0;
    std::atomic<bool> reported_{false};
};

// A snapshot of an exception being handled that the watcher has none of (a raise
// refused by the throttle, or one raised before the thread was bound): the context is
// the caller's, the record names the object, the class name and message are E's.
std::shared_ptr<TdqExceptionInformation> dqHandledExceptionSnapshot(const std::exception& E);

class TdqExceptWatcher;

using TdqRuntimeExceptionEvent = std::function<void(TdqExceptWatcher* Sender, const TdqLanguageException* E,
                                                    TdqExceptionInformation& EI, TdqStackTracer& StackTracer)>;
using TdqSystemExceptionEvent =
    std::function<void(TdqExceptWatcher* Sender, TdqExceptionInformation& EI, TdqStackTracer& StackTracer)>;
using TdqRuntimeSafeCallExceptionEvent =
    std::function<void(TdqExceptWatcher* Sender, void* Target, const TdqLanguageException* E,
                       TdqExceptionInformation& EI, TdqStackTracer& StackTracer)>;
using TdqSystemSafeCallExceptionEvent =
    std::function<void(TdqExceptWatcher* Sender, void* Target, TdqExceptionInformation& EI, bool& NotifyTarget,
                       TdqStackTracer& StackTracer)>;

// An object whose methods turn exceptions into result codes: its conversion routine.
class IdqSafeCallTarget {
public:
    virtual HRESULT SafeCallException(const std::exception& E, void* ExceptAddr) = 0;

protected:
    ~IdqSafeCallTarget() = default;
};

class TdqExceptWatcher {
public:
    // Creates the watcher active, bound to the creating thread.
    TdqExceptWatcher();
    ~TdqExceptWatcher();
    TdqExceptWatcher(const TdqExceptWatcher&) = delete;
    TdqExceptWatcher& operator=(const TdqExceptWatcher&) = delete;

    bool Active() const noexcept { return active_; }
    // Binds or unbinds the calling thread (only when the value changes).
    void SetActive(bool Value);

    TdqRuntimeExceptionEvent OnRuntimeException;
    TdqSystemExceptionEvent OnSystemException;
    TdqRuntimeSafeCallExceptionEvent OnRuntimeSafeCallException;
    TdqSystemSafeCallExceptionEvent OnSystemSafeCallException;

    // The latest snapshot of the calling thread, none when it has none.
    std::shared_ptr<TdqExceptionInformation> Snapshot() const;
    // The calling thread's latest snapshot when it was taken of E (the exception being
    // handled); none when it describes another exception or there is none.
    std::shared_ptr<TdqExceptionInformation> SnapshotOf(const std::exception& E) const;
    TdqStackTracer& Tracer() noexcept { return *tracer_; }
    std::uint32_t LastTick() const noexcept { return lastTick_.load(std::memory_order_relaxed); }

    // Tells Client's callback when the watcher is destroyed (once, from its destructor).
    void FreeNotification(const void* Client, std::function<void()> Destroyed);
    void RemoveFreeNotification(const void* Client);

    // The notifications, run by the unit inside its critical section. The context must
    // describe a stack that is still live (it is walked when the snapshot is taken);
    // Type and Object are the language exception object, when there is one.
    void RaiseNotification(const TdqContext& Context, const TdqExceptionRecord& Record,
                           const std::type_info* Type = nullptr, const void* Object = nullptr);
    HRESULT ConversionNotification(IdqSafeCallTarget* Target, const TdqContext& Context,
                                   const TdqExceptionRecord& Record, const std::type_info* Type = nullptr,
                                   const void* Object = nullptr);
    // A fault: the snapshot is made by the signal handler, without allocating.
    void FaultNotification(TdqExceptionInformation& EI) noexcept;

    std::uint64_t Id() const noexcept { return id_; }
    // Drops the snapshot of a thread that ends (its id may be given to a new thread).
    void ForgetThread(std::thread::id Thread);

private:
    bool Throttle() noexcept;
    std::shared_ptr<TdqExceptionInformation> ReplaceSnapshot(const TdqContext& Context,
                                                             const TdqExceptionRecord& Record,
                                                             const std::type_info* Type, const void* Object);

    bool active_ = false;
    const std::uint64_t id_;
    std::atomic<std::uint32_t> lastTick_{0};
    std::map<std::thread::id, std::shared_ptr<TdqExceptionInformation>> snapshots_;
    std::unique_ptr<TdqDbgHelpStackTracer> tracer_;
    std::vector<std::pair<const void*, std::function<void()>>> freeNotifications_;
};

// The class routine of the unit's start-up: puts the watcher in front of the throw
// hook and the fault signals. Run once; dqExWatcherShutDown takes both away again
// before the module that holds the watcher is unloaded.
class TdqExceptionHooker {
public:
    static void Install();
};

void dqExWatcherStartUp();
void dqExWatcherShutDown();

// The unit's critical section, around every notification and every use of a tracer.
std::recursive_mutex& dqNotificationSection();

// The system tick count in milliseconds (32 bits, wrapping); tests set their own
// source. The source must be safe to call in a signal handler.
using TdqTickSource = std::uint32_t (*)();
void dqSetTickSource(TdqTickSource Source);
std::uint32_t dqGetTickCount() noexcept;

// True when throws of this process reach the watcher (the throw hook stands in front
// of the C++ runtime).
bool dqThrowHookActive();

// A boundary that turns exceptions into result codes calls this inside its catch
// block, with the caught exception (none for an exception of another kind), before it
// answers the result. The bound watcher raises OnRuntimeSafeCallException.
HRESULT dqSafeCallException(IdqSafeCallTarget* Target, const std::exception* E);
// The same for a system exception given by its record: the bound watcher raises
// OnSystemSafeCallException and, unless the handler says no, hands the target an
// exception object made from the record.
HRESULT dqSafeCallSystemException(IdqSafeCallTarget* Target, const TdqContext& Context,
                                  const TdqExceptionRecord& Record);

// The exception object that the run time makes of a system exception record, of the
// class that the code stands for (C0000005: EAccessViolation, C0000094: EDivByZero,
// ...; EExternalException for other codes).
class EdqSystemException : public Exception {
public:
    EdqSystemException(std::string className, std::string message)
        : Exception(std::move(message)), className_(std::move(className)) {}
    const char* ClassName() const noexcept override { return className_.c_str(); }

private:
    std::string className_;
};
EdqSystemException MapSystemException(const TdqExceptionRecord& Record);

}  // namespace kv
