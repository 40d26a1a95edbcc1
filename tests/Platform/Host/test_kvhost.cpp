// kvhost end to end: a real kvhost process on an ephemeral loopback port serving the
// test extension, spoken to over real sockets.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "Platform/Host/kvTestPattern.h"
#include "fixtures/kvHostProcess.h"
#include "fixtures/kvTempDir.h"

namespace {

using kvtest::HttpConnection;
using kvtest::HttpGet;
using kvtest::HttpResponse;
using kvtest::KvHostProcess;
using namespace std::chrono_literals;

const std::string Ext = "/kvTestExtension.dll";

// One chunk of a chunked body.
std::string Chunk(std::string_view data) {
    char size[20];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + std::string(data) + "\r\n";
}

std::string ChunkedPost(const std::string& target) {
    return "POST " + target + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
}

class KvHost : public ::testing::Test {
protected:
    void Start(std::vector<std::string> args = {}, std::vector<std::pair<std::string, std::string>> env = {}) {
        args.push_back((KvHostProcess::BinaryFolder() / "kvTestExtension.so").string());
        env.emplace_back("KVTEST_DIR", dir.path().string());
        host = std::make_unique<KvHostProcess>(args, env);
        ASSERT_TRUE(host->Started()) << host->Stderr();
    }
    // Every test ends with a clean stop: exit code 0 and no sanitizer report.
    void TearDown() override {
        if (!host || !host->Started()) return;
        int code = host->Stop(SIGTERM);
        if (code >= 0) {
            EXPECT_EQ(code, 0) << host->Stderr();
        }
        std::string err = host->Stderr();
        EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
        EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
    }
    std::uint16_t Port() const { return host->Port(); }
    HttpResponse Get(const std::string& target, const std::string& headers = {}) {
        return HttpGet(Port(), target, headers);
    }
    void Open(const std::string& gate) { dir.Write(gate, "open"); }
    bool WaitForFile(const std::string& name, std::chrono::milliseconds timeout = 30s) {
        auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            if (std::filesystem::exists(dir.path() / name)) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    // Requests that reached the extension so far (this one included).
    int Count() { return std::atoi(Get(Ext + "/raw/count").Body.c_str()); }

    kvtest::TempDir dir;
    std::unique_ptr<KvHostProcess> host;
};

// --- pages, statuses and headers -----------------------------------------------------

TEST_F(KvHost, AnswersPagesOfTheExtensionAndItsOwnNotFound) {
    Start();
    struct Case {
        std::string target;
        int status;
        std::string inBody;
    } cases[] = {
        {Ext + "/echo?a=1&b=x+y%21", 200, "path=/echo\nquery=a=1&b=x+y%21\nq:a=1\nq:b=x y!\n"},
        // The path is decoded once; the page name is the whole dispatch path.
        {Ext + "/raw/vars/%C3%A4%3F%2541?PATH_INFO", 200, "PATH_INFO=/raw/vars/\xC3\xA4?%41\n"},
        {Ext + "/echo/deeper", 404, "Not Found"},
        {"/KVTESTEXTENSION.DLL/echo", 200, "script=/kvTestExtension.dll\npath=/echo\n"},
        {Ext, 200, "home home"},
        {Ext + "/", 200, "home home"},
        {Ext + "/?before=1", 200, "before home"},
        {Ext + "/status?code=404", 404, "status 404"},
        {Ext + "/status?code=503", 503, "status 503"},
        {Ext + "/template", 200, "<p>template page</p>"},
        {Ext + "/notemplate", 500, "caught: Cannot find the page template \"missing.html\""},
        {Ext + "/throw?msg=boom", 500, "caught: boom"},
        {Ext + "/throw?msg=unhandled+%3Cb%3E", 500, "Exception: unhandled &lt;b&gt;"},
        {Ext + "/nosuchpage", 404, "Not Found"},
        {"/", 302, "<a href=\"/kvTestExtension.dll/\">"},  // the listener's one mount
        {"/other.dll/echo", 404, "Not Found"},
        {Ext + "x/echo", 404, "Not Found"},
        {Ext + "/raw/error", 500, "Internal Server Error"},
        {Ext + "/raw/nothing", 500, "Internal Server Error"},
        {Ext + "/raw/refused", 200, "header-refused name-refused status-refused redirect-refused"},
        {Ext + "/raw/implicit", 200, "no header"},
        {Ext + "/raw/hook", 200, "hook=1"},  // every throw of the process is seen
    };
    HttpConnection c(Port());  // all on one kept-alive connection
    for (const Case& k : cases) {
        HttpResponse r = c.Get(k.target);
        EXPECT_EQ(r.Status, k.status) << k.target;
        EXPECT_NE(r.Body.find(k.inBody), std::string::npos) << k.target << "\n" << r.Body;
        EXPECT_FALSE(r.Body.find("<b>") != std::string::npos) << k.target;
    }
}

TEST_F(KvHost, SendsHeadersRedirectsAndCookiesButNoInjectedLines) {
    Start();
    HttpConnection c(Port());
    HttpResponse r = c.Get(Ext + "/header?name=X-Custom&value=v1");
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Header("X-Custom"), "v1");
    EXPECT_EQ(r.Header("Server"), "kvhost");
    EXPECT_TRUE(r.HasHeader("Date"));

    r = c.Get(Ext + "/header?name=X-Custom&value=a%0D%0AInjected:%201");
    EXPECT_EQ(r.Status, 500);
    EXPECT_FALSE(r.HasHeader("Injected"));
    EXPECT_FALSE(r.HasHeader("X-Custom"));

    r = c.Get(Ext + "/redirect?to=/kvTestExtension.dll/echo%3Fx%3D1");
    EXPECT_EQ(r.Status, 302);
    EXPECT_EQ(r.Header("Location"), "/kvTestExtension.dll/echo?x=1");
    r = c.Get(Ext + "/redirect?to=/a%0D%0AInjected:%201");
    EXPECT_EQ(r.Status, 500);
    EXPECT_FALSE(r.HasHeader("Injected"));
    r = c.Get(Ext + "/raw/redirect?/elsewhere");
    EXPECT_EQ(r.Status, 302);
    EXPECT_EQ(r.Header("Location"), "/elsewhere");

