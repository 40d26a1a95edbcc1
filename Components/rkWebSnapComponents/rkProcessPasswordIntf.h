// A step that turns a submitted password into the one the user list checks.
// {64653DB4-89C9-43A1-B0BC-16ED5AFDC4C6}
#pragma once

#include <string>

namespace kv {

class IProcessPassword {
public:
    virtual ~IProcessPassword() = default;
    virtual void ProcessPassword(const std::string& password, const std::string& userName, std::string& processed) = 0;
};

}  // namespace kv
