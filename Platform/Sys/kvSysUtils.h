// The exception base that every exception class of the project derives from, the
// assertion exception, and the few general exception classes that several units raise.
// Each class answers a Delphi-style class name, which error pages and crash reports print.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace kv {

class Exception : public std::exception {
public:
    explicit Exception(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& Message() const noexcept { return message_; }
    virtual const char* ClassName() const noexcept { return "Exception"; }

private:
    std::string message_;
};

// Declares an exception class NAME derived from BASE whose class name is "NAME".
#define KV_DECLARE_EXCEPTION(NAME, BASE)                                  \
    class NAME : public BASE {                                            \
    public:                                                               \
        using BASE::BASE;                                                 \
        const char* ClassName() const noexcept override { return #NAME; } \
    }

KV_DECLARE_EXCEPTION(EAssertionFailed, Exception);
KV_DECLARE_EXCEPTION(EConvertError, Exception);
KV_DECLARE_EXCEPTION(EListError, Exception);
KV_DECLARE_EXCEPTION(EStreamError, Exception);
KV_DECLARE_EXCEPTION(EReadError, EStreamError);
KV_DECLARE_EXCEPTION(EOutOfMemory, Exception);

// Raises EAssertionFailed when a check on data fails. Unlike assert() it stays in
// release builds: help files come from anyone.
[[noreturn]] void AssertionFailed(const char* message, const char* file, int line);

#define KV_ASSERT(cond, message)                                          \
    do {                                                                  \
        if (!(cond)) ::kv::AssertionFailed((message), __FILE__, __LINE__); \
    } while (0)

// printf-style formatting into a std::string (g++ 12 has no <format>).
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The whole text as a 32-bit integer: blanks before it, an optional sign, then decimal
// digits or, after "$", "0x" or "x", hexadecimal ones; Default for anything else (an
// empty text, other characters, a value out of range).
std::int32_t StrToIntDef(std::string_view s, std::int32_t Default);

// Holds a process-wide value that no static destructor touches: the order of static
// destructors across units is not fixed, so a module whose shut-down step frees the
// value itself keeps it in one of these.
template <class T>
union TNoDestroy {
    T Value;
    constexpr TNoDestroy() : Value() {}
    ~TNoDestroy() {}
};

}  // namespace kv
