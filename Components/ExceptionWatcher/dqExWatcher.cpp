#include "dqExWatcher.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

#include "kvCommon.h"
#include "kvExceptionHook.h"

namespace kv {
namespace {

// ---- unit state ---------------------------------------------------------------------

// The reportable classes, matched by exact class name.
const char* const kReportableClassNames[] = {
    "EAbstractError", "EAccessViolation", "EAssertionFailed", "EDivByZero",      "EConvertError",
    "EIntOverflow",   "EInvalidOp",       "EInvalidPointer",  "EListError",      "EOleException",
    "EOSError",       "EOutOfMemory",     "EOverflow",        "EPrivilege",      "ERangeError",
    "EStackOverflow", "EStringListError", "EUnderflow",       "EZeroDivide"};

// The reportable system exceptions, when they pass through this module.
const std::uint32_t kReportableCodes[] = {
    STATUS_ACCESS_VIOLATION,        STATUS_DATATYPE_MISALIGNMENT,   STATUS_ARRAY_BOUNDS_EXCEEDED,
    STATUS_FLOAT_DENORMAL_OPERAND,  STATUS_FLOAT_DIVIDE_BY_ZERO,    STATUS_FLOAT_INEXACT_RESULT,
    STATUS_FLOAT_INVALID_OPERATION, STATUS_FLOAT_OVERFLOW,          STATUS_FLOAT_STACK_CHECK,
    STATUS_FLOAT_UNDERFLOW,         STATUS_INTEGER_DIVIDE_BY_ZERO,  STATUS_INTEGER_OVERFLOW,
    STATUS_PRIVILEGED_INSTRUCTION,  STATUS_IN_PAGE_ERROR,           STATUS_ILLEGAL_INSTRUCTION,
    STATUS_NONCONTINUABLE_EXCEPTION, STATUS_STACK_OVERFLOW,         STATUS_INVALID_DISPOSITION,
    STATUS_GUARD_PAGE_VIOLATION,    STATUS_INVALID_HANDLE};

std::unique_ptr<TStringMap> g_names;
std::unique_ptr<std::unordered_set<std::uint32_t>> g_codes;

std::uint32_t MonotonicTicks() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                                      static_cast<std::uint64_t>(now.tv_nsec) / 1000000u);
}
std::atomic<TdqTickSource> g_tickSource{&MonotonicTicks};

// The watcher bound to a thread, and whether the thread is inside a notification.
// Initial-exec thread-local storage: read by the signal handler, which must not make
// the C library allocate a thread's block on first use.
struct Binding {
    TdqExceptWatcher* watcher;
    std::uint64_t id;
};
thread_local Binding t_binding __attribute__((tls_model("initial-exec"))) = {nullptr, 0};
thread_local bool t_inNotification __attribute__((tls_model("initial-exec"))) = false;
// The raises of the thread, counted, and the object and class of the latest one: told
// by every raise of a bound thread, also those that the throttle refuses.
struct LastRaise {
    std::uint64_t serial;
    const void* object;
    const std::type_info* type;
};
thread_local LastRaise t_lastRaise __attribute__((tls_model("initial-exec"))) = {0, nullptr, nullptr};
// Set while a fault is reported without the critical section (it could not be had).
thread_local bool t_faultWithoutSection __attribute__((tls_model("initial-exec"))) = false;

// The watchers that exist, so that a binding of a destroyed watcher is not followed.
struct LiveSlot {
    std::atomic<std::uint64_t> id{0};
    std::atomic<TdqExceptWatcher*> watcher{nullptr};
};
LiveSlot g_live[16];
std::atomic<std::uint64_t> g_nextWatcherId{1};

TdqExceptWatcher* LiveWatcher(const Binding& binding) noexcept {
    if (!binding.watcher) return nullptr;
    for (auto& slot : g_live)
        if (slot.id.load(std::memory_order_acquire) == binding.id) return slot.watcher.load(std::memory_order_acquire);
    return nullptr;
}

// The mapped segments of the module that holds this code.
struct ModuleRange {
    std::uintptr_t start, end;
};
ModuleRange g_thisModule[16];
int g_thisModuleRanges = 0;

