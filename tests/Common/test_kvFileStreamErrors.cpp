// The errors of file streams are one family whichever header a unit takes them from:
// the platform's file stream and the common library declare them once between them.
#include <gtest/gtest.h>

#include <type_traits>

#include "kvCommon.h"
#include "Sys/kvFileStream.h"
#include "fixtures/kvTempDir.h"

namespace {

static_assert(std::is_base_of_v<kv::EStreamError, kv::EFileStreamError>);
static_assert(std::is_base_of_v<kv::EFileStreamError, kv::EFOpenError>);
static_assert(std::is_base_of_v<kv::EFileStreamError, kv::EFCreateError>);

TEST(FileStreamErrors, AFileThatCannotBeOpenedOrCreatedIsAFileStreamError) {
    kvtest::TempDir dir;
    try {
        kv::TFileStream missing(dir.path() / "missing.bin", kv::fmOpenRead);
        FAIL() << "a missing file opened";
    } catch (const kv::EFileStreamError& e) {
        EXPECT_STREQ(e.ClassName(), "EFOpenError");
        EXPECT_NE(dynamic_cast<const kv::EFOpenError*>(&e), nullptr);
    }
    try {
        kv::TkvFileHelpers::WriteFileText(dir.path() / "no" / "folder.txt", "x");
        FAIL() << "a file was written into a missing folder";
    } catch (const kv::EFileStreamError& e) {
        EXPECT_STREQ(e.ClassName(), "EFCreateError");
    }
}

}  // namespace
