// The container layer of the HTML Help reader, on files that the CHM writer makes.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "fixtures/kvChmLibTools.h"
#include "fixtures/kvChmWriter.h"
#include "fixtures/kvTempDir.h"
#include "kvDamagedFile.h"
#include "CHM/kvFormatCHM.h"

namespace {

using kv::TkvCHMContainer;
using kvtest::ChmEntry;
using kvtest::ChmOptions;

// Written by the decoding threads, under its lock; read once they are done.
struct CallLog {
    std::mutex lock;
    std::vector<std::string> calls;
    int windowBits = 0;
    std::uint32_t resetInterval = 0, sourceLength = 0, destinationLength = 0;
};

// The real decoder, with its calls logged and its answers replaceable.
class LoggingDecoder : public kv::TLzxDecoder {
public:
    LoggingDecoder(CallLog& log, int prepareAnswer, int decompressAnswer)
        : log_(log), prepareAnswer_(prepareAnswer), decompressAnswer_(decompressAnswer) {}
    int Prepare(int WindowBits, std::uint32_t ResetIntervalFrames) override {
        std::lock_guard guard(log_.lock);
        log_.calls.push_back("Prepare");
        log_.windowBits = WindowBits;
        log_.resetInterval = ResetIntervalFrames;
        int rc = TLzxDecoder::Prepare(WindowBits, ResetIntervalFrames);
        return prepareAnswer_ >= 0 ? prepareAnswer_ : rc;
    }
    int DecompressFrames(std::uint32_t FirstFrame, const std::uint8_t* Source, std::uint8_t* Destination,
                         std::uint32_t SourceLength, std::uint32_t DestinationLength) override {
        {
            std::lock_guard guard(log_.lock);
            log_.calls.push_back("Decompress " + std::to_string(FirstFrame));
            log_.sourceLength = SourceLength;
            log_.destinationLength = DestinationLength;
        }
        int rc = TLzxDecoder::DecompressFrames(FirstFrame, Source, Destination, SourceLength, DestinationLength);
        return decompressAnswer_ >= 0 ? decompressAnswer_ : rc;
    }

private:
    CallLog& log_;
    int prepareAnswer_, decompressAnswer_;
};

kv::TkvDecoderFactory Logged(CallLog& log, int prepareAnswer = -1, int decompressAnswer = -1) {
    return [&log, prepareAnswer, decompressAnswer] {
        return std::make_unique<LoggingDecoder>(log, prepareAnswer, decompressAnswer);
    };
}

std::vector<ChmEntry> SmallFiles() {
    std::vector<ChmEntry> files;
    files.push_back({"/#SYSTEM", std::string("\x03\x00\x00\x00", 4) + "system data", 0});
    files.push_back({"/html/a.htm", "<html>a</html>", 1});
    files.push_back({"/html/b.htm", "<html>b</html>", 1});
    files.push_back({"/empty.txt", "", 0});
    files.push_back({"/empty-compressed.txt", "", 1});
    files.push_back({"/" + std::string(129, 'n'), "long name", 0});  // a 130-byte name
    files.push_back({"/after-long.htm", "after", 1});
    files.push_back({"/big.bin", std::string(100000, 'x') + "end", 1});
    return files;
}

class ChmTest : public ::testing::Test {
protected:
    std::unique_ptr<TkvCHMContainer> Open(const ChmOptions& options, kv::TkvDecoderFactory decoders = {}) {
        return OpenBytes(kvtest::WriteChm(options), std::move(decoders));
    }
    std::unique_ptr<TkvCHMContainer> OpenBytes(const std::string& bytes, kv::TkvDecoderFactory decoders = {}) {
        file_ = dir_.Write("help" + std::to_string(++count_) + ".chm", bytes);
        auto p = std::make_unique<TkvCHMContainer>(decoders ? std::move(decoders) : kv::DefaultDecoderFactory());
        p->OpenContainer(kv::Utf8ToWide(file_.string()));
        return p;
    }
    static std::string Read(TkvCHMContainer& p, const std::string& path, bool* found = nullptr) {
        std::string data;
        bool ok = p.ReadFileData(kv::AnsiToWide(path), data);
        if (found) *found = ok;
        return data;
    }
    std::string Message(int code) const {
        return "Error: The \"" + file_.string() + "\" file is not a Windows Help file, or the file is corrupted (" +
               std::to_string(code) + ").";
    }
    kvtest::TempDir dir_;
    std::filesystem::path file_;
    int count_ = 0;
};

TEST_F(ChmTest, ReadsFilesOfBothSectionsInDirectoryOrder) {
    ChmOptions o;
    o.files = SmallFiles();
    o.keepOrder = true;
    auto p = Open(o);
    ASSERT_EQ(p->SectionNames(), (std::vector<std::string>{"Uncompressed", "MSCompressed"}));
    const auto& entries = p->Directory().Entries();
    ASSERT_GE(entries.size(), o.files.size());
    for (std::size_t i = 0; i < o.files.size(); ++i) {
        EXPECT_EQ(entries[i].Name, o.files[i].name);
        bool found = false;
        EXPECT_EQ(Read(*p, o.files[i].name, &found), o.files[i].data) << o.files[i].name;
        EXPECT_TRUE(found) << o.files[i].name;
    }
    EXPECT_EQ(entries[5].Name.size(), 130u);
    // The stream is open only between an acquisition and its release.
    auto& s = p->AcquireStream();
    EXPECT_EQ(s.Size(), static_cast<std::int64_t>(std::filesystem::file_size(file_)));
    p->ReleaseStream();
    EXPECT_THROW(p->ReleaseStream(), kv::EAssertionFailed);
}

TEST_F(ChmTest, FindsStoredFilesByNameThenByEnding) {
    ChmOptions o;
    o.keepOrder = true;
    for (const char* name : {"/#SYSTEM", "/html/b.htm", "/other/b.htm", "/Upper.htm", "/upper.htm", "/x/a/b/a/b",
                             "/html/page.htm", "::DataSpace/Extra", "plain.txt", "//double"})
        o.files.push_back({name, std::string("data of ") + name, 0});
    auto p = Open(o);
    struct Case {
        const char* path;
        const char* found;  // nullptr: not found
    };
    const Case cases[] = {
        {"#SYSTEM", "/#SYSTEM"},
        {"/#SYSTEM", "/#SYSTEM"},
        {"#system", "/#SYSTEM"},
        {"/#system", "/#SYSTEM"},
        {"b.htm", "/html/b.htm"},          // by ending: the first in directory order
        {"html/b.htm", "/html/b.htm"},
        {"other/b.htm", "/other/b.htm"},
        {"B.HTM", nullptr},                // the ending compares with regard to case
        {"upper.htm", "/Upper.htm"},       // names equal without regard to case: the first
        {"e.htm", nullptr},                // an ending starts at a "/"
        {"b/a/b", "/x/a/b/a/b"},
        {"a/b", nullptr},                  // its first occurrence does not end the name
        {"::dataspace/extra", "::DataSpace/Extra"},
        {"missing.htm", nullptr},
        {"", nullptr},
        {"plain.txt", "plain.txt"},
        {"/plain.txt", nullptr},           // neither "/plain.txt" nor "//plain.txt"
        {"/double", "//double"},
        {"double", "//double"},            // by ending
    };
    for (const auto& c : cases) {
        std::size_t at = p->FindEntry(kv::AnsiToWide(c.path));
        if (!c.found) {
            EXPECT_EQ(at, kv::TkvDirectory::npos) << c.path;
            bool found = true;
            Read(*p, c.path, &found);
            EXPECT_FALSE(found) << c.path;
            continue;
        }
        ASSERT_NE(at, kv::TkvDirectory::npos) << c.path;
        EXPECT_EQ(p->Directory()[at].Name, c.found) << c.path;
        EXPECT_EQ(Read(*p, c.path), std::string("data of ") + c.found) << c.path;
    }
}

ChmEntry Padded(const char* name, int padding) {
    ChmEntry e(name, "data");
    e.encIntPadding = padding;
    return e;
}

// How a damaged or unusual file is answered: at the open or at a read.
enum class Outcome { Opens, Code, Assertion, NotFound };

TEST_F(ChmTest, AnswersDamagedFilesWithTheirCodeOrAnAssertion) {
    struct Case {
        const char* name;
        std::function<void(ChmOptions&)> change;
        Outcome atOpen;
        Outcome atRead;  // of the compressed file "/html/a.htm" (or of "/bad.htm" when stored)
        int code = 0;
    };
    auto addBad = [](std::uint32_t section, std::optional<std::uint32_t> offset = {},
                     std::optional<std::uint32_t> length = {}) {
        return [=](ChmOptions& o) {
            ChmEntry e("/bad.htm", "bad");
            e.sectionNumber = section;
            e.offset = offset;
            e.length = length;
            o.files.push_back(e);
        };
    };
    const Case cases[] = {
        {"not ITSF", [](ChmOptions& o) { o.signature = "ITSX"; }, Outcome::Code, Outcome::NotFound, 8},
        {"no name list", [](ChmOptions& o) { o.writeNameList = false; }, Outcome::Code, Outcome::NotFound, 5},
        {"control data of 33 bytes", [](ChmOptions& o) { o.controlDataLength = 33; }, Outcome::Opens, Outcome::Code, 6},
        {"window size 3", [](ChmOptions& o) { o.windowSize = 3; }, Outcome::Opens, Outcome::Code, 7},
        {"window size 128", [](ChmOptions& o) { o.windowSize = 128; }, Outcome::Opens, Outcome::Code, 7},
        {"content shorter than the reset table says",
         [](ChmOptions& o) { o.resetTableCompressedLength = 1u << 20; }, Outcome::Opens, Outcome::Code, 8},
        {"decoder fails", [](ChmOptions& o) { o.corruptContent = true; }, Outcome::Opens, Outcome::Code, 9},
        {"section larger than any stream can hold",
         [](ChmOptions& o) { o.resetTableUncompressedLength = 0xFFFFFF00u; }, Outcome::Opens, Outcome::Code, 9},
        {"unknown section name",
         [](ChmOptions& o) {
             o.sectionNames.push_back(u"Other");
             ChmEntry e("/html/a.htm", "x");
             e.sectionNumber = 2;
             o.files.push_back(e);
             o.keepOrder = true;
             std::rotate(o.files.rbegin(), o.files.rbegin() + 1, o.files.rend());
         },
         Outcome::Opens, Outcome::Code, 10},
        {"no control data", [](ChmOptions& o) { o.writeControlData = false; }, Outcome::Opens, Outcome::NotFound},
        {"no reset table", [](ChmOptions& o) { o.writeResetTable = false; }, Outcome::Opens, Outcome::NotFound},
        {"no content", [](ChmOptions& o) { o.writeContent = false; }, Outcome::Opens, Outcome::NotFound},
        {"section number 5 of 2", addBad(5), Outcome::Opens, Outcome::NotFound},
        {"stored data beyond the file", addBad(0, 0x7FFFFFF0u), Outcome::Opens, Outcome::NotFound},
        {"stored length beyond the file", addBad(0, 0, 0xFFFFFFF0u), Outcome::Opens, Outcome::NotFound},
        {"compressed data beyond the section", addBad(1, 0, 1u << 24), Outcome::Opens, Outcome::NotFound},
        {"name without its zero", [](ChmOptions& o) { o.nameListWithoutZero = true; }, Outcome::Assertion,
         Outcome::NotFound},
        {"chunk of neither kind", [](ChmOptions& o) { o.extraChunk = "XXXX"; }, Outcome::Assertion, Outcome::NotFound},
        {"free length larger than the chunk", [](ChmOptions& o) { o.firstChunkFreeDelta = 5000; }, Outcome::Assertion,
         Outcome::NotFound},
        {"entries that do not end at the area end", [](ChmOptions& o) { o.firstChunkFreeDelta = -1; },
         Outcome::Assertion, Outcome::NotFound},
        {"an ENCINT of 6 bytes", [](ChmOptions& o) { o.files.push_back(Padded("/six.htm", 5)); },
         Outcome::Assertion, Outcome::NotFound},
        {"an ENCINT of 5 bytes", [](ChmOptions& o) { o.files.push_back(Padded("/five.htm", 4)); }, Outcome::Opens,
         Outcome::Opens},
        {"chunks beyond the file", [](ChmOptions& o) { o.headerChunkCount = 0x00FFFFFFu; }, Outcome::Assertion,
         Outcome::NotFound},
        {"no chunks at all", [](ChmOptions& o) { o.headerChunkCount = 0; }, Outcome::Code, Outcome::NotFound, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChmOptions o;
        o.files = SmallFiles();
        c.change(o);
        std::unique_ptr<TkvCHMContainer> p;
        try {
            p = Open(o);
            EXPECT_EQ(c.atOpen, Outcome::Opens);
        } catch (const kv::EDamagedHelpData&) {
            EXPECT_EQ(c.atOpen, Outcome::Assertion);
            continue;
        } catch (const kv::EParseFileError& e) {
            EXPECT_EQ(c.atOpen, Outcome::Code);
            EXPECT_EQ(e.Message(), Message(c.code));
            continue;
        }
        ASSERT_TRUE(p);
        const bool stored = o.files.back().name == "/bad.htm";
        const std::string path = stored ? "/bad.htm" : "/html/a.htm";
        for (int attempt = 0; attempt < 2; ++attempt) {  // a failure is answered the same way again
            try {
                bool found = false;
                std::string data = Read(*p, path, &found);
                EXPECT_EQ(found, c.atRead == Outcome::Opens) << attempt;
                if (!found) {
                    EXPECT_TRUE(data.empty());
                }
            } catch (const kv::EParseFileError& e) {
                EXPECT_EQ(c.atRead, Outcome::Code);
                EXPECT_EQ(e.Message(), Message(c.code));
            }
        }
        // Files of section 0 stay readable.
        EXPECT_EQ(Read(*p, "/#SYSTEM"), SmallFiles()[0].data);
    }
}

TEST_F(ChmTest, AnEmptyOrShortFileIsNoChmFile) {
    for (std::string bytes : {std::string(), std::string("ITS"), std::string("ITSF") + std::string(40, '\0')}) {
        try {
            OpenBytes(bytes);
            FAIL() << bytes.size();
        } catch (const kv::EDamagedHelpData&) {
            EXPECT_GE(bytes.size(), 4u);  // an ITSF header cut short
        } catch (const kv::EParseFileError& e) {
            EXPECT_EQ(e.Message(), Message(8));
            EXPECT_LT(bytes.size(), 4u);
        }
    }
    TkvCHMContainer p;
    EXPECT_THROW(p.OpenContainer(kv::Utf8ToWide((dir_.path() / "missing.chm").string())), kv::EFOpenError);
    std::string data;
    EXPECT_FALSE(p.ReadFileData(u"/#SYSTEM", data));  // a failed open leaves the reader unusable
}

TEST_F(ChmTest, DecodesTheSectionOnDemandWithTheWindowAndResetIntervalOfControlData) {
    ChmOptions o;
    o.files = SmallFiles();
    o.windowSize = 8;
    o.resetInterval = 4;
    CallLog log;
    auto p = Open(o, Logged(log));
    EXPECT_TRUE(log.calls.empty());  // nothing compressed is read during the open
    EXPECT_EQ(Read(*p, "/html/a.htm"), "<html>a</html>");
    EXPECT_EQ(Read(*p, "/html/b.htm"), "<html>b</html>");
    EXPECT_EQ(Read(*p, "/big.bin").size(), 100003u);
    // One reset interval of 4 frames holds the whole section: decoded up to the end of
    // the first frame for the small pages, then whole for the large file.
    EXPECT_EQ(log.calls, (std::vector<std::string>{"Prepare", "Decompress 0", "Decompress 0"}));
    EXPECT_EQ(log.windowBits, 18);
    EXPECT_EQ(log.resetInterval, 4u);
    EXPECT_EQ(log.destinationLength, 14u + 14u + 5u + 100003u);
    std::string content;
    ASSERT_TRUE(p->ReadFileData(u"::DataSpace/Storage/MSCompressed/Content", content));
    EXPECT_EQ(log.sourceLength, content.size());

    // The CHM reader does not act on Prepare's answer; a failed Decompress is code 9,
    // kept for every later read without a second decoder.
    CallLog ignored;
    auto q = Open(o, Logged(ignored, 5));
    EXPECT_EQ(Read(*q, "/html/b.htm"), "<html>b</html>");
    CallLog failed;
    auto r = Open(o, Logged(failed, -1, 3));
    for (int i = 0; i < 3; ++i) {
        try {
            Read(*r, i == 1 ? "/html/b.htm" : "/html/a.htm");
            FAIL() << i;
        } catch (const kv::EParseFileError& e) {
            EXPECT_EQ(e.Message(), Message(9));
        }
    }
    EXPECT_EQ(failed.calls, (std::vector<std::string>{"Prepare", "Decompress 0"}));
    EXPECT_EQ(r->Section().CachedBytes(), 0u);
    EXPECT_EQ(Read(*r, "/#SYSTEM"), o.files[0].data);
}

TEST_F(ChmTest, DescribingFilesInsideTheCompressedSectionAreNotFound) {
    ChmOptions o;
    o.files = SmallFiles();
    o.writeControlData = false;
    std::string control("\x06\x00\x00\x00LZXC\x02\x00\x00\x00\x02\x00\x00\x00\x02\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00", 28);
    o.files.push_back({"::DataSpace/Storage/MSCompressed/ControlData", control, 1});
    auto p = Open(o);
    bool found = true;
    Read(*p, "/html/a.htm", &found);
    EXPECT_FALSE(found);
    EXPECT_FALSE(p->IsSectionMade());
}

TEST_F(ChmTest, OpensDirectoriesOfManyChunksInTheLayoutsThatCompilersWrite) {
    struct Case {
        const char* name;
        // Changes the options; first and last are the listing range of the plain layout.
        std::function<void(ChmOptions&, std::uint32_t first, std::uint32_t last)> change;
        // Whether the independent reader copes with the layout too.
        bool differential = true;
    };
    const Case cases[] = {
        {"listing chunks, then the index levels", [](ChmOptions&, std::uint32_t, std::uint32_t) {}},
        {"index chunks before the listing chunks",
         [](ChmOptions& o, std::uint32_t, std::uint32_t) { o.indexChunksFirst = true; }},
        {"listing range one chunk short at its end",
         [](ChmOptions& o, std::uint32_t first, std::uint32_t last) {
             o.headerFirstListing = first;
             o.headerLastListing = last - 1;
         }},
        {"listing range one chunk short at its start",
         [](ChmOptions& o, std::uint32_t first, std::uint32_t last) {
             o.headerFirstListing = first + 1;
             o.headerLastListing = last;
         }},
        {"no root named", [](ChmOptions& o, std::uint32_t, std::uint32_t) { o.headerRootIndex = 0xFFFFFFFFu; },
         false},
        {"a spare index chunk", [](ChmOptions& o, std::uint32_t, std::uint32_t) { o.extraChunk = "PMGI"; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChmOptions o;
        o.files = kvtest::ManyChmFiles(3000);
        o.chunkSize = 256;
        const std::string plain = kvtest::WriteChm(o);
        auto u32 = [&](std::size_t at) {
            std::uint32_t v = 0;
            for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(plain[at + static_cast<std::size_t>(i)]);
            return v;
        };
        EXPECT_GE(u32(120 + 24), 4u) << "a directory of three index levels";
        c.change(o, u32(120 + 32), u32(120 + 36));
        auto p = Open(o);
        EXPECT_EQ(p->Directory().Count(), o.files.size() + 6);
        for (std::size_t i = 0; i < o.files.size(); i += 97) EXPECT_EQ(Read(*p, o.files[i].name), o.files[i].data);
        EXPECT_EQ(Read(*p, o.files.back().name), o.files.back().data);

        if (!c.differential) continue;
        // Whatever the independent reader extracts, this reader answers alike.
        auto extracted = kvtest::ExtractWithChmLib(file_, dir_.path());
        for (const auto& [name, bytes] : extracted) {
            bool found = false;
            EXPECT_EQ(Read(*p, name, &found), bytes) << name;
            EXPECT_TRUE(found) << name;
        }
        EXPECT_GT(extracted.size(), o.files.size() / 2);
    }
}

TEST_F(ChmTest, ThreadsShareOneReaderStreamAndSection) {
    ChmOptions o;
    o.files = kvtest::ManyChmFiles(400);
    for (auto& f : o.files) f.data += std::string(600, static_cast<char>('a' + f.data.size() % 26));
    o.resetInterval = 1;
    o.lzx.blocks = {kvtest::LzxBlock::Verbatim, kvtest::LzxBlock::Aligned};
    CallLog log;
    auto p = Open(o, Logged(log));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(t));
            for (int i = 0; i < 300; ++i) {
                const auto& f = o.files[rng() % o.files.size()];
                std::string data;
                if (!p->ReadFileData(kv::AnsiToWide(f.name), data) || data != f.data) ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    // Every interval is decoded once: the cache holds them all.
    EXPECT_GT(p->Section().IntervalCount(), 1u);
    EXPECT_EQ(log.calls.size(), 1u + p->Section().IntervalCount());
}

TEST_F(ChmTest, TruncatedAndFlippedCopiesFailCleanly) {
    std::vector<std::string> originals;
    {
        ChmOptions o;
        o.files = SmallFiles();
        originals.push_back(kvtest::WriteChm(o));
        o.lzx.blocks = {kvtest::LzxBlock::Verbatim, kvtest::LzxBlock::Aligned};
        originals.push_back(kvtest::WriteChm(o));
        ChmOptions many;
        many.files = kvtest::ManyChmFiles(300);
        many.chunkSize = 512;
        originals.push_back(kvtest::WriteChm(many));
    }
    std::mt19937 rng(4711);
    int opened = 0, refused = 0;
    for (const auto& original : originals) {
        for (int round = 0; round < 120; ++round) {
            std::string bytes = original;
            if (round % 3 == 0) {
                bytes.resize(rng() % bytes.size());
            } else {
                int flips = 1 + static_cast<int>(rng() % 6);
                for (int f = 0; f < flips; ++f) bytes[rng() % bytes.size()] ^= static_cast<char>(1u << (rng() % 8));
            }
            try {
                auto p = OpenBytes(bytes);
                ++opened;
                for (const auto& e : p->Directory().Entries()) {
                    std::string data;
                    try {
                        p->ReadFileData(kv::AnsiToWide(e.Name), data);
                    } catch (const kv::EParseFileError&) {
                    }
                }
            } catch (const kv::EParseFileError&) {
                ++refused;
            } catch (const kv::EAssertionFailed&) {
                ++refused;
            } catch (const kv::EStreamError&) {
                ++refused;
            }
        }
    }
    EXPECT_GT(opened, 0);
    EXPECT_GT(refused, 0);
}

}  // namespace
