#include "dqDbgHelp.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elfutils/libdwfl.h>
#include <libunwind.h>
#include <link.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "dqExWatcher.h"

namespace kv {

// ---- context ----------------------------------------------------------------------

void TdqContext::FromUContext(const ucontext_t& source, bool fromSignal, TdqContext& context) noexcept {
    std::memcpy(context.Registers, source.uc_mcontext.gregs, sizeof(context.Registers));
    if (source.uc_mcontext.fpregs)
        std::memcpy(&context.FloatSave, source.uc_mcontext.fpregs, sizeof(context.FloatSave));
    else
        std::memset(&context.FloatSave, 0, sizeof(context.FloatSave));
    context.FromSignal = fromSignal;
    context.TraceCount = -1;
}

void TdqContext::ToUContext(ucontext_t& target) const noexcept {
    std::memset(&target, 0, sizeof(target));
    std::memcpy(target.uc_mcontext.gregs, Registers, sizeof(Registers));
    std::memcpy(&target.__fpregs_mem, &FloatSave, sizeof(FloatSave));
    target.uc_mcontext.fpregs = &target.__fpregs_mem;
}

std::uintptr_t TdqContext::InstructionPointer() const noexcept {
    return static_cast<std::uintptr_t>(Registers[REG_RIP]);
}

std::uintptr_t TdqContext::StackPointer() const noexcept {
    return static_cast<std::uintptr_t>(Registers[REG_RSP]);
}

namespace {

// No cache: libunwind's shared cache takes a lock, and its per-thread cache lives in
// thread-local storage that may be allocated on first use; neither is safe in a
// signal handler.
void PrepareUnwinder() noexcept {
    static const bool prepared = [] {
        unw_set_caching_policy(unw_local_addr_space, UNW_CACHE_NONE);
        return true;
    }();
    (void)prepared;
}

}  // namespace

void TdqContext::CaptureTrace(std::uintptr_t SkipUntil) noexcept {
    PrepareUnwinder();
    TraceCount = 0;
    ucontext_t uc;
    ToUContext(uc);
    unw_cursor_t cursor;
    if (unw_init_local2(&cursor, &uc, FromSignal ? UNW_INIT_SIGNAL_FRAME : 0) != 0) return;
    // The frames before SkipUntil belong to whoever took the context (the throw hook);
    // they are dropped once the frame at SkipUntil shows up among the first few.
    std::uintptr_t seen[8];
    int seenCount = 0;
    bool skipping = SkipUntil != 0;
    for (int steps = 0; TraceCount < kdqMaxFrames && steps < kdqMaxFrames + 8; ++steps) {
        unw_word_t ip = 0;
        if (unw_get_reg(&cursor, UNW_REG_IP, &ip) != 0 || ip == 0) break;
        if (skipping) {
            if (ip == SkipUntil) {
                skipping = false;
                Trace[TraceCount++] = ip;
            } else if (seenCount < 8) {
                seen[seenCount++] = ip;
            } else {
                // Not found near the top: keep the walk as it came.
                skipping = false;
                for (int i = 0; i < seenCount; ++i) Trace[TraceCount++] = seen[i];
                Trace[TraceCount++] = ip;
            }
        } else {
            Trace[TraceCount++] = ip;
        }
        if (unw_step(&cursor) <= 0) break;
    }
    if (skipping)
        for (int i = 0; i < seenCount && TraceCount < kdqMaxFrames; ++i) Trace[TraceCount++] = seen[i];
}

// ---- memory -------------------------------------------------------------------------

namespace {

// One line of /proc/self/maps after another, read with a fixed buffer: no allocation.
class MapsReader {
public:
    MapsReader() noexcept : fd_(::open("/proc/self/maps", O_RDONLY | O_CLOEXEC)) {}
    ~MapsReader() {
        if (fd_ >= 0) ::close(fd_);
    }
    MapsReader(const MapsReader&) = delete;
    MapsReader& operator=(const MapsReader&) = delete;

    // The next region: its range and whether it can be read.
    bool Next(std::uintptr_t& start, std::uintptr_t& end, bool& readable) noexcept {
        char line[256];
        while (ReadLine(line, sizeof(line))) {
            const char* p = line;
            start = ParseHex(p);
            if (*p != '-') continue;
            ++p;
            end = ParseHex(p);
            if (*p != ' ') continue;
            readable = p[1] == 'r';
            return true;
        }
        return false;
    }

private:
    static std::uintptr_t ParseHex(const char*& p) noexcept {
        std::uintptr_t value = 0;
        for (;; ++p) {
            char c = *p;
            int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (digit < 0) return value;
            value = value * 16 + static_cast<std::uintptr_t>(digit);
        }
    }

    // A line cut to the buffer's size; the rest of a longer line is skipped.
    bool ReadLine(char* out, std::size_t size) noexcept {
        std::size_t n = 0;
        bool any = false;
        for (;;) {
            if (pos_ == len_) {
                if (fd_ < 0) break;
                ssize_t got = ::read(fd_, buffer_, sizeof(buffer_));
                if (got <= 0) break;
                pos_ = 0;
                len_ = static_cast<std::size_t>(got);
            }
            char c = buffer_[pos_++];
            any = true;
            if (c == '\n') break;
            if (n + 1 < size) out[n++] = c;
        }
        out[n] = 0;
        return any;
    }

