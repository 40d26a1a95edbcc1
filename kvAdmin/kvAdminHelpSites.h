// Where the administration links to the help sites. Under kvhost the help sites
// (kvShell) usually listen on an address of their own, so that a help file's scripts
// never run on the administration's origin; kvhost names every mount's listener in
// KV_MOUNTS, and the links use the host the browser asked for with the help sites'
// port. Behind a reverse proxy the setting "HelpSitesURL" of kvSettings.xml names the
// address instead.
#pragma once

#include <string>

#include "Web/kvWebRequest.h"

namespace kv {

inline constexpr const char* HelpSitesURLSetting = "HelpSitesURL";

// The address of the help sites' mount, without a trailing "/":
// "http://HOST:PORT/kvShell.dll", the setting's value when it is given, or
// "/kvShell.dll" on the administration's own origin when the server names no listener.
std::string HelpSitesURL(const web::TWebRequest& request, const std::string& setting);

}  // namespace kv
