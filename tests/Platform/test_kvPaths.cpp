// Finding a file that a help file names, in a folder of a case-sensitive file system.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Sys/kvPaths.h"
#include "fixtures/kvTempDir.h"

namespace {

namespace fs = std::filesystem;

struct LookupCase {
    const char16_t* name;
    const char* found;  // file name answered, "" for none
};

TEST(FindFileInFolder, ExactNameFirstThenWithoutRegardToCaseAndNeverOutsideTheFolder) {
    kvtest::TempDir dir;
    dir.Write("Other.CHM", "upper");
    dir.Write("other.chm", "lower");
    dir.Write("Help.chm", "help");
    dir.Write("Zeta.Chm", "z1");
    dir.Write("ZETA.chm", "z2");
    dir.Write("caf\xC3\xA9.chm", "accented");
    fs::create_directory(dir.path() / "Folder.chm");
    fs::create_directory(dir.path() / "sub");
    dir.Write("sub/inner.chm", "inner");

    const LookupCase cases[] = {
        {u"other.chm", "other.chm"},   // the exact name wins over a case variant
        {u"Other.CHM", "Other.CHM"},
        {u"help.CHM", "Help.chm"},     // no exact name: the one that differs in case
        {u"zeta.chm", "ZETA.chm"},     // several case variants: the first in byte order
        {u"CAF\u00C9.CHM", "caf\xC3\xA9.chm"},
        {u"missing.chm", ""},
        {u"folder.chm", ""},           // folders are not files
        {u"Folder.chm", ""},
        {u"sub/inner.chm", ""},        // names with a folder part are refused
        {u"..\\x.chm", ""},
        {u"..", ""},
        {u".", ""},
        {u"", ""},
    };
    for (const LookupCase& c : cases) {
        const fs::path got = kv::FindFileInFolder(dir.path(), c.name);
        if (*c.found == '\0') {
            EXPECT_TRUE(got.empty()) << got;
        } else {
            EXPECT_EQ(got, dir.path() / c.found);
        }
    }
    EXPECT_TRUE(kv::FindFileInFolder(dir.path() / "absent", u"help.chm").empty());
    EXPECT_TRUE(kv::FindFileInFolder(dir.path(), std::u16string(u"help.chm\0x", 10)).empty());
}

}  // namespace
