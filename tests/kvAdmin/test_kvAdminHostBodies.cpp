// End to end: kvhost serving kvAdmin.so against clients that send request bodies slowly,
// or large ones without the right to: the login page answers while slow bodies come, a
// large upload that may not be sent is answered before its body, and an administrator's
// large upload is still read and stored. A style sheet asked for again with the tag of
// the browser's copy is answered 304 without a body, on a connection that goes on.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "Platform/Host/kvTestPattern.h"
#include "fixtures/kvDataFiles.h"
#include "fixtures/kvHostProcess.h"
#include "fixtures/kvTempDir.h"
#include "fixtures/web/kvHttpBrowser.h"
#include "kvAdminHostFolder.h"
#include "rkStoredPassword.h"

namespace {

namespace fs = std::filesystem;
using kvtest::Browser;
using kvtest::HttpConnection;
using kvtest::HttpResponse;
using namespace std::chrono_literals;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

const std::string kLoginCaption = "Log in to Administration";
const std::string kBoundary = "kvSlowBoundary";

// The header of a multipart upload of the declared length, and the start of its file part.
std::string UploadHeader(const std::string& page, const std::string& length, const std::string& extra = {}) {
    return "POST /kvAdmin.dll/" + page + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=" +
           kBoundary + "\r\nContent-Length: " + length + "\r\n" + extra + "\r\n";
}
std::string FilePartStart() {
    return "--" + kBoundary +
           "\r\nContent-Disposition: form-data; name=\"FileField\"; filename=\"a.chm\"\r\n"
           "Content-Type: application/octet-stream\r\n\r\n";
}

class AdminHostBodies : public ::testing::Test {
protected:
    void SetUp() override {
        bin = kvadmintest::AdminModuleFolder(root.path(), "chief", "chief-pw");
        kvtest::RewriteFile(bin / "Data" / "kvUsers.xml",
                            kvtest::UsersXml({{"chief", kv::MakeStoredPassword("chief-pw", 1000), "TRUE",
                                               "c@example.org", "20240101T10:00:00:000", "20240101T10:00:00:000", "TRUE"},
                                              {"mod", kv::MakeStoredPassword("mod-pw", 1000), "FALSE", "m@example.org",
                                               "20240101T10:00:00:000", "20240101T10:00:00:000", "TRUE"}}));
    }
    void Start(std::vector<std::string> options = {}) {
        options.insert(options.begin(), "--no-access-log");
        options.push_back((bin / "kvAdmin.so").string());
        host = std::make_unique<kvtest::KvHostProcess>(options);
        ASSERT_TRUE(host->Started()) << host->Stderr();
    }
    void TearDown() override {
        if (host && host->Started()) {
            EXPECT_EQ(host->Stop(SIGTERM), 0) << host->Stderr();
        }
    }
    // A browser logged in as the user.
    std::unique_ptr<Browser> LogIn(const std::string& user, const std::string& password) {
        auto b = std::make_unique<Browser>(host->Port());
        HttpResponse home = b->Submit(b->Get("/kvAdmin.dll/ManageHelp"), "Login.", {{"UserName", user}, {"Password", password}});
        EXPECT_FALSE(Has(home.Body, kLoginCaption)) << home.Body;
        return b;
    }
    static std::string CookieHeader(const Browser& b) {
        std::string h;
        for (const auto& [n, v] : b.Jar) h += (h.empty() ? "Cookie: " : "; ") + n + "=" + v;
        return h.empty() ? h : h + "\r\n";
    }

