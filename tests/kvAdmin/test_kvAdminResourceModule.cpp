// The page "resources" and the image producer: items of kvResources with their MIME
// types, 404 for what the library lacks, and the producer's one address.
#include "kvAdminApp.h"
#include "kvImageProducer.h"
#include "kvResAPI.h"

namespace {

using namespace kvadmintest;
using kvtest::DriverAnswer;
using kvtest::WebDriver;

class AdminResources : public AdminApp {};

TEST_F(AdminResources, ItemsComeWithTheirTypeAndMissingOnesAnswerNotFound) {
    const struct {
        std::string query, type;
        int status;
    } cases[] = {
        {"images/ok.gif", "image/gif", 200},
        {"images/login-header.gif", "image/gif", 200},
        {"kvAdmin.css", "text/css", 200},
        {"images/none.gif", "image/gif", 404},
        {"", "text/html", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        WebDriver d(handler);
        DriverAnswer a = d.Get("/resources", c.query);
        EXPECT_EQ(a.Status, c.status);
        EXPECT_EQ(a.Header("Content-Type").substr(0, c.type.size()), c.type);
        if (c.status == 200) EXPECT_EQ(a.Body, kv::ResourceToStream(c.query)->str());
        else EXPECT_EQ(a.Body, "");
    }
}

// The items keep their addresses from one library to the next: the browser keeps its
// copy but asks each time, and gets the bytes again only when its copy's tag is not the
// item's, as after an upgrade.
TEST_F(AdminResources, ACopyIsKeptOnlyWhileItsTagIsTheItemsTag) {
    WebDriver d(handler);
    DriverAnswer css = d.Get("/resources", "kvAdmin.css"), image = d.Get("/resources", "images/ok.gif");
    ASSERT_EQ(css.Status, 200);
    EXPECT_EQ(css.Header("Cache-Control"), "public, no-cache");
    const std::string tag = css.Header("ETag");
    ASSERT_EQ(tag.size(), 18u) << tag;
    EXPECT_EQ(tag.front(), '"');
    EXPECT_EQ(tag.back(), '"');
    EXPECT_NE(image.Header("ETag"), tag);
    EXPECT_EQ(d.Get("/resources", "kvAdmin.css").Header("ETag"), tag);
    const struct {
        std::string ifNoneMatch;
        int status;
    } cases[] = {
        {tag, 304},
        {"W/" + tag, 304},
        {"\"0123456789abcdef\", " + tag, 304},
        {"*", 304},
        {"\"0123456789abcdef\"", 200},   // the copy of an older library
        {image.Header("ETag"), 200},     // another item's tag
        {tag.substr(0, 17), 200},        // a tag cut short
        {"", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ifNoneMatch);
        kvtest::DriverRequest r;
        r.PathInfo = "/resources";
        r.Query = "kvAdmin.css";
        r.Headers = {{"If-None-Match", c.ifNoneMatch}};
        DriverAnswer a = d.Send(std::move(r));
        EXPECT_EQ(a.Status, c.status);
        EXPECT_EQ(a.Header("ETag"), tag);
        EXPECT_EQ(a.Header("Cache-Control"), "public, no-cache");
        EXPECT_EQ(a.Body, c.status == 200 ? css.Body : "");
    }
}

TEST_F(AdminResources, NamesAreLookedUpInTheLibraryNeverInTheDataFolder) {
    // The data folder's users file names the test's users; the library's item of the
    // same name holds none.
    for (const std::string& query : std::vector<std::string>{"../kvUsers.xml", "%2e%2e/kvUsers.xml", dir.path().string() + "/kvUsers.xml"}) {
        SCOPED_TRACE(query);
        WebDriver d(handler);
        DriverAnswer a = d.Get("/resources", query);
        EXPECT_FALSE(Has(a.Body, "admin"));
        EXPECT_FALSE(Has(a.Body, "pbkdf2"));
    }
}

TEST(AdminImageProducer, AnyImageOfAProducerHasItsOneAddressAndEventNamesGiveTheirKinds) {
    EXPECT_EQ(kv::ImageEventKind("ONMOUSEOVER"), 1);
    EXPECT_EQ(kv::ImageEventKind("onmouseout"), 2);
    EXPECT_EQ(kv::ImageEventKind("OnMouseDown"), 3);
    EXPECT_EQ(kv::ImageEventKind(""), 0);
    EXPECT_EQ(kv::ImageEventKind("onclick"), 0);
    kv::TImageProducer producer("resources/?images/delete.gif");
    std::string url;
    for (const char* event : {"", "onmouseover", "onclick"}) {
        EXPECT_TRUE(kv::TImageObject(&producer, "x", "Delete", event).ImageURL(url));
        EXPECT_EQ(url, "resources/?images/delete.gif");
    }
    kv::web::TBaseImageProducer none;
    EXPECT_FALSE(kv::TImageObject(&none, "x", "Delete").ImageURL(url));
    EXPECT_EQ(none.ImagesKind(), "EventImages");
}

}  // namespace