void FindThisModule() {
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void*) -> int {
            const auto anchor = reinterpret_cast<std::uintptr_t>(&FindThisModule);
            int count = 0;
            bool holds = false;
            ModuleRange ranges[16];
            for (int i = 0; i < info->dlpi_phnum && count < 16; ++i) {
                const ElfW(Phdr)& ph = info->dlpi_phdr[i];
                if (ph.p_type != PT_LOAD) continue;
                ranges[count] = {info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_memsz};
                holds = holds || (anchor >= ranges[count].start && anchor < ranges[count].end);
                ++count;
            }
            if (!holds) return 0;
            std::memcpy(g_thisModule, ranges, sizeof(ModuleRange) * static_cast<std::size_t>(count));
            g_thisModuleRanges = count;
            return 1;
        },
        nullptr);
}

bool InThisModule(std::uintptr_t address) noexcept {
    for (int i = 0; i < g_thisModuleRanges; ++i)
        if (address >= g_thisModule[i].start && address < g_thisModule[i].end) return true;
    return false;
}

// One line of the debugger output.
void DebuggerOutput(const std::string& line) {
    std::string text = line + "\n";
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

std::string Demangled(const char* name) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string result = status == 0 && demangled ? demangled : name;
    std::free(demangled);
    return result;
}

}  // namespace

// ---- class names ----------------------------------------------------------------------

std::string ExceptionClassName(const std::type_info& type, const void* object) {
    void* adjusted = const_cast<void*>(object);
    if (object && typeid(Exception).__do_catch(&type, &adjusted, 1))
        return static_cast<const Exception*>(adjusted)->ClassName();
    struct Mapping {
        const std::type_info& type;
        const char* name;
    };
    static const Mapping kStandard[] = {
        {typeid(std::out_of_range), "ERangeError"},
        {typeid(std::invalid_argument), "EConvertError"},
        {typeid(std::bad_alloc), "EOutOfMemory"},
        {typeid(std::overflow_error), "EOverflow"},
        {typeid(std::underflow_error), "EUnderflow"},
        {typeid(std::system_error), "EOSError"},
        {typeid(std::filesystem::filesystem_error), "EOSError"},
    };
    for (const Mapping& m : kStandard)
        if (m.type == type) return m.name;
    return Demangled(type.name());
}

std::string ExceptionClassName(const std::exception& e) {
    return ExceptionClassName(typeid(e), dynamic_cast<const void*>(&e));
}

std::string ExceptionMessage(const std::type_info& type, const void* object) {
    void* adjusted = const_cast<void*>(object);
    if (object && typeid(std::exception).__do_catch(&type, &adjusted, 1))
        return static_cast<const std::exception*>(adjusted)->what();
    return {};
}

// ---- snapshot -------------------------------------------------------------------------

TdqExceptionInformation::TdqExceptionInformation(const TdqContext& Context, const TdqExceptionRecord& ExceptionRecord)
    : context_(Context), record_(ExceptionRecord) {}

const TdqLanguageException* TdqExceptionInformation::LanguageExceptionObject() const noexcept {
    if (record_.ExceptionCode == cDelphiException && record_.NumberParameters > 1 && object_) return &*object_;
    return nullptr;
}

bool TdqExceptionInformation::IsRaiseOf(const void* Object, const std::type_info& Type) const noexcept {
    if (!Object || raisedObject_ != Object || !raisedType_ || *raisedType_ != Type) return false;
    // The thread raised an object of this class at this address since: that one is the
    // object being handled, and the snapshot is of an earlier exception.
    const bool sameAsLatest = t_lastRaise.object == Object && t_lastRaise.type && *t_lastRaise.type == Type;
    return !sameAsLatest || t_lastRaise.serial == raiseSerial_;
}

