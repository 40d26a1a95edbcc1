// A WinHelp topic as callers see it: the topic link that holds a topic header record,
// with the paragraph records of its two regions (the non-scrolling region from
// NonScroll up to Scroll, the scrolling region from Scroll up to NextTopic). It answers
// the topic's title and entry macros (LinkData2 of the header: the title, a NUL, the
// macros), its own link, its browse-sequence neighbours and whether it holds a set of
// words. A topic object is made afresh for every lookup and used by one caller; it
// holds counted references to its topic set and to the reader, so it stays valid when
// the reader leaves the format manager's cache.
//
// The topic's content is one HTML page (UTF-8) of both regions, each paragraph record
// rendered by its TL_DISPLAYClass or TL_TABLEClass, or the plain text of both regions
// for the full-text search. The texts are rendered once, in the mode of the first
// GetContent, until Reset.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kvFormatIntf.h"
#include "kvWinHelpRender.h"
#include "kvWinHelpTopicSet.h"

namespace kv {

class TkvWinHelpParser;

// The browse sequence of a topic: topic offsets, -1 for none.
struct IHlpBrowseSequence : IUnknown {
    static constexpr GUID IID = MakeGUID("{B2F54A83-1701-4250-8C01-204FA8E51DC9}");
    using Parent = IUnknown;
    virtual std::int32_t GetNextBrowseTopic() = 0;
    virtual std::int32_t GetPreviousBrowseTopic() = 0;
    // The last topic reached by following the forward (backward) links; -1 when the
    // topic has no neighbour that way, or when the chain breaks or runs in a circle.
    virtual std::int32_t GetLastBrowseTopic() = 0;
    virtual std::int32_t GetFirstBrowseTopic() = 0;

protected:
    ~IHlpBrowseSequence() = default;
};

class TL_TOPICHDRClass final : public ComObject<IkvTopic, IHlpBrowseSequence>, public TTopicLinkObject {
public:
    // Kind 0 for a header record of type 1, 1 for type 2; the link at Position, found
    // for a lookup of AskedPosition.
    TL_TOPICHDRClass(ComPtr<THlpTopicSet> Set, ComPtr<TkvWinHelpParser> Reader, std::uint8_t Kind, std::uint8_t Plain,
                     std::int32_t Position, std::int32_t AskedPosition, const TTopicLinkHeader& LinkHeader);
    ~TL_TOPICHDRClass() override;

    // IkvTopic
    WideString GetTitle() override;
    WideString GetCaption() override { return GetTitle(); }
    WideString GetHeading() override { return GetTitle(); }
    AnsiString GetContent(bool BodyOnly) override;
    void Reset() override;
    WideString GetFileName() override;
    AnsiString GetEntryMacros() override;
    AnsiString GetTopicLink() override;
    AnsiString GetContentType() override { return "text/html"; }

    // IHlpBrowseSequence
    std::int32_t GetNextBrowseTopic() override;
    std::int32_t GetPreviousBrowseTopic() override;
    std::int32_t GetLastBrowseTopic() override;
    std::int32_t GetFirstBrowseTopic() override;

    std::uint8_t Kind() const noexcept { return kind_; }
    std::int32_t AskedPosition() const noexcept { return asked_; }
    // The topic header record; absent when LinkData1 is too short to hold one.
    const std::optional<TTopicHeaderRecord>& HeaderRecord() const noexcept { return record_; }
    // The title as 8-bit text.
    const AnsiString& TitleText();

    // Reads the paragraph records of both regions (once). "Error : Internal error
    // 0040" for a topic without a header record or of kind 0.
    void CollectParagraphs();
    const std::vector<std::unique_ptr<TL_TABLEClass>>& NonScrollingParagraphs() const noexcept { return nonScrolling_; }
    const std::vector<std::unique_ptr<TL_TABLEClass>>& ScrollingParagraphs() const noexcept { return scrolling_; }

    // The rendered texts of the two regions (8-bit), rendered on first need. The
    // scrolling text puts an anchor "#metalink:nnnn" in front of each paragraph,
    // numbered on from the non-scrolling ones.
    const AnsiString& GetNonScrollingText();
    const AnsiString& GetScrollingText();

    // True when every word of Words (a list sorted by the comparison that
    // Options.CaseSensitive chooses) occurs as a whole word in the topic's title
    // (TitlesOnly) or in the text of its paragraphs. Untitled topics match only with
    // IncludeUntitled. Words is unchanged afterwards.
    bool MatchesWords(std::vector<AnsiString>& Words, const TSearchOptions& Options);

private:
    void BuildTitle();
    // Appends the paragraph records from From up to To (to the end of the chain when
    // UntilEnd) to List.
    void WalkRegion(std::int32_t From, std::int32_t To, bool UntilEnd,
                    std::vector<std::unique_ptr<TL_TABLEClass>>& List);
    // The last topic offset reached from this topic through BrowseForward (Forward)
    // or BrowseBack.
    std::int32_t FollowBrowse(bool Forward);

    const ComPtr<THlpTopicSet> set_;
    const ComPtr<TkvWinHelpParser> reader_;
    std::optional<TTopicHeaderRecord> record_;
    std::vector<std::unique_ptr<TL_TABLEClass>> nonScrolling_;
    std::vector<std::unique_ptr<TL_TABLEClass>> scrolling_;
    bool collected_ = false;
    AnsiString nonScrollingText_;
    AnsiString scrollingText_;
    bool nonScrollingRendered_ = false;
    bool scrollingRendered_ = false;
    std::int32_t lastBrowse_ = -2;
    std::int32_t firstBrowse_ = -2;
    const std::int32_t asked_;
    bool titleBuilt_ = false;
    AnsiString title_;
    AnsiString macros_;
    const std::uint8_t kind_;
};

}  // namespace kv
