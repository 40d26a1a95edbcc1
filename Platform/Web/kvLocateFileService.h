// The locate-file service: finds the template files of page producers.
#pragma once

#include <functional>
#include <istream>
#include <memory>
#include <string>

namespace kv::web {

class TWebModule;

class TLocateFileService {
public:
    // Asked for a file by name on behalf of a component (the page module whose
    // producer needs it). A handler that finds the file hands over a stream, which the
    // platform owns and frees, and sets Handled.
    using TFindStreamEvent =
        std::function<void(TLocateFileService& sender, TWebModule* component, const std::string& fileName,
                           std::unique_ptr<std::istream>& foundStream, bool& handled)>;
    TFindStreamEvent OnFindStream;

    // The stream of the file, or none when no handler found it.
    std::unique_ptr<std::istream> FindStream(TWebModule* component, const std::string& fileName);
};

}  // namespace kv::web
