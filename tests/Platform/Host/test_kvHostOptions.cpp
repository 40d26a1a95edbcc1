#include <gtest/gtest.h>

#include "Host/kvHostExtension.h"
#include "Host/kvHostOptions.h"
#include "fixtures/kvTempDir.h"

namespace {

using namespace kv::host;

bool Parse(std::vector<std::string> args, THostOptions& o, std::string& error) {
    args.insert(args.begin(), "kvhost");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    bool help = false;
    return ParseHostOptions(static_cast<int>(argv.size()), argv.data(), o, error, help);
}

TEST(HostOptions, DefaultsListenOnLoopbackPort8080) {
    THostOptions o;
    std::string error;
    ASSERT_TRUE(Parse({}, o, error));
    EXPECT_EQ(o.Bind, "127.0.0.1");
    EXPECT_EQ(o.Port, 8080);
    EXPECT_TRUE(o.Extensions.empty());
    EXPECT_FALSE(o.Supervise);
    EXPECT_TRUE(o.AccessLog);
    EXPECT_EQ(o.MaxConnections, 4096);
}

TEST(HostOptions, TheCommandLineWinsOverTheConfigurationFile) {
    kvtest::TempDir dir;
    auto config = dir.Write("kvhost.conf",
                            "# kvhost settings\n"
                            "port = 9000\n"
                            "bind = 0.0.0.0   # every address\n"
                            "extension = /srv/kvShell.so\n"
                            "max-body = 1000\n"
                            "max-connections = 50\n"
                            "supervise = yes\n");
    THostOptions o;
    std::string error;
    ASSERT_TRUE(
        Parse({"--config", config.string(), "--port=9100", "--io-timeout", "500", "--no-access-log", "/srv/kvAdmin.so"},
              o, error))
        << error;
    EXPECT_EQ(o.Port, 9100);
    EXPECT_EQ(o.Bind, "0.0.0.0");
    EXPECT_EQ(o.MaxBody, 1000u);
    EXPECT_EQ(o.MaxConnections, 50);
    EXPECT_TRUE(o.Supervise);
    EXPECT_FALSE(o.AccessLog);
    EXPECT_EQ(o.IoTimeout.count(), 500);
    EXPECT_EQ(o.Extensions, (std::vector<std::string>{"/srv/kvShell.so", "/srv/kvAdmin.so"}));
}

TEST(HostOptions, RefusesBadSettingsWithAMessage) {
    kvtest::TempDir dir;
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--port", "70000"}, "bad value for port"},
        {{"--port", "-1"}, "bad value for port"},
        {{"--threads", "0"}, "bad value for threads"},
        {{"--max-connections", "0"}, "bad value for max-connections"},
        {{"--max-header", "10"}, "bad value for max-header"},
        {{"--min-body-rate", "fast"}, "bad value for min-body-rate"},
        {{"--colour", "red"}, "unknown setting \"colour\""},
        {{"--port"}, "option --port needs a value"},
        {{"--config", (dir.path() / "absent.conf").string()}, "cannot read the configuration file"},
        {{"--config", dir.Write("bad.conf", "port 80\n").string()}, "bad.conf:1: expected \"name = value\""},
        {{"--config", dir.Write("bad2.conf", "\n\nsupervise = maybe\n").string()},
         "bad2.conf:3: bad value for supervise"},
    };
    for (const Case& c : cases) {
        THostOptions o;
        std::string error;
        EXPECT_FALSE(Parse(c.args, o, error)) << c.message;
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

TEST(HostOptions, ListenGivesGroupsOfExtensionsListenersOfTheirOwn) {
    kvtest::TempDir dir;
    auto config = dir.Write("kvhost.conf", "listen = [::1]:0 /srv/kvOld.so\nextension = /srv/kvFile.so\n");
    THostOptions o;
    std::string error;
    ASSERT_TRUE(Parse({"--config", config.string(), "--port", "9000", "/srv/kvFirst.so", "--listen",
                       "127.0.0.1:8080", "/srv/kvShell.so", "/srv/kvMore.so", "--no-access-log", "/srv/kvLast.so",
                       "--listen=0.0.0.0:8081", "/srv/kvAdmin.so"},
                      o, error))
        << error;
    EXPECT_FALSE(o.AccessLog);
    std::vector<TListenOption> listeners = ListenersOf(o);
    ASSERT_EQ(listeners.size(), 4u);
    struct Expected {
        std::string bind;
        std::uint16_t port;
        std::vector<std::string> extensions;
    } expected[] = {
        {"127.0.0.1", 9000, {"/srv/kvFile.so", "/srv/kvFirst.so", "/srv/kvLast.so"}},
        {"::1", 0, {"/srv/kvOld.so"}},
        {"127.0.0.1", 8080, {"/srv/kvShell.so", "/srv/kvMore.so"}},
        {"0.0.0.0", 8081, {"/srv/kvAdmin.so"}},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(listeners[i].Bind, expected[i].bind) << i;
        EXPECT_EQ(listeners[i].Port, expected[i].port) << i;
        EXPECT_EQ(listeners[i].Extensions, expected[i].extensions) << i;
    }

    // Every extension under --listen: no listener on --bind/--port. No extension at all: that one alone.
    THostOptions only;
    ASSERT_TRUE(Parse({"--listen", "127.0.0.1:0", "/srv/kvShell.so"}, only, error)) << error;
    ASSERT_EQ(ListenersOf(only).size(), 1u);
    EXPECT_EQ(ListenersOf(only)[0].Extensions, (std::vector<std::string>{"/srv/kvShell.so"}));
    THostOptions none;
    ASSERT_TRUE(Parse({}, none, error));
    ASSERT_EQ(ListenersOf(none).size(), 1u);
    EXPECT_EQ(ListenersOf(none)[0].Port, 8080);
}

TEST(HostOptions, RefusesABadListener) {
    kvtest::TempDir dir;
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--listen", "127.0.0.1:8080"}, "listen 127.0.0.1:8080 names no extension"},
        {{"--listen", "127.0.0.1:8080", "--no-access-log"}, "names no extension"},
        {{"--listen", "127.0.0.1", "x.so"}, "bad value for listen: \"127.0.0.1\""},
        {{"--listen", ":8080", "x.so"}, "bad value for listen"},
        {{"--listen", "127.0.0.1:65536", "x.so"}, "bad value for listen"},
        {{"--listen", "127.0.0.1:http", "x.so"}, "bad value for listen"},
        {{"--listen", "::1:8080", "x.so"}, "bad value for listen"},
        {{"--listen", "[]:8080", "x.so"}, "bad value for listen"},
        {{"--listen"}, "option --listen needs a value"},
        {{"--config", dir.Write("l.conf", "listen = 127.0.0.1:1\n").string()}, "l.conf:1: listen 127.0.0.1:1 names"},
    };
    for (const Case& c : cases) {
        THostOptions o;
        std::string error;
        EXPECT_FALSE(Parse(c.args, o, error)) << c.message;
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

TEST(HostOptions, MountsAnExtensionAtItsNameWithDll) {
    EXPECT_EQ(TLoadedExtension::ScriptNameOf("/opt/kv/kvShell.so"), "/kvShell.dll");
    EXPECT_EQ(TLoadedExtension::ScriptNameOf("kvAdmin.so"), "/kvAdmin.dll");
}

}  // namespace