bool TdqExceptionInformation::IsInThisModule() const noexcept {
    if (context_.TraceCount >= 0) {
        for (int i = 0; i < context_.TraceCount; ++i) {
            const std::uintptr_t address = context_.Trace[i];
            // A return address may lie just past the end of its caller.
            const bool exact = i == 0 && context_.FromSignal;
            if (InThisModule(exact || address == 0 ? address : address - 1)) return true;
        }
        return false;
    }
    // No walk was kept with the context: walk it now with a tracer.
    try {
        std::lock_guard lock(dqNotificationSection());
        TdqExceptWatcher* watcher = LiveWatcher(t_binding);
        std::unique_ptr<TdqDbgHelpStackTracer> own;
        TdqStackTracer* tracer = watcher ? &watcher->Tracer() : nullptr;
        if (!tracer) tracer = (own = std::make_unique<TdqDbgHelpStackTracer>()).get();
        const std::uintptr_t base = g_thisModuleRanges ? g_thisModule[0].start : 0;
        std::string file;
        std::uintptr_t thisBase = 0;
        if (TdqStackTracer::FindModule(base, file, thisBase))
            for (const TdqStackFrame& frame : tracer->Walk(&context_, 0))
                if (frame.ModuleBase == thisBase) return true;
    } catch (...) {
    }
    return false;
}

bool TdqExceptionInformation::IsReportable() const noexcept {
    if (const TdqLanguageException* e = LanguageExceptionObject()) return g_names && g_names->Exists(e->ClassName);
    return g_codes && g_codes->count(record_.ExceptionCode) && IsInThisModule();
}

void TdqExceptionInformation::DumpToDebugger(TdqStackTracer* Tracer) const {
    DebuggerOutput(Format("Exception code: %08X", record_.ExceptionCode));
    if (const TdqLanguageException* e = LanguageExceptionObject())
        DebuggerOutput(Format("%s: %s", e->ClassName.c_str(), e->Message.c_str()));
    // A fault reported without the section must not share the watcher's tracer.
    const bool shareable = !(IsFatalSignal() && t_faultWithoutSection);
    std::unique_lock<std::recursive_mutex> lock;
    std::unique_ptr<TdqDbgHelpStackTracer> own;
    if (!shareable) Tracer = nullptr;
    if (shareable) lock = std::unique_lock(dqNotificationSection());
    if (!Tracer && shareable)
        if (TdqExceptWatcher* watcher = LiveWatcher(t_binding)) Tracer = &watcher->Tracer();
    if (!Tracer) Tracer = (own = std::make_unique<TdqDbgHelpStackTracer>()).get();
    const TdqStackFrames& frames = Tracer->WalkException(*this);
    DebuggerOutput("------------");
    for (const TdqStackFrame& frame : frames)
        DebuggerOutput(Format("%" PRIXPTR ": %s - %s", frame.Address,
                              std::filesystem::path(frame.ModuleFile).filename().c_str(), frame.Symbol.c_str()));
    DebuggerOutput("------------");
}

void TdqExceptionInformation::CaptureStackMemory() {
    constexpr std::size_t kLimit = 256 * 1024;
    std::uintptr_t start = 0, end = 0;
    stack_ = {};
    if (!dqStackRange(context_.StackPointer(), kLimit, start, end)) return;
    stack_.Bytes.resize(end - start);
    if (dqReadProcessMemory(start, stack_.Bytes.data(), stack_.Bytes.size()))
        stack_.Address = start;
    else
        stack_ = {};
}

// ---- watcher --------------------------------------------------------------------------

TdqExceptWatcher::TdqExceptWatcher() : id_(g_nextWatcherId.fetch_add(1)) {
    {
        std::lock_guard lock(dqNotificationSection());
        tracer_ = std::make_unique<TdqDbgHelpStackTracer>();
        for (auto& slot : g_live) {
            std::uint64_t expected = 0;
            if (slot.id.load() == 0) {
                slot.watcher.store(this, std::memory_order_release);
                if (slot.id.compare_exchange_strong(expected, id_)) break;
            }
        }
    }
    SetActive(true);
}

TdqExceptWatcher::~TdqExceptWatcher() {
    SetActive(false);
    std::vector<std::pair<const void*, std::function<void()>>> clients;
    {
        std::lock_guard lock(dqNotificationSection());
        for (auto& slot : g_live)
            if (slot.id.load() == id_) {
                slot.id.store(0, std::memory_order_release);
                slot.watcher.store(nullptr, std::memory_order_release);
            }
        clients.swap(freeNotifications_);
    }
    for (auto& [client, destroyed] : clients) destroyed();
    std::lock_guard lock(dqNotificationSection());
    snapshots_.clear();
    tracer_.reset();
}

