// The parts of a reader made on their first use, for readers whose lock no thread may
// hold while it reads the file (its reads may wait for a decode).
#pragma once

#include <mutex>
#include <string>
#include <utility>

namespace kv {

// The value that Slot keeps under Lock; when it holds none yet, Build makes it, by one
// thread at a time under BuildLock (taken before Lock, never while Lock is held) and
// without Lock, and Slot keeps it. A Build that raises leaves Slot as it was.
template <class Value, class Mutex, class Builder>
Value BuildOnce(std::mutex& BuildLock, Mutex& Lock, Value& Slot, Builder&& Build) {
    auto kept = [&] {
        std::lock_guard lock(Lock);
        return Slot;
    };
    if (Value value = kept()) return value;
    std::lock_guard build(BuildLock);
    if (Value value = kept()) return value;
    Value value = Build();
    std::lock_guard lock(Lock);
    Slot = value;
    return value;
}

// A stored file of a reader, read on its first use and kept while the file is open.
struct TkvKeptFile {
    std::string Bytes;
    bool Read = false;
    bool Stored = false;
};

// File, read by Read (bool(std::string& Bytes), false when the file is not stored) on
// its first use without Lock, and kept under it: two threads that both find it unread
// both read it, and the first keeps its bytes, which stay as they are until the reader
// drops them.
template <class Mutex, class Reader>
const TkvKeptFile& KeepOnce(Mutex& Lock, TkvKeptFile& File, Reader&& Read) {
    {
        std::lock_guard lock(Lock);
        if (File.Read) return File;
    }
    std::string bytes;
    const bool stored = Read(bytes);
    std::lock_guard lock(Lock);
    if (!File.Read) {
        File.Bytes = std::move(bytes);
        File.Stored = stored;
        File.Read = true;
    }
    return File;
}

}  // namespace kv
