// The symbol helper: walks and their limits, how frames are resolved, symbols and
// lines, and the memory routines that the crash reports rely on.
#include <elf.h>
#include <gmock/gmock.h>
#include <gnu/libc-version.h>
#include <gtest/gtest.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "dqDbgHelp.h"

namespace {

using namespace kv;
using ::testing::HasSubstr;

volatile int g_sink = 0;

// A context of the caller's frame whose stack is still live while the caller runs.
#define CONTEXT_HERE(context)                                   \
    ucontext_t context##_uc;                                    \
    ::getcontext(&context##_uc);                                \
    TdqContext context;                                         \
    TdqContext::FromUContext(context##_uc, false, context)

[[gnu::noinline]] int WalkAtDepth(int depth, int& frames) {
    if (depth > 0) return WalkAtDepth(depth - 1, frames) + g_sink;
    CONTEXT_HERE(context);
    TdqDbgHelpStackTracer tracer;
    frames = tracer.Walk(&context, 0).Count();
    return g_sink;
}

TEST(DbgHelpTest, AWalkStopsAtOneHundredFrames) {
    int frames = 0;
    WalkAtDepth(150, frames);
    EXPECT_EQ(frames, kdqMaxFrames);
}

[[gnu::noinline]] int Marker(int x) {
    for (int i = 0; i < 8; ++i) g_sink = g_sink + x * i;
    return g_sink;
}

// A tracer whose walk finds no frame at all.
struct FailingTracer : TdqStackTracer {
    void InitWalk(const TdqContext&) override {}
    bool NextFrame(std::uintptr_t&) override { return false; }
    void GetSymbolName(std::uintptr_t, std::string& Name) override { Name = "looked up"; }
    void GetLineInfo(std::uintptr_t, int& Line, std::string& FileName) override {
        Line = 0;
        FileName.clear();
    }
};

TEST(DbgHelpTest, AWalkWithoutFramesGivesOneFrameAtTheExceptionAddress) {
    CONTEXT_HERE(context);
    FailingTracer tracer;
    const auto address = reinterpret_cast<std::uintptr_t>(&Marker) + 16;
    const TdqStackFrames& frames = tracer.Walk(&context, address);
    ASSERT_EQ(frames.Count(), 1);
    EXPECT_EQ(frames.Items(0).Address, address - 5);
    EXPECT_EQ(frames.Items(0).Symbol, "looked up");
    EXPECT_TRUE(tracer.Walk(&context, 0).Count() == 0);
    EXPECT_TRUE(tracer.Walk(nullptr, address).Count() == 0);
}

TEST(DbgHelpTest, AFrameIsResolvedToItsModuleAndSymbolAndMovedBackOverTheCall) {
    TdqContext context;
    const auto inMarker = reinterpret_cast<std::uintptr_t>(&Marker) + 16;
    const std::uintptr_t unmapped = 4096;
    context.TraceCount = 2;
    context.Trace[0] = inMarker;
    context.Trace[1] = unmapped;
    TdqDbgHelpStackTracer tracer;
    const TdqStackFrames& frames = tracer.Walk(&context, 0);
    ASSERT_EQ(frames.Count(), 2);
    const TdqStackFrame& f = frames.Items(0);
    EXPECT_EQ(f.Address, inMarker - 5);
    EXPECT_THAT(f.Symbol, HasSubstr("Marker"));
    EXPECT_EQ(f.ModuleFile, std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_NE(f.ModuleBase, 0u);
    EXPECT_LE(f.ModuleBase, inMarker);
    EXPECT_TRUE(f.SourceFile.empty());
    EXPECT_EQ(f.Line, 0);
    // An address in no module keeps only its address.
    EXPECT_EQ(frames.Items(1).Address, unmapped);
    EXPECT_TRUE(frames.Items(1).ModuleFile.empty());
    EXPECT_TRUE(frames.Items(1).Symbol.empty());
}

// Whether the test program holds a section of line information (".debug_line").
bool ProgramHasLineInformation() {
    std::ifstream in("/proc/self/exe", std::ios::binary);
    auto read = [&in](std::uint64_t at, void* out, std::size_t size) {
        in.seekg(static_cast<std::streamoff>(at));
        return static_cast<bool>(in.read(static_cast<char*>(out), static_cast<std::streamsize>(size)));
    };
    Elf64_Ehdr header{};
    if (!read(0, &header, sizeof header) || header.e_shentsize != sizeof(Elf64_Shdr)) return false;
    Elf64_Shdr names{};
    if (!read(header.e_shoff + std::uint64_t{header.e_shstrndx} * sizeof(Elf64_Shdr), &names, sizeof names)) return false;
    std::string table(names.sh_size, '\0');
    if (!read(names.sh_offset, table.data(), table.size())) return false;
    for (std::uint16_t i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr section{};
        if (!read(header.e_shoff + std::uint64_t{i} * sizeof(Elf64_Shdr), &section, sizeof section)) return false;
        if (section.sh_name < table.size() && std::string(table.c_str() + section.sh_name) == ".debug_line") return true;
    }
    return false;
}

TEST(DbgHelpTest, SymbolsAndLinesComeFromTheModulesOwnInformation) {
    TdqDbgHelpStackTracer tracer;
    std::string name, file;
    int line = 0;
    tracer.GetSymbolName(reinterpret_cast<std::uintptr_t>(&Marker) + 4, name);
    EXPECT_EQ(name, "(anonymous namespace)::Marker(int)");
    tracer.GetLineInfo(reinterpret_cast<std::uintptr_t>(&Marker) + 4, line, file);
    // A build without debugging information (a plain release build) has no lines.
    if (ProgramHasLineInformation()) {
        EXPECT_GT(line, 0);
        EXPECT_THAT(file, HasSubstr("test_dqDbgHelp.cpp"));
    } else {
        EXPECT_EQ(line, 0);
    }
    const auto inLibc = reinterpret_cast<std::uintptr_t>(&::gnu_get_libc_version);
    tracer.GetSymbolName(inLibc, name);
    EXPECT_EQ(name, "gnu_get_libc_version");

    std::string module;
    std::uintptr_t base = 0;
    ASSERT_TRUE(TdqStackTracer::FindModule(inLibc, module, base));
    EXPECT_THAT(module, HasSubstr("libc.so"));
    EXPECT_THAT(TdqDbgHelpStackTracer::SymbolSearchPath(),
                HasSubstr(std::filesystem::read_symlink("/proc/self/exe").parent_path().string()));
}

TEST(DbgHelpTest, ProcessMemoryIsReadWithoutFaulting) {
    const char text[] = "stack bytes";
    char copy[sizeof(text)] = {};
    EXPECT_TRUE(dqReadProcessMemory(reinterpret_cast<std::uintptr_t>(text), copy, sizeof(text)));
    EXPECT_STREQ(copy, text);
    EXPECT_FALSE(dqReadProcessMemory(16, copy, 4));

    std::uintptr_t start = 0, end = 0;
    const auto here = reinterpret_cast<std::uintptr_t>(&start);
    ASSERT_TRUE(dqVirtualQuery(here, start, end));
    EXPECT_LE(start, here);
    EXPECT_GT(end, here);
    EXPECT_FALSE(dqVirtualQuery(16, start, end));

    ASSERT_TRUE(dqStackRange(here, 1 << 20, start, end));
    EXPECT_EQ(start, here - 128);
    EXPECT_GT(end, here);
    ASSERT_TRUE(dqStackRange(here, 4096, start, end));
    EXPECT_EQ(end - start, 4096u);
}

TEST(DbgHelpTest, AContextGoesBackToTheRegistersItCameFrom) {
    CONTEXT_HERE(context);
    ucontext_t back;
    context.ToUContext(back);
    EXPECT_EQ(back.uc_mcontext.gregs[REG_RIP], context_uc.uc_mcontext.gregs[REG_RIP]);
    EXPECT_EQ(context.StackPointer(), static_cast<std::uintptr_t>(context_uc.uc_mcontext.gregs[REG_RSP]));
    EXPECT_EQ(back.uc_mcontext.fpregs->mxcsr, context_uc.uc_mcontext.fpregs->mxcsr);
    context.CaptureTrace();
    ASSERT_GT(context.TraceCount, 1);
    EXPECT_EQ(context.Trace[0], context.InstructionPointer());
}

}  // namespace
