// kvAdminUser: makes an enabled administrator of the administration, or with --reset
// gives an existing user a new password (and makes the user an enabled administrator).
//
//   kvAdminUser NAME [--reset] [--data FOLDER]
//
// The password is read twice from the terminal without echo (from standard input, one
// line each, when that is no terminal), never from the command line. The users file is
// kvUsers.xml of the data folder kvAdmin uses: "Data/" beside this program (which lies
// beside kvAdmin.so), or FOLDER. The change is made under the file's write lock, which
// the server takes too, after reading the file again, so neither loses the other's rows.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "Data/kvTable.h"
#include "Text/kvText.h"
#include "kvAdminUserTable.h"
#include "kvProductCommon.h"
#include "rkStoredPassword.h"

namespace {

const char* const Usage =
    "usage: kvAdminUser NAME [--reset] [--data FOLDER]\n"
    "  Makes NAME an enabled administrator of kvAdmin with a new password, read twice\n"
    "  from the terminal (or from standard input, one line each).\n"
    "  --reset       NAME exists already: give it the new password\n"
    "  --data DIR    the data folder (default: Data/ beside this program)\n";

// One line of standard input; with echo off on a terminal.
bool ReadSecret(const char* prompt, std::string& line) {
    const bool terminal = isatty(STDIN_FILENO);
    termios saved{};
    if (terminal) {
        std::fputs(prompt, stderr);
        tcgetattr(STDIN_FILENO, &saved);
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    const bool ok = static_cast<bool>(std::getline(std::cin, line));
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fputs("\n", stderr);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    std::string name, data;
    bool reset = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--reset") reset = true;
        else if (arg == "--data" && i + 1 < argc) data = argv[++i];
        else if (arg == "--help" || arg == "-h") {
            std::fputs(Usage, stdout);
            return 0;
        } else if (!arg.empty() && arg[0] != '-' && name.empty()) name = arg;
        else {
            std::fputs(Usage, stderr);
            return 2;
        }
    }
    if (name.empty()) {
        std::fputs(Usage, stderr);
        return 2;
    }
    try {
        kv::ProductCommonStartUp();
        if (!data.empty()) kv::TkvCommonHelpers::SetDataFolder(kv::Utf8ToWide(data));
        std::string password, again;
        if (!ReadSecret("New password: ", password) || !ReadSecret("Repeat the password: ", again)) {
            std::fputs("kvAdminUser: no password given\n", stderr);
            return 1;
        }
        if (password != again) {
            std::fputs("kvAdminUser: the two passwords differ\n", stderr);
            return 1;
        }
        kv::TkvAdminUserTable users;
        const std::string done = users.SetAdministrator(name, kv::MakeStoredPassword(password), reset);
        std::fprintf(stdout, "%s in %s\n", done.c_str(), kv::TkvCommonHelpers::UsersFile().c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kvAdminUser: %s\n", e.what());
        return 1;
    }
}
