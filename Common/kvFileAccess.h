// Regenerates a file through a callback unless the file is up to date, under a
// multi-reader, single-writer lock: the up-to-date test runs under the read lock, the
// regeneration under the write lock, so one thread writes a missing file while the
// others wait.
#pragma once

#include <filesystem>
#include <functional>
#include <shared_mutex>
#include <vector>

#include "kvCommon.h"

namespace kv {

class TkvFileAccess {
public:
    using TRegenerateEvent = std::function<void(const std::filesystem::path& FileName, const std::vector<TVarRec>& Args)>;

    TkvFileAccess();
    ~TkvFileAccess();
    TkvFileAccess(const TkvFileAccess&) = delete;
    TkvFileAccess& operator=(const TkvFileAccess&) = delete;

    // Makes sure the file is up to date: when it is not, calls OnRegenerate with the
    // arguments under the write lock and remembers the file's state. An exception of
    // the callback goes to the caller and nothing is remembered.
    void EnsureFile(const std::filesystem::path& fileName, const std::vector<TVarRec>& args);
    // With TrackChanges: the file exists, is not a folder and has the remembered state.
    // Without: the file exists and is not a folder.
    bool IsUpToDate(const std::filesystem::path& fileName);
    // Called under the write lock: with TrackChanges, the file's current state replaces
    // the remembered one (only files that exist are kept, so the states follow the
    // files on disk); without, nothing is kept.
    void RememberFile(const std::filesystem::path& fileName);

    bool TrackChanges = false;
    TRegenerateEvent OnRegenerate;

private:
    void ForgetFile(const std::string& key);

    std::shared_mutex Lock;
    TStringMap States;  // file name -> TSearchObject, owned here
};

}  // namespace kv
