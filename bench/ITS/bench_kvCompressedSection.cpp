// The compressed section of a large HTML Help file: a chmcmd-compiled file of 12,500
// topics of about 8.5 KB (over 100 MB of content). Measured: opening a fresh reader and
// reading one late topic (beside "7z e -so" of the same topic, when 7z is installed),
// the resident memory that this adds to a fresh process, full search walks and 10,000
// topic reads in random order, each on a fresh reader and on one that did it before.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "Sys/kvPaths.h"
#include "fixtures/kvChmProject.h"
#include "fixtures/kvTempDir.h"
#include "fixtures/kvTextCorpus.h"
#include "fixtures/kvToolRun.h"
#include "CHM/kvFormatCHMParser.h"
#include "kvFormatManager.h"
#include "kvLinkSyntax.h"

namespace {

constexpr int kTopics = 12500;
constexpr std::size_t kExtraPageBytes = 7600;
constexpr int kLateTopic = kTopics - 17;
constexpr const char* kChildVariable = "KV_BENCH_SECTION_RSS";

std::string TopicPath(int n) { return "f" + std::to_string(n / 100) + "/t" + std::to_string(n) + ".htm"; }

std::int64_t ResidentKB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
    return -1;
}

kv::ComPtr<kv::TkvFormatCHMParser> OpenReader(const kv::WideString& file) {
    kv::ComPtr<kv::TkvFormatCHMParser> reader = kv::MakeCom<kv::TkvFormatCHMParser>();
    if (file.empty() || !reader->Open(file, u"bench")) return {};
    return reader;
}

std::size_t ReadTopic(kv::TkvFormatCHMParser& reader, int n) {
    kv::AnsiString link;
    kv::LinkSyntax()->BuildTopicLink(u"bench", -1, "", false, TopicPath(n), link);
    kv::ComPtr<kv::IkvTopic> topic = reader.GetTopic(link);
    return topic ? topic->GetContent(false).size() : 0;
}

// In the child process that measures memory: opens the file, reads the late topic and
// prints the growth of the resident set in KB, before the benchmarks start.
struct ResidentChild {
    ResidentChild() {
        const char* file = std::getenv(kChildVariable);
        if (!file) return;
        const std::int64_t before = ResidentKB();
        kv::ComPtr<kv::TkvFormatCHMParser> reader = OpenReader(kv::Utf8ToWide(file));
        const std::size_t bytes = reader ? ReadTopic(*reader, kLateTopic) : 0;
        std::printf("%lld\n", bytes ? static_cast<long long>(ResidentKB() - before) : -1LL);
        std::fflush(stdout);
        std::_Exit(0);
    }
};
const ResidentChild residentChild;

struct LargeChm {
    kvtest::TempDir dir;
    kv::WideString file;
    std::uint64_t contentBytes = 0;

    LargeChm() {
        kvtest::ChmProject project = kvtest::GeneratedChmProject(kTopics, 2000);
        for (std::size_t i = 0; i < project.files.size(); ++i) {
            std::string& page = project.files[i].bytes;
            const std::string extra =
                "<p>" + kvtest::MakeHelpText(kExtraPageBytes, static_cast<std::uint32_t>(i + 7)) + "</p>\n";
            page.insert(page.rfind("</body>"), extra);
            contentBytes += page.size();
        }
        const std::filesystem::path built = kvtest::CompileChm(project, dir.path());
        if (!built.empty()) file = kv::Utf8ToWide(built.string());
    }
};

const LargeChm& Large() {
    static const LargeChm chm;
    return chm;
}