namespace {

// The signals' alternate stack of a bound thread, so that a stack overflow can still
// be reported. Kept until the thread ends.
constexpr std::size_t kAltStackSize = 256 * 1024;

struct ThreadAltStack {
    void* memory = nullptr;
    std::size_t size = 0;
    stack_t previous{};
    ~ThreadAltStack() {
        if (!memory) return;
        ::sigaltstack(&previous, nullptr);
        ::munmap(memory, size);
    }
};
thread_local ThreadAltStack t_altStack;

void PrepareThread() {
    if (t_altStack.memory) return;
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) && current.ss_size >= kAltStackSize)
        return;  // one that is large enough is there already
    const std::size_t page = static_cast<std::size_t>(::getpagesize());
    const std::size_t size = kAltStackSize + page;
    void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) return;
    ::mprotect(memory, page, PROT_NONE);  // a guard below the stack
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(memory) + page;
    stack.ss_size = kAltStackSize;
    if (::sigaltstack(&stack, &t_altStack.previous) != 0) {
        ::munmap(memory, size);
        return;
    }
    t_altStack.memory = memory;
    t_altStack.size = size;
}

}  // namespace

void TdqExceptWatcher::SetActive(bool Value) {
    if (Value == active_) return;
    if (active_) {
        if (t_binding.watcher == this) t_binding = {nullptr, 0};
        t_inNotification = false;
    }
    active_ = Value;
    if (Value) {
        PrepareThread();
        t_binding = {this, id_};
        t_inNotification = false;
    }
}

std::shared_ptr<TdqExceptionInformation> TdqExceptWatcher::Snapshot() const {
    std::lock_guard lock(dqNotificationSection());
    auto it = snapshots_.find(std::this_thread::get_id());
    return it == snapshots_.end() ? nullptr : it->second;
}

std::shared_ptr<TdqExceptionInformation> TdqExceptWatcher::SnapshotOf(const std::exception& E) const {
    std::shared_ptr<TdqExceptionInformation> snapshot = Snapshot();
    if (snapshot && snapshot->IsRaiseOf(dynamic_cast<const void*>(&E), typeid(E))) return snapshot;
    return nullptr;
}

void TdqExceptWatcher::FreeNotification(const void* Client, std::function<void()> Destroyed) {
    std::lock_guard lock(dqNotificationSection());
    RemoveFreeNotification(Client);
    freeNotifications_.emplace_back(Client, std::move(Destroyed));
}

void TdqExceptWatcher::RemoveFreeNotification(const void* Client) {
    std::lock_guard lock(dqNotificationSection());
    std::erase_if(freeNotifications_, [&](const auto& entry) { return entry.first == Client; });
}

bool TdqExceptWatcher::Throttle() noexcept {
    const std::uint32_t now = dqGetTickCount();
    const std::uint32_t last = lastTick_.exchange(now, std::memory_order_relaxed);
    const std::int64_t difference = static_cast<std::int32_t>(now - last);
    return (difference < 0 ? -difference : difference) > 500;
}

namespace {

// Made in a thread when the thread's first snapshot is kept: when the thread ends, its
// snapshots are dropped from every watcher.
struct ThreadSnapshots {
    bool registered = false;
    ~ThreadSnapshots() {
        if (!registered) return;
        try {
            std::lock_guard lock(dqNotificationSection());
            for (auto& slot : g_live)
                if (slot.id.load(std::memory_order_acquire))
                    if (TdqExceptWatcher* watcher = slot.watcher.load(std::memory_order_acquire))
                        watcher->ForgetThread(std::this_thread::get_id());
        } catch (...) {
        }
    }
};
thread_local ThreadSnapshots t_snapshots;

}  // namespace

void TdqExceptWatcher::ForgetThread(std::thread::id Thread) {
    std::lock_guard lock(dqNotificationSection());
    snapshots_.erase(Thread);
}

