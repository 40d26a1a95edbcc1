// The common library's access to the resource library kvResources.
#pragma once

#include <memory>
#include <sstream>
#include <string_view>

#include "kvResources.h"

namespace kv {

// A new memory stream holding the bytes of the named item, positioned at its start;
// empty when the library does not hold the item. The caller owns the stream.
std::unique_ptr<std::stringstream> ResourceToStream(std::string_view name);

}  // namespace kv
