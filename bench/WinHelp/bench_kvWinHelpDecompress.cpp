// WinHelp decompression throughput: 64 MB of generated help text, packed in blocks of
// 16 KB as topic blocks are, decoded with LZ77, run-length coding and both.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "fixtures/kvHlpEncoders.h"
#include "fixtures/kvTextCorpus.h"
#include "WinHelp/kvWinHelpDecompress.h"

namespace {

constexpr std::size_t kTextSize = 64u << 20;
constexpr std::size_t kBlockSize = 16u << 10;

struct Packed {
    std::vector<std::string> Blocks;
    std::size_t PackedBytes = 0;
};

const std::string& Text() {
    static const std::string text = kvtest::MakeHelpText(kTextSize, 42);
    return text;
}

const Packed& PackedText(std::uint8_t method) {
    static Packed packed[4];
    Packed& p = packed[method];
    if (p.Blocks.empty()) {
        for (std::size_t at = 0; at < kTextSize; at += kBlockSize) {
            p.Blocks.push_back(kvtest::hlp::Pack(method, std::string_view(Text()).substr(at, kBlockSize)));
            p.PackedBytes += p.Blocks.back().size();
        }
    }
    return p;
}

void BM_Decompress(benchmark::State& state) {
    const auto method = static_cast<std::uint8_t>(state.range(0));
    const Packed& p = PackedText(method);
    std::vector<char> out(kBlockSize);
    std::size_t total = 0;
    for (auto _ : state) {
        for (const auto& block : p.Blocks) total += kv::Decompress(method, block, out);
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(total);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTextSize));
    state.counters["packed_%"] = 100.0 * static_cast<double>(p.PackedBytes) / kTextSize;
}
BENCHMARK(BM_Decompress)->ArgName("method")->Arg(2)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);

}  // namespace
