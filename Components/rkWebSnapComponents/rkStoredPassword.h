// Stored passwords and login tokens, with no part of the page framework in them, so
// that a command-line tool links them alone.
//
// A stored password is "$pbkdf2-sha256$<iterations>$<salt>$<digest>", salt (16 random
// bytes) and digest (32 bytes of PBKDF2 with HMAC-SHA-256) in base64: about 90
// characters. A stored value without the marker is a clear password of an older file;
// it still matches, in constant time, and nothing here writes one. An empty stored value
// never matches.
//
// A login token is "<issued>-<digest>": the time it was issued (milliseconds since
// 1970, in decimal digits) and the lower-case hexadecimal HMAC-SHA-256, keyed with the
// login key, over the user name, a zero byte, the stored value, a zero byte and the
// issue time. It shows neither the password nor its digest, stops matching once the
// password changes, and holds no blank, comma or quote (it is an entry of the login
// cookie as it is). It is refused LoginTokenLifetime after its issue time, and when it
// was issued at or before the user's latest logout. The login key is 32 random bytes in
// a file of the data folder, made once (owner-only, created under a temporary name and
// linked into place, so two processes agree on one key) and read once; the logout
// times lie beside it (TLoginTokenEnds).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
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

// The time of each user's latest logout, which ends the tokens issued until then: lines
// "<milliseconds> <user name in hexadecimal>" in one file, read again whenever it
// changed, written under a temporary name and renamed into place. Times older than
// LoginTokenLifetime are dropped when the file is written (no token of then logs in).
class TLoginTokenEnds {
public:
    explicit TLoginTokenEnds(std::filesystem::path file) : file_(std::move(file)) {}
    TLoginTokenEnds(const TLoginTokenEnds&) = delete;
    TLoginTokenEnds& operator=(const TLoginTokenEnds&) = delete;

    const std::filesystem::path& FileName() const noexcept { return file_; }
    // The user's latest logout; 0: none. A file that cannot be read counts as empty.
    std::int64_t EndedAt(const std::string& userName);
    // Ends the user's tokens issued at or before nowMs; ECryptoError when the file
    // cannot be written.
    void EndTokens(const std::string& userName, std::int64_t nowMs);

    // "logouts" beside the key file.
    static std::filesystem::path FileBeside(const std::filesystem::path& keyFile);

private:
    void LoadLocked();

    std::filesystem::path file_;
    std::mutex mutex_;
    std::map<std::string, std::int64_t> ends_;
    std::filesystem::file_time_type loadedTime_{};
    std::uintmax_t loadedSize_ = 0;
    bool loaded_ = false;
};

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
    // The logout times of the users whose tokens this key signs.
    TLoginTokenEnds& Ends() { return ends_; }

    // ".keys/login.key" in a data folder.
    static std::filesystem::path KeyFileOf(const std::filesystem::path& dataFolder);
    static constexpr std::size_t KeyLength = 32;

private:
    std::filesystem::path file_;
    std::once_flag once_;
    std::string key_;
    TLoginTokenEnds ends_{TLoginTokenEnds::FileBeside(file_)};
};

// How long a login token logs in after its issue time.
inline constexpr std::chrono::hours LoginTokenLifetime{24 * 14};

// Milliseconds since 1970 of a time of day.
std::int64_t UnixMilliseconds(std::chrono::system_clock::time_point t);

// The token of a user with that stored password value, issued at that time.
std::string LoginToken(TLoginTokenKey& key, std::string_view userName, std::string_view storedPassword,
                       std::int64_t issuedMs);
// The issue time of a token of that form; false for any other text.
bool LoginTokenIssued(std::string_view token, std::int64_t& issuedMs);


}  // namespace kv
