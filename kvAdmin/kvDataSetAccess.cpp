#include "kvDataSetAccess.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <unordered_map>

#include "Text/kvText.h"

namespace fs = std::filesystem;

namespace kv {

// ---------------------------------------------------------------------------------------
// TkvTableLock

TkvTableLock& TkvTableLock::ForFile(const fs::path& file) {
    // Never freed: access objects of any module set may still name a lock while the
    // process ends.
    static std::mutex registryLock;
    static TNoDestroy<std::map<std::string, std::unique_ptr<TkvTableLock>>> registry;
    std::error_code ec;
    fs::path full = fs::absolute(file, ec).lexically_normal();
    if (ec) full = file;
    std::lock_guard guard(registryLock);
    auto& slot = registry.Value[Utf8FoldCase(full.string())];
    if (!slot) slot = std::make_unique<TkvTableLock>(full.parent_path() / ("." + full.filename().string() + ".lock"));
    return *slot;
}

TkvTableLock::TkvTableLock(fs::path lockFile) : lockFile_(std::move(lockFile)) {}

int& TkvTableLock::ThreadReads() const {
    thread_local std::unordered_map<const TkvTableLock*, int> reads;
    return reads[this];
}

void TkvTableLock::BeginRead() {
    std::unique_lock lock(mutex_);
    int& depth = ThreadReads();
    // The writer itself and a thread that reads already pass: waiting would be waiting
    // for themselves.
    if (writer_ == std::this_thread::get_id() || depth > 0) {
        ++depth;
        return;
    }
    changed_.wait(lock, [this] { return writeDepth_ == 0 && writersWaiting_ == 0; });
    ++readers_;
    ++depth;
}

void TkvTableLock::EndRead() {
    std::unique_lock lock(mutex_);
    int& depth = ThreadReads();
    KV_ASSERT(depth > 0, "EndRead without BeginRead");
    if (--depth > 0 || writer_ == std::this_thread::get_id()) return;
    if (--readers_ == 0) changed_.notify_all();
}

void TkvTableLock::BeginWrite() {
    std::unique_lock lock(mutex_);
    if (writer_ == std::this_thread::get_id()) {
        ++writeDepth_;
        return;
    }
    KV_ASSERT(ThreadReads() == 0, "A read lock of a table cannot be turned into its write lock");
    ++writersWaiting_;
    changed_.wait(lock, [this] { return writeDepth_ == 0 && readers_ == 0; });
    --writersWaiting_;
    writer_ = std::this_thread::get_id();
    writeDepth_ = 1;
    // The file lock is taken outside the mutex: readers of this process may go on
    // asking meanwhile (they wait for the writer above, not for the mutex).
    lock.unlock();
    try {
        LockFile();
    } catch (...) {
        lock.lock();
        writer_ = {};
        writeDepth_ = 0;
        changed_.notify_all();
        throw;
    }
}

void TkvTableLock::EndWrite() {
    std::unique_lock lock(mutex_);
    KV_ASSERT(writer_ == std::this_thread::get_id() && writeDepth_ > 0, "EndWrite without BeginWrite");
    if (--writeDepth_ > 0) return;
    ++generation_;
    ::flock(lockFd_, LOCK_UN);
    writer_ = {};
    // Reads taken inside the write go on as ordinary reads.
    if (ThreadReads() > 0) ++readers_;
    changed_.notify_all();
}

void TkvTableLock::LockFile() {
    if (lockFd_ < 0) {
        lockFd_ = ::open(lockFile_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lockFd_ < 0)
            throw EDatabaseError(Format("Cannot lock \"%s\". %s", lockFile_.string().c_str(), std::strerror(errno)));
    }
    while (::flock(lockFd_, LOCK_EX) != 0) {
        if (errno != EINTR)
            throw EDatabaseError(Format("Cannot lock \"%s\". %s", lockFile_.string().c_str(), std::strerror(errno)));
    }
}

std::uint64_t TkvTableLock::WriteGeneration() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

bool TkvTableLock::HeldForWriting() const {
    std::lock_guard lock(mutex_);
    return writer_ == std::this_thread::get_id();
}

// ---------------------------------------------------------------------------------------
// TkvDataSetAccess

TkvDataSetAccess::TkvDataSetAccess(fs::path tableFile, TTable& table)
    : tableFile_(std::move(tableFile)), table_(table), lock_(TkvTableLock::ForFile(tableFile_)) {}

TkvDataSetAccess::~TkvDataSetAccess() {
    destroying_ = true;
    CloseTable();
}

TkvTableFileState TkvDataSetAccess::CurrentFileState() const {
    TkvTableFileState state;
    state.Generation = lock_.WriteGeneration();
    struct stat st {};
    if (::stat(tableFile_.c_str(), &st) != 0) return state;
    state.Exists = true;
    state.WriteTime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    state.Size = static_cast<std::int64_t>(st.st_size);
    state.Inode = static_cast<std::uint64_t>(st.st_ino);
    state.Device = static_cast<std::uint64_t>(st.st_dev);
    return state;
}

bool TkvDataSetAccess::Refresh() {
    KV_ASSERT(!destroying_, "Refresh of a table whose data module is being destroyed");
    TkvTableFileState now = CurrentFileState();
    if (!table_.Active()) {
        loaded_ = now;
        table_.Open();
        return true;
    }
    if (now == loaded_) return false;
    loaded_ = now;
    TStringList keys = CurrentKeyValues();
    table_.Close();
    table_.Open();
    LocateKeyValues(keys);
    return true;
}

bool TkvDataSetAccess::RefreshLocked() {
    TReadGuard guard(*this);
    return Refresh();
}

void TkvDataSetAccess::CloseTable() {
    bool locked = false;
    try {
        BeginWrite();
        locked = true;
    } catch (const Exception&) {
        // The table is this module set's own: it is closed also without the lock.
    }
    try {
        table_.Close();
    } catch (...) {
    }
    if (locked) EndWrite();
}

std::vector<std::string> TkvDataSetAccess::KeyFieldNames() const {
    std::vector<std::string> names;
    for (int i = 0; i < table_.FieldCount(); ++i)
        if (table_.Fields(i).InKey) names.push_back(table_.Fields(i).FieldName());
    if (!names.empty()) return names;
    if (TField* id = table_.FindField("id")) return {id->FieldName()};
    if (TField* login = table_.FindField("login")) return {login->FieldName()};
    return names;
}

TStringList TkvDataSetAccess::CurrentKeyValues() const {
    TStringList values;
    if (!table_.Active() || table_.IsEmpty()) return values;
    for (const std::string& name : KeyFieldNames()) values.Add(name + "=" + table_.FieldByName(name).AsString());
    return values;
}

void TkvDataSetAccess::LocateKeyValues(const TStringList& keyValues) {
    if (keyValues.Empty() || !table_.Active()) return;
    std::string names;
    std::vector<std::string> values;
    for (int i = 0; i < keyValues.Count(); ++i) {
        if (i > 0) names += ';';
        names += keyValues.Names(i);
        values.push_back(keyValues.ValueFromIndex(i));
    }
    table_.Locate(names, values, false);
}

}  // namespace kv
