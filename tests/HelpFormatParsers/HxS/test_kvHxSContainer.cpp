// The Help 2 container: the PE image reader and the ITOL/ITLS container behind its
// ".its" section, on files that the HxS writer makes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>

#include "fixtures/kvChmWriter.h"
#include "fixtures/kvHxsWriter.h"
#include "fixtures/kvTempDir.h"
#include "kvDamagedFile.h"
#include "HxS/kvHxSContainer.h"

// In this program no allocation may exceed 256 MB: a reader that sizes a buffer by a
// damaged field before checking it against the file fails here with std::bad_alloc
// instead of quietly taking gigabytes. Every form of new and delete is replaced, so
// that all of them allocate and free alike.
namespace {
constexpr std::size_t kAllocationLimit = std::size_t(256) << 20;
// Out of line, so that the compiler does not pair a free() with a new at an inlined
// call site and warn about a mismatch that is none.
[[gnu::noinline]] void* TakeBlock(std::size_t size) noexcept {
    return size <= kAllocationLimit ? std::malloc(size ? size : 1) : nullptr;
}
[[gnu::noinline]] void GiveBackBlock(void* p) noexcept { std::free(p); }
}  // namespace
void* operator new(std::size_t size) {
    void* p = TakeBlock(size);
    if (!p) throw std::bad_alloc();
    return p;
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return TakeBlock(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return TakeBlock(size); }
void operator delete(void* p) noexcept { GiveBackBlock(p); }
void operator delete[](void* p) noexcept { GiveBackBlock(p); }
void operator delete(void* p, std::size_t) noexcept { GiveBackBlock(p); }
void operator delete[](void* p, std::size_t) noexcept { GiveBackBlock(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { GiveBackBlock(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { GiveBackBlock(p); }

namespace {

using kv::THTML2Reader;
using kvtest::HxsOptions;
using kvtest::ItsFile;

// The real decoder, counting its calls, with the answer of its Prepare replaceable.
struct DecoderCalls {
    std::atomic<int> prepares{0}, decompressions{0};
};
class CountingDecoder : public kv::TLzxDecoder {
public:
    CountingDecoder(DecoderCalls& calls, int prepareAnswer) : calls_(calls), prepareAnswer_(prepareAnswer) {}
    int Prepare(int WindowBits, std::uint32_t ResetIntervalFrames) override {
        ++calls_.prepares;
        int rc = TLzxDecoder::Prepare(WindowBits, ResetIntervalFrames);
        return prepareAnswer_ >= 0 ? prepareAnswer_ : rc;
    }
    int DecompressFrames(std::uint32_t FirstFrame, const std::uint8_t* Source, std::uint8_t* Destination,
                         std::uint32_t SourceLength, std::uint32_t DestinationLength) override {
        ++calls_.decompressions;
        return TLzxDecoder::DecompressFrames(FirstFrame, Source, Destination, SourceLength, DestinationLength);
    }

private:
    DecoderCalls& calls_;
    int prepareAnswer_;
};

std::vector<ItsFile> SmallFiles() {
    return {
        {"/html/page.htm", "<html>page</html>", 0},
        {"/html/start.htm", "<html>start</html>", 1},
        {"/Images/Logo.GIF", "GIF89a", 1},
        {"/help.hxc", "<HelpCollection/>", 0},
        {"/empty.txt", "", 0},
        {"/" + std::string(129, 'n'), "long name", 0},  // a two-byte ENCINT length
        {"/big.bin", std::string(70000, 'x') + "end", 1},
    };
}

class HxsContainerTest : public ::testing::Test {
protected:
    std::unique_ptr<THTML2Reader> Open(const HxsOptions& options, kv::TkvDecoderFactory decoders = {}) {
        return OpenBytes(kvtest::WriteHxs(options), std::move(decoders));
    }
    std::unique_ptr<THTML2Reader> OpenBytes(const std::string& bytes, kv::TkvDecoderFactory decoders = {}) {
        file_ = dir_.Write("help" + std::to_string(++count_) + ".hxs", bytes);
        auto r = std::make_unique<THTML2Reader>(decoders ? std::move(decoders) : kv::DefaultDecoderFactory());
        opened_ = r->OpenContainer(kv::Utf8ToWide(file_.string()));
        return r;
    }
    static std::string Read(THTML2Reader& r, const std::string& path, bool* found = nullptr) {
        std::string data;
        bool ok = r.ReadFileData(kv::AnsiToWide(path), data);
        if (found) *found = ok;
        return data;
    }
    std::string Message(int code) const {
        return "Error: The \"" + file_.string() + "\" file is not a Windows Help file, or the file is corrupted (" +
               std::to_string(code) + ").";
    }
    static HxsOptions Small() {
        HxsOptions o;
        o.files = SmallFiles();
        return o;
    }
    kvtest::TempDir dir_;
    std::filesystem::path file_;
    bool opened_ = false;
    int count_ = 0;
};

TEST_F(HxsContainerTest, FindsTheContainerBehindTheFirstItsSectionAndReadsBothSections) {
    HxsOptions o = Small();
    kvtest::HxsLayout layout;
    auto r = OpenBytes(kvtest::WriteHxs(o, &layout));
    ASSERT_TRUE(opened_);
    // Decoys: ".ITS" in another case before it, a second ".its" after it.
    ASSERT_EQ(r->Sections().size(), 4u);
    EXPECT_EQ(r->Sections()[1].Name, ".ITS");
    EXPECT_EQ(r->GetContainerStart(), 0x410u);
    EXPECT_EQ(r->GetContainerStart(), layout.containerStart);
    EXPECT_EQ(r->FileHeader().SizeOfOptionalHeader, 224);
    EXPECT_EQ(r->SectionNames(), (std::vector<std::string>{"Uncompressed", "MSCompressed"}));
    for (const auto& f : o.files) {
        bool found = false;
        EXPECT_EQ(Read(*r, f.name, &found), f.data) << f.name;
        EXPECT_TRUE(found) << f.name;
    }
    EXPECT_TRUE(r->IsSectionMade());
    EXPECT_EQ(r->Stream().UseCount(), 0);
    EXPECT_EQ(r->Stream().Stream(), nullptr);  // closed between reads
}

TEST_F(HxsContainerTest, ReadsAContainerAtOffsetZeroWhenNoSectionIsNamedIts) {
    HxsOptions o = Small();
    o.itsSection = false;
    auto r = Open(o);
    ASSERT_TRUE(opened_);
    EXPECT_EQ(r->GetContainerStart(), 0u);
    ASSERT_EQ(r->Sections().size(), 1u);
    EXPECT_EQ(Read(*r, "/html/start.htm"), "<html>start</html>");
    EXPECT_EQ(Read(*r, "/html/page.htm"), "<html>page</html>");
}

TEST_F(HxsContainerTest, FindsEntriesByNameRootedNameAndPathPartEnding) {
    HxsOptions o;
    o.keepOrder = true;
    for (const char* name : {"/html/page.htm", "/other/page.htm", "/Upper.htm", "/upper.htm", "plain.txt",
                             "/html/Sub/Deep.HTM", "/a/b.htm", "/b.htm"})
        o.files.push_back({name, std::string("data of ") + name, 0});
    auto r = Open(o);
    ASSERT_TRUE(opened_);
    struct Case {
        const char* path;
        const char* found;  // nullptr: not found
    };
    const Case cases[] = {
        {"/html/page.htm", "/html/page.htm"},
        {"html/page.htm", "/html/page.htm"},     // "/" + the path
        {"html\\page.htm", "/html/page.htm"},    // "\" counts as "/"
        {"\\HTML\\PAGE.HTM", "/html/page.htm"},
        {"page.htm", "/html/page.htm"},          // by ending: the first in directory order
        {"PAGE.HTM", "/html/page.htm"},          // the ending compares without regard to case
        {"other/page.htm", "/other/page.htm"},
        {"/page.htm", "/html/page.htm"},         // an ending that begins with "/"
        {"e.htm", nullptr},                      // an ending starts a path part
        {"age.htm", nullptr},
        {"upper.htm", "/Upper.htm"},             // names equal without regard to case: the first
        {"plain.txt", "plain.txt"},
        {"/plain.txt", nullptr},                 // not rooted, and no ending matches at a "/"
        {"sub/deep.htm", "/html/Sub/Deep.HTM"},
        {"b.htm", "/b.htm"},                     // "/" + the path comes before the ending
        {"missing.htm", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        std::size_t at = r->FindEntry(kv::AnsiToWide(c.path));
        if (!c.found) {
            EXPECT_EQ(at, kv::TkvDirectory::npos) << c.path;
            bool found = true;
            Read(*r, c.path, &found);
            EXPECT_FALSE(found) << c.path;
            continue;
        }
        ASSERT_NE(at, kv::TkvDirectory::npos) << c.path;
        EXPECT_EQ(r->Directory()[at].Name, c.found) << c.path;
        EXPECT_EQ(Read(*r, c.path), std::string("data of ") + c.found) << c.path;
    }
}

TEST_F(HxsContainerTest, RefusesFilesThatAreNoPEImageWithoutAnError) {
    kvtest::ChmOptions chm;
    chm.files = {{"/a.htm", "a", 0}};
    HxsOptions noMz = Small();
    noMz.signature = "ZM";
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"one byte", "M"},
        {"text", "This is a text file, not a help file.\n"},
        {"CHM", kvtest::WriteChm(chm)},
        {"ZM", kvtest::WriteHxs(noMz)},
    };
    for (const auto& [name, bytes] : cases) {
        auto r = OpenBytes(bytes);
        EXPECT_FALSE(opened_) << name;
        EXPECT_EQ(r->Directory().Count(), 0u) << name;
        EXPECT_EQ(r->FileSize(), 0u) << name;
        EXPECT_EQ(r->Stream().UseCount(), 0) << name;
        EXPECT_EQ(Read(*r, "/a.htm"), "") << name;
    }
}

TEST_F(HxsContainerTest, RaisesAnAssertionForDamagedHeadersAndDirectories) {
    struct Case {
        const char* name;
        std::function<void(HxsOptions&)> change;
    };
    const Case cases[] = {
        {"optional header of 240 bytes", [](HxsOptions& o) { o.optionalHeaderSize = 240; }},
        {"section table beyond the file", [](HxsOptions& o) { o.sectionCount = 60000; }},
        {"container beyond the file", [](HxsOptions& o) { o.itsVirtualSizeField = 0x7FFFFFF0; }},
        {"piece count beyond the file", [](HxsOptions& o) { o.pieceCount = 0x10000000; }},
        {"no directory piece", [](HxsOptions& o) { o.pieceCount = 1; }},
        {"directory beyond the file", [](HxsOptions& o) { o.directoryOffset = 0x7FFFFFF0; }},
        {"chunk count beyond the file", [](HxsOptions& o) { o.chunkCount = 0x00FFFFFF; }},
        {"chunk of unknown signature", [](HxsOptions& o) { o.extraChunk = "XOLL"; }},
        {"name of 1025 bytes", [](HxsOptions& o) { o.longName = 1025; }},
        {"free area larger than the chunk", [](HxsOptions& o) { o.firstChunkFreeDelta = 5000; }},
        {"entry reaching beyond its area", [](HxsOptions& o) { o.firstChunkFreeDelta = 2; }},
        {"section name without its zero", [](HxsOptions& o) { o.nameListWithoutZero = true; }},
        {"section names beyond the file", [](HxsOptions& o) { o.contentOffset = 0x7FFFFFF0; }},
        {"section names longer than the file",
         [](HxsOptions& o) {
             o.writeNameList = false;
             ItsFile names("::DataSpace/NameList", std::string(4, '\0'));
             names.length = 0xFFFFFFF0;
             o.files.push_back(names);
         }},
    };
    for (const auto& c : cases) {
        HxsOptions o = Small();
        c.change(o);
        EXPECT_THROW(Open(o), kv::EDamagedHelpData) << c.name;
    }
    // A name of exactly 1024 bytes is read.
    HxsOptions o = Small();
    o.longName = 1024;
    auto r = Open(o);
    EXPECT_TRUE(opened_);
    EXPECT_EQ(r->Directory()[0].Name, std::string(1024, 'n'));
}

TEST_F(HxsContainerTest, SkipsIndexChunksAndEmptyListingChunks) {
    HxsOptions o = Small();
    o.indexChunk = true;
    o.emptyFirstChunk = true;
    o.chunkSize = 512;  // several listing chunks
    auto r = Open(o);
    ASSERT_TRUE(opened_);
    EXPECT_EQ(r->Directory().Count(), o.files.size() + 6);  // and the "::DataSpace" files
    for (const auto& f : o.files) EXPECT_EQ(Read(*r, f.name), f.data) << f.name;
}

TEST_F(HxsContainerTest, SectionNamesDefaultWhenTheListIsEmptyAndAreRequiredForEveryRead) {
    {
        HxsOptions o = Small();
        o.sectionNames.clear();
        ItsFile section2("/section2.htm", "x");
        section2.sectionNumber = 2;
        o.files.push_back(section2);
        auto r = Open(o);
        EXPECT_EQ(r->SectionNames(), (std::vector<std::string>{"Uncompressed", "MSCompressed"}));
        EXPECT_EQ(Read(*r, "/html/start.htm"), "<html>start</html>");
        EXPECT_EQ(Read(*r, "/html/page.htm"), "<html>page</html>");
        try {
            Read(*r, "/section2.htm");
            ADD_FAILURE() << "no error";
        } catch (const kv::EParseFileError& e) {
            EXPECT_EQ(e.Message(), Message(10));
        }
    }
    {
        HxsOptions o = Small();
        o.writeNameList = false;
        auto r = Open(o);
        ASSERT_TRUE(opened_);
        EXPECT_TRUE(r->SectionNames().empty());
        try {
            Read(*r, "/html/page.htm");
            ADD_FAILURE() << "no error";
        } catch (const kv::EParseFileError& e) {
            EXPECT_EQ(e.Message(), Message(10));
        }
    }
}

TEST_F(HxsContainerTest, AnswersUnusableEntriesAsNotFoundOrWithCode10) {
    HxsOptions o = Small();
    ItsFile section2("/section2.htm", "x");
    section2.sectionNumber = 2;
    ItsFile beyondFile("/beyond-file.htm", "x");
    beyondFile.offset = 0x7FFFFF00;
    ItsFile beyondSection("/beyond-section.htm", "x", 1);
    beyondSection.length = 0x7FFFFF00;
    ItsFile otherName("/other-name.htm", "x");
    otherName.sectionNumber = 2;
    o.files.insert(o.files.end(), {section2, beyondFile, beyondSection});
    auto r = Open(o);
    ASSERT_TRUE(opened_);
    bool found = true;
    EXPECT_EQ(Read(*r, "/beyond-file.htm", &found), "");
    EXPECT_FALSE(found);
    found = true;
    EXPECT_EQ(Read(*r, "/beyond-section.htm", &found), "");
    EXPECT_FALSE(found);
    try {
        Read(*r, "/section2.htm");
        ADD_FAILURE() << "no error";
    } catch (const kv::EParseFileError& e) {
        EXPECT_EQ(e.Message(), Message(10));
    }
    // A third section of another name is not read, without an error.
    HxsOptions third = Small();
    third.sectionNames.push_back(u"Encrypted");
    third.files.push_back(otherName);
    auto r3 = Open(third);
    found = true;
    EXPECT_EQ(Read(*r3, "/other-name.htm", &found), "");
    EXPECT_FALSE(found);
    EXPECT_EQ(Read(*r3, "/html/start.htm"), "<html>start</html>");
}

TEST_F(HxsContainerTest, DecodesTheSectionOnDemandThroughTheHxsTransform) {
    DecoderCalls calls;
    auto r = Open(Small(), [&] { return std::make_unique<CountingDecoder>(calls, -1); });
    EXPECT_EQ(Read(*r, "/html/start.htm"), "<html>start</html>");
    EXPECT_EQ(Read(*r, "/Images/Logo.GIF"), "GIF89a");
    EXPECT_EQ(calls.prepares, 1);
    EXPECT_EQ(calls.decompressions, 1);  // both lie in the first frame of the first interval
    EXPECT_EQ(r->Section().IntervalCount(), 2u);
    // The large file needs the first interval whole, and the second.
    EXPECT_EQ(Read(*r, "/big.bin").size(), 70003u);
    EXPECT_EQ(calls.decompressions, 3);
    EXPECT_EQ(Read(*r, "/html/start.htm"), "<html>start</html>");
    EXPECT_EQ(calls.decompressions, 3);

    // The reset table under the CHM transform is not the one of this container.
    HxsOptions chmGuid = Small();
    chmGuid.transformGuid = kvtest::kChmTransformGuid;
    auto r2 = Open(chmGuid);
    bool found = true;
    EXPECT_EQ(Read(*r2, "/html/start.htm", &found), "");
    EXPECT_FALSE(found);
    EXPECT_EQ(Read(*r2, "/html/page.htm"), "<html>page</html>");
}

TEST_F(HxsContainerTest, RaisesTheCodesOfADamagedCompressedSectionAndKeepsTheFailure) {
    struct Case {
        const char* name;
        std::function<void(HxsOptions&)> change;
        int prepareAnswer;
        int code;  // 0: the compressed file is not found
    };
    const Case cases[] = {
        {"control data of 33 bytes", [](HxsOptions& o) { o.controlDataLength = 33; }, -1, 6},
        {"window size 3", [](HxsOptions& o) { o.windowSize = 3; }, -1, 7},
        {"content shorter than the reset table says",
         [](HxsOptions& o) { o.resetTableCompressedLength = 1u << 20; }, -1, 8},
        {"prepare fails", [](HxsOptions&) {}, 1, 9},
        {"stream that does not decode", [](HxsOptions& o) { o.corruptContent = true; }, -1, 9},
        {"no control data", [](HxsOptions& o) { o.writeControlData = false; }, -1, 0},
        {"no reset table", [](HxsOptions& o) { o.writeResetTable = false; }, -1, 0},
        {"no content", [](HxsOptions& o) { o.writeContent = false; }, -1, 0},
    };
    for (const auto& c : cases) {
        HxsOptions o = Small();
        c.change(o);
        DecoderCalls calls;
        const int answer = c.prepareAnswer;
        auto r = Open(o, [&calls, answer] { return std::make_unique<CountingDecoder>(calls, answer); });
        ASSERT_TRUE(opened_) << c.name;
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (c.code == 0) {
                bool found = true;
                EXPECT_EQ(Read(*r, "/html/start.htm", &found), "") << c.name;
                EXPECT_FALSE(found) << c.name;
                continue;
            }
            try {
                Read(*r, "/html/start.htm");
                ADD_FAILURE() << c.name << ": no error";
            } catch (const kv::EParseFileError& e) {
                EXPECT_EQ(e.Message(), Message(c.code)) << c.name;
            }
        }
        EXPECT_LE(calls.prepares, 1) << c.name;  // a failure is kept, not tried again
        // Section 0 is still read.
        EXPECT_EQ(Read(*r, "/html/page.htm"), "<html>page</html>") << c.name;
    }
}

TEST_F(HxsContainerTest, ClearRefusesWhileTheStreamIsInUse) {
    auto r = Open(Small());
    {
        kv::TkvStreamUse use(r->Stream());
        EXPECT_THROW(r->Clear(), kv::EAssertionFailed);
    }
    r->Clear();
    EXPECT_EQ(r->Directory().Count(), 0u);
    EXPECT_EQ(Read(*r, "/html/page.htm"), "");
}

}  // namespace
