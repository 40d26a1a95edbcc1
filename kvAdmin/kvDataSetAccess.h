// Keeps one module set's copy of a table in step with its XML file and serialises
// changes to the file. Every file has one lock for the whole process (found by its path
// without regard to case, never freed): many readers or one writer, re-entrant for its
// writer (write inside write, read inside write) and for its readers (read inside
// read). A writer also holds an exclusive flock on a lock file beside the data file
// from its outermost BeginWrite to the matching EndWrite, so that writers in other
// processes (the administrator command) wait too. A thread that holds a read lock and
// asks for the write lock fails with an assertion instead of waiting for itself.
//
// Refresh reloads the table when the file changed since it was loaded: its time
// (nanoseconds), size or inode differs (every write renames a new file into place), or
// a writer of this process released the file's write lock since; then it returns to the
// row with the same key values.
//
// Calling order: BeginRead; Refresh; read; EndRead. BeginWrite; Refresh; change and
// post; EndWrite. The guards release on every path.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Data/kvTable.h"
#include "Sys/kvStringList.h"

namespace kv {

// What Refresh compares to see that a file changed.
struct TkvTableFileState {
    bool Exists = false;
    std::int64_t WriteTime = 0;  // nanoseconds
    std::int64_t Size = 0;
    std::uint64_t Inode = 0;
    std::uint64_t Device = 0;
    std::uint64_t Generation = 0;  // write locks of the file released in this process
    bool operator==(const TkvTableFileState&) const = default;
};

class TkvTableLock {
public:
    // The lock of the file, made at the first call for it.
    static TkvTableLock& ForFile(const std::filesystem::path& file);

    void BeginRead();
    void EndRead();
    // EAssertionFailed when the thread holds a read lock of the file and not its write
    // lock; EDatabaseError when the lock file cannot be locked.
    void BeginWrite();
    void EndWrite();
    std::uint64_t WriteGeneration() const;
    bool HeldForWriting() const;

    TkvTableLock(const TkvTableLock&) = delete;
    TkvTableLock& operator=(const TkvTableLock&) = delete;
    explicit TkvTableLock(std::filesystem::path lockFile);

private:
    int& ThreadReads() const;
    void LockFile();

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::thread::id writer_;
    int writeDepth_ = 0;
    int readers_ = 0;  // threads holding the read lock, the writer not counted
    int writersWaiting_ = 0;
    std::uint64_t generation_ = 0;
    std::filesystem::path lockFile_;
    int lockFd_ = -1;  // kept open for the life of the process
};

class TkvDataSetAccess {
public:
    TkvDataSetAccess(std::filesystem::path tableFile, TTable& table);
    // Closes the table under the write lock.
    ~TkvDataSetAccess();
    TkvDataSetAccess(const TkvDataSetAccess&) = delete;
    TkvDataSetAccess& operator=(const TkvDataSetAccess&) = delete;

    const std::filesystem::path& TableFile() const noexcept { return tableFile_; }
    TTable& Table() const noexcept { return table_; }
    const TkvTableFileState& LoadedFileTime() const noexcept { return loaded_; }
    TkvTableLock& TableLock() const noexcept { return lock_; }

    void BeginRead() { lock_.BeginRead(); }
    void EndRead() { lock_.EndRead(); }
    void BeginWrite() { lock_.BeginWrite(); }
    void EndWrite() { lock_.EndWrite(); }

    // Opens the table, or reopens it when its file changed, and answers true then; the
    // caller holds the read or the write lock. Errors of opening propagate, the new
    // file state already taken (a table left closed opens at the next call).
    bool Refresh();
    bool RefreshLocked();
    // Closes the table under the write lock; a failing close is ignored.
    void CloseTable();
    // The owner is being destroyed: a later Refresh fails with an assertion.
    void SetDestroying() noexcept { destroying_ = true; }

    // The table's key fields: those it marks, else "id", else "login".
    std::vector<std::string> KeyFieldNames() const;
    // "name=value" per key field of the current row; none without a current row.
    TStringList CurrentKeyValues() const;
    // Moves to the row whose key fields equal the values exactly; stays where it is
    // when none does.
    void LocateKeyValues(const TStringList& keyValues);

    class TReadGuard {
    public:
        explicit TReadGuard(TkvDataSetAccess& access) : access_(access) { access_.BeginRead(); }
        ~TReadGuard() { access_.EndRead(); }
        TReadGuard(const TReadGuard&) = delete;
        TReadGuard& operator=(const TReadGuard&) = delete;

    private:
        TkvDataSetAccess& access_;
    };
    class TWriteGuard {
    public:
        explicit TWriteGuard(TkvDataSetAccess& access) : access_(access) { access_.BeginWrite(); }
        ~TWriteGuard() { access_.EndWrite(); }
        TWriteGuard(const TWriteGuard&) = delete;
        TWriteGuard& operator=(const TWriteGuard&) = delete;

    private:
        TkvDataSetAccess& access_;
    };

private:
    TkvTableFileState CurrentFileState() const;

    std::filesystem::path tableFile_;
    TTable& table_;
    TkvTableLock& lock_;
    TkvTableFileState loaded_;
    bool destroying_ = false;
};

}  // namespace kv