    int fd_;
    char buffer_[2048];
    std::size_t pos_ = 0, len_ = 0;
};

bool FindRegion(std::uintptr_t address, std::uintptr_t& start, std::uintptr_t& end, bool& readable) noexcept {
    MapsReader maps;
    while (maps.Next(start, end, readable))
        if (address >= start && address < end) return true;
    return false;
}

// The plain copy behind dqReadProcessMemory where the kernel refuses process_vm_readv:
// only over memory that the maps call readable. Stack memory holds the sanitizer's
// poisoned red zones, which this copy is allowed to read.
__attribute__((no_sanitize("address"))) void CopyBytes(volatile const std::uint8_t* from, std::uint8_t* to,
                                                       std::size_t size) noexcept {
    for (std::size_t i = 0; i < size; ++i) to[i] = from[i];
}

}  // namespace

bool dqReadProcessMemory(std::uintptr_t Address, void* Buffer, std::size_t Size) noexcept {
    if (Size == 0) return true;
    iovec local{Buffer, Size};
    iovec remote{reinterpret_cast<void*>(Address), Size};
    long got = ::syscall(SYS_process_vm_readv, ::getpid(), &local, 1UL, &remote, 1UL, 0UL);
    if (got == static_cast<long>(Size)) return true;
    if (got >= 0 || errno == EFAULT) return false;
    // process_vm_readv is not allowed here: check the range against the maps.
    std::uintptr_t at = Address;
    const std::uintptr_t stop = Address + Size;
    while (at < stop) {
        std::uintptr_t start = 0, end = 0;
        bool readable = false;
        if (!FindRegion(at, start, end, readable) || !readable) return false;
        at = end;
    }
    CopyBytes(reinterpret_cast<const std::uint8_t*>(Address), static_cast<std::uint8_t*>(Buffer), Size);
    return true;
}

bool dqVirtualQuery(std::uintptr_t Address, std::uintptr_t& Start, std::uintptr_t& End) noexcept {
    bool readable = false;
    return FindRegion(Address, Start, End, readable);
}

bool dqStackRange(std::uintptr_t StackPointer, std::size_t Limit, std::uintptr_t& Start, std::uintptr_t& End) noexcept {
    std::uintptr_t regionStart = 0, regionEnd = 0;
    if (!dqVirtualQuery(StackPointer, regionStart, regionEnd)) return false;
    constexpr std::uintptr_t kRedZone = 128;
    Start = StackPointer - regionStart >= kRedZone ? StackPointer - kRedZone : regionStart;
    End = regionEnd - Start > Limit ? Start + Limit : regionEnd;
    return true;
}

// ---- modules ------------------------------------------------------------------------

namespace {

struct MainProgram {
    std::uintptr_t Base = 0;
    std::string File;
};

// The running program's lowest mapped address and its full file name: dladdr names
// the program only as it was started (argv[0]).
const MainProgram& TheMainProgram() {
    static const MainProgram main = [] {
        MainProgram m;
        ::dl_iterate_phdr(
            [](dl_phdr_info* info, std::size_t, void* data) -> int {
                auto* m = static_cast<MainProgram*>(data);
                std::uintptr_t low = UINTPTR_MAX;
                for (int i = 0; i < info->dlpi_phnum; ++i)
                    if (info->dlpi_phdr[i].p_type == PT_LOAD)
                        low = std::min<std::uintptr_t>(low, info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
                m->Base = low & ~static_cast<std::uintptr_t>(::getpagesize() - 1);
                return 1;  // the program is the first object
            },
            &m);
        char buffer[PATH_MAX];
        ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
        if (n > 0) m.File.assign(buffer, static_cast<std::size_t>(n));
        return m;
    }();
    return main;
}

}  // namespace

bool TdqStackTracer::FindModule(std::uintptr_t Address, std::string& ModuleFile, std::uintptr_t& ModuleBase) {
    Dl_info info{};
    if (!::dladdr(reinterpret_cast<void*>(Address), &info) || !info.dli_fbase) return false;
    ModuleBase = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    const MainProgram& main = TheMainProgram();
    if (ModuleBase == main.Base && !main.File.empty())
        ModuleFile = main.File;
    else if (info.dli_fname && *info.dli_fname)
        ModuleFile = info.dli_fname;
    else
        return false;
    return true;
}

// ---- walking --------------------------------------------------------------------------

const TdqStackFrames& TdqStackTracer::Walk(const TdqContext* Context, std::uintptr_t ExceptionAddress) {
    frames_.Clear();
    if (!Context) return frames_;
    InitWalk(*Context);
    std::uintptr_t address = 0;
    for (int i = 0; i < kdqMaxFrames && NextFrame(address); ++i)
        frames_.Add(Resolve(address, i == 0 && Context->FromSignal));
    if (frames_.Count() == 0 && ExceptionAddress != 0) frames_.Add(Resolve(ExceptionAddress, Context->FromSignal));
    return frames_;
}

const TdqStackFrames& TdqStackTracer::WalkException(const TdqExceptionInformation& EI) {
    return Walk(EI.ContextPtr(), reinterpret_cast<std::uintptr_t>(EI.ExceptionRecordPtr()->ExceptionAddress));
}

// A walked address is a return address, except for the faulting instruction of a
// signal. The call that a return address follows may be the last instruction of its
// function (a call that never returns, such as a throw), so the module and symbol are
// looked up one byte before it, inside the call. Address itself is moved back over the
// call instruction (five bytes for a direct call).
TdqStackFrame TdqStackTracer::Resolve(std::uintptr_t address, bool exact) {
    TdqStackFrame frame;
    frame.Address = address;
    const std::uintptr_t lookup = exact || address == 0 ? address : address - 1;
    if (FindModule(lookup, frame.ModuleFile, frame.ModuleBase)) {
        GetSymbolName(lookup, frame.Symbol);
        frame.Address = address - 5;
    }
    return frame;
}

// ---- the libunwind / libdw tracer ----------------------------------------------------

struct TdqDbgHelpStackTracer::Session {
    std::string searchPath;
    char* searchPathPtr = nullptr;
    Dwfl_Callbacks callbacks{};
    Dwfl* dwfl = nullptr;

