// Stored passwords and login tokens, with no part of the page framework in them, so
// that a command-line tool links them alone.
//
// A stored password is "$pbkdf2-sha256$<iterations>$<salt>$<digest>", salt (16 random
// bytes) and digest (32 bytes of PBKDF2 with HMAC-SHA-256) in base64: about 90
// characters. A stored value without the marker is a clear password of an older file;
// it still matches, in constant time, and nothing here writes one. An empty stored value
// never matches.
//
// A login token is the lower-case hexadecimal HMAC-SHA-256, keyed with the login key,
// over the user name, a zero byte and the stored value: it shows neither the password
// nor its digest, and stops matching once the password changes. The login key is 32
// random bytes in a file of the data folder, made once (owner-only, created under a
// temporary name and linked into place, so two processes agree on one key) and read
// once.
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "Sys/kvSysUtils.h"

namespace kv {

// A failure of the system's cryptography or random source, or of the key file.
KV_DECLARE_EXCEPTION(ECryptoError, Exception);

// The iterations of a newly stored password: a check costs about 0.1 s (bench_rkDBUserList).
inline constexpr unsigned DefaultPasswordIterations = 300000;
// Stored values outside 1..MaxPasswordIterations never match (a damaged file must not
// make a login run for hours).
inline constexpr unsigned MaxPasswordIterations = 10000000;
inline constexpr std::string_view StoredPasswordMarker = "$pbkdf2-sha256$";

// The primitives (RFC 8018, RFC 2104 over SHA-256).
std::string Pbkdf2HmacSha256(std::string_view password, std::string_view salt, unsigned iterations,
                             std::size_t length);
std::string HmacSha256(std::string_view key, std::string_view data);
std::string RandomBytes(std::size_t count);
// Equal texts, in a time that depends on their lengths only.
bool ConstantTimeEquals(std::string_view a, std::string_view b);
std::string Base64Encode(std::string_view bytes);
// False for a text that is not canonical base64.
bool Base64Decode(std::string_view text, std::string& bytes);
std::string HexLower(std::string_view bytes);

// A new stored form of the password (a new salt on every call).
std::string MakeStoredPassword(std::string_view password, unsigned iterations = DefaultPasswordIterations);
// True when the stored value is in the digest form (it carries the marker).
bool IsStoredDigest(std::string_view stored);
// Whether the password matches the stored value (digest form, or a clear password of
// an older file). An empty stored value, or a damaged digest form, matches nothing.
bool StoredPasswordMatches(std::string_view stored, std::string_view password);

// The login key of one key file: made when missing (a file of another length is
// replaced), read at the first use, then kept.
class TLoginTokenKey {
public:
    explicit TLoginTokenKey(std::filesystem::path keyFile) : file_(std::move(keyFile)) {}
    TLoginTokenKey(const TLoginTokenKey&) = delete;
    TLoginTokenKey& operator=(const TLoginTokenKey&) = delete;

    const std::filesystem::path& FileName() const noexcept { return file_; }
    // The 32 bytes; ECryptoError when the file can be neither read nor made.
    const std::string& Key();

    // ".keys/login.key" in a data folder.
    static std::filesystem::path KeyFileOf(const std::filesystem::path& dataFolder);
    static constexpr std::size_t KeyLength = 32;

private:
    std::filesystem::path file_;
    std::once_flag once_;
    std::string key_;
};

// The token of a user with that stored password value.
std::string LoginToken(TLoginTokenKey& key, std::string_view userName, std::string_view storedPassword);

}  // namespace kv
