#include <gtest/gtest.h>

#include "Host/kvHttpTarget.h"

namespace {

using namespace kv::host;

TEST(RequestTarget, SplitsDecodesOnceAndRefusesPathTricks) {
    struct Case {
        const char* target;
        TTargetCheck check;
        std::string path;
        std::string query;
    } cases[] = {
        {"/kvShell.dll/help/__kvTOC?a=%41&b", TTargetCheck::Ok, "/kvShell.dll/help/__kvTOC", "a=%41&b"},
        {"/a%20b/%C3%A4", TTargetCheck::Ok, "/a b/\xC3\xA4", ""},
        {"/a%2541", TTargetCheck::Ok, "/a%41", ""},
        {"/a+b?x?y", TTargetCheck::Ok, "/a+b", "x?y"},
        {"/a/./b/...", TTargetCheck::Ok, "/a/./b/...", ""},
        {"/a..b/..c", TTargetCheck::Ok, "/a..b/..c", ""},
        {"/", TTargetCheck::Ok, "/", ""},
        {"", TTargetCheck::NotOriginForm, "", ""},
        {"*", TTargetCheck::NotOriginForm, "", ""},
        {"http://host/a", TTargetCheck::NotOriginForm, "", ""},
        {"/a%", TTargetCheck::BadEscape, "", ""},
        {"/a%4", TTargetCheck::BadEscape, "", ""},
        {"/a%g1", TTargetCheck::BadEscape, "", ""},
        {"/a%2Fb", TTargetCheck::EncodedSeparator, "", ""},
        {"/a%2fb", TTargetCheck::EncodedSeparator, "", ""},
        {"/a%5Cb", TTargetCheck::EncodedSeparator, "", ""},
        {"/a%00", TTargetCheck::NulByte, "", ""},
        {"/..", TTargetCheck::DotDotSegment, "", ""},
        {"/a/../b", TTargetCheck::DotDotSegment, "", ""},
        {"/a/%2E%2e/b", TTargetCheck::DotDotSegment, "", ""},
        {"/a\\..\\b", TTargetCheck::DotDotSegment, "", ""},
        {"/a/..?x", TTargetCheck::DotDotSegment, "", ""},
    };
    for (const Case& c : cases) {
        TRequestTarget t;
        EXPECT_EQ(ParseRequestTarget(c.target, t), c.check) << c.target;
        if (c.check != TTargetCheck::Ok) continue;
        EXPECT_EQ(t.Path, c.path) << c.target;
        EXPECT_EQ(t.Query, c.query) << c.target;
    }
}

TEST(RequestTarget, MatchesMountsWithoutCaseAtASegmentBoundary) {
    std::vector<std::string> mounts{"/kvShell.dll", "/kvAdmin.dll"};
    struct Case {
        const char* path;
        int index;
        const char* pathInfo;
    } cases[] = {
        {"/kvShell.dll", 0, ""},
        {"/kvShell.dll/", 0, "/"},
        {"/KVSHELL.DLL/help/x", 0, "/help/x"},
        {"/kvAdmin.dll/Login", 1, "/Login"},
        {"/kvShell.dllx", -1, ""},
        {"/kvShell", -1, ""},
        {"/", -1, ""},
        {"/other/kvShell.dll", -1, ""},
    };
    for (const Case& c : cases) {
        TMountMatch m = MatchMount(mounts, c.path);
        EXPECT_EQ(m.Index, c.index) << c.path;
        if (c.index >= 0) {
            EXPECT_EQ(m.PathInfo, c.pathInfo) << c.path;
        }
    }
}

}  // namespace
