// The modules of the administration in their registration order: the data module
// first (THome binds its user list to it), then the application module, the login
// page, the users pages, the resources page and the help site pages, with the parser
// of their uploads.
#pragma once

#include "Web/kvWebRequestHandler.h"

namespace kv {

void RegisterAdminModules(web::TWebRequestHandler& handler);

}  // namespace kv
