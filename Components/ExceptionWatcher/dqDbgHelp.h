// The symbol helper: what the exception watcher needs from the system to describe an
// exception. The records of one exception (processor context, exception record), stack
// frames and their list, and the stack tracers that walk a context and name each
// frame's module, symbol and source line.
//
// Frames are walked with libunwind, modules found with dladdr, symbols and lines read
// with libdw (elfutils) from the modules' own symbol tables and debug information.
#pragma once

#include <sys/ucontext.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kv {

class TdqExceptionInformation;

// The most frames that one walk gives.
inline constexpr int kdqMaxFrames = 100;

// The processor context of one thread at one moment (x86-64), and the return addresses
// of its stack as they were walked at that moment: a context is usually looked at
// after its stack has moved on, when walking its registers again would read stale
// memory.
struct TdqContext {
    gregset_t Registers{};             // indexed by REG_RIP, REG_RSP, ... of <sys/ucontext.h>
    struct _libc_fpstate FloatSave{};  // the FXSAVE area: x87, MXCSR and XMM registers
    // Taken by a signal handler: the first frame is the faulting instruction itself,
    // not a return address.
    bool FromSignal = false;
    // The walked addresses, the first one the context's own instruction; -1 when no
    // walk was taken (the stack is walked from the registers when asked).
    int TraceCount = -1;
    std::uintptr_t Trace[kdqMaxFrames]{};

    // A copy of the registers of a ucontext. Safe in a signal handler.
    static void FromUContext(const ucontext_t& source, bool fromSignal, TdqContext& context) noexcept;
    // The registers back as a ucontext that libunwind can start from.
    void ToUContext(ucontext_t& target) const noexcept;
    std::uintptr_t InstructionPointer() const noexcept;
    std::uintptr_t StackPointer() const noexcept;

    // Walks the stack from the registers (which must describe a live stack of the
    // calling thread) into Trace. Frames before the first one at SkipUntil are left
    // out when SkipUntil is given and found. Safe in a signal handler.
    void CaptureTrace(std::uintptr_t SkipUntil = 0) noexcept;
};

inline constexpr int kdqExceptionMaximumParameters = 15;

// The exception record of the system: what was raised and where. For a fault, the
// Linux signal that reported it is kept beside the exception code.
struct TdqExceptionRecord {
    std::uint32_t ExceptionCode = 0;
    std::uint32_t ExceptionFlags = 0;
    const TdqExceptionRecord* ExceptionRecord = nullptr;  // a nested record, never followed
    void* ExceptionAddress = nullptr;
    std::uint32_t NumberParameters = 0;
    std::uintptr_t ExceptionInformation[kdqExceptionMaximumParameters]{};
    int Signal = 0;              // 0 for a language exception
    int SignalCode = 0;          // si_code
    void* FaultAddress = nullptr;  // si_addr
};

// A copy of the stack memory of a context, taken when the context was: the memory that
// a dump shows for the thread when it is written after the stack has moved on.
struct TdqStackMemory {
    std::uintptr_t Address = 0;  // where the bytes lay
    std::vector<std::uint8_t> Bytes;
};

struct TdqExceptionPointers {
    const TdqExceptionRecord* ExceptionRecord = nullptr;
    const TdqContext* ContextRecord = nullptr;
    const TdqStackMemory* StackMemory = nullptr;  // none: the live stack is written
};

// Reads memory of this process without faulting: false (and nothing read) when a part
// of the range is not readable. Safe in a signal handler.
bool dqReadProcessMemory(std::uintptr_t Address, void* Buffer, std::size_t Size) noexcept;
// The mapped region of this process that holds an address, from /proc/self/maps.
// Safe in a signal handler.
bool dqVirtualQuery(std::uintptr_t Address, std::uintptr_t& Start, std::uintptr_t& End) noexcept;
// The part of the calling thread's stack that is in use above a stack pointer (and the
// red zone below it), at most Limit bytes: the stack memory that a report keeps.
bool dqStackRange(std::uintptr_t StackPointer, std::size_t Limit, std::uintptr_t& Start, std::uintptr_t& End) noexcept;

struct TdqStackFrame {
    std::string ModuleFile;         // full file name of the module that holds Address
    std::uintptr_t ModuleBase = 0;  // the module's lowest mapped address
    std::uintptr_t Address = 0;     // code address
    std::string Symbol;
    std::string SourceFile;
    int Line = 0;
};

class TdqStackFrames {
public:
    int Count() const noexcept { return static_cast<int>(items_.size()); }
    const TdqStackFrame& Items(int index) const { return items_.at(static_cast<std::size_t>(index)); }
    void Add(TdqStackFrame frame) { items_.push_back(std::move(frame)); }
    void Clear() noexcept { items_.clear(); }
    auto begin() const noexcept { return items_.begin(); }
    auto end() const noexcept { return items_.end(); }

private:
    std::vector<TdqStackFrame> items_;
};

// Walks a context into frames and resolves each one. The frame list belongs to the
// tracer and is emptied and refilled by every walk.
class TdqStackTracer {
public:
    virtual ~TdqStackTracer() = default;

    const TdqStackFrames& Walk(const TdqContext* Context, std::uintptr_t ExceptionAddress);
    const TdqStackFrames& WalkException(const TdqExceptionInformation& EI);
    const TdqStackFrames& Frames() const noexcept { return frames_; }

    virtual void InitWalk(const TdqContext& Context) = 0;
    // The next walked address; false when the walk has ended.
    virtual bool NextFrame(std::uintptr_t& Address) = 0;
    virtual void GetSymbolName(std::uintptr_t Address, std::string& Name) = 0;
    virtual void GetLineInfo(std::uintptr_t Address, int& Line, std::string& FileName) = 0;

    // The module that holds an address: its file and its lowest mapped address.
    static bool FindModule(std::uintptr_t Address, std::string& ModuleFile, std::uintptr_t& ModuleBase);

private:
    TdqStackFrame Resolve(std::uintptr_t address, bool exact);

    TdqStackFrames frames_;
};

// The tracer over libunwind and libdw. Not safe for several threads at once: its users
// serialise it (the exception watcher's critical section).
class TdqDbgHelpStackTracer : public TdqStackTracer {
public:
    TdqDbgHelpStackTracer();
    ~TdqDbgHelpStackTracer() override;
    TdqDbgHelpStackTracer(const TdqDbgHelpStackTracer&) = delete;
    TdqDbgHelpStackTracer& operator=(const TdqDbgHelpStackTracer&) = delete;

    void InitWalk(const TdqContext& Context) override;
    bool NextFrame(std::uintptr_t& Address) override;
    void GetSymbolName(std::uintptr_t Address, std::string& Name) override;
    void GetLineInfo(std::uintptr_t Address, int& Line, std::string& FileName) override;

    // The folders searched for separate debug information: the system's, then the
    // folder of the module that holds this code and that of the host program.
    static std::string SymbolSearchPath();

private:
    struct Session;
    std::unique_ptr<Session> session_;
    // The walk in progress: the addresses of the context being walked.
    TdqContext walk_;
    int next_ = 0;
};

}  // namespace kv