    Session() : searchPath(SymbolSearchPath()) {
        searchPathPtr = searchPath.data();
        callbacks.find_elf = dwfl_linux_proc_find_elf;
        callbacks.find_debuginfo = dwfl_standard_find_debuginfo;
        callbacks.debuginfo_path = &searchPathPtr;
        dwfl = dwfl_begin(&callbacks);
        Report();
    }
    ~Session() {
        if (dwfl) dwfl_end(dwfl);
    }

    // Learns the modules of the process (again: libraries may have been loaded since).
    void Report() {
        if (!dwfl) return;
        dwfl_report_begin(dwfl);
        dwfl_linux_proc_report(dwfl, ::getpid());
        dwfl_report_end(dwfl, nullptr, nullptr);
    }

    Dwfl_Module* ModuleOf(std::uintptr_t address) {
        if (!dwfl) return nullptr;
        Dwfl_Module* module = dwfl_addrmodule(dwfl, address);
        if (!module) {
            Report();
            module = dwfl_addrmodule(dwfl, address);
        }
        return module;
    }
};

TdqDbgHelpStackTracer::TdqDbgHelpStackTracer() : session_(std::make_unique<Session>()) {}

TdqDbgHelpStackTracer::~TdqDbgHelpStackTracer() = default;

std::string TdqDbgHelpStackTracer::SymbolSearchPath() {
    // elfutils' own default first: the module's folder, its ".debug" and /usr/lib/debug.
    std::string path = ":.debug:/usr/lib/debug";
    std::string file;
    std::uintptr_t base = 0;
    if (FindModule(reinterpret_cast<std::uintptr_t>(&TdqDbgHelpStackTracer::SymbolSearchPath), file, base))
        path += ":" + std::filesystem::path(file).parent_path().string();
    const std::string& host = TheMainProgram().File;
    if (!host.empty()) path += ":" + std::filesystem::path(host).parent_path().string();
    return path;
}

void TdqDbgHelpStackTracer::InitWalk(const TdqContext& Context) {
    walk_ = Context;
    if (walk_.TraceCount < 0) walk_.CaptureTrace();
    next_ = 0;
}

bool TdqDbgHelpStackTracer::NextFrame(std::uintptr_t& Address) {
    if (next_ >= walk_.TraceCount || next_ >= kdqMaxFrames) return false;
    Address = walk_.Trace[next_++];
    return true;
}

void TdqDbgHelpStackTracer::GetSymbolName(std::uintptr_t Address, std::string& Name) {
    Name.clear();
    const char* raw = nullptr;
    if (Dwfl_Module* module = session_->ModuleOf(Address)) raw = dwfl_module_addrname(module, Address);
    Dl_info info{};
    if (!raw && ::dladdr(reinterpret_cast<void*>(Address), &info) && info.dli_sname) raw = info.dli_sname;
    if (!raw) return;
    int status = 0;
    char* demangled = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
    if (status == 0 && demangled)
        Name = demangled;
    else
        Name = raw;
    std::free(demangled);
}

void TdqDbgHelpStackTracer::GetLineInfo(std::uintptr_t Address, int& Line, std::string& FileName) {
    Line = 0;
    FileName.clear();
    Dwfl_Module* module = session_->ModuleOf(Address);
    if (!module) return;
    Dwfl_Line* line = dwfl_module_getsrc(module, Address);
    if (!line) return;
    int number = 0;
    if (const char* source = dwfl_lineinfo(line, nullptr, &number, nullptr, nullptr, nullptr)) {
        Line = number;
        FileName = source;
    }
}

}  // namespace kv