    kvtest::TempDir root;
    fs::path bin;
    std::unique_ptr<kvtest::KvHostProcess> host;
};

TEST_F(AdminHostBodies, TheLoginPageAnswersWhileSlowBodiesCome) {
    Start({"--io-timeout", "1500", "--min-body-rate", "40000"});
    // 30 clients, more than the workers: half declare a 10 MB upload to the sites page,
    // half a login form of 900 KB; each sends 60 KB, then one byte every 100 ms.
    constexpr int n = 30;
    std::vector<std::unique_ptr<HttpConnection>> slow;
    for (int i = 0; i < n; ++i) {
        slow.push_back(std::make_unique<HttpConnection>(host->Port()));
        std::string start =
            i % 2 == 0 ? UploadHeader("ManageHelp", "10000000") + FilePartStart() + kvtest::Pattern(60000)
                       : "POST /kvAdmin.dll/Login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                         "application/x-www-form-urlencoded\r\nContent-Length: 900000\r\n\r\nUserName=" +
                             std::string(60000, 'a');
        ASSERT_TRUE(slow.back()->Send(start));
    }
    struct TTrickle {
        std::atomic<bool> stop{false};
        std::thread thread;
        ~TTrickle() {
            stop = true;
            thread.join();
        }
    } trickle;
    trickle.thread = std::thread([&] {
        while (!trickle.stop) {
            for (auto& c : slow) c->Send("a");
            std::this_thread::sleep_for(100ms);
        }
    });

    // Meanwhile the login page answers at once, and a login goes through.
    HttpConnection page(host->Port());
    ASSERT_TRUE(page.Send("GET /kvAdmin.dll/Login HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    HttpResponse login = page.Read(false, 5s);
    ASSERT_EQ(login.Status, 200);
    EXPECT_TRUE(Has(login.Body, kLoginCaption)) << login.Body;
    LogIn("chief", "chief-pw");

    // The uploads without a login got the login page without their bodies being read;
    // the slow forms, read by kvhost, are cut off for their rate.
    for (int i = 0; i < n; ++i) {
        HttpResponse r = slow[static_cast<std::size_t>(i)]->Read(false, 10s);
        if (i % 2 == 0) {
            EXPECT_EQ(r.Status, 200) << i;
            EXPECT_TRUE(Has(r.Body, kLoginCaption)) << i;
        } else {
            EXPECT_EQ(r.Status, 408) << i;
        }
        EXPECT_EQ(r.Header("Connection"), "close") << i;
    }
}

TEST_F(AdminHostBodies, ALargeUploadThatMayNotBeSentIsAnsweredBeforeItsBody) {
    Start();
    std::unique_ptr<Browser> moderator = LogIn("mod", "mod-pw");
    struct Case {
        std::string name, page, headers;
        int status;
        std::string inBody;
    } cases[] = {
        {"without a login", "ManageHelp", "", 200, kLoginCaption},
        {"without a login, waiting for 100 Continue", "UploadHelp", "Expect: 100-continue\r\n", 200, kLoginCaption},
        {"to the login page", "Login", "", 413, "taken from logged-in users only"},
        {"from a Moderator to the users page", "ManageUsers", CookieHeader(*moderator), 403, "not allowed"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        HttpConnection c(host->Port());
        ASSERT_TRUE(c.Send(UploadHeader(k.page, "200000000", k.headers)));
        HttpResponse r = c.Read(false, 10s);
        EXPECT_EQ(r.Status, k.status);
        EXPECT_TRUE(Has(r.Body, k.inBody)) << r.Body;
        EXPECT_TRUE(r.Interim.empty());
        EXPECT_EQ(r.Header("Connection"), "close");
        EXPECT_TRUE(c.ClosedByServer(10s));
    }
    EXPECT_FALSE(fs::exists(bin / "Data" / ".upload") && !fs::is_empty(bin / "Data" / ".upload"));
}

TEST_F(AdminHostBodies, AnAdministratorsLargeUploadIsReadAndStored) {
    Start();
    std::unique_ptr<Browser> chief = LogIn("chief", "chief-pw");
    HttpResponse edit = chief->Submit(chief->Get("/kvAdmin.dll/ManageHelp"), "SitesPageModule.NodesAdapter.NewRow");
    HttpResponse upload = chief->Submit(edit, "SitesPageModule.NodesAdapter.ApplyAndUpload", {{"name", "big"}});
    ASSERT_TRUE(Has(upload.Body, "Specify Help File")) << upload.Body;
    // A help file's upload is checked for its format's signature only.
    const std::string content = "ITSF" + kvtest::Pattern(3u << 20);
    HttpResponse uploaded = chief->Submit(upload, "UploadHelp.UploadAdapter.UploadMore", {},
                                          {{"FileField", "big.chm", "application/octet-stream", content}});
    EXPECT_TRUE(Has(uploaded.Body, "The help file has been uploaded successfully.")) << uploaded.Body;
    EXPECT_TRUE(kvtest::ReadFileBytes(bin / "Data" / "big" / "en-us" / "big.chm") == content);
}

TEST_F(AdminHostBodies, AStyleSheetIsSentAgainOnlyWhenTheBrowsersCopyIsNotIt) {
    Start();
    HttpConnection c(host->Port());
    ASSERT_TRUE(c.Connected());
    const std::string target = "/kvAdmin.dll/resources/?kvAdmin.css";
    HttpResponse first = c.Get(target);
    ASSERT_EQ(first.Status, 200);
    EXPECT_EQ(first.Header("Cache-Control"), "public, no-cache");
    const std::string tag = first.Header("ETag");
    ASSERT_FALSE(tag.empty());
    ASSERT_TRUE(Has(first.Body, ".dialogBox")) << first.Body;
    HttpResponse same = c.Get(target, "If-None-Match: " + tag + "\r\n");
    EXPECT_EQ(same.Status, 304);
    EXPECT_EQ(same.Body, "");
    EXPECT_EQ(same.Header("ETag"), tag);
    // An older library's copy: the bytes come again, on the same connection.
    HttpResponse older = c.Get(target, "If-None-Match: \"0123456789abcdef\"\r\n");
    EXPECT_EQ(older.Status, 200);
    EXPECT_EQ(older.Body, first.Body);
}

}  // namespace
