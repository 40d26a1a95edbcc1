/*
 * Derives and checks password digests, builds login tokens signed with a key kept on disk, and
 * records when each user last logged out. MakeStoredPassword writes the text that SplitDigestForm
 * takes apart, and StoredPasswordMatches repeats the derivation with the salt and count found
 * there. LoginToken gets its key from TLoginTokenKey::Key, which reads or makes the file at first
 * use. LoginTokenIssued checks a token's form and not its digest, so a caller must build the token
 * again and compare. Key and logout times both reach the disk through WriteOwnerFile.
 */
#include "rkStoredPassword.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kv {

namespace {

constexpr std::size_t SaltLength = 16;
// SplitDigestForm insists on this length, so a change here stops existing stored values from
// matching; SaltLength can change freely, since any non-empty salt is accepted on reading.
constexpr std::size_t DigestLength = 32;

const unsigned char* Bytes(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// The parts of a stored digest form; false for anything else.
bool SplitDigestForm(std::string_view stored, unsigned& iterations, std::string& salt, std::string& digest) {
    if (!IsStoredDigest(stored)) return false;
    std::string_view rest = stored.substr(StoredPasswordMarker.size());
    std::size_t a = rest.find('$');
    // Eight digits are enough for MaxPasswordIterations and keep the sum below from overflowing.
    // For "300000$..." a is 6.
    if (a == std::string_view::npos || a == 0 || a > 8) return false;
    std::string_view count = rest.substr(0, a);
    std::uint64_t n = 0;
    for (char c : count) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n < 1 || n > MaxPasswordIterations) return false;
    std::string_view tail = rest.substr(a + 1);
    std::size_t b = tail.find('$');
    if (b == std::string_view::npos) return false;
    // A further '$' would land in the second part and fail as base64. When this function answers
    // false, salt and digest may already have been overwritten; iterations is set on success
    // alone.
    if (!Base64Decode(tail.substr(0, b), salt) || !Base64Decode(tail.substr(b + 1), digest)) return false;
    if (salt.empty() || digest.size() != DigestLength) return false;
    iterations = static_cast<unsigned>(n);
    return true;
}

// Reads errno, so nothing that could change it may run between the failed call and this one.
[[noreturn]] void RaiseFileError(const char* what, const std::filesystem::path& file) {
    throw ECryptoError(std::string(what) + " " + file.string() + ": " + std::strerror(errno));
}

// The whole file, at most `limit` bytes of it; false when it cannot be opened.
bool ReadSmallFile(const std::filesystem::path& file, std::size_t limit, std::string& bytes) {
    // With O_NOFOLLOW a symbolic link in the file's place fails to open instead of being followed.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    bytes.clear();
    char buffer[4096];
    while (bytes.size() < limit) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // The last read can overshoot: with a limit of 33, a 4096-byte file arrives whole in one read
    // and is cut to 33 here.
    if (bytes.size() > limit) bytes.resize(limit);
    return true;
}

// The key file's bytes, one more than a key holds at most (so that a longer file shows).
std::string ReadKeyFile(const std::filesystem::path& file, bool& found) {
    std::string key;
    found = ReadSmallFile(file, TLoginTokenKey::KeyLength + 1, key);
    // A missing file is the normal first use and yields an empty key. Other errors, such as denied
    // access, raise, so that an existing key which merely cannot be opened is not replaced.
    if (!found && errno != ENOENT) RaiseFileError("Cannot read the login key", file);
    return key;
}

// write may take only part of the bytes, so the loop goes on with the rest.
bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Writes an owner-only file under a temporary name of the folder and puts it in place:
// linked (so that a file another process made meanwhile wins), or renamed over the
// one there.
void WriteOwnerFile(const std::filesystem::path& file, const std::string& bytes, bool replace, const char* what) {
    // The temporary file lies in the same folder because link and rename work only within one file
    // system.
    std::filesystem::path temp = file;
    temp += "." + HexLower(RandomBytes(8)) + ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) RaiseFileError((std::string("Cannot create ") + what).c_str(), temp);
    // The bytes are forced to disk before the file gets its final name, so a crash should not
    // leave that name on incomplete contents.
    bool ok = WriteAll(fd, bytes) && ::fsync(fd) == 0;
    // close stands first in the condition so that the descriptor is released even after a failed
    // write.
    ok = ::close(fd) == 0 && ok;
    // link never overwrites. EEXIST counts as success, so after a call without replace the file
    // may hold another process's bytes and the caller must read it back, as Key does.
    if (ok) ok = replace ? ::rename(temp.c_str(), file.c_str()) == 0 : (::link(temp.c_str(), file.c_str()) == 0 || errno == EEXIST);
    // After a rename the temporary name is gone and unlink fails, which would overwrite the errno
    // that RaiseFileError reports.
    int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    if (!ok) RaiseFileError((std::string("Cannot write ") + what).c_str(), file);
}

