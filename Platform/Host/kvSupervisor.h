// The supervisor mode of kvhost: the server runs in a child process, which is started
// again whenever it dies from a signal (a crash). SIGTERM and SIGINT are passed on to
// the child; the supervisor then ends with the child's status.
#pragma once

#include <functional>

namespace kv::host {

// Runs serve() in child processes until one ends by itself or on a stop signal;
// answers the exit code for the supervisor. Must be called before any thread starts.
int Supervise(const std::function<int()>& serve);

}  // namespace kv::host
