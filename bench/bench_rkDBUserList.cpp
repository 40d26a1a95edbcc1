// The user list's two calls: a login check at the iteration count of new stored
// passwords (its cost is deliberate: aim at 50-200 ms), and the rights check that every
// page request makes, each over a users table of 1000 users.
#include <benchmark/benchmark.h>

#include "Data/kvTable.h"
#include "rkDBUserList.h"

namespace {

void LoadUsers(kv::TTable& table, const std::string& digest) {
    std::vector<kv::TFieldDef> fields = {{"login", kv::TFieldType::ftString, 64, true},
                                         {"password", kv::TFieldType::ftString, 128, false},
                                         {"AccessRights", kv::TFieldType::ftString, 64, false}};
    std::vector<kv::TRowValues> rows;
    for (int i = 0; i < 1000; ++i)
        rows.push_back({"user" + std::to_string(i), digest, i % 10 == 0 ? "Administrator" : "Moderator"});
    std::vector<const kv::TRowValues*> pointers;
    for (const auto& r : rows) pointers.push_back(&r);
    table.LoadFromPacket(kv::WriteDataPacket(fields, pointers));
}

struct Users {
    kv::TTable table;
    kv::TrkDBUserList list;
    explicit Users(const std::string& digest) {
        LoadUsers(table, digest);
        list.SetDatasource(&table);
        list.SetUsernameDataField("login");
        list.SetPasswordDataField("password");
        list.SetAccessRightsDataField("AccessRights");
    }
};

void BM_ValidateUser(benchmark::State& state) {
    Users users(kv::MakeStoredPassword("correct horse", kv::DefaultPasswordIterations));
    kv::web::TWebFields login;
    login.Add("UserName", "user990");
    login.Add("Password", "correct horse");
    for (auto _ : state) benchmark::DoNotOptimize(users.list.ValidateUser(login));
    state.SetLabel("PBKDF2-HMAC-SHA-256, " + std::to_string(kv::DefaultPasswordIterations) + " iterations");
    state.counters["iterations"] = kv::DefaultPasswordIterations;
}
BENCHMARK(BM_ValidateUser)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_CheckAccessRights(benchmark::State& state) {
    Users users(kv::MakeStoredPassword("x", 1));
    for (auto _ : state) benchmark::DoNotOptimize(users.list.CheckAccessRights("user990", "Administrator"));
}
BENCHMARK(BM_CheckAccessRights)->Unit(benchmark::kMicrosecond);

}  // namespace