    r = c.Get(Ext + "/cookie?name=KVADMIN&value=UserName%3Dann%2CToken%3D%22x+y%22");
    EXPECT_EQ(r.Status, 200);
    std::string set = r.Header("Set-Cookie");
    EXPECT_EQ(set.rfind("KVADMIN=UserName%3Dann%2CToken%3D%22x%20y%22; path=/kvTestExtension.dll; expires=", 0), 0u)
        << set;
    // The browser sends the cookie back: the request reads the value as it was set.
    r = c.Get(Ext + "/echo", "Cookie: other=1; " + set.substr(0, set.find(';')) + "\r\n");
    EXPECT_NE(r.Body.find("c:other=1\nc:KVADMIN=UserName=ann,Token=\"x y\"\n"), std::string::npos) << r.Body;
}

TEST_F(KvHost, TellsTheExtensionItsServerVariables) {
    Start();
    HttpResponse r = Get(Ext +
                             "/raw/vars?SCRIPT_NAME,PATH_INFO,REQUEST_METHOD,SERVER_PROTOCOL,HTTP_X_TEST,"
                             "HTTP_X_NONE,NO_SUCH,REMOTE_ADDR,SERVER_PORT,ALL_RAW",
                         "X-Test: first\r\nX-Test: second\r\n");
    ASSERT_EQ(r.Status, 200);
    EXPECT_NE(r.Body.find("SCRIPT_NAME=/kvTestExtension.dll\n"), std::string::npos) << r.Body;
    EXPECT_NE(r.Body.find("PATH_INFO=/raw/vars\n"), std::string::npos);
    EXPECT_NE(r.Body.find("REQUEST_METHOD=GET\n"), std::string::npos);
    EXPECT_NE(r.Body.find("SERVER_PROTOCOL=HTTP/1.1\n"), std::string::npos);
    EXPECT_NE(r.Body.find("HTTP_X_TEST=first, second\n"), std::string::npos);
    EXPECT_NE(r.Body.find("HTTP_X_NONE!\nNO_SUCH!\n"), std::string::npos);
    EXPECT_NE(r.Body.find("REMOTE_ADDR=127.0.0.1\n"), std::string::npos);
    EXPECT_NE(r.Body.find("SERVER_PORT=" + std::to_string(Port()) + "\n"), std::string::npos);
    EXPECT_NE(r.Body.find("X-Test: first\r\nX-Test: second\r\n"), std::string::npos);
}

// --- bodies -----------------------------------------------------------------------------

TEST_F(KvHost, StreamsLargeBodiesBothWays) {
    Start();
    HttpConnection c(Port());
    // 8 MiB from a content stream, framed by its length.
    HttpResponse r = c.Get(Ext + "/big?kb=8192");
    ASSERT_EQ(r.Status, 200);
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(8u << 20));
    EXPECT_TRUE(r.Body == kvtest::Pattern(8u << 20));

    // 300 pieces written without a length go out chunked.
    r = c.Get(Ext + "/raw/chunked?300");
    ASSERT_EQ(r.Status, 200);
    EXPECT_EQ(r.Header("Transfer-Encoding"), "chunked");
    std::string piece = kvtest::Pattern(1000), expected;
    for (int i = 0; i < 300; ++i) expected += piece;
    EXPECT_TRUE(r.Body == expected);

    // 5 MiB up: longer than the host reads itself, so none of it comes with the block
    // and ReadClient reads it all.
    std::string upload = kvtest::Pattern(5u << 20);
    std::string hash = std::to_string(kvtest::Fnv1a(upload));
    r = c.Request("POST", Ext + "/raw/echo", upload);
    EXPECT_EQ(r.Body, "available=0 total=5242880 read=5242880 hash=" + hash);
    // 1 MiB comes whole with the block.
    std::string mebibyte = kvtest::Pattern(1u << 20);
    r = c.Request("POST", Ext + "/raw/echo", mebibyte);
    EXPECT_EQ(r.Body, "available=1048576 total=1048576 read=1048576 hash=" + std::to_string(kvtest::Fnv1a(mebibyte)));
    // The web layer's request content reads the same body whole.
    r = c.Request("POST", Ext + "/echo", upload);
    EXPECT_NE(r.Body.find("length=5242880\nbody=5242880:" + hash + "\n"), std::string::npos) << r.Body;

    // A chunked upload longer than 1 MiB: its length is unknown, its first MiB comes with
    // the block and ReadClient reads the rest up to its end; the web layer's content
    // reads it all.
    std::string chunks, sent;
    for (int i = 0; i < 400; ++i) {
        std::string part = kvtest::Pattern(3000 + i);
        sent += part;
        chunks += Chunk(part);
    }
    chunks += "0\r\n\r\n";
    ASSERT_TRUE(c.Send(ChunkedPost(Ext + "/raw/echo") + chunks));
    r = c.Read();
    std::string sentHash = std::to_string(kvtest::Fnv1a(sent));
    EXPECT_EQ(r.Body, "available=1048576 total=4294967295 read=" + std::to_string(sent.size()) + " hash=" + sentHash);
    ASSERT_TRUE(c.Send(ChunkedPost(Ext + "/echo") + chunks));
    r = c.Read();
    EXPECT_NE(r.Body.find("\nbody=" + std::to_string(sent.size()) + ":" + sentHash + "\n"), std::string::npos)
        << r.Body;
    // A short chunked body comes whole with the block, with its length.
    ASSERT_TRUE(c.Send(ChunkedPost(Ext + "/raw/echo") + Chunk("hello") + Chunk(" you") + "0\r\n\r\n"));
    EXPECT_EQ(c.Read().Body, "available=9 total=9 read=9 hash=" + std::to_string(kvtest::Fnv1a("hello you")));
    // The connection still serves after all of that.
    EXPECT_EQ(c.Get(Ext + "/echo").Status, 200);
}

