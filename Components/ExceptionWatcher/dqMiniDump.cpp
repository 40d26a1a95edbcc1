#include "dqMiniDump.h"

#include <cpuid.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>

namespace kv {

std::uint32_t dqCurrentThreadId() noexcept {
    return static_cast<std::uint32_t>(::syscall(SYS_gettid));
}

namespace {

namespace F = dqMiniDumpFormat;

constexpr std::size_t kMaxModules = 512;
constexpr std::size_t kStackLimit = 1024 * 1024;
constexpr std::size_t kIoSize = 64 * 1024;
constexpr std::uint32_t kContextAmd64Full = 0x0010000B;  // control, integer and floating-point registers
constexpr std::uint32_t kMiscInfoProcessId = 1;
constexpr std::uint32_t kMaxStreams = 10;

void Put16(std::uint8_t* at, std::uint16_t v) noexcept { std::memcpy(at, &v, 2); }
void Put32(std::uint8_t* at, std::uint32_t v) noexcept { std::memcpy(at, &v, 4); }
void Put64(std::uint8_t* at, std::uint64_t v) noexcept { std::memcpy(at, &v, 8); }

// The writer's working memory, mapped for one dump.
struct Scratch {
    std::uint8_t io[kIoSize];
    std::uint8_t modules[kMaxModules * F::ModuleRecordSize];
    std::uint8_t context[F::ContextAmd64Size];
    char path[PATH_MAX];
    std::uint16_t wide[PATH_MAX * 2 + 2];
};

class DumpWriter {
public:
    DumpWriter(int fd, Scratch& scratch) noexcept : fd_(fd), s_(scratch) {}

    bool Ok() const noexcept { return ok_; }
    std::uint32_t Position() const noexcept { return pos_; }
    Scratch& Work() noexcept { return s_; }

