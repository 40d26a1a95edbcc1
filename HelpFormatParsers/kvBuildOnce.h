// A part of a reader built on its first use, for readers whose lock no thread may hold
// while it reads the file (its reads may wait for a decode).
#pragma once

#include <mutex>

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

}  // namespace kv
