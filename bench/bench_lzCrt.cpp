// LZX decoding throughput on a real compressed section: chmcmd compiles about 24 MB of
// generated pages once, and each iteration decodes the whole section of the file.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <random>
#include <vector>

#include "fixtures/kvTempDir.h"
#include "fixtures/kvToolRun.h"
#include "ITS/kvCompressedSection.h"
#include "CHM/kvFormatCHM.h"
#include "ITS/kvITSContainer.h"

namespace {

struct Section {
    std::string content;
    std::uint32_t length = 0;
    int windowBits = 0;
    std::uint32_t resetInterval = 0;
    std::string error;
};

// Pages of words in the mix of a help text, 1000 pages of about 24 KB.
void WritePages(const std::filesystem::path& dir) {
    std::mt19937 rng(5);
    std::vector<std::string> words;
    for (int i = 0; i < 3000; ++i) {
        std::string w;
        for (int n = 2 + static_cast<int>(rng() % 9); n > 0; --n) w.push_back(static_cast<char>('a' + rng() % 26));
        words.push_back(w);
    }
    std::filesystem::create_directories(dir / "html");
    std::ofstream project(dir / "big.hhp");
    project << "[OPTIONS]\nCompiled file=big.chm\nTitle=Big\n\n[FILES]\n";
    for (int i = 0; i < 1000; ++i) {
        std::ofstream page(dir / "html" / ("page" + std::to_string(i) + ".htm"));
        page << "<html><head><title>Page " << i << "</title></head><body><h1>Topic " << i << "</h1>\n";
        for (int p = 0; p < 150; ++p) {
            page << "<p>";
            for (int w = 0; w < 20; ++w) page << words[rng() % words.size()] << ' ';
            page << "</p>\n";
        }
        page << "</body></html>\n";
        project << "html/page" << i << ".htm\n";
    }
}

const Section& BigSection() {
    static const Section section = [] {
        Section s;
        kvtest::TempDir dir;
        WritePages(dir.path());
        if (kvtest::RunTool({"chmcmd", "big.hhp"}, {}, dir.path()) != 0) {
            s.error = "chmcmd (Debian package fp-utils) could not compile the pages";
            return s;
        }
        kv::TkvCHMContainer chm;
        chm.OpenContainer(kv::Utf8ToWide((dir.path() / "big.chm").string()));
        kv::TkvCompressedSection names(kv::kvCHMSectionScheme);
        std::string control, reset;
        if (!chm.ReadFileData(names.ControlDataPath(), control) || !chm.ReadFileData(names.ResetTablePath(), reset) ||
            !chm.ReadFileData(names.ContentPath(), s.content)) {
            s.error = "the compiled file has no compressed section";
            return s;
        }
        s.windowBits = kv::WindowBitsOfSize(kv::GetU32(control, 16));
        s.resetInterval = kv::GetU32(control, 12);
        s.length = static_cast<std::uint32_t>(kv::GetU64(reset, 16));
        return s;
    }();
    return section;
}

void BM_LzxDecodeChmSection(benchmark::State& state) {
    const Section& s = BigSection();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(s.length + 1024);
    for (auto _ : state) {
        kv::TLzxDecoder decoder;
        decoder.Prepare(s.windowBits, s.resetInterval);
        int rc = decoder.Decompress(reinterpret_cast<const std::uint8_t*>(s.content.data()), buffer.get(),
                                    static_cast<std::uint32_t>(s.content.size()), s.length);
        if (rc != 0) {
            state.SkipWithError("the section does not decode");
            return;
        }
        benchmark::DoNotOptimize(buffer.get());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * s.length);
    state.counters["section_MB"] = s.length / 1e6;
    state.counters["compressed_MB"] = static_cast<double>(s.content.size()) / 1e6;
}
BENCHMARK(BM_LzxDecodeChmSection)->Unit(benchmark::kMillisecond);

}  // namespace