std::shared_ptr<TdqExceptionInformation> TdqExceptWatcher::ReplaceSnapshot(const TdqContext& Context,
                                                                           const TdqExceptionRecord& Record,
                                                                           const std::type_info* Type,
                                                                           const void* Object) {
    auto snapshot = std::make_shared<TdqExceptionInformation>(Context, Record);
    snapshot->CaptureTrace(Record.ExceptionCode == cDelphiException || Record.ExceptionCode == cDelphiReRaise
                               ? reinterpret_cast<std::uintptr_t>(Record.ExceptionAddress)
                               : 0);
    snapshot->CaptureStackMemory();
    if (Type) {
        snapshot->SetLanguageException({ExceptionClassName(*Type, Object), ExceptionMessage(*Type, Object)});
        const bool latest = t_lastRaise.object == Object && t_lastRaise.type == Type;
        snapshot->SetRaisedObject(Object, Type, latest ? t_lastRaise.serial : 0);
    }
    t_snapshots.registered = true;
    snapshots_[std::this_thread::get_id()] = snapshot;
    return snapshot;
}

void TdqExceptWatcher::RaiseNotification(const TdqContext& Context, const TdqExceptionRecord& Record,
                                         const std::type_info* Type, const void* Object) {
    if (!Throttle()) return;
    auto snapshot = ReplaceSnapshot(Context, Record, Type, Object);
    if (Record.ExceptionCode == cDelphiException || Record.ExceptionCode == cDelphiReRaise) {
        if (OnRuntimeException) OnRuntimeException(this, snapshot->LanguageExceptionObject(), *snapshot, *tracer_);
    } else if (OnSystemException) {
        OnSystemException(this, *snapshot, *tracer_);
    }
}

HRESULT TdqExceptWatcher::ConversionNotification(IdqSafeCallTarget* Target, const TdqContext& Context,
                                                 const TdqExceptionRecord& Record, const std::type_info* Type,
                                                 const void* Object) {
    if (!Throttle()) return cdqSafeCallFailed;
    auto snapshot = ReplaceSnapshot(Context, Record, Type, Object);
    if (Record.ExceptionCode == cDelphiException) {
        if (OnRuntimeSafeCallException)
            OnRuntimeSafeCallException(this, Target, snapshot->LanguageExceptionObject(), *snapshot, *tracer_);
        return cdqSafeCallFailed;
    }
    bool notifyTarget = true;
    if (OnSystemSafeCallException) OnSystemSafeCallException(this, Target, *snapshot, notifyTarget, *tracer_);
    if (!notifyTarget || !Target) return cdqSafeCallFailed;
    const EdqSystemException object = MapSystemException(Record);
    return Target->SafeCallException(object, Record.ExceptionAddress);
}

void TdqExceptWatcher::FaultNotification(TdqExceptionInformation& EI) noexcept {
    // A fault ends the process, so it cannot be one of a burst: it is announced even
    // within 500 ms of another exception, and still moves the tick.
    Throttle();
    try {
        if (OnSystemException) OnSystemException(this, EI, *tracer_);
    } catch (...) {
    }
}

// ---- the unit's notifications ---------------------------------------------------------

std::recursive_mutex& dqNotificationSection() {
    static std::recursive_mutex section;
    return section;
}

void dqSetTickSource(TdqTickSource Source) {
    g_tickSource.store(Source ? Source : &MonotonicTicks);
}

std::uint32_t dqGetTickCount() noexcept {
    return g_tickSource.load(std::memory_order_relaxed)();
}

namespace {

// Runs one notification of the calling thread's watcher, inside the critical section,
// unless the thread is in a notification already. Answers whether it ran.
template <class Notify>
bool InNotification(Notify&& notify) noexcept {
    try {
        std::lock_guard lock(dqNotificationSection());
        if (t_inNotification) return false;
        TdqExceptWatcher* watcher = LiveWatcher(t_binding);
        if (!watcher) return false;
        t_inNotification = true;
        try {
            notify(*watcher);
        } catch (...) {
        }
        t_inNotification = false;
        return true;
    } catch (...) {
        return false;
    }
}

void OnThrow(const kvThrowEvent* event) {
    if (!t_binding.watcher) return;  // an unbound thread: nothing to tell, no lock to take
    if (event->Kind == kvThrowRaise) t_lastRaise = {t_lastRaise.serial + 1, event->Object, event->Type};
    InNotification([&](TdqExceptWatcher& watcher) {
        TdqContext context;
        TdqContext::FromUContext(*event->Context, false, context);
        TdqExceptionRecord record;
        record.ExceptionAddress = event->Address;
        if (event->Kind == kvThrowRaise) {
            record.ExceptionCode = cDelphiException;
            record.NumberParameters = 2;
            record.ExceptionInformation[0] = reinterpret_cast<std::uintptr_t>(event->Address);
            record.ExceptionInformation[1] = reinterpret_cast<std::uintptr_t>(event->Object);
            watcher.RaiseNotification(context, record, event->Type, event->Object);
        } else {
            record.ExceptionCode = cDelphiReRaise;
            watcher.RaiseNotification(context, record, nullptr, nullptr);
        }
    });
}

// ---- faults ---------------------------------------------------------------------------

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
struct sigaction g_previousActions[std::size(kFaultSignals)];
bool g_signalsInstalled = false;
std::atomic<bool> g_faultClaimed{false};
alignas(TdqExceptionInformation) unsigned char g_faultSnapshot[sizeof(TdqExceptionInformation)];

TdqExceptionRecord FaultRecord(int signal, const siginfo_t& info, const ucontext_t& uc) noexcept {
    TdqExceptionRecord record;
    const auto ip = static_cast<std::uintptr_t>(uc.uc_mcontext.gregs[REG_RIP]);
    const auto sp = static_cast<std::uintptr_t>(uc.uc_mcontext.gregs[REG_RSP]);
    const auto fault = reinterpret_cast<std::uintptr_t>(info.si_addr);
    record.ExceptionAddress = reinterpret_cast<void*>(ip);
    record.Signal = signal;
    record.SignalCode = info.si_code;
    record.FaultAddress = info.si_addr;
    switch (signal) {
        case SIGSEGV:
            // A fault right beside the stack pointer is the stack running into its guard
            // (a push or call just below it, or a store into the new frame just above).
            record.ExceptionCode = (fault < sp ? sp - fault : fault - sp) <= 64 * 1024 ? STATUS_STACK_OVERFLOW
                                                                                       : STATUS_ACCESS_VIOLATION;
            record.NumberParameters = 2;
            record.ExceptionInformation[0] = fault == ip ? 8 : (uc.uc_mcontext.gregs[REG_ERR] & 2) ? 1 : 0;
            record.ExceptionInformation[1] = fault;
            break;
        case SIGBUS:
            record.ExceptionCode = info.si_code == BUS_ADRALN ? STATUS_DATATYPE_MISALIGNMENT : STATUS_IN_PAGE_ERROR;
            record.NumberParameters = 2;
            record.ExceptionInformation[1] = fault;
            break;
        case SIGFPE:
            switch (info.si_code) {
                case FPE_INTDIV: record.ExceptionCode = STATUS_INTEGER_DIVIDE_BY_ZERO; break;
                case FPE_INTOVF: record.ExceptionCode = STATUS_INTEGER_OVERFLOW; break;
                case FPE_FLTDIV: record.ExceptionCode = STATUS_FLOAT_DIVIDE_BY_ZERO; break;
                case FPE_FLTOVF: record.ExceptionCode = STATUS_FLOAT_OVERFLOW; break;
                case FPE_FLTUND: record.ExceptionCode = STATUS_FLOAT_UNDERFLOW; break;
                case FPE_FLTRES: record.ExceptionCode = STATUS_FLOAT_INEXACT_RESULT; break;
                case FPE_FLTSUB: record.ExceptionCode = STATUS_ARRAY_BOUNDS_EXCEEDED; break;
                default: record.ExceptionCode = STATUS_FLOAT_INVALID_OPERATION; break;
            }
            break;
        default:  // SIGILL
            record.ExceptionCode = info.si_code == ILL_PRVOPC || info.si_code == ILL_PRVREG
                                       ? STATUS_PRIVILEGED_INSTRUCTION
                                       : STATUS_ILLEGAL_INSTRUCTION;
            break;
    }
    return record;
}

// Ends the process with the signal: its default action, sent to this thread, takes
// effect as soon as the handler returns.
void EndWithSignal(int signal) noexcept {
    struct sigaction action{};
    action.sa_handler = SIG_DFL;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    ::syscall(SYS_tgkill, ::getpid(), ::syscall(SYS_gettid), signal);
}

void PassOn(int signal, siginfo_t* info, void* context) noexcept {
    std::size_t index = 0;
    while (index < std::size(kFaultSignals) && kFaultSignals[index] != signal) ++index;
    const struct sigaction& previous = g_previousActions[index];
    if (index < std::size(kFaultSignals)) {
        if ((previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction) {
            previous.sa_sigaction(signal, info, context);
            return;
        }
        if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
            previous.sa_handler(signal);
            return;
        }
    }
    EndWithSignal(signal);
}

void SleepMilliseconds(long ms) noexcept {
    timespec pause{ms / 1000, (ms % 1000) * 1000000L};
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

void FaultHandler(int signal, siginfo_t* info, void* raw) {
    const int savedErrno = errno;
    TdqExceptWatcher* watcher = LiveWatcher(t_binding);
    if (!watcher) {
        PassOn(signal, info, raw);
        errno = savedErrno;
        return;
    }
    if (t_inNotification) {
        // A fault inside a notification: nothing of it can be trusted any more.
        EndWithSignal(signal);
        return;
    }
    if (g_faultClaimed.exchange(true)) {
        // Another thread is writing its report; it ends the process when it is done.
        SleepMilliseconds(30000);
        EndWithSignal(signal);
        return;
    }
    // The section may be held by a thread that waits for something this thread holds;
    // it is waited for a while, then the report is written without it.
    std::recursive_mutex& section = dqNotificationSection();
    bool locked = false;
    for (int i = 0; i < 200 && !(locked = section.try_lock()); ++i) SleepMilliseconds(10);
    t_faultWithoutSection = !locked;
    t_inNotification = true;
    // Symbols are looked up only after the report files are written, and looking them
    // up may wait for a lock that this thread holds: the alarm ends the process then.
    ::alarm(20);

    const ucontext_t& uc = *static_cast<const ucontext_t*>(raw);
    TdqContext context;
    TdqContext::FromUContext(uc, true, context);
    context.CaptureTrace();
    auto* snapshot = new (g_faultSnapshot) TdqExceptionInformation(context, FaultRecord(signal, *info, uc));
    watcher->FaultNotification(*snapshot);
    EndWithSignal(signal);
}

void InstallSignals() {
    struct sigaction action{};
    action.sa_sigaction = &FaultHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    ::sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kFaultSignals); ++i)
        ::sigaction(kFaultSignals[i], &action, &g_previousActions[i]);
    g_signalsInstalled = true;
}

