// The help site pages through kvhost and kvAdmin.so: the upload of a 200 MB help file
// (random bytes named .chm: the page stores what it gets) from the upload form, with
// the server's peak resident memory; and the sites page over 200 sites of 20 files each.
#include <benchmark/benchmark.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>

#include <unistd.h>

#include "fixtures/kvDataFiles.h"
#include "fixtures/kvHostProcess.h"
#include "fixtures/kvTempDir.h"
#include "fixtures/web/kvHttpBrowser.h"
#include "rkStoredPassword.h"

namespace {

namespace fs = std::filesystem;

// The server's peak resident set, in bytes (VmHWM).
double PeakRss(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) * 1024.0;
    return 0;
}

// The server's CPU time so far, in seconds (user and system).
double CpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct SitesServer {
    kvtest::TempDir root;
    fs::path data;
    std::unique_ptr<kvtest::KvHostProcess> host;
    std::unique_ptr<kvtest::Browser> browser;

    explicit SitesServer(int sites, int files) {
        const fs::path bin = root.path() / "bin";
        data = bin / "Data";
        fs::create_directories(data);
        fs::copy_file(kvtest::KvHostProcess::BinaryFolder() / "kvAdmin.so", bin / "kvAdmin.so");
        kvtest::RewriteFile(data / "kvUsers.xml",
                            kvtest::UsersXml({{"bench", kv::MakeStoredPassword("bench-pw", 1000), "TRUE", "b@example.org",
                                               "20240101T10:00:00:000", "20240101T10:00:00:000", "TRUE"}}));
        std::vector<kvtest::NodeRecord> nodes;
        for (int s = 0; s < sites; ++s) {
            const std::string name = "site" + std::to_string(s);
            nodes.push_back({name, "en-us", "TRUE", name + "\\en-us", "help.chm", "0"});
            fs::create_directories(data / name / "en-us");
            for (int f = 0; f < files; ++f)
                kvtest::RewriteFile(data / name / "en-us" / (f == 0 ? "help.chm" : "part" + std::to_string(f) + ".hxs"),
                                    std::string(static_cast<std::size_t>(100 * f), 'x'));
        }
        kvtest::RewriteFile(data / "kvNodes.xml", kvtest::NodesXml(nodes));
        host = std::make_unique<kvtest::KvHostProcess>(
            std::vector<std::string>{"--no-access-log", (bin / "kvAdmin.so").string()});
        browser = std::make_unique<kvtest::Browser>(host->Port());
        kvtest::HttpResponse login = browser->Get("/kvAdmin.dll/ManageHelp");
        browser->Submit(login, "Login.", {{"UserName", "bench"}, {"Password", "bench-pw"}});
    }
    ~SitesServer() { host->Stop(SIGTERM); }
};

void BM_UploadHelpFile200MB(benchmark::State& state) {
    SitesServer server(1, 1);
    std::string content(200u << 20, '\0');
    std::mt19937_64 random(200);
    for (std::size_t i = 0; i + 8 <= content.size(); i += 8) {
        const std::uint64_t r = random();
        std::memcpy(&content[i], &r, 8);
    }
    kvtest::Browser& b = *server.browser;
    kvtest::HttpResponse sites = b.Get("/kvAdmin.dll/ManageHelp");
    std::string editLink;
    for (const std::string& href : kvtest::ParseLinks(sites.Body))
        if (href.find("EditRow") != std::string::npos) editLink = href;
    kvtest::HttpResponse upload = b.Submit(b.Follow(editLink), "SitesPageModule.NodesAdapter.ApplyAndUpload");
    const double cpu = CpuSeconds(server.host->Pid());
    for (auto _ : state) {
        kvtest::HttpResponse r = b.Submit(upload, "UploadHelp.UploadAdapter.UploadMore", {},
                                          {{"FileField", "big.chm", "application/octet-stream", content}});
        if (r.Body.find("uploaded successfully") == std::string::npos) {
            std::fprintf(stderr, "upload answered %d: %s\n", r.Status, r.Body.substr(0, 3000).c_str());
            state.SkipWithError("the upload failed");
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(content.size()));
    state.counters["server_peak_rss_MB"] = PeakRss(server.host->Pid()) / (1 << 20);
    state.counters["server_cpu_s"] = (CpuSeconds(server.host->Pid()) - cpu) / static_cast<double>(state.iterations());
    state.counters["stored_MB"] = static_cast<double>(fs::file_size(server.data / "site0" / "en-us" / "big.chm")) / (1 << 20);
}
BENCHMARK(BM_UploadHelpFile200MB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_SitesPage200Sites20Files(benchmark::State& state) {
    SitesServer server(200, 20);
    kvtest::Browser& b = *server.browser;
    std::size_t bytes = 0;
    const double cpu = CpuSeconds(server.host->Pid());
    for (auto _ : state) {
        kvtest::HttpResponse r = b.Get("/kvAdmin.dll/ManageHelp");
        if (r.Status != 200) state.SkipWithError("the sites page failed");
        bytes = r.Body.size();
    }
    state.counters["page_kB"] = static_cast<double>(bytes) / 1024;
    state.counters["server_cpu_ms"] = (CpuSeconds(server.host->Pid()) - cpu) * 1000 / static_cast<double>(state.iterations());
    state.counters["server_peak_rss_MB"] = PeakRss(server.host->Pid()) / (1 << 20);
}
BENCHMARK(BM_SitesPage200Sites20Files)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace


