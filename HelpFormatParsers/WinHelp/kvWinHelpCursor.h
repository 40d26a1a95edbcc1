// The checked byte cursor through which every WinHelp structure is read: a view of
// bytes already in memory and a position in it. Every read is checked against the end
// of the view; a read that would leave it raises EParseFileError and moves nothing.
// Numbers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Sys/kvByteCursor.h"
#include "kvFormatIntf.h"

namespace kv {

// Raises the damaged-data error of the WinHelp reader.
[[noreturn]] void RaiseWinHelpDamaged(const char* What);

struct TkvWinHelpCursorPolicy {
    [[noreturn]] static void OutOfData(const char* What) { RaiseWinHelpDamaged(What); }
};
using TkvWinHelpCursor = TByteCursor<TkvWinHelpCursorPolicy>;

}  // namespace kv