void UninstallSignals() {
    if (!g_signalsInstalled) return;
    for (std::size_t i = 0; i < std::size(kFaultSignals); ++i) {
        struct sigaction current{};
        if (::sigaction(kFaultSignals[i], nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) &&
            current.sa_sigaction == &FaultHandler)
            ::sigaction(kFaultSignals[i], &g_previousActions[i], nullptr);
    }
    g_signalsInstalled = false;
}

bool g_installed = false;

}  // namespace

void TdqExceptionHooker::Install() {
    if (g_installed) return;
    g_installed = true;
    FindThisModule();
    // The first walk sets libunwind up; done here rather than in a signal handler.
    ucontext_t uc;
    if (::getcontext(&uc) == 0) {
        TdqContext warm;
        TdqContext::FromUContext(uc, false, warm);
        warm.CaptureTrace();
    }
    kvAddThrowObserver(&OnThrow);
    InstallSignals();
}

void dqExWatcherStartUp() {
    if (g_names) return;
    g_names = std::make_unique<TStringMap>(19);
    for (const char* name : kReportableClassNames) g_names->Add(name, nullptr);
    g_codes = std::make_unique<std::unordered_set<std::uint32_t>>(64);
    g_codes->insert(std::begin(kReportableCodes), std::end(kReportableCodes));
    TdqExceptionHooker::Install();
}

void dqExWatcherShutDown() {
    if (g_installed) {
        kvRemoveThrowObserver(&OnThrow);
        UninstallSignals();
        g_installed = false;
    }
    std::lock_guard lock(dqNotificationSection());
    g_names.reset();
    g_codes.reset();
}

bool dqThrowHookActive() {
    return kvThrowHookActive();
}

// ---- conversions into result codes -------------------------------------------------------

