// A web server extension loaded by kvhost: the shared object, its three entry points
// and the script name it is mounted at ("/kvShell.dll" for kvShell.so).
#pragma once

#include <memory>
#include <string>

#include "Isapi/kvIsapi.h"

namespace kv::host {

class TLoadedExtension {
public:
    // Loads the shared object and runs GetExtensionVersion. Raises std::runtime_error
    // when it cannot be loaded, lacks an entry point or refuses to start.
    explicit TLoadedExtension(const std::string& file);
    // Runs TerminateExtension (when Terminate has not) and unloads the object.
    ~TLoadedExtension();
    TLoadedExtension(const TLoadedExtension&) = delete;
    TLoadedExtension& operator=(const TLoadedExtension&) = delete;

    const std::string& File() const { return file_; }
    const std::string& ScriptName() const { return scriptName_; }
    const std::string& Description() const { return description_; }

    DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) const { return proc_(ecb); }
    // True when the extension promises that HttpExtensionProc never waits for the client.
    bool QueuesRequests() const { return queuesRequests_; }
    // Runs TerminateExtension once.
    void Terminate();

    // "/" + the file's name less its extension + ".dll".
    static std::string ScriptNameOf(const std::string& file);

private:
    std::string file_;
    std::string scriptName_;
    std::string description_;
    void* handle_ = nullptr;
    PFN_HTTPEXTENSIONPROC proc_ = nullptr;
    PFN_TERMINATEEXTENSION terminate_ = nullptr;
    bool queuesRequests_ = false;
    bool terminated_ = false;
    bool cleanlyTerminated_ = false;
};

}  // namespace kv::host