    std::uint32_t Append(const void* data, std::size_t size) noexcept {
        const std::uint32_t at = pos_;
        const auto* p = static_cast<const std::uint8_t*>(data);
        std::size_t done = 0;
        while (ok_ && done < size) {
            ssize_t n = ::write(fd_, p + done, size - done);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                ok_ = false;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        pos_ += static_cast<std::uint32_t>(size);
        return at;
    }

    std::uint32_t AppendZeros(std::size_t size) noexcept {
        const std::uint32_t at = pos_;
        static const std::uint8_t zeros[256] = {};
        while (size > 0) {
            std::size_t n = std::min(size, sizeof(zeros));
            Append(zeros, n);
            size -= n;
        }
        return at;
    }

    void Align() noexcept {
        if (pos_ % 8) AppendZeros(8 - pos_ % 8);
    }

    void Patch(std::uint32_t at, const void* data, std::size_t size) noexcept {
        if (ok_ && ::pwrite(fd_, data, size, at) != static_cast<ssize_t>(size)) ok_ = false;
    }

    // Memory of this process; a part that cannot be read is written as zeros.
    std::uint32_t AppendMemory(std::uintptr_t address, std::size_t size) noexcept {
        const std::uint32_t at = pos_;
        while (size > 0) {
            std::size_t n = std::min(size, sizeof(s_.io));
            if (!dqReadProcessMemory(address, s_.io, n)) std::memset(s_.io, 0, n);
            Append(s_.io, n);
            address += n;
            size -= n;
        }
        return at;
    }

    // A whole file whose size is not known beforehand (the files of /proc).
    std::uint32_t AppendFile(const char* path, std::uint32_t& size) noexcept {
        const std::uint32_t at = pos_;
        size = 0;
        int in = ::open(path, O_RDONLY | O_CLOEXEC);
        if (in < 0) return at;
        for (;;) {
            ssize_t n = ::read(in, s_.io, sizeof(s_.io));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            Append(s_.io, static_cast<std::size_t>(n));
            size += static_cast<std::uint32_t>(n);
        }
        ::close(in);
        return at;
    }

    // A minidump string: its length in bytes, its UTF-16 code units and a final zero.
    std::uint32_t AppendString(const char* utf8) noexcept {
        std::size_t units = 0;
        const std::size_t room = sizeof(s_.wide) / 2 - 1;
        const auto* p = reinterpret_cast<const unsigned char*>(utf8);
        while (*p && units + 2 <= room) {
            std::uint32_t c = *p++;
            int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
            if (c >= 0x80 && c < 0xC0) c = 0xFFFD;
            if (more) c &= 0x3F >> more;
            for (; more > 0; --more) {
                if ((*p & 0xC0) != 0x80) {
                    c = 0xFFFD;
                    break;
                }
                c = (c << 6) | (*p++ & 0x3F);
            }
            if (c >= 0x10000 && c <= 0x10FFFF) {
                c -= 0x10000;
                s_.wide[units++] = static_cast<std::uint16_t>(0xD800 + (c >> 10));
                s_.wide[units++] = static_cast<std::uint16_t>(0xDC00 + (c & 0x3FF));
            } else {
                s_.wide[units++] = static_cast<std::uint16_t>(c > 0x10FFFF ? 0xFFFD : c);
            }
        }
        s_.wide[units] = 0;
        Align();
        std::uint8_t length[4];
        Put32(length, static_cast<std::uint32_t>(units * 2));
        const std::uint32_t at = Append(length, 4);
        Append(s_.wide, units * 2 + 2);
        return at;
    }

private:
    int fd_;
    Scratch& s_;
    std::uint32_t pos_ = 0;
    bool ok_ = true;
};

struct StreamEntry {
    std::uint32_t type = 0, size = 0, rva = 0;
};

// ---- system information ------------------------------------------------------------

std::uint32_t NextNumber(const char*& p) noexcept {
    while (*p && (*p < '0' || *p > '9')) ++p;
    std::uint32_t v = 0;
    while (*p >= '0' && *p <= '9') v = v * 10 + static_cast<std::uint32_t>(*p++ - '0');
    return v;
}

void AppendText(char* out, std::size_t size, std::size_t& n, const char* text) noexcept {
    while (*text && n + 1 < size) out[n++] = *text++;
    out[n] = 0;
}

StreamEntry WriteSystemInfo(DumpWriter& w) noexcept {
    utsname un{};
    ::uname(&un);
    char csd[sizeof(utsname)];
    std::size_t n = 0;
    AppendText(csd, sizeof(csd), n, un.sysname);
    AppendText(csd, sizeof(csd), n, " ");
    AppendText(csd, sizeof(csd), n, un.release);
    AppendText(csd, sizeof(csd), n, " ");
    AppendText(csd, sizeof(csd), n, un.version);
    AppendText(csd, sizeof(csd), n, " ");
    AppendText(csd, sizeof(csd), n, un.machine);
    const std::uint32_t csdRva = w.AppendString(csd);

    unsigned a = 0, b = 0, c = 0, d = 0;
    std::uint32_t vendor[3] = {}, version = 0, features = 0, amdFeatures = 0;
    if (__get_cpuid(0, &a, &b, &c, &d)) {
        vendor[0] = b;
        vendor[1] = d;
        vendor[2] = c;
    }
    if (__get_cpuid(1, &a, &b, &c, &d)) {
        version = a;
        features = d;
    }
    if (__get_cpuid(0x80000001, &a, &b, &c, &d)) amdFeatures = b;
    std::uint32_t family = (version >> 8) & 0xF, model = (version >> 4) & 0xF;
    if (family == 0xF) family += (version >> 20) & 0xFF;
    if (family == 0x6 || family >= 0xF) model += ((version >> 16) & 0xF) << 4;

    const char* release = un.release;
    const std::uint32_t major = NextNumber(release), minor = NextNumber(release), build = NextNumber(release);

    std::uint8_t r[56] = {};
    Put16(r + 0, F::ProcessorArchitectureAmd64);
    Put16(r + 2, static_cast<std::uint16_t>(family));
    Put16(r + 4, static_cast<std::uint16_t>((model << 8) | (version & 0xF)));
    r[6] = static_cast<std::uint8_t>(std::clamp(::get_nprocs(), 1, 255));
    r[7] = 1;  // workstation
    Put32(r + 8, major);
    Put32(r + 12, minor);
    Put32(r + 16, build);
    Put32(r + 20, F::PlatformLinux);
    Put32(r + 24, csdRva);
    Put32(r + 32, vendor[0]);
    Put32(r + 36, vendor[1]);
    Put32(r + 40, vendor[2]);
    Put32(r + 44, version);
    Put32(r + 48, features);
    Put32(r + 52, amdFeatures);
    w.Align();
    return {F::SystemInfoStream, sizeof(r), w.Append(r, sizeof(r))};
}

StreamEntry WriteMiscInfo(DumpWriter& w, pid_t pid) noexcept {
    std::uint8_t r[24] = {};
    Put32(r + 0, sizeof(r));
    Put32(r + 4, kMiscInfoProcessId);
    Put32(r + 8, static_cast<std::uint32_t>(pid));
    w.Align();
    return {F::MiscInfoStream, sizeof(r), w.Append(r, sizeof(r))};
}

// ---- thread ------------------------------------------------------------------------

// The x86-64 CONTEXT record of the registers.
void BuildContext(const TdqContext& c, std::uint8_t* r) noexcept {
    std::memset(r, 0, F::ContextAmd64Size);
    auto reg = [&](int index) { return static_cast<std::uint64_t>(c.Registers[index]); };
    Put32(r + 48, kContextAmd64Full);
    Put32(r + 52, c.FloatSave.mxcsr);
    const std::uint64_t segments = reg(REG_CSGSFS);
    const std::uint16_t cs = static_cast<std::uint16_t>(segments & 0xFFFF);
    Put16(r + 56, cs ? cs : 0x33);  // the user code segment when the context has none
    Put16(r + 62, static_cast<std::uint16_t>((segments >> 32) & 0xFFFF));  // fs
    Put16(r + 64, static_cast<std::uint16_t>((segments >> 16) & 0xFFFF));  // gs
    Put16(r + 66, 0x2B);                                                   // the user data segment
    Put32(r + 68, static_cast<std::uint32_t>(reg(REG_EFL)));
    Put64(r + 120, reg(REG_RAX));
    Put64(r + 128, reg(REG_RCX));
    Put64(r + 136, reg(REG_RDX));
    Put64(r + 144, reg(REG_RBX));
    Put64(r + 152, reg(REG_RSP));
    Put64(r + 160, reg(REG_RBP));
    Put64(r + 168, reg(REG_RSI));
    Put64(r + 176, reg(REG_RDI));
    const int high[] = {REG_R8, REG_R9, REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};
    for (int i = 0; i < 8; ++i) Put64(r + 184 + 8 * i, reg(high[i]));
    Put64(r + 248, reg(REG_RIP));
    static_assert(sizeof(c.FloatSave) == 512, "the FXSAVE area");
    std::memcpy(r + 256, &c.FloatSave, 512);
}

// ---- modules -----------------------------------------------------------------------

struct ModuleWalk {
    DumpWriter* writer = nullptr;
    std::size_t count = 0;  // first pass: the modules; second pass: the next record
    std::size_t limit = kMaxModules;  // second pass: the records that the list has room for
    bool counting = true;
};

// The GNU build id of a loaded object, read from its note segments in memory.
std::size_t BuildIdOf(const dl_phdr_info* info, const std::uint8_t*& id) noexcept {
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_NOTE) continue;
        std::uintptr_t at = info->dlpi_addr + ph.p_vaddr;
        const std::uintptr_t end = at + ph.p_memsz;
        while (at + sizeof(ElfW(Nhdr)) <= end) {
            ElfW(Nhdr) note;
            std::memcpy(&note, reinterpret_cast<const void*>(at), sizeof(note));
            const std::uintptr_t name = at + sizeof(note);
            const std::uintptr_t desc = name + ((note.n_namesz + 3) & ~3u);
            const std::uintptr_t next = desc + ((note.n_descsz + 3) & ~3u);
            if (next > end || next <= at) break;
            if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
                std::memcmp(reinterpret_cast<const void*>(name), "GNU", 4) == 0) {
                id = reinterpret_cast<const std::uint8_t*>(desc);
                return note.n_descsz;
            }
            at = next;
        }
    }
    return 0;
}

