#include "kvFileAccess.h"

#include <memory>
#include <mutex>

namespace kv {

namespace {

// The state of the file when there is one that is not a folder.
bool FindFile(const std::filesystem::path& fileName, TSearchRec& rec) {
    return FindEntry(fileName, rec) && !(rec.Attr & faDirectory);
}

std::unique_ptr<TSearchObject> Owned(void* object) {
    return std::unique_ptr<TSearchObject>(static_cast<TSearchObject*>(object));
}

}  // namespace

TkvFileAccess::TkvFileAccess() : States(11) {}

TkvFileAccess::~TkvFileAccess() {
    auto it = States.GetIterator();
    while (it->HasNext()) {
        std::string key;
        void* value = nullptr;
        it->Next(key, value);
        Owned(value).reset();
    }
}

void TkvFileAccess::EnsureFile(const std::filesystem::path& fileName, const std::vector<TVarRec>& args) {
    if (IsUpToDate(fileName)) return;
    std::unique_lock guard(Lock);
    if (OnRegenerate) OnRegenerate(fileName, args);
    RememberFile(fileName);
}

bool TkvFileAccess::IsUpToDate(const std::filesystem::path& fileName) {
    std::shared_lock guard(Lock);
    TSearchRec found;
    if (!FindFile(fileName, found)) return false;
    if (!TrackChanges) return true;
    void* remembered = nullptr;
    return States.Find(fileName.string(), remembered) && static_cast<TSearchObject*>(remembered)->SameState(found);
}

void TkvFileAccess::ForgetFile(const std::string& key) { Owned(States.Remove(key)).reset(); }

void TkvFileAccess::RememberFile(const std::filesystem::path& fileName) {
    if (!TrackChanges) return;
    std::string key = fileName.string();
    ForgetFile(key);
    TSearchRec found;
    if (!FindFile(fileName, found)) return;
    auto object = std::make_unique<TSearchObject>(std::move(found));
    States.Add(key, object.get());
    object.release();
}

}  // namespace kv