// Runs Argv with its output thrown away and answers the seconds it took, or -1.
double TimedRun(const std::vector<std::string>& argv) {
    const auto start = std::chrono::steady_clock::now();
    if (kvtest::RunTool(argv) != 0) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_SectionOpenAndReadLateTopic(benchmark::State& state) {
    const LargeChm& chm = Large();
    if (chm.file.empty()) return state.SkipWithError("chmcmd did not compile the file");
    std::size_t bytes = 0;
    for (auto _ : state) {
        kv::ComPtr<kv::TkvFormatCHMParser> reader = OpenReader(chm.file);
        if (!reader) return state.SkipWithError("the help file did not open");
        bytes = ReadTopic(*reader, kLateTopic);
        if (bytes == 0) return state.SkipWithError("the topic is missing");
    }
    state.counters["content MB"] = static_cast<double>(chm.contentBytes) / 1e6;
    state.counters["topic bytes"] = static_cast<double>(bytes);
    if (kvtest::ToolExists("7z")) {
        const std::string file = kv::WideToUtf8(chm.file);
        double best = -1;
        for (int i = 0; i < 5; ++i) {
            double t = TimedRun({"7z", "e", "-so", file, TopicPath(kLateTopic)});
            if (t >= 0 && (best < 0 || t < best)) best = t;
        }
        state.counters["7z ms"] = best * 1e3;
    }
}
BENCHMARK(BM_SectionOpenAndReadLateTopic)->Unit(benchmark::kMillisecond);

// The growth of a fresh process's resident set from before the open to after the read
// of the late topic (this program run again as a child, before its benchmarks start).
void BM_SectionResidentAfterRead(benchmark::State& state) {
    const LargeChm& chm = Large();
    if (chm.file.empty()) return state.SkipWithError("chmcmd did not compile the file");
    long long grownKB = -1;
    for (auto _ : state) {
        int out[2];
        if (pipe(out) != 0) return state.SkipWithError("no pipe");
        const std::string file = kv::WideToUtf8(chm.file);
        pid_t child = fork();
        if (child == 0) {
            dup2(out[1], 1);
            close(out[0]);
            setenv(kChildVariable, file.c_str(), 1);
            execl("/proc/self/exe", "/proc/self/exe", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        char text[64] = {};
        ssize_t got = read(out[0], text, sizeof text - 1);
        close(out[0]);
        int status = 0;
        waitpid(child, &status, 0);
        grownKB = got > 0 ? std::atoll(text) : -1;
    }
    if (grownKB < 0) return state.SkipWithError("the child did not measure");
    state.counters["grown MB"] = static_cast<double>(grownKB) / 1024.0;
}
BENCHMARK(BM_SectionResidentAfterRead)->Unit(benchmark::kMillisecond)->Iterations(1);

std::int64_t SearchWalk(kv::TkvFormatCHMParser& reader) {
    static kv::ComPtr<kv::IkvHelpFormatManager> manager = kv::MakeCom<kv::TkvHelpFormatManager>();
    kv::ComPtr<kv::IkvSearchManager> search;
    manager->CreateSearchManager(&reader, search);
    search->StartSearch("the help");
    kv::WideString title;
    kv::AnsiString link;
    std::int64_t topics = 0;
    while (search->Next(title, link)) ++topics;
    return topics;
}

// The open of a reader and its first search walk.
void BM_SectionSearchWalk(benchmark::State& state) {
    const LargeChm& chm = Large();
    std::int64_t topics = 0;
    for (auto _ : state) {
        kv::ComPtr<kv::TkvFormatCHMParser> reader = OpenReader(chm.file);
        if (!reader) return state.SkipWithError("the help file did not open");
        topics = SearchWalk(*reader);
        state.PauseTiming();
        reader.reset();
        state.ResumeTiming();
    }
    state.counters["topics"] = static_cast<double>(topics);
}
BENCHMARK(BM_SectionSearchWalk)->Unit(benchmark::kMillisecond);

// Search walks, one after the other, on one reader.
void BM_SectionSearchWalkAgain(benchmark::State& state) {
    kv::ComPtr<kv::TkvFormatCHMParser> reader = OpenReader(Large().file);
    if (!reader) return state.SkipWithError("the help file did not open");
    SearchWalk(*reader);
    std::int64_t topics = 0;
    for (auto _ : state) topics = SearchWalk(*reader);
    state.counters["topics"] = static_cast<double>(topics);
}
BENCHMARK(BM_SectionSearchWalkAgain)->Unit(benchmark::kMillisecond);

// 10,000 topic reads in random order: the open of a reader and its first reads, and
// the same reads again on a reader that has read them before.
void RandomTopicReads(benchmark::State& state, bool fresh) {
    const LargeChm& chm = Large();
    std::mt19937 rng(2112);
    std::vector<int> topics(10000);
    for (int& n : topics) n = static_cast<int>(rng() % kTopics);
    kv::ComPtr<kv::TkvFormatCHMParser> reader = OpenReader(chm.file);
    if (!reader) return state.SkipWithError("the help file did not open");
    for (int n : topics) ReadTopic(*reader, n);
    std::size_t bytes = 0;
    for (auto _ : state) {
        if (fresh) {
            state.PauseTiming();
            reader.reset();
            state.ResumeTiming();
            reader = OpenReader(chm.file);
        }
        for (int n : topics) bytes += ReadTopic(*reader, n);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(topics.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
void BM_SectionRandomTopicReads(benchmark::State& state) { RandomTopicReads(state, true); }
BENCHMARK(BM_SectionRandomTopicReads)->Unit(benchmark::kMillisecond);
void BM_SectionRandomTopicReadsAgain(benchmark::State& state) { RandomTopicReads(state, false); }
BENCHMARK(BM_SectionRandomTopicReadsAgain)->Unit(benchmark::kMillisecond);

}  // namespace
