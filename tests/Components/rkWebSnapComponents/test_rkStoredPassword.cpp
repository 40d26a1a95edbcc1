// The primitives against their published vectors, the stored form, and the login key
// file shared by processes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fixtures/kvTempDir.h"
#include "rkStoredPassword.h"

namespace {

TEST(rkStoredPassword, Pbkdf2HmacSha256MatchesTheVectorsOfRfc7914) {
    struct Case {
        const char *password, *salt;
        unsigned iterations;
        std::size_t length;
        const char* hex;
    } cases[] = {
        {"passwd", "salt", 1, 64,
         "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
         "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
        {"Password", "NaCl", 80000, 64,
         "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
         "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password);
        EXPECT_EQ(kv::HexLower(kv::Pbkdf2HmacSha256(c.password, c.salt, c.iterations, c.length)), c.hex);
    }
}

TEST(rkStoredPassword, HmacSha256MatchesTheVectorsOfRfc4231) {
    struct Case {
        std::string key, data;
        const char* hex;
    } cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        EXPECT_EQ(kv::HexLower(kv::HmacSha256(c.key, c.data)), c.hex);
    }
}

TEST(rkStoredPassword, StoredFormCarriesMarkerIterationsSaltAndDigestAndMatchesOnlyItsPassword) {
    std::string a = kv::MakeStoredPassword("s3cret", 1000);
    std::string b = kv::MakeStoredPassword("s3cret", 1000);
    EXPECT_EQ(a.rfind("$pbkdf2-sha256$1000$", 0), 0u) << a;
    EXPECT_LT(a.size(), 128u);
    EXPECT_NE(a, b);  // a new salt each time
    EXPECT_TRUE(kv::IsStoredDigest(a));
    EXPECT_TRUE(kv::StoredPasswordMatches(a, "s3cret"));
    EXPECT_TRUE(kv::StoredPasswordMatches(b, "s3cret"));
    EXPECT_FALSE(kv::StoredPasswordMatches(a, "s3cret "));
    EXPECT_FALSE(kv::StoredPasswordMatches(a, ""));
    EXPECT_EQ(a.find("s3cret"), std::string::npos);
}

TEST(rkStoredPassword, ClearValuesOfOlderFilesMatchExactlyAndEmptyOrDamagedValuesNever) {
    std::string good = kv::MakeStoredPassword("pw", 10);
    std::string body = good.substr(kv::StoredPasswordMarker.size());
    struct Case {
        std::string stored, password;
        bool matches;
    } cases[] = {
        {"letmein", "letmein", true},
        {"letmein", "LetMeIn", false},
        {"letmein", "letmei", false},
        {"", "", false},
        {"", "x", false},
        {good, "pw", true},
        {"$pbkdf2-sha256$0$" + body.substr(body.find('$') + 1), "pw", false},           // no iterations
        {"$pbkdf2-sha256$4000000000$" + body.substr(body.find('$') + 1), "pw", false},  // far too many
        {"$pbkdf2-sha256$10$" + body.substr(body.find('$') + 1, 8), "pw", false},       // cut
        {good.substr(0, good.size() - 2) + "!!", "pw", false},                           // not base64
        {"$pbkdf2-sha256$", "$pbkdf2-sha256$", false},  // the marker alone is no clear password
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        EXPECT_EQ(kv::StoredPasswordMatches(c.stored, c.password), c.matches);
    }
}

TEST(rkStoredPassword, Base64RoundTripsAndRefusesNonCanonicalText) {
    for (std::string s : {std::string(), std::string("f"), std::string("fo"), std::string("foo"), std::string("\0\xff\x10", 3)}) {
        std::string back;
        ASSERT_TRUE(kv::Base64Decode(kv::Base64Encode(s), back));
        EXPECT_EQ(back, s);
    }
    std::string out;
    for (const char* bad : {"Zg", "Zg=", "Zh==", "Z===", "@@@@"}) EXPECT_FALSE(kv::Base64Decode(bad, out)) << bad;
}

TEST(rkStoredPassword, LoginKeyIsMadeOnceOwnerOnlyAndReadBackByAnotherProcess) {
    kvtest::TempDir dir;
    auto file = kv::TLoginTokenKey::KeyFileOf(dir.path());
    kv::TLoginTokenKey key(file);
    const std::string& k = key.Key();
    ASSERT_EQ(k.size(), 32u);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(&key.Key(), &k);

    // Another process (a restart) reads the same key from the file.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipeFds[0]);
        kv::TLoginTokenKey again(file);
        std::string token = kv::LoginToken(again, "ann", "stored", 1);
        ssize_t n = ::write(pipeFds[1], token.data(), token.size());
        ::_exit(n == static_cast<ssize_t>(token.size()) ? 0 : 1);
    }
    ::close(pipeFds[1]);
    char buffer[128];
    ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), kv::LoginToken(key, "ann", "stored", 1));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(rkStoredPassword, TokensHideThePasswordAndChangeWithItAndADamagedKeyIsReplaced) {
    kvtest::TempDir dir;
    auto file = kv::TLoginTokenKey::KeyFileOf(dir.path());
    std::filesystem::create_directories(file.parent_path());
    { std::FILE* f = std::fopen(file.c_str(), "w"); std::fputs("short", f); std::fclose(f); }
    kv::TLoginTokenKey key(file);
    ASSERT_EQ(key.Key().size(), 32u);
    EXPECT_EQ(kvtest::ReadFileBytes(file), key.Key());
    std::string t1 = kv::LoginToken(key, "ann", "secret", 1);
    EXPECT_EQ(t1.size(), 66u);  // "1-" and 64 hexadecimal digits
    EXPECT_EQ(t1.find("secret"), std::string::npos);
    EXPECT_NE(t1, kv::LoginToken(key, "ann", "secret2", 1));
    EXPECT_NE(t1, kv::LoginToken(key, "anns", "ecret", 1));  // the separator keeps name and value apart
    EXPECT_TRUE(kv::ConstantTimeEquals(t1, kv::LoginToken(key, "ann", "secret", 1)));
}

}  // namespace
