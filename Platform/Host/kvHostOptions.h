// The settings of kvhost, from its command line and its configuration file.
//
//   kvhost [options] [extension.so ...] [--listen ADDR:PORT extension.so ... ...]
//
// Each --listen opens a listener of its own for the extensions named after it (up to
// the next option); --bind and --port make the one listener of the extensions given
// without --listen (also when there is none at all, which then answers 404).
//
// A configuration file (--config) holds "name = value" lines with the same names as
// the options below, without the dashes ("port = 8080", "extension = /x/kvShell.so",
// "listen = 127.0.0.1:8081 /x/kvAdmin.so", the last two may be repeated); "#" starts a
// comment. Options on the command line win over the file; the extensions and listeners
// of both are used, those of the file first.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kv::host {

// A listening address and the extensions served on it.
struct TListenOption {
    std::string Bind;
    std::uint16_t Port = 0;  // 0: any free port
    std::vector<std::string> Extensions;
};

struct THostOptions {
    std::string Bind = "127.0.0.1";
    std::uint16_t Port = 8080;  // 0: any free port
    std::vector<std::string> Extensions;
    std::uint64_t MaxBody = 256ull << 20;            // bytes of a request body
    std::uint32_t MaxHeader = 16 << 10;              // bytes of the request line and headers
    std::chrono::milliseconds HeaderTimeout{15000};  // to receive a request's header, or the next one
    std::chrono::milliseconds IoTimeout{60000};      // for each read of a body and each write
    // The least average rate of a request body, in bytes a second: a body of N bytes may
    // keep the server waiting IoTimeout + N / MinBodyRate in all. 0: no minimum.
    std::uint64_t MinBodyRate = 1024;
    std::chrono::milliseconds ShutdownWait{120000};  // for requests in flight at shut-down
    int Threads = 4;                                 // threads of the connections
    int ServerThreads = 16;                          // threads that call the extensions
    int MaxConnections = 4096;  // connections at once; past it the server accepts no more until one closes
    bool Supervise = false;  // run the server in a child process that is restarted when it dies from a signal
    bool AccessLog = true;   // one line per request on stdout
    std::string PortFile;    // written with a line "ADDR:PORT extension..." per listener once the server is ready
    std::vector<TListenOption> Listen;  // the listeners of --listen
};

// The listeners to open: first the one on Bind:Port for Extensions, when there are
// extensions without --listen or no --listen at all; then those of --listen.
std::vector<TListenOption> ListenersOf(const THostOptions& options);

// Reads "ADDR:PORT" ("[::1]:8080" for an IPv6 address); false when it is not one.
bool ParseListenAddress(const std::string& text, std::string& bind, std::uint16_t& port);

// Reads the command line (and the configuration file it names). Answers false with a
// message for a bad option; `help` is set for --help.
bool ParseHostOptions(int argc, char** argv, THostOptions& options, std::string& error, bool& help);

const char* HostUsage();

}  // namespace kv::host
