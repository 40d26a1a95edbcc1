// The minidump writer, read back with the tests' own reader.
#include <elf.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "dqMiniDump.h"
#include "fixtures/kvMiniDumpReader.h"
#include "fixtures/kvTempDir.h"

namespace {

using namespace kv;
using kvtest::MiniDump;
using ::testing::HasSubstr;

// The build id of the running program, read from its file on disk.
std::vector<std::uint8_t> BuildIdOnDisk() {
    const std::string elf = kvtest::ReadFileBytes("/proc/self/exe");
    Elf64_Ehdr eh;
    std::memcpy(&eh, elf.data(), sizeof(eh));
    for (int i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph;
        std::memcpy(&ph, elf.data() + eh.e_phoff + i * eh.e_phentsize, sizeof(ph));
        if (ph.p_type != PT_NOTE) continue;
        std::size_t at = ph.p_offset;
        while (at + sizeof(Elf64_Nhdr) <= ph.p_offset + ph.p_filesz) {
            Elf64_Nhdr nh;
            std::memcpy(&nh, elf.data() + at, sizeof(nh));
            const std::size_t desc = at + sizeof(nh) + ((nh.n_namesz + 3) & ~3u);
            if (nh.n_type == NT_GNU_BUILD_ID)
                return {elf.begin() + static_cast<long>(desc), elf.begin() + static_cast<long>(desc + nh.n_descsz)};
            at = desc + ((nh.n_descsz + 3) & ~3u);
        }
    }
    return {};
}

struct Dumped {
    MiniDump dump;
    TdqContext context;
};

[[gnu::noinline]] Dumped WriteDump(const kvtest::TempDir& dir, const TdqExceptionRecord* record,
                                   const TdqStackMemory* stack = nullptr) {
    ucontext_t uc;
    ::getcontext(&uc);
    Dumped d;
    TdqContext::FromUContext(uc, false, d.context);
    TdqExceptionPointers pointers{record, &d.context, stack};
    TdqMiniDumpExceptionInformation info{dqCurrentThreadId(), &pointers, true};
    const auto file = dir.path() / "test.dmp";
    int fd = ::open(file.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(MiniDumpWriteDump(::getpid(), fd, MiniDumpNormal, record ? &info : nullptr));
    ::close(fd);
    d.dump = MiniDump::Read(kvtest::ReadFileBytes(file));
    return d;
}

TEST(MiniDumpTest, ADumpHoldsTheSystemTheThreadTheExceptionAndTheModules) {
    kvtest::TempDir dir;
    TdqExceptionRecord record;
    record.ExceptionCode = 0xC0000005;
    record.ExceptionAddress = reinterpret_cast<void*>(0x1234);
    record.NumberParameters = 2;
    record.ExceptionInformation[0] = 1;
    record.ExceptionInformation[1] = 0x10;
    record.Signal = SIGSEGV;
    record.SignalCode = SEGV_MAPERR;
    record.FaultAddress = reinterpret_cast<void*>(0x10);
    const Dumped d = WriteDump(dir, &record);
    const MiniDump& dump = d.dump;

    EXPECT_EQ(dump.Version & 0xFFFF, 0xA793u);
    EXPECT_EQ(dump.ProcessorArchitecture, 9);
    EXPECT_EQ(dump.PlatformId, 0x8201u);
    EXPECT_EQ(dump.ProcessId, static_cast<std::uint32_t>(::getpid()));

    ASSERT_EQ(dump.Threads.size(), 1u);
    const auto& thread = dump.Threads[0];
    EXPECT_EQ(thread.ThreadId, dqCurrentThreadId());
    EXPECT_EQ(thread.Registers.Rip, d.context.InstructionPointer());
    EXPECT_EQ(thread.Registers.Rsp, d.context.StackPointer());
    EXPECT_LE(thread.StackStart, thread.Registers.Rsp);
    EXPECT_GT(thread.StackStart + thread.StackSize, thread.Registers.Rsp);
    // The stack and the code around the instruction are in the memory list too.
    EXPECT_EQ(dump.MemoryAt(thread.Registers.Rsp, 8).size(), 8u);
    EXPECT_EQ(dump.MemoryAt(thread.Registers.Rip, 16).size(), 16u);

    ASSERT_TRUE(dump.Exception);
    EXPECT_EQ(dump.Exception->ThreadId, dqCurrentThreadId());
    EXPECT_EQ(dump.Exception->Code, static_cast<std::uint32_t>(SIGSEGV));
    EXPECT_EQ(dump.Exception->Flags, static_cast<std::uint32_t>(SEGV_MAPERR));
    EXPECT_EQ(dump.Exception->Address, 0x10u);
    EXPECT_THAT(dump.Exception->Parameters, ::testing::ElementsAre(0xC0000005u, 1u, 0x10u));
    EXPECT_EQ(dump.Exception->Registers.Rip, d.context.InstructionPointer());

    const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
    const kvtest::MiniDumpModule* main = nullptr;
    bool libc = false;
    for (const auto& m : dump.Modules) {
        if (m.Name == program) main = &m;
        libc = libc || m.Name.find("libc.so") != std::string::npos;
    }
    ASSERT_NE(main, nullptr);
    EXPECT_TRUE(libc);
    EXPECT_EQ(main->BuildId, BuildIdOnDisk());
    EXPECT_FALSE(main->BuildId.empty());
    const auto code = reinterpret_cast<std::uintptr_t>(&WriteDump);
    EXPECT_LE(main->Base, code);
    EXPECT_GT(main->Base + main->Size, code);

    EXPECT_THAT(dump.StreamText(0x47670009), HasSubstr(program));
    EXPECT_THAT(dump.StreamText(0x47670004), HasSubstr("Pid:\t" + std::to_string(::getpid())));
    EXPECT_THAT(dump.StreamText(0x47670003), HasSubstr("processor"));
    EXPECT_THAT(dump.StreamText(0x47670006), HasSubstr(std::filesystem::path(program).filename().string()));
}

TEST(MiniDumpTest, ALanguageExceptionKeepsItsCodeAsTheFirstParameter) {
    kvtest::TempDir dir;
    TdqExceptionRecord record;
    record.ExceptionCode = 0x0EEDFADE;
    record.ExceptionAddress = reinterpret_cast<void*>(0x4321);
    const Dumped d = WriteDump(dir, &record);
    ASSERT_TRUE(d.dump.Exception);
    EXPECT_EQ(d.dump.Exception->Code, 0u);  // no signal
    EXPECT_EQ(d.dump.Exception->Address, 0x4321u);
    EXPECT_THAT(d.dump.Exception->Parameters, ::testing::ElementsAre(0x0EEDFADEu));
}

TEST(MiniDumpTest, StackMemoryTakenWithTheContextIsWrittenInPlaceOfTheLiveStack) {
    kvtest::TempDir dir;
    TdqExceptionRecord record;
    TdqStackMemory stack;
    stack.Address = 0x7000'0000'0000;
    stack.Bytes = {'s', 'a', 'v', 'e', 'd'};
    const Dumped d = WriteDump(dir, &record, &stack);
    ASSERT_EQ(d.dump.Threads.size(), 1u);
    EXPECT_EQ(d.dump.Threads[0].StackStart, stack.Address);
    EXPECT_EQ(d.dump.Threads[0].StackSize, 5u);
    EXPECT_EQ(d.dump.MemoryAt(stack.Address, 5), "saved");
}

TEST(MiniDumpTest, WithoutAnExceptionTheDumpShowsTheWritingThread) {
    kvtest::TempDir dir;
    const Dumped d = WriteDump(dir, nullptr);
    EXPECT_FALSE(d.dump.Exception);
    ASSERT_EQ(d.dump.Threads.size(), 1u);
    EXPECT_EQ(d.dump.Threads[0].ThreadId, dqCurrentThreadId());
}

TEST(MiniDumpTest, AFileThatCannotBeWrittenIsAFailure) {
    kvtest::TempDir dir;
    const auto file = dir.Write("read-only", "");
    int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(MiniDumpWriteDump(::getpid(), fd, MiniDumpNormal, nullptr));
    ::close(fd);
    EXPECT_FALSE(MiniDumpWriteDump(::getpid(), -1, MiniDumpNormal, nullptr));
}

}  // namespace
