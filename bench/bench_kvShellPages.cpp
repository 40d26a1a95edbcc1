// The contents, index and search pages of kvShell through kvhost, in requests per
// second, on the generated help file of 5,000 topics (contents: 50 folders of 100
// topics; index: 1,000 keywords), served twice: compiled by chmcmd ("compiled") and
// written by the fixtures' own writer ("written"), whose keyword index of 40 pages the
// reader can follow (chmcmd's keyword B-tree of more than one page it cannot). Client
// threads keep one connection each. A search walks all 5,000 topics and pauses a
// millisecond after each, and searches over one help file take turns, so a search
// takes more than five seconds whatever the number of clients.
#include <benchmark/benchmark.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

#include "fixtures/kvChmProject.h"
#include "fixtures/kvDataFiles.h"
#include "fixtures/kvHostProcess.h"
#include "fixtures/kvSiteHelp.h"
#include "fixtures/kvTempDir.h"

namespace {

namespace fs = std::filesystem;

constexpr int kTopics = 5000;
constexpr int kKeywords = 1000;
constexpr char kExt[] = "/kvShell.dll";

// kvhost serving a copy of kvShell.so with the two sites; started once.
class PagesHost {
public:
    PagesHost() {
        const fs::path bin = dir_.path() / "bin", data = bin / "Data";
        fs::create_directories(data / "compiled");
        fs::create_directories(data / "written");
        fs::copy_file(kvtest::KvHostProcess::BinaryFolder() / "kvShell.so", bin / "kvShell.so");
        const kvtest::ChmProject project = kvtest::GeneratedChmProject(kTopics, kKeywords);
        const fs::path compiled = kvtest::CompileChm(project, dir_.path());
        if (compiled.empty()) return;
        fs::copy_file(compiled, data / "compiled" / "generated.chm");
        std::ofstream(data / "written" / "generated.chm", std::ios::binary) << kvtest::WrittenChm(project);
        kvtest::RewriteFile(data / "kvNodes.xml",
                            kvtest::NodesXml({{"compiled", "", "TRUE", "compiled", "generated.chm", "0"},
                                              {"written", "", "TRUE", "written", "generated.chm", "0"}}));
        host_ = std::make_unique<kvtest::KvHostProcess>(
            std::vector<std::string>{"--no-access-log", (bin / "kvShell.so").string()});
        if (!host_->Started()) return;
        // The first request of a site opens its help file.
        for (const char* site : {"compiled", "written"}) kvtest::HttpGet(host_->Port(), std::string(kExt) + "/" + site + "/__kvTOC");
        ready_ = true;
    }
    ~PagesHost() {
        if (host_ && host_->Started()) host_->Stop(SIGTERM);
    }
    bool Ready() const { return ready_; }
    std::uint16_t Port() const { return host_->Port(); }

private:
    kvtest::TempDir dir_;
    std::unique_ptr<kvtest::KvHostProcess> host_;
    bool ready_ = false;
};

PagesHost& Host() {
    static PagesHost host;
    return host;
}

// Requests the target that Next makes, once per iteration, on the thread's own
// connection; the answers must be framed pages of at least MinBytes.
template <class Next>
void RunRequests(benchmark::State& state, Next next, std::size_t minBytes) {
    if (!Host().Ready()) {
        state.SkipWithError("kvhost with kvShell did not start, or chmcmd is missing");
        return;
    }
    kvtest::HttpConnection connection(Host().Port());
    std::mt19937 random(static_cast<unsigned>(state.thread_index()) + 1);
    std::size_t bytes = 0;
    for (auto _ : state) {
        kvtest::HttpResponse r = connection.Get(next(random));
        if (r.Status != 200 || r.Body.size() < minBytes) {
            state.SkipWithError(("unexpected answer " + std::to_string(r.Status)).c_str());
            break;
        }
        bytes += r.Body.size();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

std::string Site(const benchmark::State& state) { return state.range(0) == 0 ? "compiled" : "written"; }

// The root level (50 folders) and a level of 100 topics, one or the other.
void BM_ContentsPage(benchmark::State& state) {
    const std::string base = std::string(kExt) + "/" + Site(state) + "/__kvTOC";
    RunRequests(
        state,
        [&](std::mt19937& random) {
            const unsigned folder = random() % 51;  // 0: the root; else the level of that folder
            return folder == 0 ? base : base + "?cntTreeID=" + std::to_string((folder - 1) * 101 + 1);
        },
        2000);
}
BENCHMARK(BM_ContentsPage)->ArgName("written")->Arg(0)->Arg(1)->Threads(1)->Threads(16)->UseRealTime();

// Random pages of the 40 pages of keywords.
void BM_IndexPage(benchmark::State& state) {
    const std::string base = std::string(kExt) + "/written/__kvIndex/?pageidx=";
    RunRequests(state, [&](std::mt19937& random) { return base + std::to_string(random() % 40 + 1); }, 2000);
}
BENCHMARK(BM_IndexPage)->Threads(1)->Threads(16)->UseRealTime();

// One search for a word that a few hundred topics hold.
void BM_SearchPage(benchmark::State& state) {
    const std::string target = std::string(kExt) + "/" + Site(state) + "/__kvSearch?keywords=security";
    RunRequests(state, [&](std::mt19937&) { return target; }, 1000);
}
BENCHMARK(BM_SearchPage)->ArgName("written")->Arg(0)->Arg(1)->Threads(1)->Threads(2)->Iterations(2)->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