TEST_F(KvHost, HandsAChunkedBodyToTheExtensionAsItArrives) {
    Start({"--max-body", "3000000"});
    int before = Count();
    // Part of a body, more than comes with the block: the extension already reads it.
    HttpConnection c(Port());
    std::string first = kvtest::Pattern(1100000), second = kvtest::Pattern(70000);
    ASSERT_TRUE(c.Send(ChunkedPost(Ext + "/raw/echo") + Chunk(first)));
    // Count() tells the requests that reached the extension, itself included.
    bool reached = false;
    for (int i = 1; i <= 1000 && !reached; ++i) {
        reached = Count() == before + 1 + i;
        if (!reached) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(reached) << "the extension did not get the request before its body ended";
    EXPECT_EQ(c.Read(false, 50ms).Status, 0);  // still reading
    ASSERT_TRUE(c.Send(Chunk(second) + "0\r\n\r\n"));
    HttpResponse r = c.Read();
    EXPECT_EQ(r.Body,
              "available=1048576 total=4294967295 read=1170000 hash=" + std::to_string(kvtest::Fnv1a(first + second)));
    EXPECT_EQ(c.Get(Ext + "/echo").Status, 200);

    // A chunked body that grows past the limit while the extension reads it is answered
    // 413 in place of the extension's answer, and its connection ends.
    for (std::string page : {"/raw/echo", "/echo"}) {
        HttpConnection big(Port());
        std::string request = ChunkedPost(Ext + page);
        for (int i = 0; i < 100; ++i) request += Chunk(std::string(0x8000, 'z'));
        request += "0\r\n\r\n";
        big.Send(request);  // may fail once the server has answered
        r = big.Read();
        EXPECT_EQ(r.Status, 413) << page;
        EXPECT_EQ(r.Header("Connection"), "close") << page;
        EXPECT_NE(r.Body.find("Content Too Large"), std::string::npos) << page << r.Body;
        EXPECT_TRUE(big.ClosedByServer()) << page;
    }
    EXPECT_EQ(Get(Ext + "/echo").Status, 200);
}

TEST_F(KvHost, SkipsABodyTheExtensionLeftUnread) {
    Start();
    HttpConnection c(Port());
    HttpResponse r = c.Request("POST", Ext + "/raw/unread", kvtest::Pattern(300000));
    EXPECT_EQ(r.Body, "unread");
    r = c.Get(Ext + "/echo?after=1");
    EXPECT_NE(r.Body.find("q:after=1"), std::string::npos);
}

TEST_F(KvHost, LeavesALongBodyUnreadUntilTheExtensionReadsItAndEndsTheConnectionWhenItDoesNot) {
    Start();
    const std::string body = kvtest::Pattern(2u << 20);
    auto post = [](const std::string& page, bool expect) {
        return "POST " + Ext + page + " HTTP/1.1\r\nHost: x\r\nContent-Length: 2097152\r\n" +
               (expect ? "Expect: 100-continue\r\n" : "") + "\r\n";
    };
    // The extension answers without the body: the answer comes before the rest is sent,
    // with no "100 Continue", and the connection ends instead of reading the rest.
    for (bool expect : {false, true}) {
        SCOPED_TRACE(expect ? "waits for 100 Continue" : "sends at once");
        HttpConnection c(Port());
        ASSERT_TRUE(c.Send(post("/raw/unread", expect) + (expect ? "" : body.substr(0, 100000))));
        HttpResponse r = c.Read(false, 10s);
        EXPECT_EQ(r.Status, 200);
        EXPECT_EQ(r.Body, "unread");
        EXPECT_TRUE(r.Interim.empty());
        EXPECT_EQ(r.Header("Connection"), "close");
        EXPECT_TRUE(c.ClosedByServer(10s));
    }
    // The extension reads the body: "100 Continue" comes at its first read, and the
    // connection goes on after the answer.
    HttpConnection c(Port());
    ASSERT_TRUE(c.Send(post("/raw/echo", true)));
    HttpResponse waiting = c.Read(false, 500ms);
    EXPECT_EQ(waiting.Status, 0);
    EXPECT_EQ(waiting.Interim, std::vector<int>{100});
    ASSERT_TRUE(c.Send(body));
    HttpResponse r = c.Read();
    EXPECT_EQ(r.Body, "available=0 total=2097152 read=2097152 hash=" + std::to_string(kvtest::Fnv1a(body)));
    EXPECT_NE(r.Header("Connection"), "close");
    EXPECT_EQ(c.Get(Ext + "/echo").Status, 200);
}

TEST_F(KvHost, HoldsEveryBodyToTheMinimumAverageRate) {
    Start({"--io-timeout", "1000", "--min-body-rate", "20000"});
    // One byte every 50 ms after the first 20000 never lets a read wait its io-timeout,
    // but falls far below the rate: such a body may keep the host waiting 1 s and
    // another second for its first 20000 bytes, then it is answered 408.
    struct Case {
        std::string name;
        std::string length;
    } cases[] = {{"read by the host", "900000"}, {"read by the extension", "2000000"}};
    std::vector<std::unique_ptr<HttpConnection>> connections;
    std::vector<std::thread> trickles;
    std::atomic<bool> stop{false};
    for (const Case& k : cases) {
        connections.push_back(std::make_unique<HttpConnection>(Port()));
        HttpConnection* c = connections.back().get();
        ASSERT_TRUE(c->Send("POST " + Ext + "/raw/echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + k.length +
                            "\r\n\r\n" + kvtest::Pattern(20000)));
        trickles.emplace_back([c, &stop] {
            while (!stop && c->Send("x")) std::this_thread::sleep_for(50ms);
        });
    }
    for (std::size_t i = 0; i < connections.size(); ++i) {
        HttpResponse r = connections[i]->Read(false, 10s);
        EXPECT_EQ(r.Status, 408) << cases[i].name;
        EXPECT_TRUE(connections[i]->ClosedByServer(10s)) << cases[i].name;
    }
    stop = true;
    for (auto& t : trickles) t.join();
    // A body that keeps the rate comes whole.
    std::string upload = kvtest::Pattern(1500000);
    HttpConnection c(Port());
    EXPECT_EQ(c.Request("POST", Ext + "/raw/echo", upload).Body,
              "available=0 total=1500000 read=1500000 hash=" + std::to_string(kvtest::Fnv1a(upload)));
}

// The resident memory of the process in KiB; 0 when it cannot be read.
long ResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

TEST_F(KvHost, TakesMemoryForTheBodyBytesThatCameNotForTheLengthDeclared) {
    Start();
    ASSERT_EQ(Get(Ext + "/echo").Status, 200);
    const long before = ResidentKiB(host->Pid());
    ASSERT_GT(before, 0);
    // 300 clients declare a body that the host reads itself, of 1 MiB or chunked, and
    // send one byte of it.
    std::vector<std::unique_ptr<HttpConnection>> slow;
    for (int i = 0; i < 300; ++i) {
        slow.push_back(std::make_unique<HttpConnection>(Port()));
        ASSERT_TRUE(slow.back()->Send(i % 2 ? "POST " + Ext + "/raw/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\nx"
                                            : ChunkedPost(Ext + "/raw/echo") + Chunk("x")));
    }
    EXPECT_EQ(Get(Ext + "/echo").Status, 200);
    std::this_thread::sleep_for(500ms);
    EXPECT_LT(ResidentKiB(host->Pid()) - before, 64 * 1024) << "KiB more than before";
    slow.clear();
    // A body of that length that does come is read whole.
    std::string upload = kvtest::Pattern(1048576);
    HttpConnection c(Port());
    EXPECT_EQ(c.Request("POST", Ext + "/raw/echo", upload).Body,
              "available=1048576 total=1048576 read=1048576 hash=" + std::to_string(kvtest::Fnv1a(upload)));
}

TEST_F(KvHost, ClosesAConnectionWhoseBodyFellShortOfItsLength) {
    Start();
    HttpConnection c(Port());
    ASSERT_TRUE(c.Send("GET " + Ext + "/raw/short HTTP/1.1\r\nHost: x\r\n\r\n"));
    HttpResponse r = c.Read();
    EXPECT_EQ(r.Status, 0);  // 5 of the 10 bytes, then the end of the connection
    EXPECT_TRUE(c.ClosedByServer());
}

// --- connections --------------------------------------------------------------------

TEST_F(KvHost, KeepsConnectionsAliveAndAnswersPipelinedRequestsInOrder) {
    Start();
    HttpConnection c(Port());
    for (int i = 0; i < 50; ++i) {
        HttpResponse r = c.Get(Ext + "/echo?i=" + std::to_string(i));
        ASSERT_EQ(r.Status, 200);
        EXPECT_NE(r.Body.find("q:i=" + std::to_string(i) + "\n"), std::string::npos);
        EXPECT_NE(r.Header("Connection"), "close");
    }
    std::string three;
    for (int i = 0; i < 3; ++i) three += "GET " + Ext + "/echo?p=" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_TRUE(c.Send(three));
    for (int i = 0; i < 3; ++i) EXPECT_NE(c.Read().Body.find("q:p=" + std::to_string(i) + "\n"), std::string::npos);

    // HEAD: the headers of the answer, no body; the connection goes on.
    HttpResponse head = c.Request("HEAD", Ext + "/big?kb=64");
    EXPECT_EQ(head.Status, 200);
    EXPECT_EQ(head.Header("Content-Length"), "65536");
    EXPECT_TRUE(head.Body.empty());
    EXPECT_EQ(c.Get(Ext + "/echo").Status, 200);

    // A client that asks for the end of the connection gets it.
    HttpResponse last = c.Get(Ext + "/echo", "Connection: close\r\n");
    EXPECT_EQ(last.Status, 200);
    EXPECT_EQ(last.Header("Connection"), "close");
    EXPECT_TRUE(c.ClosedByServer());
}

TEST_F(KvHost, SpeaksHttp10AndAnswers100Continue) {
    Start();
    {
        HttpConnection c(Port());
        ASSERT_TRUE(c.Send("GET " + Ext + "/echo HTTP/1.0\r\n\r\n"));
        HttpResponse r = c.Read();
        EXPECT_EQ(r.Status, 200);
        EXPECT_TRUE(c.ClosedByServer());
    }
    {
        HttpConnection c(Port());
        ASSERT_TRUE(c.Send("GET " + Ext + "/raw/chunked?3 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
        HttpResponse r = c.Read();  // no chunks for HTTP/1.0: the body ends with the connection
        EXPECT_EQ(r.Status, 200);
        EXPECT_EQ(r.Body.size(), 3000u);
        EXPECT_FALSE(r.HasHeader("Transfer-Encoding"));
    }
    {
        HttpConnection c(Port());
        ASSERT_TRUE(c.Send("GET " + Ext + "/echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
        HttpResponse r = c.Read();
        EXPECT_EQ(r.Header("Connection"), "keep-alive");
        EXPECT_EQ(c.Get(Ext + "/echo").Status, 200);
    }
    {
        HttpConnection c(Port());
        ASSERT_TRUE(c.Send("POST " + Ext +
                           "/raw/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
        // The interim answer comes before the body is sent; Read skips it.
        ASSERT_TRUE(c.Send("hello"));
        HttpResponse r = c.Read();
        EXPECT_EQ(r.Status, 200);
        EXPECT_EQ(r.Body, "available=5 total=5 read=5 hash=" + std::to_string(kvtest::Fnv1a("hello")));
    }
}

// --- the two ways of calling an extension ---------------------------------------------

// false: the extension is called on the server's threads; true: it says that it never
// waits for the client, and is called where the request is read.
class KvHostCalls : public KvHost, public ::testing::WithParamInterface<bool> {
protected:
    void Start(std::vector<std::string> args = {}) {
        KvHost::Start(std::move(args), {{"KVTEST_QUEUES", GetParam() ? "1" : "0"}});
    }
};

INSTANTIATE_TEST_SUITE_P(Calls, KvHostCalls, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "WhereRead" : "OnServerThreads";
                         });

TEST_P(KvHostCalls, AnswersManyPipelinedRequestsInOrder) {
    Start();
    // Pages of the pool's workers and of the raw paths, bodies up and down, answers of
    // every framing and failures, all sent at once on one connection.
    struct Case {
        std::string request;
        int status;
        std::string body;  // the whole body; not looked at for the 500 page
    };
    std::vector<Case> cases;
    std::string upload = kvtest::Pattern(70000);
    std::string uploaded = "available=70000 total=70000 read=70000 hash=" + std::to_string(kvtest::Fnv1a(upload));
    auto pieces = [](int count) {
        std::string out;
        for (int i = 0; i < count; ++i) out += kvtest::Pattern(1000);
        return out;
    };
    for (int i = 0; i < 120; ++i) {
        std::string n = std::to_string(i), get = " HTTP/1.1\r\nHost: x\r\n\r\n";
        switch (i % 6) {
            case 0:
                cases.push_back({"GET " + Ext + "/status?code=200&i=" + n + get, 200, "status 200"});
                break;
            case 1:
                cases.push_back({"POST " + Ext + "/raw/echo?" + n +
                                     " HTTP/1.1\r\nHost: x\r\nContent-Length: 70000\r\n\r\n" + upload,
                                 200, uploaded});
                break;
            case 2:
                cases.push_back({"GET " + Ext + "/raw/chunked?" + std::to_string(i % 7) + get, 200, pieces(i % 7)});
                break;
            case 3:
                cases.push_back({"GET " + Ext + "/big?kb=" + std::to_string(1 + i % 90) + get, 200,
                                 kvtest::Pattern(static_cast<std::size_t>(1 + i % 90) * 1024)});
                break;
            case 4:
                cases.push_back({"GET " + Ext + "/status?code=404" + get, 404, "status 404"});
                break;
            default:
                cases.push_back({"GET " + Ext + "/raw/error" + get, 500, ""});
        }
    }
    std::string all;
    for (const Case& k : cases) all += k.request;
    HttpConnection c(Port());
    ASSERT_TRUE(c.Send(all));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        HttpResponse r = c.Read();
        ASSERT_EQ(r.Status, cases[i].status) << i;
        if (cases[i].status == 500) continue;
        EXPECT_TRUE(r.Body == cases[i].body) << i << ": " << r.Body.size() << " bytes";
    }
    EXPECT_EQ(c.Get(Ext + "/echo").Status, 200);
}

TEST_P(KvHostCalls, LosesAndReordersNothingForAClientThatReadsSlowly) {
    Start();
    // The answers fill the socket long before the client reads: a worker that ends a
    // request then finds the socket full and leaves the rest to the connection.
    constexpr int n = 60;
    std::string all;
    for (int i = 0; i < n; ++i)
        all += "GET " + Ext + "/big?kb=" + std::to_string(40 + i) + " HTTP/1.1\r\nHost: x\r\n\r\n" + "GET " + Ext +
               "/raw/chunked?" + std::to_string(50 + i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    HttpConnection c(Port());
    ASSERT_TRUE(c.Send(all));
    std::this_thread::sleep_for(500ms);
    for (int i = 0; i < n; ++i) {
        HttpResponse big = c.Read();
        ASSERT_EQ(big.Status, 200) << i;
        EXPECT_TRUE(big.Body == kvtest::Pattern(static_cast<std::size_t>(40 + i) * 1024)) << i;
        HttpResponse chunked = c.Read();
        ASSERT_EQ(chunked.Status, 200) << i;
        std::string pieces;
        for (int k = 0; k < 50 + i; ++k) pieces += kvtest::Pattern(1000);
        EXPECT_TRUE(chunked.Body == pieces) << i;
        if (i % 10 == 0) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(c.Get(Ext + "/echo").Status, 200);
}

// --- concurrency ------------------------------------------------------------------------

TEST_F(KvHost, ASlowHandlerDoesNotHoldUpOthers) {
    Start();
    HttpConnection slow(Port());
    ASSERT_TRUE(slow.Send("GET " + Ext + "/gate?name=g1 HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(WaitForFile("g1.waiting"));
    std::vector<std::thread> clients;
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i)
        clients.emplace_back([&] {
            HttpConnection c(Port());
            for (int j = 0; j < 10; ++j) ok += c.Get(Ext + "/echo").Status == 200;
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(ok, 80);
    EXPECT_EQ(slow.Read(false, 50ms).Status, 0);  // still waiting at its gate
    Open("g1");
    HttpResponse r = slow.Read();
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Body, "opened g1");
}

TEST_F(KvHost, QueuesRequestsPastTheWorkersAndCompletesEachOne) {
    Start();
    // 30 requests for 25 workers: five wait in the queue until workers come free.
    constexpr int n = 30;
    std::vector<std::unique_ptr<HttpConnection>> connections;
    for (int i = 0; i < n; ++i) {
        connections.push_back(std::make_unique<HttpConnection>(Port()));
        ASSERT_TRUE(connections.back()->Send("GET " + Ext + "/gate?name=q HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    ASSERT_TRUE(WaitForFile("q.waiting"));
    Open("q");
    for (auto& c : connections) {
        HttpResponse r = c->Read();
        EXPECT_EQ(r.Status, 200);
        EXPECT_EQ(r.Body, "opened q");
    }
}

TEST_F(KvHost, AnswersBusyPastTheBoundOfTheRequestQueue) {
    Start({}, {{"KVTEST_MAX_QUEUED", "2"}});
    // The 25 workers wait at their gates (one after the other: the queue stays short)...
    std::vector<std::unique_ptr<HttpConnection>> running, more;
    for (int i = 0; i < 25; ++i) {
        std::string gate = "w" + std::to_string(i);
        running.push_back(std::make_unique<HttpConnection>(Port()));
        ASSERT_TRUE(running.back()->Send("GET " + Ext + "/gate?name=" + gate + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_TRUE(WaitForFile(gate + ".waiting"));
    }
    // ...then two requests fill the queue, and the third is refused at once.
    for (int i = 0; i < 3; ++i) {
        more.push_back(std::make_unique<HttpConnection>(Port()));
        ASSERT_TRUE(more.back()->Send("GET " + Ext + "/gate?name=more HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    int refused = -1;
    for (int round = 0; round < 300 && refused < 0; ++round)
        for (int i = 0; i < 3 && refused < 0; ++i) {
            HttpResponse r = more[static_cast<std::size_t>(i)]->Read(false, 20ms);
            if (r.Status == 0) continue;
            EXPECT_EQ(r.Status, 503);
            EXPECT_EQ(r.Header("Retry-After"), "1");
            EXPECT_NE(r.Body.find("Too many requests at once"), std::string::npos) << r.Body;
            refused = i;
        }
    ASSERT_GE(refused, 0) << "no request was refused";
    for (int i = 0; i < 25; ++i) Open("w" + std::to_string(i));
    Open("more");
    for (auto& c : running) EXPECT_EQ(c->Read().Status, 200);
    for (int i = 0; i < 3; ++i) {
        if (i == refused) continue;
        EXPECT_EQ(more[static_cast<std::size_t>(i)]->Read().Body, "opened more");
    }
    // The refused connection goes on.
    EXPECT_EQ(more[static_cast<std::size_t>(refused)]->Get(Ext + "/echo").Status, 200);
}

TEST_F(KvHost, StopsAcceptingPastTheConnectionLimitUntilOneCloses) {
    Start({"--max-connections", "2"});
    auto a = std::make_unique<HttpConnection>(Port());
    HttpConnection b(Port());
    EXPECT_EQ(a->Get(Ext + "/echo").Status, 200);
    EXPECT_EQ(b.Get(Ext + "/echo").Status, 200);
    // A third client waits in the listening socket's queue: no answer yet.
    HttpConnection c(Port());
    ASSERT_TRUE(c.Send("GET " + Ext + "/echo?third=1 HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(c.Read(false, 300ms).Status, 0);
    EXPECT_EQ(b.Get(Ext + "/echo").Status, 200);
    a.reset();  // one closes: the third is accepted and answered
    HttpResponse r = c.Read();
    EXPECT_EQ(r.Status, 200);
    EXPECT_NE(r.Body.find("q:third=1"), std::string::npos);
    EXPECT_EQ(b.Get(Ext + "/echo").Status, 200);
}

TEST_F(KvHost, AnswersBusyPastTheLimitOfModuleSets) {
    Start({}, {{"KVTEST_MAX_CONNECTIONS", "2"}, {"KVTEST_MAX_WAIT_MS", "100"}});
    HttpConnection a(Port()), b(Port());
    ASSERT_TRUE(a.Send("GET " + Ext + "/gate?name=busy HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(b.Send("GET " + Ext + "/gate?name=busy HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Once both module sets are taken, a third request waits briefly, then gets 503.
    HttpResponse busy;
    for (int i = 0; i < 300 && busy.Status != 503; ++i) busy = Get(Ext + "/echo");
    EXPECT_EQ(busy.Status, 503);
    EXPECT_EQ(busy.Header("Retry-After"), "1");
    Open("busy");
    EXPECT_EQ(a.Read().Status, 200);
    EXPECT_EQ(b.Read().Status, 200);
    EXPECT_EQ(Get(Ext + "/echo").Status, 200);
}

TEST_F(KvHost, ReusesItsModuleSets) {
    Start();
    HttpConnection c(Port());
    std::string first = c.Get(Ext + "/modules").Body;
    std::string second = c.Get(Ext + "/modules").Body;
    ASSERT_EQ(first.rfind("set=", 0), 0u) << first;
    // One request at a time: the same set serves both, activated once more.
    EXPECT_EQ(first.substr(0, first.find(' ')), second.substr(0, second.find(' ')));
    EXPECT_EQ(std::atoi(second.c_str() + second.find("activations=") + 12),
              std::atoi(first.c_str() + first.find("activations=") + 12) + 1);
}

// --- hostile requests -----------------------------------------------------------------

TEST_F(KvHost, RefusesHostileRequestsWithoutBotheringTheExtension) {
    Start({"--max-body", "40000"});
    std::string big(20000, 'a');
    std::string manyHeaders;
    for (int i = 0; i < 400; ++i) manyHeaders += "X-H" + std::to_string(i) + ": " + std::string(40, 'v') + "\r\n";
    // A chunked body over the limit within the part the host reads itself: the host
    // refuses it before the extension sees it.
    std::string chunkedTooBig = ChunkedPost(Ext + "/raw/echo");
    for (int i = 0; i < 40; ++i) chunkedTooBig += Chunk(std::string(0x8000, 'z'));
    chunkedTooBig += "0\r\n\r\n";
    struct Case {
        std::string name;
        std::string request;
        int status;
    } cases[] = {
        {"garbage", "GARBAGE\r\n\r\n", 400},
        {"no version", "GET " + Ext + "/echo\r\n\r\n", 400},
        {"bad version", "GET " + Ext + "/echo HTTP/9.9\r\nHost: x\r\n\r\n", 400},
        {"space in target", "GET " + Ext + "/e cho HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"no host", "GET " + Ext + "/echo HTTP/1.1\r\n\r\n", 400},
        {"relative target", "GET kvTestExtension.dll/echo HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"absolute target", "GET http://x" + Ext + "/echo HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"broken escape", "GET " + Ext + "/a%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"cut escape", "GET " + Ext + "/a%4 HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"encoded slash", "GET " + Ext + "/..%2Fsecret HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"encoded slash in mount", "GET /kvTestExtension.dll%2Fecho HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"encoded backslash", "GET " + Ext + "/a%5C..%5Cb HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"dot dot", "GET " + Ext + "/../x HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"encoded dot dot", "GET " + Ext + "/a/%2e%2e/b HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"nul", "GET " + Ext + "/a%00b HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"bad content length", "POST " + Ext + "/echo HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", 400},
        {"two content lengths",
         "POST " + Ext + "/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
        {"bad chunk", "POST " + Ext + "/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
        {"huge header", "GET " + Ext + "/echo HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n", 431},
        {"many headers", "GET " + Ext + "/echo HTTP/1.1\r\nHost: x\r\n" + manyHeaders + "\r\n", 431},
        {"huge target", "GET " + Ext + "/" + big + " HTTP/1.1\r\nHost: x\r\n\r\n", 431},
        {"huge declared body", "POST " + Ext + "/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000000\r\n\r\n",
         413},
        {"chunked body over the limit", chunkedTooBig, 413},
        // Only "chunked" is read: a proxy in front might end the request elsewhere.
        {"gzip then chunked",
         "POST " + Ext + "/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         501},
        {"gzip with a length",
         "POST " + Ext + "/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello", 501},
        {"chunked twice in one field",
         "POST " + Ext + "/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", 501},
        // A folded line, which the parser would join to the one before.
        {"folded header", "GET " + Ext + "/echo HTTP/1.1\r\nHost: x\r\nX-A: one\r\n two\r\n\r\n", 400},
        {"folded by a tab", "GET " + Ext + "/echo HTTP/1.1\r\nX-A: one\r\n\ttwo\r\nHost: x\r\n\r\n", 400},
        {"blank before the first header", "GET " + Ext + "/echo HTTP/1.1\r\n Host: x\r\n\r\n", 400},
    };
    int before = Count();
    for (const Case& k : cases) {
        HttpConnection c(Port());
        ASSERT_TRUE(c.Send(k.request) || k.status == 413) << k.name;
        HttpResponse r = c.Read();
        EXPECT_EQ(r.Status, k.status) << k.name;
        EXPECT_TRUE(c.ClosedByServer()) << k.name;
    }
    // Only the two count requests reached the extension, and it still serves.
    EXPECT_EQ(Count(), before + 1);
    EXPECT_EQ(Get(Ext + "/echo").Status, 200);
}

TEST_F(KvHost, TimesOutSlowAndIdleClients) {
    Start({"--header-timeout", "300", "--io-timeout", "300"});
    {
        HttpConnection c(Port());  // sends nothing: closed without an answer
        EXPECT_TRUE(c.ClosedByServer());
        EXPECT_EQ(c.Read().Status, 0);
    }
    {
        HttpConnection c(Port());  // half a request line
        ASSERT_TRUE(c.Send("GET " + Ext + "/ec"));
        EXPECT_EQ(c.Read().Status, 408);
        EXPECT_TRUE(c.ClosedByServer());
    }
    {
        HttpConnection c(Port());  // a body that stops coming before the block is full
        ASSERT_TRUE(c.Send("POST " + Ext + "/raw/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789"));
        EXPECT_EQ(c.Read().Status, 408);
        EXPECT_TRUE(c.ClosedByServer());
    }
    {
        // A body that stops coming while the extension reads it: 408 in place of the
        // extension's answer.
        HttpConnection c(Port());
        std::string part = kvtest::Pattern(60000);
        ASSERT_TRUE(c.Send("POST " + Ext + "/raw/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n" + part));
        HttpResponse r = c.Read();
        EXPECT_EQ(r.Status, 408);
        EXPECT_EQ(r.Header("Connection"), "close");
        EXPECT_TRUE(c.ClosedByServer());
    }
    {
        HttpConnection c(Port());  // a client that does not read its 64 MiB answer
        ASSERT_TRUE(c.Send("GET " + Ext + "/big?kb=65536 HTTP/1.1\r\nHost: x\r\n\r\n"));
        std::this_thread::sleep_for(1500ms);
    }
    EXPECT_EQ(Get(Ext + "/echo").Status, 200);
}

// --- start, stop and the supervisor -----------------------------------------------------

TEST_F(KvHost, StopsCleanlyWithARequestInFlight) {
    Start();
    HttpConnection idle(Port());
    EXPECT_EQ(idle.Get(Ext + "/echo").Status, 200);
    HttpConnection busy(Port());
    ASSERT_TRUE(busy.Send("GET " + Ext + "/gate?name=stop HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(WaitForFile("stop.waiting"));
    ASSERT_EQ(kill(host->Pid(), SIGTERM), 0);
    EXPECT_TRUE(idle.ClosedByServer());              // an idle connection is closed at once
    EXPECT_FALSE(WaitForFile("terminated", 200ms));  // the extension lives while a request runs
    Open("stop");
    HttpResponse r = busy.Read();
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Body, "opened stop");
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_EQ(host->Wait(60s), 0) << host->Stderr();
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "terminated"));  // TerminateExtension ran
    EXPECT_FALSE(HttpConnection(Port()).Connected());
}

TEST_F(KvHost, WritesOneAccessLogLinePerRequest) {
    Start();
    Get(Ext + "/echo?a=1");
    Get("/nowhere");
    HttpConnection c(Port());
    c.Send("GARBAGE\r\n\r\n");
    c.Read();
    ASSERT_EQ(host->Stop(SIGTERM), 0);
    std::string log = host->Stdout();
    EXPECT_NE(log.find("127.0.0.1 - - ["), std::string::npos) << log;
    EXPECT_NE(log.find("] \"GET /kvTestExtension.dll/echo?a=1 HTTP/1.1\" 200 "), std::string::npos) << log;
    EXPECT_NE(log.find("] \"GET /nowhere HTTP/1.1\" 404 "), std::string::npos) << log;
    EXPECT_NE(log.find("] \"-\" 400 "), std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3);
}

TEST_F(KvHost, SupervisorRestartsTheServerAfterACrash) {
    Start({"--supervise"});
    EXPECT_EQ(Get(Ext + "/echo").Status, 200);
    HttpResponse crashed = Get(Ext + "/crash");
    EXPECT_EQ(crashed.Status, 0);  // the connection ends with the process
    ASSERT_TRUE(host->WaitForStderr("died from signal")) << host->Stderr();
    HttpResponse again;
    for (int i = 0; i < 300 && again.Status != 200; ++i) {
        again = Get(Ext + "/echo");
        if (again.Status != 200) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(again.Status, 200);  // same port, a new serving process
    EXPECT_EQ(host->Stop(SIGTERM), 0) << host->Stderr();
}

TEST(KvHostStart, RefusesWhatItCannotLoad) {
    struct Case {
        std::string extension;
        std::string message;
    } cases[] = {
        {"/nonexistent/kvNone.so", "cannot load /nonexistent/kvNone.so"},
        {(KvHostProcess::BinaryFolder() / "kvCore.so").string(), "is not a web server extension"},
    };
    for (const Case& k : cases) {
        KvHostProcess host({k.extension});
        EXPECT_EQ(host.Wait(30s), 1) << k.extension;
        EXPECT_NE(host.Stderr().find(k.message), std::string::npos) << host.Stderr();
    }
    KvHostProcess bad({"--port-x", "1"});
    EXPECT_EQ(bad.Wait(30s), 2);
}

// Two listeners: each serves its own mounts only, the port file names both, and every
// extension is told where each mount listens.
TEST(KvHostStart, ServesEachGroupOfExtensionsOnItsOwnListener) {
    kvtest::TempDir dir;
    const auto other = dir.path() / "kvOther.so";
    std::filesystem::copy_file(KvHostProcess::BinaryFolder() / "kvTestExtension.so", other);
    KvHostProcess host({(KvHostProcess::BinaryFolder() / "kvTestExtension.so").string(), "--listen", "127.0.0.1:0",
                        other.string()});
    ASSERT_TRUE(host.Started()) << host.Stderr();
    const std::uint16_t first = host.PortOf("kvTestExtension.so"), second = host.PortOf("kvOther.so");
    ASSERT_NE(first, 0);
    ASSERT_NE(second, 0);
    EXPECT_NE(first, second);
    EXPECT_EQ(host.Port(), first);
    EXPECT_EQ(HttpGet(first, Ext + "/echo").Status, 200);
    EXPECT_EQ(HttpGet(first, "/kvOther.dll/echo").Status, 404);
    EXPECT_EQ(HttpGet(second, "/kvOther.dll/echo").Status, 200);
    EXPECT_EQ(HttpGet(second, Ext + "/echo").Status, 404);

    const std::string mounts = Ext + " 127.0.0.1:" + std::to_string(first) + "\n/kvOther.dll 127.0.0.1:" +
                               std::to_string(second) + "\n";
    for (auto [port, path] : {std::pair{first, Ext}, std::pair{second, std::string("/kvOther.dll")}}) {
        HttpResponse r = HttpGet(port, path + "/raw/vars?KV_MOUNTS");
        EXPECT_EQ(r.Body, "KV_MOUNTS=" + mounts + "\n") << path;
    }
    const std::string lines = kvtest::ReadFileBytes(host.Folder() / "port");
    EXPECT_EQ(lines, "127.0.0.1:" + std::to_string(first) + " " +
                         (KvHostProcess::BinaryFolder() / "kvTestExtension.so").string() + "\n127.0.0.1:" +
                         std::to_string(second) + " " + other.string() + "\n");
    EXPECT_TRUE(host.WaitForStderr("serving http://127.0.0.1:" + std::to_string(second) + "/kvOther.dll/\n"))
        << host.Stderr();
    // The root of a listener sends a reader to its one mount.
    for (auto [port, path] : {std::pair{first, Ext}, std::pair{second, std::string("/kvOther.dll")}}) {
        HttpResponse r = HttpGet(port, "/");
        EXPECT_EQ(r.Status, 302) << path;
        EXPECT_EQ(r.Header("Location"), path + "/");
    }
    EXPECT_EQ(host.Stop(SIGTERM), 0) << host.Stderr();
}

TEST(KvHostStart, RefusesOneExtensionMountedOnTwoListeners) {
    const std::string ext = (KvHostProcess::BinaryFolder() / "kvTestExtension.so").string();
    KvHostProcess host({ext, "--listen", "127.0.0.1:0", ext});
    EXPECT_EQ(host.Wait(30s), 1);
    EXPECT_NE(host.Stderr().find("two extensions would be mounted at /kvTestExtension.dll"), std::string::npos)
        << host.Stderr();
}

TEST(KvHostStart, ServesNotFoundWithoutExtensions) {
    KvHostProcess host({});
    ASSERT_TRUE(host.Started());
    EXPECT_EQ(HttpGet(host.Port(), "/kvShell.dll/").Status, 404);
    EXPECT_EQ(HttpGet(host.Port(), "/").Status, 404);
    EXPECT_EQ(host.Stop(SIGTERM), 0);
}

// A listener of two extensions lists them at its root, on a kept-alive connection, and
// what is not a GET or HEAD of the root is refused as before.
TEST(KvHostStart, TheRootOfAListenerOfSeveralExtensionsLinksEach) {
    kvtest::TempDir dir;
    const auto other = dir.path() / "kvOther.so";
    std::filesystem::copy_file(KvHostProcess::BinaryFolder() / "kvTestExtension.so", other);
    KvHostProcess host({(KvHostProcess::BinaryFolder() / "kvTestExtension.so").string(), other.string()});
    ASSERT_TRUE(host.Started()) << host.Stderr();
    HttpConnection c(host.Port());
    HttpResponse page = c.Get("/");
    EXPECT_EQ(page.Status, 200);
    EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
    for (const std::string& link : {Ext + "/", std::string("/kvOther.dll/")})
        EXPECT_NE(page.Body.find("<a href=\"" + link + "\">"), std::string::npos) << page.Body;
    ASSERT_TRUE(c.Send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n"));
    HttpResponse head = c.Read(true);
    EXPECT_EQ(head.Status, 200);
    EXPECT_EQ(head.Header("Content-Length"), std::to_string(page.Body.size()));
    EXPECT_EQ(c.Request("POST", "/", "x").Status, 404);
    EXPECT_EQ(HttpGet(host.Port(), "/kvOther.dll/echo").Status, 200);
    EXPECT_TRUE(host.WaitForStderr("serving http://127.0.0.1:" + std::to_string(host.Port()) + Ext + "/\n"));
    EXPECT_EQ(host.Stop(SIGTERM), 0) << host.Stderr();
}

// Without a folder of its own the test extension writes nothing where it runs: no end
// marker, no gate files.
TEST(KvHostStart, TheTestExtensionWritesItsFilesOnlyIntoTheFolderItIsGiven) {
    kvtest::TempDir work;
    KvHostProcess host({(KvHostProcess::BinaryFolder() / "kvTestExtension.so").string()}, {{"KVTEST_DIR", ""}},
                       work.path());
    ASSERT_TRUE(host.Started()) << host.Stderr();
    EXPECT_EQ(HttpGet(host.Port(), Ext + "/gate?name=g").Status, 500);
    EXPECT_EQ(host.Stop(SIGTERM), 0) << host.Stderr();
    EXPECT_TRUE(std::filesystem::is_empty(work.path()));
}

}  // namespace
