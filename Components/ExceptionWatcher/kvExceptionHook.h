// The throw hook: a tiny shared library that stands in front of the C++ runtime's
// throw and rethrow entry points, so that every exception of the process is seen at
// the moment it is raised, before any handler has run.
//
// It works only when the library comes before the C++ runtime in the process's symbol
// search order: the executable links it (ahead of libstdc++, which the compiler adds
// last). A library that is opened later (a web extension) cannot interpose these entry
// points itself; it registers an observer here instead.
#pragma once

#include <ucontext.h>

#include <typeinfo>

#if defined(KV_EXCEPTION_HOOK_BUILD)
#define KV_EXCEPTION_HOOK_API __attribute__((visibility("default")))
#else
#define KV_EXCEPTION_HOOK_API
#endif

extern "C" {

enum kvThrowKind {
    kvThrowRaise = 0,    // a new exception object is thrown
    kvThrowReraise = 1,  // the exception being handled is thrown again ("throw;")
};

// What an observer is told about one throw. Everything points into the throwing
// thread's stack and lives only while the observer runs.
struct kvThrowEvent {
    kvThrowKind Kind;
    void* Object;                 // the thrown object (null for a rethrow)
    const std::type_info* Type;   // its most derived type (null for a rethrow)
    const ucontext_t* Context;    // the registers inside the hook, taken with getcontext
    void* Address;                // the return address of the throw call in the thrower
};

// Observers run in the throwing thread, in the order of registration, before the throw
// proceeds. An observer must not let an exception escape.
typedef void (*kvThrowObserver)(const kvThrowEvent* event);

// Adds an observer (at most 8 at a time); false when there is no free place.
KV_EXCEPTION_HOOK_API bool kvAddThrowObserver(kvThrowObserver observer);
// Removes an observer again, e.g. before the library that holds it is unloaded.
KV_EXCEPTION_HOOK_API void kvRemoveThrowObserver(kvThrowObserver observer);
// True when throws of this process pass through the hook: the hook's entry points are
// the ones that the process's symbol search finds.
KV_EXCEPTION_HOOK_API bool kvThrowHookActive(void);

}  // extern "C"