// Makes the folder (and its parents) when missing; the folder made is the owner's only.
void MakeOwnerFolder(const std::filesystem::path& folder) {
    std::error_code ec;
    // A folder that already existed keeps its mode. A failure to create is not reported here; it
    // shows when the file inside cannot be created.
    if (!folder.empty() && std::filesystem::create_directories(folder, ec)) ::chmod(folder.c_str(), 0700);
}

void WriteKeyFile(const std::filesystem::path& file, const std::string& key, bool replace) {
    WriteOwnerFile(file, key, replace, "the login key");
}

constexpr std::size_t MaxLogoutFile = 1 << 20;

// The value of a digit as HexLower writes it; -1 for any other character.
int LowerHexValue(char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}
// The 32 bytes of HMAC-SHA-256, two digits each.
constexpr std::size_t TokenDigestDigits = 64;

// Decimal digits of a non-negative number of at most 15 digits; false for anything else.
bool ParseMilliseconds(std::string_view text, std::int64_t& value) {
    // Fifteen digits cannot overflow 64 bits, and present-day times need 13. value stays untouched
    // on failure.
    if (text.empty() || text.size() > 15) return false;
    std::int64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    value = n;
    return true;
}

}  // namespace

std::string Pbkdf2HmacSha256(std::string_view password, std::string_view salt, unsigned iterations,
                             std::size_t length) {
    std::string out(length, '\0');
    // The range is checked before the cast to int. As MakeStoredPassword comes through here too,
    // it raises instead of writing a count that SplitDigestForm would refuse.
    if (iterations < 1 || iterations > MaxPasswordIterations ||
        PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), Bytes(salt),
                          static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                          static_cast<int>(length), reinterpret_cast<unsigned char*>(out.data())) != 1)
        throw ECryptoError("PBKDF2 failed");
    return out;
}

std::string HmacSha256(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), Bytes(data), data.size(), out, &length))
        throw ECryptoError("HMAC-SHA-256 failed");
    return std::string(reinterpret_cast<const char*>(out), length);
}

