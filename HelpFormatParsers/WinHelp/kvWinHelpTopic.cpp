/*
 * Turns one topic header record of a help file into what callers ask of a topic: its title and
 * macros, its link, its content, a word search and the ends of its browse sequence. The
 * constructor decodes the header record, and the rest is worked out on first need and kept.
 * Content and word search both rest on CollectParagraphs, which walks the chain of topic links
 * through the two regions the record names. GetContent settles the Plain mode first, then has the
 * regions rendered and joins them. Browse questions follow the header records from topic to topic
 * through the topic set.
 */
#include "kvWinHelpTopic.h"

#include <algorithm>
#include <set>

#include "Text/kvCollation.h"
#include "kvFormatUtils.h"
#include "kvFormatWinHelp.h"
#include "kvLinkSyntax.h"
#include "kvWinHelpDecompress.h"

namespace kv {

// The base class is built before the members, so *Set is read before Set is moved into set_.
TL_TOPICHDRClass::TL_TOPICHDRClass(ComPtr<THlpTopicSet> Set, ComPtr<TkvWinHelpParser> Reader, std::uint8_t Kind,
                                   std::uint8_t Plain, std::int32_t Position, std::int32_t AskedPosition,
                                   const TTopicLinkHeader& LinkHeader)
    : TTopicLinkObject(*Set, Plain, Position, LinkHeader),
      set_(std::move(Set)),
      reader_(std::move(Reader)),
      asked_(AskedPosition),
      kind_(Kind) {
    // The record is read only when the declared length covers the link header plus the record and
    // the bytes are really there. Otherwise record_ stays absent: the browse calls answer -1 and
    // CollectParagraphs throws.
    const std::string_view data1 = GetLinkData1();
    if (static_cast<std::size_t>(LinkHeader.DataLen1) >= TTopicLinkHeader::Size + TTopicHeaderRecord::Size &&
        data1.size() >= TTopicHeaderRecord::Size)
        record_ = TTopicHeaderRecord::Read(data1);
}

TL_TOPICHDRClass::~TL_TOPICHDRClass() = default;

// --- title, macros, file and link --------------------------------------------------------

void TL_TOPICHDRClass::BuildTitle() {
    // The flag goes up before the kind is tested, so a topic of another kind keeps an empty title
    // and empty macros and is not examined again.
    if (titleBuilt_) return;
    titleBuilt_ = true;
    if (kind_ != 1) return;
    const std::string_view data = GetLinkData2();
    // Data "Intro", NUL, "Next()", NUL gives the title "Intro" and the macros "Next()". Without a
    // NUL the whole data is the title and the macros stay empty.
    const std::size_t nul = data.find('\0');
    title_.assign(data.substr(0, nul));
    if (nul == std::string_view::npos) return;
    const std::string_view rest = data.substr(nul + 1);
    macros_.assign(rest.substr(0, rest.find('\0')));
}

const AnsiString& TL_TOPICHDRClass::TitleText() {
    BuildTitle();
    return title_;
}

WideString TL_TOPICHDRClass::GetTitle() { return AnsiToWide(TitleText()); }

AnsiString TL_TOPICHDRClass::GetEntryMacros() {
    BuildTitle();
    return macros_;
}

WideString TL_TOPICHDRClass::GetFileName() {
    KV_ASSERT(reader_, "A topic without its reader");
    return reader_->GetFileName();
}

// The link carries the position that was asked for, not the position at which the header was
// found.
AnsiString TL_TOPICHDRClass::GetTopicLink() {
    KV_ASSERT(reader_, "A topic without its reader");
    IkvLinkSyntaxProvider* provider = LinkSyntax();
    KV_ASSERT(provider, "No link-syntax provider");
    const std::int32_t lfn = reader_->GetLinkedFileIndex(reader_->GetFileName());
    AnsiString link;
    provider->BuildTopicLink(reader_->GetKey(), lfn, "main", false,
                             WideToAnsi(TkvWinHelpParser::MakeTopicPosPath(static_cast<std::uint32_t>(asked_))), link);
    return link;
}

// --- content ------------------------------------------------------------------------------

namespace {

// The parts of the page around a topic's two regions. The content type names its
// charset as one quoted value.
const char* const kPageHead =
    "<html><meta HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=UTF-8\"><head><title>";
const char* const kPageBody =
    "</title></head><body topmargin=\"0\" bottommargin=\"0\" leftmargin=\"0\" rightmargin=\"0\" "
    "bgcolor=\"#FFFFFF\"><table cellpadding=\"0\" cellspacing=\"0\" border=\"0\" width=\"100%\" height=\"100%\">";
const char* const kPageEnd = "</table></body></html>";

}  // namespace

const AnsiString& TL_TOPICHDRClass::GetNonScrollingText() {
    CollectParagraphs();
    if (!nonScrollingRendered_) {
        for (const auto& paragraph : nonScrolling_) {
            // Plain text keeps the words of two records apart.
            if (Plain && !nonScrollingText_.empty()) nonScrollingText_ += ' ';
            nonScrollingText_ += paragraph->GetRenderedText();
        }
        nonScrollingRendered_ = true;
    }
    return nonScrollingText_;
}

const AnsiString& TL_TOPICHDRClass::GetScrollingText() {
    CollectParagraphs();
    if (!scrollingRendered_) {
        // Numbering goes on after the non-scrolling paragraphs: with two of those, the first
        // scrolling anchor is "#metalink:0003".
        std::int32_t number = static_cast<std::int32_t>(nonScrolling_.size()) + 1;
        for (const auto& paragraph : scrolling_) {
            if (Plain) {
                if (!scrollingText_.empty()) scrollingText_ += ' ';
            } else {
                scrollingText_ += Format("<a name=\"#metalink:%4.4d\">", number);
            }
            scrollingText_ += paragraph->GetRenderedText();
            ++number;
        }
        scrollingRendered_ = true;
    }
    return scrollingText_;
}

AnsiString TL_TOPICHDRClass::GetContent(bool BodyOnly) {
    // Must come before the two text calls, which read Plain to choose between separating blanks
    // and anchors.
    Plain = BodyOnly ? 1 : 0;
    const AnsiString& nonScrolling = GetNonScrollingText();
    const AnsiString& scrolling = GetScrollingText();
    if (Plain) {
        // The words at the end of one region and the start of the other stay apart.
        if (nonScrolling.empty()) return scrolling;
        if (scrolling.empty()) return nonScrolling;
        return nonScrolling + " " + scrolling;
    }
    KV_ASSERT(reader_, "A topic without its reader");
    AnsiString nonScrollingColor;
    AnsiString mainColor;
    // Without a window both colours stay empty strings.
    if (const ComPtr<IkvHelpWindow> window = reader_->GetWindowByName({})) {
        nonScrollingColor = ColorToHex(window->GetNonScrollingColor());
        mainColor = ColorToHex(window->GetMainColor());
    }
    AnsiString page;
    page.reserve(nonScrolling.size() + scrolling.size() + 512);
    page += kPageHead;
    page += TitleText();
    page += kPageBody;
    if (!nonScrolling.empty()) {
        page += "<tr><td style=\"padding-bottom: 3px; border-bottom: 1px solid #000000;\" bgcolor=\"#";
        page += nonScrollingColor;
        page += "\">";
        page += nonScrolling;
        page += "</td></tr>";
    }
    if (!scrolling.empty()) {
        page += "<tr><td bgcolor=\"#";
        page += mainColor;
        page += "\" height=\"100%\" valign=\"top\">";
        page += scrolling;
        page += "</td></tr>";
    }
    page += kPageEnd;
    // The page is put together as 8-bit text and converted once as a whole, which makes it agree
    // with the charset named in the page head.
    return AnsiToUtf8(page);
}

// Drops the paragraphs along with their texts, so the next GetContent reads the regions again and
// may use the other mode. Title, macros and browse ends come from header records and are kept.
void TL_TOPICHDRClass::Reset() {
    nonScrolling_.clear();
    scrolling_.clear();
    collected_ = false;
    nonScrollingText_.clear();
    scrollingText_.clear();
    nonScrollingRendered_ = false;
    scrollingRendered_ = false;
}

// The range is half open: a record at To belongs to what follows. Positions must rise from link to
// link, so the walk ends even on damaged data.
void TL_TOPICHDRClass::WalkRegion(std::int32_t From, std::int32_t To, bool UntilEnd,
                                  std::vector<std::unique_ptr<TL_TABLEClass>>& List) {
    std::int32_t position = From;
    while (position >= kvFirstTopicPosition && (UntilEnd || position < To)) {
        char bytes[TTopicLinkHeader::Size];
        // A link header that cannot be read in full ends the region quietly, and the records found
        // so far stay in List.
        if (set_->ReadTopicData(position, bytes) < static_cast<std::int32_t>(sizeof bytes)) return;
        const TTopicLinkHeader link = TTopicLinkHeader::Read(std::string_view(bytes, sizeof bytes));
        // Records of other types are passed over, except topic headers, which must not occur here.
        if (link.RecordType == kvRecordParagraph)
            List.push_back(std::make_unique<TL_DISPLAYClass>(*set_, *reader_, Plain, position, link));
        else if (link.RecordType == kvRecordTable)
            List.push_back(std::make_unique<TL_TABLEClass>(*set_, *reader_, Plain, position, link));
        else
            KV_ASSERT(link.RecordType != kvRecordOldTopicHeader && link.RecordType != kvRecordTopicHeader,
                      "A topic header inside the region of a topic");
        // A next link that does not lie after this one ends the region.
        if (link.NextBlock <= position) return;
        position = link.NextBlock;
    }
}

void TL_TOPICHDRClass::CollectParagraphs() {
    if (collected_) return;
    if (!record_ || kind_ == 0) throw Exception("Error : Internal error 0040");
    KV_ASSERT(reader_, "A topic without its reader");
    TkvStreamHold hold(*reader_);
    // An earlier walk that threw may have left part of its records behind. collected_ is set only
    // after both walks succeed, so such a call starts afresh.
    nonScrolling_.clear();
    scrolling_.clear();
    WalkRegion(record_->NonScroll, record_->Scroll, false, nonScrolling_);
    // A NextTopic of -1 marks no following topic, so the region runs to the end of the link chain.
    WalkRegion(record_->Scroll, record_->NextTopic, record_->NextTopic == -1, scrolling_);
    collected_ = true;
}

// Words found are struck off the list, and the topic matches once none are left. An empty list
// therefore matches unless the topic is refused for lacking a title.
bool TL_TOPICHDRClass::MatchesWords(std::vector<AnsiString>& Words, const TSearchOptions& Options) {
    CollectParagraphs();
    if (!Options.IncludeUntitled && TitleText().empty()) return false;
    const std::vector<AnsiString> kept = Words;
    // Must be the order Words was sorted by, or the binary search below misses words.
    auto less = [&](const AnsiString& a, const AnsiString& b) {
        return Options.CaseSensitive ? a < b : AnsiCompareText(a, b) < 0;
    };
    auto examine = [&](std::string_view text) {
        // A copy, because the blanking works in place and the paragraph data must stay as it is.
        std::string blanked(text);
        TkvByteSet comma;
        comma.set(static_cast<unsigned char>(','));
        BlankControlChars(blanked.data(), blanked.size(), comma);
        std::string_view rest = blanked;
        while (!rest.empty() && !Words.empty()) {
            const std::size_t blank = rest.find(' ');
            const std::string_view word = rest.substr(0, blank);
            rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
            if (word.empty()) continue;
            const AnsiString w(word);
            // With Words "copy", "file" and the text "file copy file", "file" goes first, then
            // "copy", and the loop stops before the third word. One occurrence strikes off one
            // entry, so a word listed twice must occur twice.
            auto it = std::lower_bound(Words.begin(), Words.end(), w, less);
            if (it != Words.end() && !less(w, *it)) Words.erase(it);
        }
    };
    try {
        if (Options.TitlesOnly) {
            examine(TitleText());
        } else {
            for (const auto* list : {&nonScrolling_, &scrolling_})
                for (const auto& paragraph : *list) {
                    if (Words.empty()) break;
                    examine(paragraph->GetLinkData2());
                }
        }
    } catch (...) {
        // The caller's list is restored on failure too, since it may already have lost words.
        Words = kept;
        throw;
    }
    const bool matched = Words.empty();
    Words = kept;
    return matched;
}

// --- browse sequence ----------------------------------------------------------------------

std::int32_t TL_TOPICHDRClass::GetNextBrowseTopic() { return record_ ? record_->BrowseForward : -1; }

std::int32_t TL_TOPICHDRClass::GetPreviousBrowseTopic() { return record_ ? record_->BrowseBack : -1; }

// Starts at the neighbour, not at this topic: a forward chain 100, 250, -1 gives 250, and no
// neighbour gives -1.
std::int32_t TL_TOPICHDRClass::FollowBrowse(bool Forward) {
    if (!record_) return -1;
    std::int32_t a = Forward ? record_->BrowseForward : record_->BrowseBack;
    std::int32_t last = a;
    // Browse sequences may run in any order through the file, so a chain is bounded
    // by the topics seen on it: one seen twice is a circle.
    std::set<std::int32_t> seen;
    while (a != -1) {
        // This topic is not entered in the set beforehand, so a circle through it is noticed when
        // its neighbour comes up a second time. The link limit bounds the chain as well.
        if (!seen.insert(a).second || static_cast<std::int64_t>(seen.size()) > set_->LinkLimit()) return -1;
        last = a;
        TTopicLinkHeader link;
        TTopicHeaderRecord header;
        // Browse links hold topic offsets, which must be turned into positions before a header can
        // be read.
        if (!set_->ReadTopicHeader(set_->OffsetToPosition(a), link, header)) return -1;
        a = Forward ? header.BrowseForward : header.BrowseBack;
    }
    return last;
}

std::int32_t TL_TOPICHDRClass::GetLastBrowseTopic() {
    // -2 means not yet worked out. -1 cannot serve for that, as it is a valid answer that is kept
    // like any other.
    if (lastBrowse_ == -2) lastBrowse_ = FollowBrowse(true);
    return lastBrowse_;
}

std::int32_t TL_TOPICHDRClass::GetFirstBrowseTopic() {
    if (firstBrowse_ == -2) firstBrowse_ = FollowBrowse(false);
    return firstBrowse_;
}

}  // namespace kv
