#include <gtest/gtest.h>

#include "fixtures/resources/kvFakeResources.h"
#include "kvResAPI.h"

namespace {

TEST(ResourceToStream, CopiesPresentItemsAndFreesThem) {
    kvtest::SetFakeResources({{"kvAbout_html", "<html>about</html>"},
                              {"empty.txt", ""},
                              {"kvNodes.xml", "<nodes/>"},
                              {"binary.gif", std::string("GIF89a\0\xFF", 8)}});
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"kvAbout_html", "<html>about</html>"},
        {"KVABOUT_HTML", "<html>about</html>"},
        {"binary.gif", std::string("GIF89a\0\xFF", 8)},
        {"empty.txt", ""},
        {"missing", ""},
        {"", ""},
        // Data files are asked for by their full local path.
        {"/srv/kv/Data/kvNodes.xml", "<nodes/>"},
        {"C:\\kv\\Data\\kvNodes.xml", "<nodes/>"},
        {"/srv/kv/Data/kvUsers.xml", ""},
    };
    for (const auto& c : cases) {
        auto stream = kv::ResourceToStream(c.name);
        ASSERT_TRUE(stream) << c.name;
        EXPECT_EQ(stream->tellg(), 0) << c.name;
        EXPECT_EQ(stream->str(), c.bytes) << c.name;
        EXPECT_EQ(kvtest::OutstandingFakeResources(), 0) << c.name << ": item not given back";
    }
    // The stream is the caller's: it can be read from its start and written.
    auto stream = kv::ResourceToStream("kvAbout_html");
    std::string first;
    *stream >> first;
    EXPECT_EQ(first, "<html>about</html>");
    stream->clear();
    *stream << " more";
    EXPECT_EQ(stream->str(), "<html>about</html> more");
}

}  // namespace
