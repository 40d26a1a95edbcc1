// The multipart/form-data parser: a table of bodies (fields, files, the keep/drop rules,
// every malformed shape), reading through requests that hand out their bodies in pieces
// (split boundaries, short, over-long, unknown length, over the limit), large bodies
// through the spool file, registration with the framework, and damaged bodies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Web/kvWebContent.h"
#include "Web/kvWebExceptions.h"
#include "Web/kvWebRequest.h"
#include "fixtures/kvTempDir.h"
#include "fixtures/web/kvWebDriver.h"
#include "kvMultipartContentParser.h"

namespace {

using namespace kv;
using kv::web::EWebRequestRefused;
using namespace std::string_literals;

// A request whose client sends `body` (and then `extra`, past what it declared) in
// pieces of at most `piece` bytes, and which counts what the parser asked for.
class ClientRequest : public web::TWebRequest {
public:
    ClientRequest(std::string contentType, std::string body, std::size_t piece = 4096, bool knownLength = true,
                  std::uint64_t declared = UINT64_MAX)
        : TWebRequest(Info(contentType, body.size(), knownLength, declared)), body_(std::move(body)), piece_(piece) {}

    std::string Extra;        // bytes the client sends beyond its body
    std::size_t Taken = 0;    // bytes handed out
    std::size_t LargestAsk = 0;

protected:
    std::size_t DoReadClient(void* buffer, std::size_t size) override {
        LargestAsk = std::max(LargestAsk, size);
        std::string_view all;
        if (Taken < body_.size()) all = std::string_view(body_).substr(Taken);
        else if (Taken - body_.size() < Extra.size()) all = std::string_view(Extra).substr(Taken - body_.size());
        std::size_t n = std::min({size, piece_, all.size()});
        if (n != 0) std::memcpy(buffer, all.data(), n);
        Taken += n;
        return n;
    }

private:
    static web::TWebRequestInfo Info(const std::string& type, std::size_t size, bool known, std::uint64_t declared) {
        web::TWebRequestInfo info;
        info.Method = "POST";
        info.ContentType = type;
        info.ContentLength = known ? (declared == UINT64_MAX ? size : declared) : 0;
        info.ContentLengthKnown = known;
        return info;
    }
    std::string body_;
    std::size_t piece_;
};

const std::string kType = "multipart/form-data; boundary=xyz";

std::string FieldPart(const std::string& name, const std::string& value) {
    return "--xyz\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}
std::string FilePart(const std::string& name, const std::string& file, const std::string& content,
                     const std::string& type = "application/octet-stream") {
    return "--xyz\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + file +
           "\"\r\nContent-Type: " + type + "\r\n\r\n" + content + "\r\n";
}
const std::string kEnd = "--xyz--\r\n";

// What a parse yields, written as "name=value" for fields and "name:file:type=content" for files.
std::vector<std::string> Outcome(const TMultipartContent& c) {
    std::vector<std::string> out;
    for (const auto& f : c.Fields) out.push_back(f.Name + "=" + f.Value);
    for (const auto& f : c.Files)
        out.push_back(f.FieldName + ":" + f.FileName + ":" + f.ContentType + "=" + std::string(f.Content));
    return out;
}

TEST(MultipartContentParser, BodiesYieldTheirFieldsAndFilesOrAreRefused) {
    const std::string binary = "a\0b\r\nc\r\n--xy\r\n--xyzz\0"s;
    struct Case {
        const char* name;
        std::string contentType, body;
        std::vector<std::string> outcome;
        int status;  // 0: parsed
    } cases[] = {
        {"one field and one file", kType, FieldPart("a", "1") + FilePart("f", "x.chm", "DATA") + kEnd,
         {"a=1", "f:x.chm:application/octet-stream=DATA"}, 0},
        {"quoted boundary", "multipart/form-data; boundary=\"xyz\"", FieldPart("a", "1") + kEnd, {"a=1"}, 0},
        {"capital type and parameter", "MULTIPART/FORM-DATA; BOUNDARY=xyz", FieldPart("a", "1") + kEnd, {"a=1"}, 0},
        {"no boundary", "multipart/form-data", FieldPart("a", "1") + kEnd, {}, 0},
        {"empty boundary", "multipart/form-data; boundary=", FieldPart("a", "1") + kEnd, {}, 0},
        {"empty file name is a field", kType,
         "--xyz\r\nContent-Disposition: form-data; name=\"f\"; filename=\"\"\r\n\r\nvalue\r\n" + kEnd, {"f=value"}, 0},
        {"no name is dropped", kType, "--xyz\r\nContent-Disposition: form-data\r\n\r\nv\r\n" + kEnd, {}, 0},
        {"content type without file name is dropped", kType,
         "--xyz\r\nContent-Disposition: form-data; name=\"a\"\r\nContent-Type: text/plain\r\n\r\nv\r\n" + kEnd, {}, 0},
        {"first Content-Type wins", kType,
         "--xyz\r\nContent-Type: a/b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"y\"\r\n"
         "content-type: c/d\r\n\r\nv\r\n" + kEnd, {"f:y:a/b=v"}, 0},
        {"values with CR LF and = stay whole", kType, FieldPart("a", "x=1\r\ny=2\r\n") + FieldPart("b", "") + kEnd,
         {"a=x=1\r\ny=2\r\n", "b="}, 0},
        {"binary content with NUL and CR LF", kType, FilePart("f", "b.hxs", binary) + kEnd,
         {"f:b.hxs:application/octet-stream=" + binary}, 0},
        {"empty file content", kType, FilePart("f", "e.chm", "") + kEnd, {"f:e.chm:application/octet-stream="}, 0},
        {"preamble and epilogue ignored", kType, "junk\r\n" + FieldPart("a", "1") + kEnd + "trailing --xyz\r\n",
         {"a=1"}, 0},
        {"part without header lines is dropped", kType, "--xyz\r\n\r\nv\r\n" + FieldPart("a", "1") + kEnd, {"a=1"}, 0},
        {"names and file names percent-decoded, + kept", kType,
         FilePart("f%41", "a;b %2e%2e%2F c++%00.chm", "v") + kEnd, {"fA:a;b ../ c++\0.chm:application/octet-stream=v"s}, 0},
        {"blanks after a boundary line", kType, "--xyz  \r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n" + kEnd,
         {"a=1"}, 0},
        {"closing line alone", kType, kEnd, {}, 0},
        {"1-byte field part", kType, "--xyz\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx--xyz--\r\n", {}, 400},
        {"file part closed without CR LF", kType, "--xyz\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x.chm\"\r\n\r\nDATA--xyz--", {}, 400},
        {"no closing boundary line", kType, FieldPart("a", "1") + FieldPart("b", "2"), {}, 400},
        {"cut inside a part", kType, FieldPart("a", "1") + "--xyz\r\nContent-Disposition: form-da", {}, 400},
        {"no boundary line at all", kType, "just text", {}, 400},
        {"empty body", kType, "", {}, 400},
        {"longer boundary-like line is content", kType, "--xyzX\r\n" + FieldPart("a", "1\r\n--xyzz") + kEnd,
         {"a=1\r\n--xyzz"}, 0},
        {"boundary line followed by other text", kType, "--xyz\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--xyzX", {}, 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<TMultipartContent> content;
        int status = 0;
        try {
            content = ParseMultipartContent(c.contentType, c.body, 10000);
        } catch (const EWebRequestRefused& e) {
            status = e.StatusCode();
        }
        EXPECT_EQ(status, c.status);
        if (content) {
            EXPECT_EQ(Outcome(*content), c.outcome);
        }
    }
}

TEST(MultipartContentParser, FileContentsAreViewsIntoTheBody) {
    std::string body = FilePart("f", "x.chm", "DATA") + kEnd;
    TMultipartContent c = ParseMultipartContent(kType, body, 10);
    ASSERT_EQ(c.Files.size(), 1u);
    EXPECT_GE(c.Files[0].Content.data(), body.data());
    EXPECT_LE(c.Files[0].Content.data() + 4, body.data() + body.size());
}

TEST(MultipartContentParser, TooManyPartsAreRefused) {
    std::string body;
    for (int i = 0; i < 4; ++i) body += FieldPart("a" + std::to_string(i), "v");
    body += kEnd;
    EXPECT_NO_THROW(ParseMultipartContent(kType, body, 4));
    try {
        ParseMultipartContent(kType, body, 3);
        FAIL();
    } catch (const EWebRequestRefused& e) {
        EXPECT_EQ(e.StatusCode(), 413);
    }
}

TEST(MultipartContentParser, AcceptsFormDataInAnyCaseAndNothingElse) {
    struct Case {
        const char* type;
        bool accepted;
    } cases[] = {{"multipart/form-data; boundary=x", true}, {"MULTIPART/FORM-DATA; boundary=x", true},
                 {"Multipart/Form-Data", true}, {"multipart/mixed; boundary=x", false},
                 {"application/x-www-form-urlencoded", false}, {"multipart/form", false}, {"", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        ClientRequest request(c.type, "");
        EXPECT_EQ(TMultipartContentParser::AcceptsRequest(request), c.accepted);
    }
}

// Parses the request through the parser; the status of a refusal, or 0.
struct Parsed {
    int Status = 0;
    std::string Message;
    std::unique_ptr<TMultipartContentParser> Parser;
};
Parsed Parse(ClientRequest& request, const TUploadBodyOptions& options, std::uint64_t maxUpload = 256ull << 20) {
    Parsed p;
    web::TContentLimits limits;
    limits.MaxUpload = maxUpload;
    try {
        p.Parser = std::make_unique<TMultipartContentParser>(request, limits, options);
    } catch (const EWebRequestRefused& e) {
        p.Status = e.StatusCode();
        p.Message = e.what();
    }
    return p;
}

bool FolderEmpty(const std::filesystem::path& folder) {
    return !std::filesystem::exists(folder) || std::filesystem::is_empty(folder);
}

TEST(MultipartContentParser, ReadsInStepsOf4096NeverPastTheDeclaredLength) {
    kvtest::TempDir dir;
    TUploadBodyOptions options{dir.path() / ".upload", 1u << 20};
    const std::string body = FieldPart("a", "1") + FilePart("f", "x.chm", std::string(20000, 'q')) + kEnd;
    // Pieces of 1000 bytes put boundaries across the parser's reads.
    for (std::size_t piece : {std::size_t(1), std::size_t(1000), std::size_t(4096), std::size_t(9999)}) {
        SCOPED_TRACE(piece);
        ClientRequest request(kType, body, piece);
        request.Extra = "--xyz\r\nContent-Disposition: form-data; name=\"late\"\r\n\r\nv\r\n--xyz--\r\n";
        Parsed p = Parse(request, options);
        ASSERT_EQ(p.Status, 0) << p.Message;
        EXPECT_EQ(request.Taken, body.size());  // nothing of what the client sent past its length
        EXPECT_LE(request.LargestAsk, 4096u);
        EXPECT_EQ(p.Parser->ContentFields().Values("a"), "1");
        EXPECT_EQ(p.Parser->ContentFields().IndexOfName("late"), -1);
        ASSERT_EQ(p.Parser->Files().size(), 1u);
        EXPECT_EQ(p.Parser->Files()[0].Content, std::string(20000, 'q'));
    }
}

TEST(MultipartContentParser, BodyShorterThanDeclaredIsRefusedWithoutWaiting) {
    kvtest::TempDir dir;
    const std::string body = FieldPart("a", "1") + kEnd;
    ClientRequest request(kType, body, 4096, true, body.size() + 5000);
    Parsed p = Parse(request, {dir.path() / ".upload", 1u << 20});
    EXPECT_EQ(p.Status, 400);
    EXPECT_EQ(request.Taken, body.size());
}

TEST(MultipartContentParser, DeclaredLengthOverTheLimitIsRefusedBeforeReading) {
    kvtest::TempDir dir;
    ClientRequest request(kType, FieldPart("a", "1") + kEnd, 4096, true, 300ull << 20);
    Parsed p = Parse(request, {dir.path() / ".upload", 1u << 20});
    EXPECT_EQ(p.Status, 413);
    EXPECT_NE(p.Message.find("268435456"), std::string::npos) << p.Message;
    EXPECT_EQ(request.Taken, 0u);
    EXPECT_TRUE(FolderEmpty(dir.path() / ".upload"));
}

TEST(MultipartContentParser, ChunkedBodiesAreReadToTheirEndAndRefusedPastTheLimit) {
    kvtest::TempDir dir;
    TUploadBodyOptions options{dir.path() / ".upload", 4096};  // spooled from 4 KiB on
    const std::string content(100000, 'c');
    const std::string body = FieldPart("a", "1") + FilePart("f", "x.chm", content) + kEnd;
    {
        ClientRequest request(kType, body, 777, false);
        Parsed p = Parse(request, options, 200000);
        ASSERT_EQ(p.Status, 0) << p.Message;
        EXPECT_TRUE(p.Parser->BodySpooled());
        EXPECT_EQ(p.Parser->ContentFields().Values("a"), "1");
        ASSERT_EQ(p.Parser->Files().size(), 1u);
        EXPECT_EQ(p.Parser->Files()[0].Content, content);
        EXPECT_TRUE(FolderEmpty(options.SpoolFolder));  // spool files have no name
    }
    ClientRequest request(kType, body, 777, false);
    Parsed p = Parse(request, options, 50000);
    EXPECT_EQ(p.Status, 413);
    EXPECT_LE(request.Taken, 50000u + 4096u);
    EXPECT_TRUE(FolderEmpty(options.SpoolFolder));
}

TEST(MultipartContentParser, LargeFileComesThroughTheSpoolFileByteIdentical) {
    kvtest::TempDir dir;
    std::string content(50u << 20, '\0');
    std::mt19937 random(27);
    for (char& c : content) c = static_cast<char>(random() & 0xFF);
    // Near-boundaries inside the content.
    for (std::size_t at = 4090; at + 12 < content.size(); at += 1 << 20) content.replace(at, 9, "\r\n--xyz-\0", 9);
    const std::string body = FieldPart("id", "7") + FilePart("f", "big.chm", content) + kEnd;
    ClientRequest request(kType, body);
    Parsed p = Parse(request, {dir.path() / ".upload", 1u << 20});
    ASSERT_EQ(p.Status, 0) << p.Message;
    EXPECT_TRUE(p.Parser->BodySpooled());
    ASSERT_EQ(p.Parser->Files().size(), 1u);
    EXPECT_TRUE(p.Parser->Files()[0].Content == content);
    EXPECT_EQ(p.Parser->ContentFields().Values("id"), "7");
}

TEST(MultipartContentParser, RegisteredParserServesMultipartRequestsOnly) {
    kvtest::TempDir dir;
    kvMultipartContentParserStartUp([&] { return dir.path() / ".upload"; });
    const std::string body = FieldPart("a", "1") + FilePart("f", "Guide.CHM", "X") + kEnd;
    ClientRequest multipart(kType, body);
    EXPECT_EQ(multipart.ContentFields().Values("a"), "1");
    ASSERT_EQ(multipart.Files().size(), 1u);
    EXPECT_EQ(multipart.Files()[0].FileName, "Guide.CHM");
    ClientRequest encoded("application/x-www-form-urlencoded", "a=2");
    EXPECT_EQ(encoded.ContentFields().Values("a"), "2");
    kvMultipartContentParserShutDown();
    ClientRequest after(kType, body);
    EXPECT_EQ(after.ContentFields().Values("a"), "");
}

TEST(MultipartContentParser, DamagedBodiesAreParsedOrRefusedNeverMisread) {
    const std::string good = FieldPart("a", "1") + FilePart("f", "x.chm", std::string(300, 'z')) +
                             FilePart("g", "y.cnt", "yy") + kEnd;
    std::mt19937 random(5111);
    for (int round = 0; round < 3000; ++round) {
        std::string body = good;
        if (round % 3 == 0) body.resize(random() % body.size());
        for (int flips = 1 + random() % 4; flips > 0 && !body.empty(); --flips)
            body[random() % body.size()] = "\r\n-xyz\"=;:"[random() % 10];
        try {
            TMultipartContent c = ParseMultipartContent(kType, body, 100);
            for (const auto& f : c.Files) {
                EXPECT_GE(f.Content.data(), body.data());
                EXPECT_LE(f.Content.data() + f.Content.size(), body.data() + body.size());
            }
        } catch (const EWebRequestRefused& e) {
            EXPECT_EQ(e.StatusCode(), 400);
        }
    }
}

}  // namespace
