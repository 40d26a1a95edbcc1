// The shape of a contents tree for tests: "Title(ID)[children]" of a node and of
// everything below it.
#pragma once

#include <string>

#include "kvFormatIntf.h"

namespace kvtest {

inline std::string Shape(kv::IkvCntNode& node) {
    std::string s = kv::WideToUtf8(node.GetTitle()) + "(" + std::to_string(node.GetID()) + ")";
    if (node.GetChildCount() == 0) return s;
    s += "[";
    for (std::int32_t i = 0; i < node.GetChildCount(); ++i) s += (i ? " " : "") + Shape(*node.GetChild(i));
    return s + "]";
}

}  // namespace kvtest