namespace {

// The record of a language exception object, raised from Address.
TdqExceptionRecord LanguageExceptionRecord(void* Address, const void* Object) {
    TdqExceptionRecord record;
    record.ExceptionCode = cDelphiException;
    record.ExceptionAddress = Address;
    record.NumberParameters = 2;
    record.ExceptionInformation[0] = reinterpret_cast<std::uintptr_t>(Address);
    record.ExceptionInformation[1] = reinterpret_cast<std::uintptr_t>(Object);
    return record;
}

}  // namespace

[[gnu::noinline]] std::shared_ptr<TdqExceptionInformation> dqHandledExceptionSnapshot(const std::exception& E) {
    ucontext_t uc;
    if (::getcontext(&uc) != 0) return nullptr;
    TdqContext context;
    TdqContext::FromUContext(uc, false, context);
    const TdqExceptionRecord record = LanguageExceptionRecord(__builtin_return_address(0), dynamic_cast<const void*>(&E));
    auto snapshot = std::make_shared<TdqExceptionInformation>(context, record);
    snapshot->CaptureTrace(reinterpret_cast<std::uintptr_t>(record.ExceptionAddress));
    snapshot->CaptureStackMemory();
    snapshot->SetLanguageException({ExceptionClassName(E), E.what()});
    return snapshot;
}

HRESULT dqSafeCallException(IdqSafeCallTarget* Target, const std::exception* E) {
    ucontext_t uc;
    if (::getcontext(&uc) != 0) return cdqSafeCallFailed;
    TdqContext context;
    TdqContext::FromUContext(uc, false, context);
    const void* object = E ? dynamic_cast<const void*>(E) : nullptr;
    const std::type_info* type = E ? &typeid(*E) : abi::__cxa_current_exception_type();
    const TdqExceptionRecord record = LanguageExceptionRecord(__builtin_return_address(0), object);
    HRESULT result = cdqSafeCallFailed;
    InNotification([&](TdqExceptWatcher& watcher) {
        result = watcher.ConversionNotification(Target, context, record, type, object);
    });
    return result;
}

HRESULT dqSafeCallSystemException(IdqSafeCallTarget* Target, const TdqContext& Context,
                                  const TdqExceptionRecord& Record) {
    HRESULT result = cdqSafeCallFailed;
    InNotification([&](TdqExceptWatcher& watcher) {
        result = watcher.ConversionNotification(Target, Context, Record, nullptr, nullptr);
    });
    return result;
}

EdqSystemException MapSystemException(const TdqExceptionRecord& Record) {
    switch (Record.ExceptionCode) {
        case STATUS_ACCESS_VIOLATION: {
            const char* kind = Record.NumberParameters > 0 && Record.ExceptionInformation[0] == 1 ? "Write" : "Read";
            return {"EAccessViolation",
                    Format("Access violation at address %p. %s of address %p", Record.ExceptionAddress, kind,
                           reinterpret_cast<void*>(Record.NumberParameters > 1 ? Record.ExceptionInformation[1] : 0))};
        }
        case STATUS_INTEGER_DIVIDE_BY_ZERO: return {"EDivByZero", "Division by zero"};
        case STATUS_ARRAY_BOUNDS_EXCEEDED: return {"ERangeError", "Range check error"};
        case STATUS_INTEGER_OVERFLOW: return {"EIntOverflow", "Integer overflow"};
        case STATUS_FLOAT_INEXACT_RESULT:
        case STATUS_FLOAT_INVALID_OPERATION:
        case STATUS_FLOAT_STACK_CHECK:
        case STATUS_FLOAT_DENORMAL_OPERAND: return {"EInvalidOp", "Invalid floating point operation"};
        case STATUS_FLOAT_DIVIDE_BY_ZERO: return {"EZeroDivide", "Floating point division by zero"};
        case STATUS_FLOAT_OVERFLOW: return {"EOverflow", "Floating point overflow"};
        case STATUS_FLOAT_UNDERFLOW: return {"EUnderflow", "Floating point underflow"};
        case STATUS_PRIVILEGED_INSTRUCTION: return {"EPrivilege", "Privileged instruction"};
        case STATUS_STACK_OVERFLOW: return {"EStackOverflow", "Stack overflow"};
        default: return {"EExternalException", Format("External exception %X", Record.ExceptionCode)};
    }
}

}  // namespace kv