int ModuleCallback(dl_phdr_info* info, std::size_t, void* data) noexcept {
    auto* walk = static_cast<ModuleWalk*>(data);
    std::uintptr_t low = UINTPTR_MAX, high = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        low = std::min<std::uintptr_t>(low, info->dlpi_addr + ph.p_vaddr);
        high = std::max<std::uintptr_t>(high, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
    }
    if (low >= high) return 0;
    if (walk->counting) {
        if (walk->count < kMaxModules) ++walk->count;
        return 0;
    }
    DumpWriter& w = *walk->writer;
    Scratch& s = w.Work();
    const std::size_t index = walk->count;
    // The second pass may meet a module that the first did not (one loaded meanwhile).
    if (index >= walk->limit) return 1;
    const std::uintptr_t page = static_cast<std::uintptr_t>(::getpagesize());
    low &= ~(page - 1);
    high = (high + page - 1) & ~(page - 1);

    const char* name = info->dlpi_name;
    if (!name || !*name) {
        // The program itself has no name here; /proc tells its full file name.
        ssize_t n = ::readlink("/proc/self/exe", s.path, sizeof(s.path) - 1);
        s.path[n > 0 ? n : 0] = 0;
        name = s.path;
    }
    const std::uint32_t nameRva = w.AppendString(name);

    const std::uint8_t* id = nullptr;
    const std::size_t idSize = std::min<std::size_t>(BuildIdOf(info, id), 64);
    std::uint32_t cvRva = 0, cvSize = 0;
    if (idSize) {
        std::uint8_t cv[4 + 64];
        Put32(cv, F::CvInfoElfSignature);
        std::memcpy(cv + 4, id, idSize);
        w.Align();
        cvSize = static_cast<std::uint32_t>(4 + idSize);
        cvRva = w.Append(cv, cvSize);
    }

    std::uint8_t* r = s.modules + index * F::ModuleRecordSize;
    std::memset(r, 0, F::ModuleRecordSize);
    Put64(r + 0, low);
    Put32(r + 8, static_cast<std::uint32_t>(high - low));
    Put32(r + 20, nameRva);
    Put32(r + 76, cvSize);
    Put32(r + 80, cvRva);
    walk->count = index + 1;
    return 0;
}

