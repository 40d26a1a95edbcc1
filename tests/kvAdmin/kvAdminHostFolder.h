// A module folder for the end-to-end tests of the administration: kvAdmin.so and
// kvShell.so copied beside each other with a data folder whose users file holds one
// enabled administrator.
#pragma once

#include <filesystem>
#include <string>

#include "fixtures/kvDataFiles.h"
#include "fixtures/kvHostProcess.h"
#include "rkStoredPassword.h"

namespace kvadmintest {

// Makes root/bin with the two extensions and root/bin/Data; answers root/bin.
inline std::filesystem::path AdminModuleFolder(const std::filesystem::path& root, const std::string& user,
                                               const std::string& password) {
    const std::filesystem::path bin = root / "bin";
    std::filesystem::create_directories(bin / "Data");
    for (const char* module : {"kvAdmin.so", "kvShell.so"})
        std::filesystem::copy_file(kvtest::KvHostProcess::BinaryFolder() / module, bin / module);
    kvtest::RewriteFile(bin / "Data" / "kvUsers.xml",
                        kvtest::UsersXml({{user, kv::MakeStoredPassword(password, 1000), "TRUE", "a@example.org",
                                           "20240101T10:00:00:000", "20240101T10:00:00:000", "TRUE"}}));
    return bin;
}

}  // namespace kvadmintest
