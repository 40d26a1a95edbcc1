// The administration's tables over their XML files: opening a 5,000-row users table and
// help-site table (the whole file read through its transformation document), posting
// one change (the whole file rewritten), and the Refresh that finds no change, which
// every administration request runs.
#include <benchmark/benchmark.h>

#include "fixtures/kvDataFiles.h"
#include "fixtures/kvTempDir.h"
#include "kvAdmin/kvAdminTables.h"

namespace {

using kvadmintest::FileTable;
using kvadmintest::TableKind;

constexpr int Rows = 5000;

std::string FileOf(TableKind kind) {
    return kind == TableKind::Users ? kvtest::UsersXml(kvtest::ManyUsers(Rows))
                                    : kvtest::NodesXml(kvtest::ManySites(Rows / 2));
}

void BM_OpenTable(benchmark::State& state) {
    auto kind = static_cast<TableKind>(state.range(0));
    kvtest::TempDir dir;
    auto file = dir.Write("table.xml", FileOf(kind));
    FileTable t(file, kind);
    for (auto _ : state) {
        t.table.Close();
        t.access->RefreshLocked();
        benchmark::DoNotOptimize(t.table.RecordCount());
    }
    state.SetLabel(kind == TableKind::Users ? "users" : "help sites");
}
BENCHMARK(BM_OpenTable)->Arg(static_cast<int>(TableKind::Users))->Arg(static_cast<int>(TableKind::Nodes))->Unit(benchmark::kMillisecond);

void BM_PostOneChange(benchmark::State& state) {
    auto kind = static_cast<TableKind>(state.range(0));
    kvtest::TempDir dir;
    auto file = dir.Write("table.xml", FileOf(kind));
    FileTable t(file, kind);
    const char* field = kind == TableKind::Users ? "email" : "skin";
    int i = 0;
    for (auto _ : state) {
        kv::TkvDataSetAccess::TWriteGuard guard(*t.access);
        t.access->Refresh();
        t.table.SetRecNo(Rows / 2);
        t.table.Edit();
        t.table.FieldByName(field).SetAsString(std::to_string(i++ % 2));
        t.table.Post();
    }
    state.SetLabel(kind == TableKind::Users ? "users" : "help sites");
}
BENCHMARK(BM_PostOneChange)->Arg(static_cast<int>(TableKind::Users))->Arg(static_cast<int>(TableKind::Nodes))->Unit(benchmark::kMillisecond);

void BM_RefreshWithoutChange(benchmark::State& state) {
    kvtest::TempDir dir;
    auto file = dir.Write("kvUsers.xml", FileOf(TableKind::Users));
    FileTable t(file, TableKind::Users);
    t.access->RefreshLocked();
    for (auto _ : state) benchmark::DoNotOptimize(t.access->RefreshLocked());
}
BENCHMARK(BM_RefreshWithoutChange);

}  // namespace