std::string RandomBytes(std::size_t count) {
    std::string out(count, '\0');
    // A failure raises, because the zero-filled buffer must never pass for a salt or a key.
    if (count && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
        throw ECryptoError("The random source failed");
    return out;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string Base64Encode(std::string_view bytes) {
    // The extra byte takes the terminating zero that EVP_EncodeBlock writes; n does not count it.
    // A 16-byte salt gives 24 characters, a 32-byte digest 44.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), Bytes(bytes), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

bool Base64Decode(std::string_view text, std::string& bytes) {
    if (text.size() % 4 != 0 || text.size() > 4096) return false;
    std::string out(text.size() / 4 * 3 + 1, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), Bytes(text), static_cast<int>(text.size()));
    if (n < 0) return false;
    // EVP_DecodeBlock counts padding as decoded bytes: 24 characters ending in "==" give n = 18,
    // and taking off 2 leaves the 16 real ones.
    std::size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    out.resize(static_cast<std::size_t>(n) - pad);
    // Only the canonical text of these bytes is accepted.
    if (Base64Encode(out) != text) return false;
    bytes = std::move(out);
    return true;
}

std::string HexLower(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Unsigned, so that bytes from 128 up do not give a negative index.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string MakeStoredPassword(std::string_view password, unsigned iterations) {
    std::string salt = RandomBytes(SaltLength);
    std::string digest = Pbkdf2HmacSha256(password, salt, iterations, DigestLength);
    // Base64 has no '$', so the parts can be split again without doubt. With 300000 iterations the
    // result has 15 + 6 + 1 + 24 + 1 + 44 = 91 characters.
    return std::string(StoredPasswordMarker) + std::to_string(iterations) + "$" + Base64Encode(salt) + "$" +
           Base64Encode(digest);
}

bool IsStoredDigest(std::string_view stored) {
    return stored.substr(0, StoredPasswordMarker.size()) == StoredPasswordMarker;
}

bool StoredPasswordMatches(std::string_view stored, std::string_view password) {
    // Must come first: ConstantTimeEquals finds two empty texts equal, so an empty password would
    // otherwise match an empty stored value.
    if (stored.empty()) return false;
    if (!IsStoredDigest(stored)) return ConstantTimeEquals(stored, password);
    unsigned iterations = 0;
    std::string salt, digest;
    // A damaged digest form ends here and is not compared as a clear password; otherwise its own
    // text would log in.
    if (!SplitDigestForm(stored, iterations, salt, digest)) return false;
    // Salt and count come from the stored value, so older values still match after the default
    // count changes.
    return ConstantTimeEquals(Pbkdf2HmacSha256(password, salt, iterations, DigestLength), digest);
}

std::filesystem::path TLoginTokenKey::KeyFileOf(const std::filesystem::path& dataFolder) {
    return dataFolder / ".keys" / "login.key";
}

const std::string& TLoginTokenKey::Key() {
    // If the function throws, call_once leaves the flag unset and the next call tries again. After
    // success key_ no longer changes, so the returned reference stays valid as long as this
    // object.
    std::call_once(once_, [this] {
        MakeOwnerFolder(file_.parent_path());
        bool found = false;
        std::string key = ReadKeyFile(file_, found);
        // Covers a missing file (empty key, found false, new file linked) and one of the wrong
        // length (found true, renamed over).
        if (key.size() != KeyLength) {
            WriteKeyFile(file_, RandomBytes(KeyLength), found);
            // Another process may have made the key first: its key is the one.
            key = ReadKeyFile(file_, found);
            if (key.size() != KeyLength) throw ECryptoError("The login key " + file_.string() + " cannot be read back");
        }
        key_ = std::move(key);
    });
    return key_;
}

std::int64_t UnixMilliseconds(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string LoginToken(TLoginTokenKey& key, std::string_view userName, std::string_view storedPassword,
                       std::int64_t issuedMs) {
    // A negative time becomes 0, since a minus sign would be taken for the separator and
    // ParseMilliseconds accepts digits alone.
    const std::string issued = std::to_string(issuedMs < 0 ? 0 : issuedMs);
    std::string data(userName);
    // Without the zero byte, user "ab" with value "c" and user "a" with value "bc" would sign the
    // same data.
    data += '\0';
    data += storedPassword;
    data += '\0';
    data += issued;
    return issued + "-" + HexLower(HmacSha256(key.Key(), data));
}

bool LoginTokenIssued(std::string_view token, std::int64_t& issuedMs) {
    std::size_t dash = token.find('-');
    if (dash == std::string_view::npos || token.size() - dash - 1 != TokenDigestDigits) return false;
    for (char c : token.substr(dash + 1))
        if (LowerHexValue(c) < 0) return false;
    return ParseMilliseconds(token.substr(0, dash), issuedMs);
}

std::filesystem::path TLoginTokenEnds::FileBeside(const std::filesystem::path& keyFile) {
    return keyFile.parent_path() / "logouts";
}

void TLoginTokenEnds::LoadLocked() {
    std::error_code ec;
    // The caller holds mutex_. The time is taken before the contents are read, so a file replaced
    // in between shows a different time at the next call and is read again.
    auto time = std::filesystem::last_write_time(file_, ec);
    if (ec) {
        ends_.clear();
        loaded_ = false;
        return;
    }
    std::uintmax_t size = std::filesystem::file_size(file_, ec);
    if (ec) size = 0;
    if (loaded_ && time == loadedTime_ && size == loadedSize_) return;
    ends_.clear();
    std::string bytes;
    if (!ReadSmallFile(file_, MaxLogoutFile, bytes)) return;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t end = bytes.find('\n', pos);
        if (end == std::string::npos) end = bytes.size();
        std::string_view line(bytes.data() + pos, end - pos);
        pos = end + 1;
        std::size_t blank = line.find(' ');
        std::int64_t ms = 0;
        // A malformed line is skipped and the others still count. "1700000000000 616e6e" sets the
        // time of user "ann".
        if (blank == std::string_view::npos || !ParseMilliseconds(line.substr(0, blank), ms)) continue;
        std::string_view hex = line.substr(blank + 1);
        if (hex.size() % 2 != 0) continue;
        std::string name;
        bool ok = true;
        for (std::size_t i = 0; i < hex.size() && ok; i += 2) {
            const int hi = LowerHexValue(hex[i]), lo = LowerHexValue(hex[i + 1]);
            ok = hi >= 0 && lo >= 0;
            name += static_cast<char>(hi * 16 + lo);
        }
        // Of several lines for one user the latest time wins; a new entry starts at 0.
        if (ok) ends_[name] = std::max(ends_[name], ms);
    }
    loadedTime_ = time;
    loadedSize_ = size;
    loaded_ = true;
}

std::int64_t TLoginTokenEnds::EndedAt(const std::string& userName) {
    std::lock_guard lock(mutex_);
    LoadLocked();
    auto it = ends_.find(userName);
    return it == ends_.end() ? 0 : it->second;
}

void TLoginTokenEnds::EndTokens(const std::string& userName, std::int64_t nowMs) {
    std::lock_guard lock(mutex_);
    // The file is rewritten whole from the map, so entries written by other processes must be
    // loaded first or they would be lost.
    LoadLocked();
    // An earlier nowMs never moves a logout back, which would revive ended tokens.
    ends_[userName] = std::max(ends_[userName], nowMs);
    // Fourteen days are 1209600000 ms; an entry exactly that old is still kept.
    const std::int64_t oldest = nowMs - std::chrono::duration_cast<std::chrono::milliseconds>(LoginTokenLifetime).count();
    std::erase_if(ends_, [&](const auto& e) { return e.second < oldest; });
    std::string text;
    // Hexadecimal keeps a blank or line break in a user name from splitting the line.
    for (const auto& [name, ms] : ends_) text += std::to_string(ms) + " " + HexLower(name) + "\n";
    MakeOwnerFolder(file_.parent_path());
    WriteOwnerFile(file_, text, true, "the logout times");
    loaded_ = false;  // read back at the next use, with the file's new time
}

}  // namespace kv
