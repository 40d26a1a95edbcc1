// What kvhost answers of itself about its listeners: the page of a listener's root "/"
// (no extension is mounted there), which sends a reader to the one extension of the
// listener or lists its extensions, and the line that says where a listener serves.
// Pure functions: nothing here touches a socket.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Host/kvHostRequest.h"
#include "Host/kvHttpMessage.h"

namespace kv::host {

// The answer to a request of "/" on a listener that mounts ScriptNames ("/kvShell.dll"):
// a GET or HEAD without a body is sent to the one mount (302, "Location: /kvShell.dll/"),
// or shown a page that links each mount. False, and Page untouched, for any other
// request or path and for a listener without mounts: those are refused as a path that
// no extension serves.
bool ListenerRootPage(std::string_view method, std::string_view path, bool hasBody,
                      const std::vector<std::string>& scriptNames, THostPage& page);

// The same for a request whose header the parser has read and that no mount serves.
bool ListenerRootPage(const TRequestParser& parser, const TRequestCheck& check,
                      const std::vector<std::string>& scriptNames, THostPage& page);

// The text kvhost prints when a listener at Address ("127.0.0.1:8080") serves: a line
// with the address of each mount ("http://127.0.0.1:8080/kvShell.dll/"), or one line
// that says it serves no extension.
std::string ServingReport(const std::string& address, const std::vector<std::string>& scriptNames);

}  // namespace kv::host
