#include <gtest/gtest.h>

#include "Host/kvHostRoot.h"

namespace {

using namespace kv::host;

TEST(ListenerRoot, SendsAReaderToTheOneMountOrListsThemAndLeavesAllElseToTheRefusal) {
    const std::vector<std::string> one{"/kvShell.dll"}, two{"/kvShell.dll", "/a b&c.dll"}, none{};
    struct Case {
        const char* method;
        const char* path;
        bool hasBody;
        const std::vector<std::string>* mounts;
        int status;  // 0: no page
        std::string location;
        std::vector<std::string> inBody;
    } cases[] = {
        {"GET", "/", false, &one, 302, "/kvShell.dll/", {"<a href=\"/kvShell.dll/\">"}},
        {"HEAD", "/", false, &one, 302, "/kvShell.dll/", {}},
        // Names are escaped for the address and for the page.
        {"GET", "/", false, &two, 200, "",
         {"<a href=\"/kvShell.dll/\">/kvShell.dll/</a>", "<a href=\"/a%20b%26c.dll/\">/a%20b%26c.dll/</a>"}},
        {"GET", "/", false, &none, 0, "", {}},
        {"POST", "/", true, &one, 0, "", {}},
        {"GET", "/", true, &one, 0, "", {}},
        {"DELETE", "/", false, &one, 0, "", {}},
        {"GET", "/index.html", false, &one, 0, "", {}},
        {"GET", "//", false, &one, 0, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " with " + std::to_string(c.mounts->size()) + " mounts");
        THostPage page;
        page.Status = -1;
        const bool answered = ListenerRootPage(c.method, c.path, c.hasBody, *c.mounts, page);
        EXPECT_EQ(answered, c.status != 0);
        if (!answered) {
            EXPECT_EQ(page.Status, -1);  // untouched
            continue;
        }
        EXPECT_EQ(page.Status, c.status);
        EXPECT_EQ(page.Head, std::string(c.method) == "HEAD");
        std::string location;
        for (const auto& [name, value] : page.Fields)
            if (name == "Location") location = value;
        EXPECT_EQ(location, c.location);
        for (const std::string& text : c.inBody) EXPECT_NE(page.Body.find(text), std::string::npos) << page.Body;
    }
}

TEST(ListenerRoot, TheAnswerOfAHeadSaysTheLengthAndSendsNoBody) {
    THostPage page;
    ASSERT_TRUE(ListenerRootPage("GET", "/", false, {"/kvShell.dll"}, page));
    const std::string get = HostPageAnswer(page, true);
    page.Head = true;
    const std::string head = HostPageAnswer(page, false);
    const std::string length = "Content-Length: " + std::to_string(page.Body.size()) + "\r\n";
    EXPECT_TRUE(get.starts_with("HTTP/1.1 302 Found\r\n")) << get;
    EXPECT_TRUE(get.ends_with("\r\n\r\n" + page.Body)) << get;
    EXPECT_NE(get.find("\r\nLocation: /kvShell.dll/\r\n"), std::string::npos) << get;
    EXPECT_EQ(get.find("Connection: close"), std::string::npos) << get;
    EXPECT_NE(get.find(length), std::string::npos) << get;
    EXPECT_TRUE(head.ends_with("Connection: close\r\n\r\n")) << head;
    EXPECT_NE(head.find(length), std::string::npos) << head;
}

TEST(ServingReport, NamesTheAddressOfEachMount) {
    EXPECT_EQ(ServingReport("127.0.0.1:8080", {"/kvShell.dll"}), "kvhost: serving http://127.0.0.1:8080/kvShell.dll/\n");
    EXPECT_EQ(ServingReport("[::1]:81", {"/kvShell.dll", "/kvAdmin.dll"}),
              "kvhost: serving http://[::1]:81/kvShell.dll/\nkvhost: serving http://[::1]:81/kvAdmin.dll/\n");
    EXPECT_EQ(ServingReport("127.0.0.1:8080", {}), "kvhost: serving http://127.0.0.1:8080/ (no web extension)\n");
}

}  // namespace
