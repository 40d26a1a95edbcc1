// The minidump writer: a dump of this process in the documented minidump file format,
// as debuggers read it (lldb: "lldb --core file.dmp").
//
// A dump holds the system information, the exception's thread with its registers
// (the x86-64 CONTEXT layout) and its stack memory, the list of loaded modules with
// their ELF build ids (CodeView records of the "BpEL" form), the exception record, and
// the process's text files /proc/self/status, /proc/cpuinfo, /proc/self/maps and
// /proc/self/cmdline. The normal dump type holds no heap memory.
//
// The writer takes no lock of its own and allocates nothing (its scratch memory is
// mapped and unmapped directly), so it may run in a signal handler.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "dqDbgHelp.h"

namespace kv {

inline constexpr std::uint32_t MiniDumpNormal = 0;

struct TdqMiniDumpExceptionInformation {
    std::uint32_t ThreadId = 0;  // the kernel's thread id of the exception's thread
    const TdqExceptionPointers* ExceptionPointers = nullptr;
    bool ClientPointers = true;  // kept for the dump writer's contract; always in-process here
};

// Minidump stream types and signatures this writer uses; the test-side reader shares them.
namespace dqMiniDumpFormat {
inline constexpr std::uint32_t Signature = 0x504D444D;  // "MDMP"
inline constexpr std::uint32_t Version = 0xA793;
inline constexpr std::uint32_t ThreadListStream = 3;
inline constexpr std::uint32_t ModuleListStream = 4;
inline constexpr std::uint32_t MemoryListStream = 5;
inline constexpr std::uint32_t ExceptionStream = 6;
inline constexpr std::uint32_t SystemInfoStream = 7;
inline constexpr std::uint32_t MiscInfoStream = 15;
inline constexpr std::uint32_t LinuxCpuInfoStream = 0x47670003;
inline constexpr std::uint32_t LinuxProcStatusStream = 0x47670004;
inline constexpr std::uint32_t LinuxCmdLineStream = 0x47670006;
inline constexpr std::uint32_t LinuxMapsStream = 0x47670009;
inline constexpr std::uint32_t CvInfoElfSignature = 0x4270454C;  // "BpEL"
inline constexpr std::uint16_t ProcessorArchitectureAmd64 = 9;
inline constexpr std::uint32_t PlatformLinux = 0x8201;
inline constexpr std::uint32_t ContextAmd64Size = 1232;
inline constexpr std::uint32_t ModuleRecordSize = 108;
}  // namespace dqMiniDumpFormat

// Writes the dump to an open file. ExceptionParam may be none: a dump of the calling
// thread at this point, without an exception stream. Answers whether every write
// succeeded. For a fault the exception stream names the signal (the convention of
// Linux minidumps) and carries the system exception code as its first parameter.
bool MiniDumpWriteDump(pid_t ProcessId, int File, std::uint32_t DumpType,
                       const TdqMiniDumpExceptionInformation* ExceptionParam) noexcept;

// The kernel's id of the calling thread. Safe in a signal handler.
std::uint32_t dqCurrentThreadId() noexcept;

}  // namespace kv
