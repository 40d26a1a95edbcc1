#include <gtest/gtest.h>

#include <cstring>
#include <span>

#include "kvResourceIndex.h"

namespace {

using namespace kv::res;

const unsigned char kAbout[] = "<html>";
const unsigned char kNodes[] = "<nodes/>";
const unsigned char kLogo[] = "GIF89a";
const unsigned char kIndex0[] = "zero";
const unsigned char kIndex1[] = "one";

const TkvResourceItem kItems[] = {
    {"kvAbout_html", kAbout, sizeof kAbout - 1},
    {"kvNodes.xml", kNodes, sizeof kNodes - 1},
    {"images/delete.gif", kLogo, sizeof kLogo - 1},
    {"empty.txt", kAbout, 0},
};
const TkvResourceItem kParts[] = {
    {"0/index.html", kIndex0, sizeof kIndex0 - 1},
    {"0/images/logo.gif", kLogo, sizeof kLogo - 1},
    {"1/index.html", kIndex1, sizeof kIndex1 - 1},
    {"index.html", kIndex1, 1},
};
const TkvThemePartList kThemes[] = {
    {"0", "index.html\r\nimages/logo.gif\r\n"},
    {"1", "index.html\r\n"},
};
const TkvResourceTable kTable{kItems, kParts, kThemes};

std::string Bytes(const void* data, std::int32_t size) {
    return std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

struct Lookup {
    const char* name;
    bool found;
    std::string bytes;
};
using GetCall = bool (*)(const TkvResourceIndex&, const char*, const void**, std::int32_t*) noexcept;

// Runs each lookup through the call: a found item hands out its bytes, a missing one
// answers false with no data; freeing clears the pointer.
void CheckLookups(const TkvResourceIndex& index, GetCall get, std::span<const Lookup> cases) {
    for (const auto& c : cases) {
        const void* data = reinterpret_cast<const void*>(0x1);
        std::int32_t size = -7;
        EXPECT_EQ(get(index, c.name, &data, &size), c.found) << c.name;
        if (c.found) {
            EXPECT_EQ(Bytes(data, size), c.bytes) << c.name;
            FreeItem(&data);
        } else {
            EXPECT_EQ(size, 0) << c.name;
        }
        EXPECT_EQ(data, nullptr) << c.name;
    }
}

TEST(ResourceIndex, FindsItemsByNameAndDataFilesByTheirPath) {
    TkvResourceIndex index(kTable);
    const Lookup cases[] = {
        {"kvAbout_html", true, "<html>"},
        {"KVABOUT_HTML", true, "<html>"},
        {"images/delete.gif", true, "GIF89a"},
        {"images\\delete.gif", true, "GIF89a"},
        {"empty.txt", true, ""},
        {"/srv/kv/Data/kvNodes.xml", true, "<nodes/>"},
        {"C:\\Program Files\\kv\\Data\\kvNodes.xml", true, "<nodes/>"},
        {"Data/KVNODES.XML", true, "<nodes/>"},
        {"missing", false, ""},
        {"/srv/kv/Data/missing.xml", false, ""},
        {"/srv/kv/Data/", false, ""},
        {"", false, ""},
        {"delete.gif", false, ""},
        {"kvAbout_html/", false, ""},
    };
    CheckLookups(index, GetResource, cases);
}

TEST(ResourceIndex, FindsThemePartsAndPartLists) {
    TkvResourceIndex index(kTable);
    const Lookup cases[] = {
        {"0/index.html", true, "zero"},
        {"0/images/logo.gif", true, "GIF89a"},
        {"0\\images\\logo.gif", true, "GIF89a"},
        {"1/index.html", true, "one"},
        {"index.html", true, "o"},  // a part without a theme id
        {"1/images/logo.gif", false, ""},
        {"2/index.html", false, ""},
        {"0/", false, ""},
        {"logo.gif", false, ""},
        {"/x/0/index.html", false, ""},
    };
    CheckLookups(index, GetThemePart, cases);
    EXPECT_STREQ(GetThemeParts(index, "0"), "index.html\r\nimages/logo.gif\r\n");
    EXPECT_STREQ(GetThemeParts(index, "1"), "index.html\r\n");
    EXPECT_EQ(GetThemeParts(index, "kv_custom2"), nullptr);
    EXPECT_EQ(GetThemeParts(index, ""), nullptr);
    EXPECT_EQ(GetThemeParts(index, nullptr), nullptr);
}

TEST(ResourceIndex, RefusesNullArgumentsAndAnEmptyTable) {
    TkvResourceIndex index(kTable);
    const void* data = nullptr;
    std::int32_t size = 0;
    EXPECT_FALSE(GetResource(index, nullptr, &data, &size));
    EXPECT_FALSE(GetResource(index, "kvAbout_html", nullptr, &size));
    EXPECT_FALSE(GetResource(index, "kvAbout_html", &data, nullptr));
    EXPECT_FALSE(GetThemePart(index, nullptr, &data, &size));
    FreeItem(nullptr);

    TkvResourceIndex empty(TkvResourceTable{});
    EXPECT_FALSE(GetResource(empty, "kvAbout_html", &data, &size));
    EXPECT_FALSE(GetThemePart(empty, "0/index.html", &data, &size));
    EXPECT_EQ(GetThemeParts(empty, "0"), nullptr);
}

TEST(ResourceIndex, FirstOfTwoNamesThatFoldAlikeWins) {
    const TkvResourceItem items[] = {{"Logo.gif", kIndex0, 4}, {"logo.gif", kIndex1, 3}};
    TkvResourceIndex index(TkvResourceTable{items, {}, {}});
    const void* data = nullptr;
    std::int32_t size = 0;
    ASSERT_TRUE(GetResource(index, "LOGO.GIF", &data, &size));
    EXPECT_EQ(Bytes(data, size), "zero");
}

}  // namespace
