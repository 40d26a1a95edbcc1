#include "Host/kvHostOptions.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kv::host {

namespace {

bool ToNumber(const std::string& text, std::uint64_t max, std::uint64_t& out) {
    if (text.empty() || text.size() > 19) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    std::uint64_t v = std::strtoull(text.c_str(), nullptr, 10);
    if (v > max) return false;
    out = v;
    return true;
}

std::string Trim(const std::string& s) {
    std::size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    std::size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// A listener of --listen or of a "listen" line: its address and the extensions after it.
bool MakeListen(const std::string& address, std::vector<std::string> extensions, TListenOption& out,
                std::string& error) {
    if (!ParseListenAddress(address, out.Bind, out.Port)) {
        error = "bad value for listen: \"" + address + "\" (expected ADDRESS:PORT)";
        return false;
    }
    if (extensions.empty()) {
        error = "listen " + address + " names no extension";
        return false;
    }
    out.Extensions = std::move(extensions);
    return true;
}

// Applies one setting; answers false with a message when the name or value is bad.
bool Apply(THostOptions& o, const std::string& name, const std::string& value, std::string& error) {
    std::uint64_t n = 0;
    auto number = [&](std::uint64_t min, std::uint64_t max) {
        if (ToNumber(value, max, n) && n >= min) return true;
        error = "bad value for " + name + ": \"" + value + "\"";
        return false;
    };
    if (name == "port") {
        if (!number(0, 65535)) return false;
        o.Port = static_cast<std::uint16_t>(n);
    } else if (name == "bind") {
        if (value.empty()) return (error = "bad value for bind: empty", false);
        o.Bind = value;
    } else if (name == "extension") {
        if (value.empty()) return (error = "bad value for extension: empty", false);
        o.Extensions.push_back(value);
    } else if (name == "max-body") {
        if (!number(0, ~0ull >> 1)) return false;
        o.MaxBody = n;
    } else if (name == "min-body-rate") {
        if (!number(0, 1ull << 40)) return false;
        o.MinBodyRate = n;
    } else if (name == "max-header") {
        if (!number(1024, 1u << 24)) return false;
        o.MaxHeader = static_cast<std::uint32_t>(n);
    } else if (name == "header-timeout" || name == "io-timeout" || name == "shutdown-wait") {
        if (!number(1, 24ull * 3600 * 1000)) return false;
        std::chrono::milliseconds ms(static_cast<long long>(n));
        (name == "header-timeout" ? o.HeaderTimeout : name == "io-timeout" ? o.IoTimeout : o.ShutdownWait) = ms;
    } else if (name == "threads" || name == "server-threads") {
        if (!number(1, 1024)) return false;
        (name == "threads" ? o.Threads : o.ServerThreads) = static_cast<int>(n);
    } else if (name == "max-connections") {
        if (!number(1, 1000000)) return false;
        o.MaxConnections = static_cast<int>(n);
    } else if (name == "supervise" || name == "access-log") {
        bool on = value == "1" || value == "true" || value == "yes" || value == "on";
        if (!on && value != "0" && value != "false" && value != "no" && value != "off")
            return (error = "bad value for " + name + ": \"" + value + "\"", false);
        (name == "supervise" ? o.Supervise : o.AccessLog) = on;
    } else if (name == "listen") {
        std::istringstream words(value);
        std::string address, word;
        words >> address;
        std::vector<std::string> extensions;
        while (words >> word) extensions.push_back(word);
        TListenOption listen;
        if (!MakeListen(address, std::move(extensions), listen, error)) return false;
        o.Listen.push_back(std::move(listen));
    } else if (name == "port-file") {
        o.PortFile = value;
    } else {
        error = "unknown setting \"" + name + "\"";
        return false;
    }
    return true;
}

bool ReadConfig(const std::string& file, THostOptions& o, std::string& error) {
    std::ifstream in(file);
    if (!in) {
        error = "cannot read the configuration file \"" + file + "\"";
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (std::size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        line = Trim(line);
        if (line.empty()) continue;
        std::size_t eq = line.find('=');
        if (eq == std::string::npos) {
            error = file + ":" + std::to_string(number) + ": expected \"name = value\"";
            return false;
        }
        if (!Apply(o, Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)), error)) {
            error = file + ":" + std::to_string(number) + ": " + error;
            return false;
        }
    }
    return true;
}

}  // namespace

