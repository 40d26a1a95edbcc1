// The throw hook. Each entry point tells the observers, then hands the throw to the
// C++ runtime's own entry point, the next definition after this library in the
// process's symbol search order. The throw itself is never changed.
#define KV_EXCEPTION_HOOK_BUILD
#include "kvExceptionHook.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>

// The runtime's own declaration (as the compiler knows it) takes the type as void*.
extern "C" {
KV_EXCEPTION_HOOK_API void __cxa_throw(void* object, void* type, void (*destructor)(void*)) __attribute__((noreturn));
KV_EXCEPTION_HOOK_API void __cxa_rethrow() __attribute__((noreturn));
}

namespace {

using ThrowEntry = void (*)(void*, void*, void (*)(void*));
using RethrowEntry = void (*)();

constexpr int kMaxObservers = 8;
std::atomic<kvThrowObserver> g_observers[kMaxObservers];
std::atomic<int> g_observerCount{0};

std::atomic<ThrowEntry> g_runtimeThrow{nullptr};
std::atomic<RethrowEntry> g_runtimeRethrow{nullptr};

// Set while kvThrowHookActive throws its probe, so that the probe is not reported.
thread_local bool t_probing = false;
thread_local bool t_probeSeen = false;

template <class Entry>
Entry RuntimeEntry(std::atomic<Entry>& slot, const char* name) {
    Entry entry = slot.load(std::memory_order_acquire);
    if (!entry) {
        entry = reinterpret_cast<Entry>(::dlsym(RTLD_NEXT, name));
        if (!entry) std::abort();  // no C++ runtime behind us: nothing can be thrown
        slot.store(entry, std::memory_order_release);
    }
    return entry;
}

// Finds the runtime's entry points while the library loads, so that the first throw
// (perhaps of an out-of-memory error) does not need to look them up.
__attribute__((constructor)) void ResolveRuntimeEntries() {
    RuntimeEntry(g_runtimeThrow, "__cxa_throw");
    RuntimeEntry(g_runtimeRethrow, "__cxa_rethrow");
}

// The context is taken here, two frames below the thrower; the observers find the
// thrower's frame by the return address.
__attribute__((noinline)) void Notify(kvThrowKind kind, void* object, const std::type_info* type, void* address) {
    if (t_probing) {
        t_probeSeen = true;
        return;
    }
    if (g_observerCount.load(std::memory_order_acquire) == 0) return;
    ucontext_t context;
    if (::getcontext(&context) != 0) return;
    const kvThrowEvent event{kind, object, type, &context, address};
    for (auto& slot : g_observers)
        if (kvThrowObserver observer = slot.load(std::memory_order_acquire)) observer(&event);
}

}  // namespace

extern "C" {

void __cxa_throw(void* object, void* type, void (*destructor)(void*)) {
    Notify(kvThrowRaise, object, static_cast<const std::type_info*>(type), __builtin_return_address(0));
    RuntimeEntry(g_runtimeThrow, "__cxa_throw")(object, type, destructor);
    __builtin_unreachable();
}

void __cxa_rethrow() {
    Notify(kvThrowReraise, nullptr, nullptr, __builtin_return_address(0));
    RuntimeEntry(g_runtimeRethrow, "__cxa_rethrow")();
    __builtin_unreachable();
}

bool kvAddThrowObserver(kvThrowObserver observer) {
    if (!observer) return false;
    for (auto& slot : g_observers) {
        kvThrowObserver expected = nullptr;
        if (slot.compare_exchange_strong(expected, observer, std::memory_order_acq_rel)) {
            g_observerCount.fetch_add(1, std::memory_order_acq_rel);
            return true;
        }
    }
    return false;
}

void kvRemoveThrowObserver(kvThrowObserver observer) {
    if (!observer) return;
    for (auto& slot : g_observers) {
        kvThrowObserver expected = observer;
        if (slot.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel))
            g_observerCount.fetch_sub(1, std::memory_order_acq_rel);
    }
}

bool kvThrowHookActive(void) {
    t_probing = true;
    t_probeSeen = false;
    try {
        throw 0;
    } catch (...) {
    }
    t_probing = false;
    return t_probeSeen;
}

}  // extern "C"
