// A small application of the web layer for its tests and for the test extension
// through kvhost: a home page, a login page, an orders page that needs a login (paged
// grid, form, actions that succeed, fail and raise), a page that needs the right
// "Admin", a script page whose template a test sets (with image producers), and a
// page whose scripted template writes a grid of GridRows rows.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Web/kvWebRequestHandler.h"

namespace kvtest {

struct TestOrder {
    std::string Id;
    std::string Item;
};

// The state the application shares between its module sets.
struct TestAppState {
    std::mutex Mutex;
    std::vector<TestOrder> Orders;
    std::map<std::string, std::string> Templates;  // by file name, for the locate-file service
    int BeforeExecutes = 0;
    int AfterExecutes = 0;
    std::vector<std::string> EndedSessions;  // "terminated:<user>" / "timedout:<user>"
};
TestAppState& TestApp();

// The rows of the grid page, and its template ("grid.html", kept in TestApp().Templates).
constexpr int GridRows = 100;
extern const char* const GridTemplate;

// Registers the application's modules with the handler (fresh state, 45 orders).
void RegisterTestApp(kv::web::TWebRequestHandler& handler);

}  // namespace kvtest