bool ParseListenAddress(const std::string& text, std::string& bind, std::uint16_t& port) {
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    std::string address = text.substr(0, colon);
    if (address.front() == '[') {
        if (address.size() < 3 || address.back() != ']') return false;
        address = address.substr(1, address.size() - 2);
    } else if (address.find(':') != std::string::npos) {
        return false;  // an IPv6 address goes in brackets
    }
    std::uint64_t n = 0;
    if (!ToNumber(text.substr(colon + 1), 65535, n)) return false;
    bind = address;
    port = static_cast<std::uint16_t>(n);
    return true;
}

std::vector<TListenOption> ListenersOf(const THostOptions& options) {
    std::vector<TListenOption> listeners;
    if (!options.Extensions.empty() || options.Listen.empty())
        listeners.push_back({options.Bind, options.Port, options.Extensions});
    listeners.insert(listeners.end(), options.Listen.begin(), options.Listen.end());
    return listeners;
}

const char* HostUsage() {
    return "usage: kvhost [options] [extension.so ...] [--listen ADDRESS:PORT extension.so ... ...]\n"
           "Serves web server extensions over HTTP/1.1; each extension NAME.so is mounted at /NAME.dll.\n"
           "  --bind ADDRESS          address to listen on for the extensions given without --listen\n"
           "                          (default 127.0.0.1)\n"
           "  --port N                port of that listener, 0 for any free one (default 8080)\n"
           "  --listen ADDRESS:PORT EXTENSION...\n"
           "                          a listener of its own for the extensions named after it (up to\n"
           "                          the next option); may be given several times\n"
           "  --config FILE           read settings (\"name = value\" lines) from FILE\n"
           "  --extension FILE        load an extension (same as naming it after the options)\n"
           "  --max-body BYTES        largest request body (default 268435456)\n"
           "  --max-header BYTES      largest request line and headers (default 16384)\n"
           "  --header-timeout MS     time to receive a request's header (default 15000)\n"
           "  --io-timeout MS         time for each body read and each write (default 60000)\n"
           "  --min-body-rate BYTES   least average rate of a request body in bytes a second: a body\n"
           "                          of N bytes may take io-timeout + N / rate in all (default 1024;\n"
           "                          0: none)\n"
           "  --shutdown-wait MS      time for requests in flight at shut-down (default 120000)\n"
           "  --threads N             connection threads (default 4)\n"
           "  --server-threads N      threads that call the extensions (default 16)\n"
           "  --max-connections N     connections at once; past it no more are accepted until one\n"
           "                          closes (default 4096)\n"
           "  --supervise             restart the serving process when it dies from a signal\n"
           "  --no-access-log         no access log lines on stdout\n"
           "  --port-file FILE        write a line \"ADDRESS:PORT EXTENSION...\" per listener to FILE\n"
           "                          once the server is ready\n";
}

bool ParseHostOptions(int argc, char** argv, THostOptions& options, std::string& error, bool& help) {
    help = false;
    std::vector<std::string> extensions;
    std::string config;
    std::vector<std::pair<std::string, std::string>> ordered;
    std::vector<TListenOption> listen;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            help = true;
            return true;
        }
        if (arg.rfind("--", 0) != 0) {
            extensions.push_back(arg);
            continue;
        }
        std::string name = arg.substr(2), value;
        if (std::size_t eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.erase(eq);
        } else if (name == "supervise") {
            value = "1";
        } else if (name == "no-access-log") {
            name = "access-log";
            value = "0";
        } else {
            if (i + 1 >= argc) {
                error = "option --" + name + " needs a value";
                return false;
            }
            value = argv[++i];
        }
        if (name == "listen") {
            std::vector<std::string> named;
            while (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0) named.push_back(argv[++i]);
            listen.emplace_back();
            if (!MakeListen(value, std::move(named), listen.back(), error)) return false;
        } else if (name == "config") {
            config = value;
        } else {
            ordered.emplace_back(name, value);
        }
    }
    THostOptions o;
    if (!config.empty() && !ReadConfig(config, o, error)) return false;
    for (const auto& [name, value] : ordered)
        if (!Apply(o, name, value, error)) return false;
    for (auto& e : extensions) o.Extensions.push_back(e);
    for (auto& l : listen) o.Listen.push_back(std::move(l));
    options = std::move(o);
    return true;
}

}  // namespace kv::host
