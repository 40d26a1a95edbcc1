// The module folder of the end-to-end tests: kvAdmin.so beside kvShell.so in bin/ of a
// temporary folder, their shared Data/ holding one enabled administrator, and the
// arguments that make kvhost serve both.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/kvDataFiles.h"
#include "fixtures/kvHostProcess.h"
#include "fixtures/kvTempDir.h"
#include "rkStoredPassword.h"

namespace kvadmintest {

struct AdminHostFolder {
    AdminHostFolder(const std::string& user, const std::string& password) {
        std::filesystem::create_directories(data);
        for (const char* module : {"kvAdmin.so", "kvShell.so"})
            std::filesystem::copy_file(kvtest::KvHostProcess::BinaryFolder() / module, bin / module);
        kvtest::RewriteFile(data / "kvUsers.xml",
                            kvtest::UsersXml({{user, kv::MakeStoredPassword(password, 1000), "TRUE", "c@example.org",
                                               "20240101T10:00:00:000", "20240101T10:00:00:000", "TRUE"}}));
    }
    std::vector<std::string> HostArguments() const {
        return {"--no-access-log", (bin / "kvAdmin.so").string(), (bin / "kvShell.so").string()};
    }

    kvtest::TempDir root;
    const std::filesystem::path bin = root.path() / "bin", data = bin / "Data";
};

}  // namespace kvadmintest