StreamEntry WriteModuleList(DumpWriter& w) noexcept {
    ModuleWalk walk;
    walk.writer = &w;
    ::dl_iterate_phdr(ModuleCallback, &walk);
    const std::size_t reserved = walk.count;
    w.Align();
    const std::uint32_t listRva = w.AppendZeros(4 + reserved * F::ModuleRecordSize);
    walk.counting = false;
    walk.count = 0;
    walk.limit = reserved;
    ::dl_iterate_phdr(ModuleCallback, &walk);
    const std::size_t written = walk.count;
    std::uint8_t count[4];
    Put32(count, static_cast<std::uint32_t>(written));
    w.Patch(listRva, count, 4);
    w.Patch(listRva + 4, w.Work().modules, written * F::ModuleRecordSize);
    return {F::ModuleListStream, static_cast<std::uint32_t>(4 + written * F::ModuleRecordSize), listRva};
}

StreamEntry WriteProcFile(DumpWriter& w, std::uint32_t type, const char* path) noexcept {
    std::uint32_t size = 0;
    w.Align();
    const std::uint32_t rva = w.AppendFile(path, size);
    return {type, size, rva};
}

}  // namespace

bool MiniDumpWriteDump(pid_t ProcessId, int File, std::uint32_t DumpType,
                       const TdqMiniDumpExceptionInformation* ExceptionParam) noexcept {
    if (File < 0) return false;
    void* mapped = ::mmap(nullptr, sizeof(Scratch), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return false;
    Scratch& scratch = *static_cast<Scratch*>(mapped);
    DumpWriter w(File, scratch);

    const TdqExceptionPointers* pointers = ExceptionParam ? ExceptionParam->ExceptionPointers : nullptr;
    const TdqExceptionRecord* record = pointers ? pointers->ExceptionRecord : nullptr;
    const TdqContext* context = pointers ? pointers->ContextRecord : nullptr;
    const TdqStackMemory* stack = pointers ? pointers->StackMemory : nullptr;
    TdqContext here;
    if (!context) {
        ucontext_t uc;
        ::getcontext(&uc);
        TdqContext::FromUContext(uc, false, here);
        context = &here;
        stack = nullptr;
    }
    const std::uint32_t threadId = ExceptionParam && ExceptionParam->ThreadId ? ExceptionParam->ThreadId
                                                                               : dqCurrentThreadId();

    const std::uint32_t streamCount = record ? kMaxStreams : kMaxStreams - 1;
    StreamEntry streams[kMaxStreams];
    std::uint32_t next = 0;
    w.AppendZeros(32 + streamCount * 12);

    streams[next++] = WriteSystemInfo(w);
    streams[next++] = WriteMiscInfo(w, ProcessId);

    BuildContext(*context, scratch.context);
    w.Align();
    const std::uint32_t contextRva = w.Append(scratch.context, F::ContextAmd64Size);

    // The thread's stack: as it was when the context was taken, or as it is now.
    std::uintptr_t stackStart = 0, stackEnd = 0;
    std::uint32_t stackRva = 0;
    w.Align();
    if (stack && !stack->Bytes.empty()) {
        stackStart = stack->Address;
        stackEnd = stack->Address + stack->Bytes.size();
        stackRva = w.Append(stack->Bytes.data(), stack->Bytes.size());
    } else if (dqStackRange(context->StackPointer(), kStackLimit, stackStart, stackEnd)) {
        stackRva = w.AppendMemory(stackStart, stackEnd - stackStart);
    }
    const std::uint32_t stackSize = static_cast<std::uint32_t>(stackEnd - stackStart);

    std::uint8_t thread[4 + 48] = {};
    Put32(thread + 0, 1);
    Put32(thread + 4, threadId);
    Put64(thread + 4 + 24, stackStart);
    Put32(thread + 4 + 32, stackSize);
    Put32(thread + 4 + 36, stackRva);
    Put32(thread + 4 + 40, F::ContextAmd64Size);
    Put32(thread + 4 + 44, contextRva);
    w.Align();
    streams[next++] = {F::ThreadListStream, sizeof(thread), w.Append(thread, sizeof(thread))};

    // The memory list repeats the stack and adds the code around the instruction.
    const std::uintptr_t ip = context->InstructionPointer();
    std::uint8_t memory[4 + 2 * 16] = {};
    std::uint32_t ranges = 0;
    auto addRange = [&](std::uintptr_t start, std::uint32_t size, std::uint32_t rva) {
        std::uint8_t* d = memory + 4 + 16 * ranges++;
        Put64(d, start);
        Put32(d + 8, size);
        Put32(d + 12, rva);
    };
    if (stackSize) addRange(stackStart, stackSize, stackRva);
    std::uint8_t probe[1];
    if (ip >= 128 && dqReadProcessMemory(ip, probe, 1)) {
        w.Align();
        addRange(ip - 128, 256, w.AppendMemory(ip - 128, 256));
    }
    Put32(memory, ranges);
    w.Align();
    streams[next++] = {F::MemoryListStream, 4 + 16 * ranges, w.Append(memory, 4 + 16 * ranges)};

    if (record) {
        std::uint8_t e[168] = {};
        Put32(e + 0, threadId);
        std::uint8_t* x = e + 8;
        Put32(x + 0, static_cast<std::uint32_t>(record->Signal));
        Put32(x + 4, record->Signal ? static_cast<std::uint32_t>(record->SignalCode) : record->ExceptionFlags);
        Put64(x + 8, reinterpret_cast<std::uintptr_t>(record->ExceptionRecord));
        Put64(x + 16, reinterpret_cast<std::uintptr_t>(record->Signal ? record->FaultAddress
                                                                     : record->ExceptionAddress));
        const std::uint32_t own = std::min<std::uint32_t>(record->NumberParameters, kdqExceptionMaximumParameters - 1);
        Put32(x + 24, own + 1);
        Put64(x + 32, record->ExceptionCode);
        for (std::uint32_t i = 0; i < own; ++i) Put64(x + 40 + 8 * i, record->ExceptionInformation[i]);
        Put32(e + 160, F::ContextAmd64Size);
        Put32(e + 164, contextRva);
        w.Align();
        streams[next++] = {F::ExceptionStream, sizeof(e), w.Append(e, sizeof(e))};
    }

    streams[next++] = WriteModuleList(w);
    streams[next++] = WriteProcFile(w, F::LinuxCpuInfoStream, "/proc/cpuinfo");
    streams[next++] = WriteProcFile(w, F::LinuxProcStatusStream, "/proc/self/status");
    streams[next++] = WriteProcFile(w, F::LinuxMapsStream, "/proc/self/maps");
    streams[next++] = WriteProcFile(w, F::LinuxCmdLineStream, "/proc/self/cmdline");

    std::uint8_t header[32] = {};
    Put32(header + 0, F::Signature);
    Put32(header + 4, F::Version);
    Put32(header + 8, next);
    Put32(header + 12, 32);
    Put32(header + 20, static_cast<std::uint32_t>(std::time(nullptr)));
    Put64(header + 24, DumpType);
    w.Patch(0, header, sizeof(header));
    std::uint8_t entry[12];
    for (std::uint32_t i = 0; i < next; ++i) {
        Put32(entry + 0, streams[i].type);
        Put32(entry + 4, streams[i].size);
        Put32(entry + 8, streams[i].rva);
        w.Patch(32 + 12 * i, entry, sizeof(entry));
    }
    const bool ok = w.Ok();
    ::munmap(mapped, sizeof(Scratch));
    return ok;
}

}  // namespace kv
