// Keyword lists of 200,000 keywords with 3 topics each: filling a sink, sorting it,
// saving and loading its stream (the keyword cache file), and paging through an index
// the way the index page does (FindNearest, then 25 entries with their topics).
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "HelpFormatParsers/kvFakeKeywordReader.h"
#include "kvFormatKeywords.h"

namespace {

constexpr int kKeywords = 200000;
constexpr int kPageSize = 25;

// Words of mixed case, some with accented letters of windows-1252, one in ten a
// "main, sub" keyword.
const std::vector<std::string>& Keywords() {
    static const std::vector<std::string> words = [] {
        static const char* const syllables[] = {"pri", "Nt", "ing", "fo", "NT", "s", "\xE9t", "\xC9", "ta", "zo",
                                                "om", "Bar", "k\xFC", "el", "an", "do", "c", "x"};
        std::mt19937 random(4711);
        std::vector<std::string> out;
        out.reserve(kKeywords);
        for (int i = 0; i < kKeywords; ++i) {
            std::string w;
            const int n = 2 + static_cast<int>(random() % 5);
            for (int s = 0; s < n; ++s) w += syllables[random() % std::size(syllables)];
            if (i % 10 == 0) w += ", " + std::string(syllables[random() % std::size(syllables)]) + "x";
            out.push_back(w + std::to_string(i % 1000));
        }
        return out;
    }();
    return words;
}

void Fill(kv::TKeywordsSink& sink) {
    const std::vector<std::string>& words = Keywords();
    for (int i = 0; i < kKeywords; ++i) {
        sink.SetFileName(i % 50 == 0 ? "other.hlp" : "main.hlp");
        const std::int32_t topics[3] = {100 + i, 101 + i, 102 + i};  // the fake reader raises for 13
        sink.AddKeyword(3, topics, words[static_cast<std::size_t>(i)]);
    }
}

const std::shared_ptr<const kv::TKeywordsSink>& SortedSink() {
    static const std::shared_ptr<const kv::TKeywordsSink> sink = [] {
        auto s = std::make_shared<kv::TKeywordsSink>();
        Fill(*s);
        s->Sort();
        return s;
    }();
    return sink;
}

void BM_KeywordsFill(benchmark::State& state) {
    Keywords();
    for (auto _ : state) {
        kv::TKeywordsSink sink;
        Fill(sink);
        benchmark::DoNotOptimize(sink.Count());
    }
    state.SetItemsProcessed(state.iterations() * kKeywords);
}
BENCHMARK(BM_KeywordsFill)->Unit(benchmark::kMillisecond);

void BM_KeywordsSort(benchmark::State& state) {
    kv::TKeywordsSink filled;
    Fill(filled);
    const std::string unsorted = filled.SaveToBytes();
    for (auto _ : state) {
        state.PauseTiming();
        kv::TKeywordsSink sink;
        sink.LoadFromBytes(unsorted);
        state.ResumeTiming();
        sink.Sort();
        benchmark::DoNotOptimize(sink.ItemText(0));
    }
    state.SetItemsProcessed(state.iterations() * kKeywords);
}
BENCHMARK(BM_KeywordsSort)->Unit(benchmark::kMillisecond);

void BM_KeywordsSave(benchmark::State& state) {
    const kv::TKeywordsSink& sink = *SortedSink();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string stream = sink.SaveToBytes();
        bytes = stream.size();
        benchmark::DoNotOptimize(stream.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_KeywordsSave)->Unit(benchmark::kMillisecond);

void BM_KeywordsLoad(benchmark::State& state) {
    const std::string stream = SortedSink()->SaveToBytes();
    for (auto _ : state) {
        kv::TKeywordsSink sink;
        sink.LoadFromBytes(stream);
        benchmark::DoNotOptimize(sink.Count());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_KeywordsLoad)->Unit(benchmark::kMillisecond);

// One page of the index page: the nearest keyword to a typed text, then 25 entries
// with their keyword, topic count, links and titles.
void BM_KeywordsPage(benchmark::State& state) {
    std::atomic<int> alive{0};
    kv::ComPtr<kv::IkvFormatParser> parser = kv::MakeCom<kvtest::FakeReader>(alive, SortedSink());
    kv::ComPtr<kv::IkvKeywords> index = parser->GetKeywords();
    const std::vector<std::string>& words = Keywords();
    std::mt19937 random(99);
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::int32_t at = 0;
        index->FindNearest(words[random() % words.size()].substr(0, 5), at);
        for (std::int32_t i = at; i < at + kPageSize && i < index->GetCount(); ++i) {
            kv::ComPtr<kv::IkvKeywordEntry> entry = index->GetEntry(i);
            kv::AnsiString keyword, link, title;
            std::int32_t topics = 0;
            entry->GetKeyword(keyword);
            entry->GetTopicCount(topics);
            for (std::int32_t t = 0; t < topics; ++t) {
                entry->GetTopicURL(t, link);
                entry->GetTopicTitle(t, false, title);
                bytes += link.size() + title.size();
            }
        }
    }
    benchmark::DoNotOptimize(bytes);
    state.SetItemsProcessed(state.iterations() * kPageSize);
}
BENCHMARK(BM_KeywordsPage)->Unit(benchmark::kMicrosecond);

// An enumeration over the whole index (shared data, no copy) and one over a filter
// of 20 keywords.
void BM_KeywordsEnumerate(benchmark::State& state) {
    std::atomic<int> alive{0};
    kv::ComPtr<kv::IkvFormatParser> parser = kv::MakeCom<kvtest::FakeReader>(alive, SortedSink());
    kv::ComPtr<kv::IkvKeywords> index = parser->GetKeywords();
    std::string filter;
    for (int i = 0; i < 20; ++i) filter += Keywords()[static_cast<std::size_t>(i) * 7919] + ";";
    for (auto _ : state) {
        kv::ComPtr<kv::IkvKeywordEnum> all, some;
        index->Enumerate(all, "");
        index->Enumerate(some, filter);
        kv::ComPtr<kv::IkvKeywordEntry> entry;
        int n = 0;
        while (n < kPageSize && all->Next(entry) == kv::kvStatusOk) ++n;
        while (some->Next(entry) == kv::kvStatusOk) ++n;
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_KeywordsEnumerate)->Unit(benchmark::kMicrosecond);

}  // namespace
