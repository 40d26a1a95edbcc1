#include "kvHxSKeywordsReader.h"

#include <vector>

#include "Sys/kvByteCursor.h"
#include "Text/kvText.h"

namespace kv {

namespace {

// Where a page's bytes end before its entries do.
struct TLeafEnd {};
struct TLeafCursorPolicy {
    [[noreturn]] static void OutOfData(const char*) { throw TLeafEnd{}; }
};
using TLeafCursor = TByteCursor<TLeafCursorPolicy>;

constexpr std::size_t kEntryHeader = 6;

std::u16string ReadString(TLeafCursor& c) {
    std::u16string s;
    for (char16_t ch = c.ReadU16(); ch != 0; ch = c.ReadU16()) s.push_back(ch);
    return s;
}

std::vector<std::int32_t> ReadTopics(TLeafCursor& c, std::uint16_t Count) {
    std::vector<std::int32_t> topics(Count);
    for (auto& t : topics) t = c.ReadI32();
    return topics;
}

}  // namespace

THTML2KeywordReader::THTML2KeywordReader(const TkvHelpDataReader& Read, std::uint32_t KeywordCount)
    : keywordCount_(KeywordCount) {
    hasLeaves_ = Read(u"/$Index/K/$LEAVES", leaves_);
    hasLeafCounts_ = Read(u"/$Index/K/$LEAF_COUNTS", leafCounts_);
}

void THTML2KeywordReader::Feed(std::string_view FileName, TKeywordsSink& Sink) const {
    if (!hasLeaves_) return;
    const std::size_t pages = hasLeafCounts_ ? leafCounts_.size() / 4 : 1;
    auto countOf = [this](std::size_t Page) { return TLeafCursor(leafCounts_, Page * 4).ReadU32(); };
    std::uint64_t running = 0;
    std::u16string previous;
    for (std::size_t p = 0; p < pages; ++p) {
        Sink.SetFileName(FileName);
        const std::uint64_t pageEnd = hasLeafCounts_ && p + 1 < pages ? countOf(p + 1) : keywordCount_;
        const std::size_t pageStart = p * PageSize;
        if (pageStart >= leaves_.size()) break;  // the pages after it have no bytes either
        FeedPage(std::string_view(leaves_).substr(pageStart, PageSize), pageEnd, running, previous, Sink);
    }
}

void THTML2KeywordReader::FeedPage(std::string_view Page, std::uint64_t PageEnd, std::uint64_t& Running,
                                   std::u16string& Previous, TKeywordsSink& Sink) const {
    std::size_t at = 0;
    try {
        // The first entry of a page is taken before the end test; every entry moves
        // on by at least its header, so the walk ends with the page's bytes.
        for (;;) {
            TLeafCursor head(Page, at);
            const std::uint16_t size = head.ReadU16();
            if (size < kEntryHeader || size > Page.size() - at) return;
            TLeafCursor c(Page.substr(at, size), 2);
            const std::uint8_t level = c.ReadU8();
            c.Skip(1);
            const std::uint16_t topicCount = c.ReadU16();
            if (topicCount > 0) {
                const std::u16string first = ReadString(c);
                if (first != Previous) {
                    if (level > 0) {
                        Sink.AddKeyword(0, nullptr, WideToAnsi(first));
                    } else {
                        TLeafCursor topicsAt = c;
                        std::vector<std::int32_t> topics = ReadTopics(topicsAt, topicCount);
                        Sink.AddKeyword(topicCount, topics.data(), WideToAnsi(first));
                    }
                    Previous = first;
                }
                if (level > 0) {
                    std::u16string joined = first;
                    for (std::uint8_t l = 0; l < level; ++l) joined += u", " + ReadString(c);
                    std::vector<std::int32_t> topics = ReadTopics(c, topicCount);
                    Sink.AddKeyword(topicCount, topics.data(), WideToAnsi(joined));
                }
            }
            if (++Running >= PageEnd) return;
            at += size;
        }
    } catch (const TLeafEnd&) {
        // The page's bytes end here.
    }
}

}  // namespace kv
