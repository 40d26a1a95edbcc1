#include "Host/kvSupervisor.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace kv::host {

namespace {

volatile sig_atomic_t stopSignal = 0;
volatile pid_t child = 0;

void OnStopSignal(int signal) {
    stopSignal = signal;
    if (child > 0) kill(child, signal);
}

void SetStopHandlers(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

int ExitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

// Sleeps, or less when a stop signal comes.
void Pause(std::chrono::milliseconds ms) {
    timespec t{static_cast<time_t>(ms.count() / 1000), static_cast<long>((ms.count() % 1000) * 1000000)};
    while (!stopSignal && nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

}  // namespace

int Supervise(const std::function<int()>& serve) {
    using Clock = std::chrono::steady_clock;
    SetStopHandlers(OnStopSignal);
    sigset_t stops, previous;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    std::chrono::milliseconds delay(100);
    pid_t supervisor = getpid();
    for (;;) {
        // No stop signal may fall between the fork and the child's pid being known.
        sigprocmask(SIG_BLOCK, &stops, &previous);
        if (stopSignal) {
            sigprocmask(SIG_SETMASK, &previous, nullptr);
            return 128 + stopSignal;
        }
        std::fflush(stdout);
        std::fflush(stderr);
        pid_t pid = fork();
        if (pid < 0) {
            sigprocmask(SIG_SETMASK, &previous, nullptr);
            std::fprintf(stderr, "kvhost: cannot start the serving process: %s\n", std::strerror(errno));
            return 1;
        }
        if (pid == 0) {
            SetStopHandlers(SIG_DFL);
            // A serving process whose supervisor has gone stops too.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != supervisor) raise(SIGTERM);
            sigprocmask(SIG_SETMASK, &previous, nullptr);
            std::exit(serve());
        }
        child = pid;
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        Clock::time_point started = Clock::now();

        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        child = 0;
        if (stopSignal || !WIFSIGNALED(status) || WTERMSIG(status) == SIGTERM || WTERMSIG(status) == SIGINT)
            return ExitCodeOf(status);

        int signal = WTERMSIG(status);
        // A process that keeps dying at once is started less and less often.
        if (Clock::now() - started < std::chrono::seconds(10))
            delay = std::min<std::chrono::milliseconds>(delay * 2, std::chrono::seconds(10));
        else
            delay = std::chrono::milliseconds(100);
        std::fprintf(stderr, "kvhost: the serving process %d died from signal %d (%s); restarting in %lld ms\n",
                     static_cast<int>(pid), signal, strsignal(signal), static_cast<long long>(delay.count()));
        Pause(delay);
    }
}

}  // namespace kv::host
