// A scripted template that writes a grid of 100 rows (the test application's "Grid"
// page: per row two field values, one display text and a page link, each a native call
// of the script), served in process through the request handler:
//   Cached          the module set and its compiled template are reused (the steady state);
//   FirstCompile    the set is reused, but the template text is new each time, so it is
//                   compiled before it runs;
//   NewModuleSet    a new request handler each time: the module set, its script heap
//                   (with the script objects) and the compile come with the request.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>

#include "Platform/Web/kvWebTestApp.h"
#include "Web/kvWebSessions.h"
#include "fixtures/web/kvWebDriver.h"

namespace {

using kv::web::TWebRequestHandler;

void SetGridTemplate(const std::string& text) {
    std::lock_guard lock(kvtest::TestApp().Mutex);
    kvtest::TestApp().Templates["grid.html"] = text;
}

bool ServeGrid(kvtest::WebDriver& d, benchmark::State& state) {
    kvtest::DriverAnswer a = d.Get("/Grid");
    if (a.Status != 200 || a.Body.find("<td>1099</td>") == std::string::npos) {
        state.SkipWithError("the grid page did not answer its 100 rows");
        return false;
    }
    state.counters["bytes"] = static_cast<double>(a.Body.size());
    return true;
}

void BM_GridPage_Cached(benchmark::State& state) {
    TWebRequestHandler handler;
    kvtest::RegisterTestApp(handler);
    kvtest::WebDriver d(handler);
    if (!ServeGrid(d, state)) return;  // the set is made and the template compiled once
    for (auto _ : state)
        if (!ServeGrid(d, state)) break;
    handler.FreeModules();
}
BENCHMARK(BM_GridPage_Cached)->Unit(benchmark::kMicrosecond);

void BM_GridPage_FirstCompile(benchmark::State& state) {
    TWebRequestHandler handler;
    kvtest::RegisterTestApp(handler);
    kvtest::WebDriver d(handler);
    if (!ServeGrid(d, state)) return;
    long n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        SetGridTemplate(std::string(kvtest::GridTemplate) + "<%/* " + std::to_string(++n) + " */%>");
        state.ResumeTiming();
        if (!ServeGrid(d, state)) break;
    }
    handler.FreeModules();
}
BENCHMARK(BM_GridPage_FirstCompile)->Unit(benchmark::kMicrosecond);

void BM_GridPage_NewModuleSet(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto handler = std::make_unique<TWebRequestHandler>();
        kvtest::RegisterTestApp(*handler);
        kvtest::WebDriver d(*handler);
        state.ResumeTiming();
        bool ok = ServeGrid(d, state);
        state.PauseTiming();
        handler->FreeModules();
        handler.reset();
        state.ResumeTiming();
        if (!ok) break;
    }
}
BENCHMARK(BM_GridPage_NewModuleSet)->Unit(benchmark::kMicrosecond);

}  // namespace
