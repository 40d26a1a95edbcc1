#include "Host/kvHostExtension.h"

#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace kv::host {

std::string TLoadedExtension::ScriptNameOf(const std::string& file) {
    return "/" + std::filesystem::path(file).stem().string() + ".dll";
}

TLoadedExtension::TLoadedExtension(const std::string& file) : file_(file), scriptName_(ScriptNameOf(file)) {
    // A name without a folder would be searched for on the library path; the file meant
    // is the one named.
    std::string path = std::filesystem::path(file).has_parent_path() ? file : "./" + file;
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* why = dlerror();
        throw std::runtime_error("cannot load " + file + ": " + (why ? why : "unknown error"));
    }
    auto version = reinterpret_cast<PFN_GETEXTENSIONVERSION>(dlsym(handle_, "GetExtensionVersion"));
    proc_ = reinterpret_cast<PFN_HTTPEXTENSIONPROC>(dlsym(handle_, "HttpExtensionProc"));
    terminate_ = reinterpret_cast<PFN_TERMINATEEXTENSION>(dlsym(handle_, "TerminateExtension"));
    if (!version || !proc_ || !terminate_) {
        dlclose(handle_);
        throw std::runtime_error(file + " is not a web server extension (an entry point is missing)");
    }
    HSE_VERSION_INFO info{};
    if (!version(&info)) {
        dlclose(handle_);
        throw std::runtime_error(file + " refused to start");
    }
    info.lpszExtensionDesc[sizeof info.lpszExtensionDesc - 1] = '\0';
    description_ = info.lpszExtensionDesc;
    auto queues = reinterpret_cast<PFN_EXTENSIONQUEUESREQUESTS>(dlsym(handle_, "kvExtensionQueuesRequests"));
    queuesRequests_ = queues && queues() != FALSE;
}

void TLoadedExtension::Terminate() {
    if (terminated_) return;
    terminated_ = true;
    cleanlyTerminated_ = terminate_(HSE_TERM_MUST_UNLOAD) != FALSE;
    if (!cleanlyTerminated_) std::fprintf(stderr, "kvhost: %s did not terminate cleanly\n", file_.c_str());
}

TLoadedExtension::~TLoadedExtension() {
    Terminate();
    // An extension whose threads still run keeps its code loaded.
    if (cleanlyTerminated_) dlclose(handle_);
}

}  // namespace kv::host
