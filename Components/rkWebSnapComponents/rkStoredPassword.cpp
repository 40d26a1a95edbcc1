/*
 * Turns passwords into salted PBKDF2 digests, checks typed passwords against stored values, and
 * signs login tokens with a key kept in a file. MakeStoredPassword joins marker, iteration count,
 * salt and digest into one text; StoredPasswordMatches takes that text apart, derives the digest
 * again and compares the two. LoginToken feeds the user name and stored value to an HMAC whose key
 * TLoginTokenKey loads, or first creates, on demand. The key file passes through a temporary file,
 * so its final name never shows a half-written key.
 */
#include "rkStoredPassword.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kv {

namespace {

constexpr std::size_t SaltLength = 16;
constexpr std::size_t DigestLength = 32;

const unsigned char* Bytes(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// The parts of a stored digest form; false for anything else.
bool SplitDigestForm(std::string_view stored, unsigned& iterations, std::string& salt, std::string& digest) {
    if (!IsStoredDigest(stored)) return false;
    std::string_view rest = stored.substr(StoredPasswordMarker.size());
    std::size_t a = rest.find('$');
    // At most 8 digits, as many as MaxPasswordIterations has, so n stays below 100000000 and
    // cannot overflow in the loop.
    if (a == std::string_view::npos || a == 0 || a > 8) return false;
    std::string_view count = rest.substr(0, a);
    std::uint64_t n = 0;
    for (char c : count) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    // The digit limit alone still lets 0 and 20000000 through; this range check refuses them
    // before any hashing starts.
    if (n < 1 || n > MaxPasswordIterations) return false;
    std::string_view tail = rest.substr(a + 1);
    std::size_t b = tail.find('$');
    if (b == std::string_view::npos) return false;
    // A further '$' stays in the digest part and makes its decoding fail, so extra fields are
    // refused.
    if (!Base64Decode(tail.substr(0, b), salt) || !Base64Decode(tail.substr(b + 1), digest)) return false;
    // The salt may have any length but zero, while the digest must have the length that
    // StoredPasswordMatches derives.
    if (salt.empty() || digest.size() != DigestLength) return false;
    iterations = static_cast<unsigned>(n);
    return true;
}

[[noreturn]] void RaiseFileError(const char* what, const std::filesystem::path& file) {
    throw ECryptoError(std::string(what) + " " + file.string() + ": " + std::strerror(errno));
}

std::string ReadKeyFile(const std::filesystem::path& file, bool& found) {
    found = false;
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        // Only a missing file counts as not found. Other failures throw, including a symbolic link
        // in its place, which O_NOFOLLOW refuses.
        if (errno == ENOENT) return {};
        RaiseFileError("Cannot read the login key", file);
    }
    found = true;
    // Room for one byte more than a key, so that a longer file is noticed: 40 bytes on disk come
    // back as 33, not as a valid 32.
    std::string key(TLoginTokenKey::KeyLength + 1, '\0');
    std::size_t got = 0;
    while (got < key.size()) {
        ssize_t n = ::read(fd, key.data() + got, key.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    key.resize(got);
    return key;
}

bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Writes a new key under a temporary name of the folder and puts it in place: linked
// (so that a key another process made meanwhile wins), or renamed over a damaged one.
void WriteKeyFile(const std::filesystem::path& file, const std::string& key, bool replace) {
    std::filesystem::path temp = file;
    // The temporary file sits beside the final one because link and rename work only within one
    // file system.
    temp += "." + HexLower(RandomBytes(8)) + ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) RaiseFileError("Cannot create the login key", temp);
    // Synced before the final name exists, so a crash cannot leave that name on unwritten data.
    bool ok = WriteAll(fd, key) && ::fsync(fd) == 0;
    // The close comes first in the expression so that it runs even after a failed write.
    ok = ::close(fd) == 0 && ok;
    if (ok) ok = replace ? ::rename(temp.c_str(), file.c_str()) == 0 : (::link(temp.c_str(), file.c_str()) == 0 || errno == EEXIST);
    // The unlink may change errno (after a rename the temporary name is already gone), and the
    // error report needs the earlier value.
    int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    if (!ok) RaiseFileError("Cannot write the login key", file);
}

}  // namespace

std::string Pbkdf2HmacSha256(std::string_view password, std::string_view salt, unsigned iterations,
                             std::size_t length) {
    std::string out(length, '\0');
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
    if (count && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
        throw ECryptoError("The random source failed");
    return out;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Empty views may hold null pointers, so they are not passed to CRYPTO_memcmp.
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string Base64Encode(std::string_view bytes) {
    // Four characters for each started group of 3 bytes, plus the zero that EVP_EncodeBlock
    // appends: 16 bytes need 24 + 1. The resize drops that zero.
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
    // EVP_DecodeBlock counts padding as decoded bytes: 24 characters ending in "==" give 18, of
    // which 16 are real.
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
    // Unsigned, so that a byte above 127 still gives indexes from 0 to 15.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string MakeStoredPassword(std::string_view password, unsigned iterations) {
    std::string salt = RandomBytes(SaltLength);
    std::string digest = Pbkdf2HmacSha256(password, salt, iterations, DigestLength);
    // The marker brings its own closing '$'. With 300000 iterations the text has 15 + 6 + 1 + 24 +
    // 1 + 44 = 91 characters.
    return std::string(StoredPasswordMarker) + std::to_string(iterations) + "$" + Base64Encode(salt) + "$" +
           Base64Encode(digest);
}

bool IsStoredDigest(std::string_view stored) {
    return stored.substr(0, StoredPasswordMarker.size()) == StoredPasswordMarker;
}

bool StoredPasswordMatches(std::string_view stored, std::string_view password) {
    // Without this, an empty password would equal an empty stored value in the clear comparison
    // below.
    if (stored.empty()) return false;
    if (!IsStoredDigest(stored)) return ConstantTimeEquals(stored, password);
    unsigned iterations = 0;
    std::string salt, digest;
    if (!SplitDigestForm(stored, iterations, salt, digest)) return false;
    // Count and salt come from the stored value, so values made with another iteration count keep
    // matching after the default changes.
    return ConstantTimeEquals(Pbkdf2HmacSha256(password, salt, iterations, DigestLength), digest);
}

std::filesystem::path TLoginTokenKey::KeyFileOf(const std::filesystem::path& dataFolder) {
    return dataFolder / ".keys" / "login.key";
}

const std::string& TLoginTokenKey::Key() {
    // If the body throws, the flag stays unset and the next call tries again.
    std::call_once(once_, [this] {
        std::error_code ec;
        std::filesystem::path folder = file_.parent_path();
        // create_directories answers true only when it made a folder, so the mode of an existing
        // one is left alone.
        if (!folder.empty() && std::filesystem::create_directories(folder, ec))
            ::chmod(folder.c_str(), 0700);
        bool found = false;
        std::string key = ReadKeyFile(file_, found);
        // A missing file gives an empty key and lands here too; found then chooses between linking
        // a new file and replacing a damaged one.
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

std::string LoginToken(TLoginTokenKey& key, std::string_view userName, std::string_view storedPassword) {
    std::string data(userName);
    // The zero byte marks where the name ends: without it, "ab" with "c" and "a" with "bc" would
    // give the same token.
    data += '\0';
    data += storedPassword;
    return HexLower(HmacSha256(key.Key(), data));
}

}  // namespace kv
