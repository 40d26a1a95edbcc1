// A small application over the page components, for the tests and for the test
// extension through kvhost. Its data folder holds kvUsers.xml and kvNodes.xml; each
// module set reads its own copies of the two tables.
//
// Pages: Home; Login (the login form over the user list of the users file); Register
// (the new-user adapter, which adds users to the users file); Nodes (login needed: a
// grid of the sites of kvNodes.xml and a form over the dataset adapter); Parts (the
// HTML pieces: a layout group with code and an anchor list, a display field with a
// URL, and a grid that is hidden unless the query asks for it).
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "Web/kvWebRequestHandler.h"

namespace rktest {

struct TestAppState {
    std::mutex Mutex;
    std::filesystem::path DataFolder;
    unsigned PasswordIterations = 1000;
    std::vector<std::string> Events;  // "login:<id>", "logout:<id>", "newuser:<name>/<password>/<email>", ...
    int BeforeInserts = 0;
    int ValidatePasswordCalls = 0;
    void Record(std::string event) {
        std::lock_guard lock(Mutex);
        Events.push_back(std::move(event));
    }
};
TestAppState& TestApp();

// Registers the modules with the handler; the data folder must hold the two files.
void RegisterTestApp(kv::web::TWebRequestHandler& handler, const std::filesystem::path& dataFolder);

}  // namespace rktest
