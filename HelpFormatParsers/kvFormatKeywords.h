// The keyword index objects that callers see: TkvKeywords (one keyword index of one
// help file), TkvKeywordEnum (a walk over the whole index or a filtered selection) and
// TkvKeywordEntry (one keyword with its topics). Topic numbers become topic titles and
// links only when asked, through the reader's IkvParserHandler and the link-syntax
// provider.
//
// The keyword data never changes once a reader has built it, so an index and its
// whole-index walks share it (std::shared_ptr<const TKeywordsSink>) instead of copying
// it. A reader keeps that data, not the index object: the index holds its reader
// through the handler, and a reader holding its index would keep both alive forever.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kvFormatIntf.h"
#include "kvFormatKeywordsList.h"

namespace kv {

// FindNearest never answers a position above this one.
inline constexpr std::int32_t kvFindNearestLimit = 6999;

// Copies Source into Destination through the stream form.
void CopySink(const TKeywordsSink& Source, TKeywordsSink& Destination);

// Appends to Destination the keywords of the sorted Source that the pieces of Filter
// (separated by ";", each taken up to its first NUL, not trimmed) name, in the order of
// the filter, one entry per piece found; pieces that Source lacks are skipped.
void FilterInto(const TKeywordsSink& Source, TKeywordsSink& Destination, const AnsiString& Filter);

using TkvKeywordsData = std::shared_ptr<const TKeywordsSink>;

class TkvKeywords final : public ComObject<IkvKeywords> {
public:
    // Shares Data, which must be sorted and never change again. Links are built by
    // Provider, or by the process-wide provider when it is empty.
    TkvKeywords(ComPtr<IkvParserHandler> Handler, TkvKeywordsData Data, ComPtr<IkvLinkSyntaxProvider> Provider = {});
    // Works on a copy of Source.
    TkvKeywords(ComPtr<IkvParserHandler> Handler, const TKeywordsSink& Source,
                ComPtr<IkvLinkSyntaxProvider> Provider = {});

    kvStatus Enumerate(ComPtr<IkvKeywordEnum>& Enum, const AnsiString& Filter) override;
    kvStatus FindNearest(const AnsiString& Keyword, std::int32_t& Index) override;
    std::int32_t GetCount() override;
    ComPtr<IkvKeywordEntry> GetEntry(std::int32_t Index) override;

private:
    const TkvKeywordsData sink_;
    const ComPtr<IkvParserHandler> handler_;
    const ComPtr<IkvLinkSyntaxProvider> provider_;
};

class TkvKeywordEnum final : public ComObject<IkvKeywordEnum> {
public:
    TkvKeywordEnum(ComPtr<IkvParserHandler> Handler, TkvKeywordsData Data, ComPtr<IkvLinkSyntaxProvider> Provider);

    kvStatus Reset() override;
    kvStatus Next(ComPtr<IkvKeywordEntry>& Entry) override;

private:
    std::int32_t position_ = 0;
    const TkvKeywordsData sink_;
    const ComPtr<IkvParserHandler> handler_;
    const ComPtr<IkvLinkSyntaxProvider> provider_;
};

class TkvKeywordEntry final : public ComObject<IkvKeywordEntry> {
public:
    TkvKeywordEntry(ComPtr<IkvParserHandler> Handler, AnsiString Keyword, AnsiString FileName,
                    std::vector<std::int32_t> Topics, ComPtr<IkvLinkSyntaxProvider> Provider = {});
    // The entry for keyword Index of Sink (0 to Count - 1).
    static ComPtr<IkvKeywordEntry> FromSink(const TKeywordsSink& Sink, std::int32_t Index,
                                            const ComPtr<IkvParserHandler>& Handler,
                                            const ComPtr<IkvLinkSyntaxProvider>& Provider);

    kvStatus GetKeyword(AnsiString& Keyword) override;
    kvStatus GetFileName(AnsiString& FileName) override;
    kvStatus GetTopicCount(std::int32_t& Count) override;
    // Status 1 and an empty text outside 0 to TopicCount - 1 and for topic number -1.
    kvStatus GetTopicURL(std::int32_t Index, AnsiString& Link) override;
    kvStatus GetTopicTitle(std::int32_t Index, bool WithFileTitle, AnsiString& Title) override;

private:
    // The topic number at Index, or -1 when Index is out of range.
    std::int32_t TopicAt(std::int32_t Index) const;

    const std::vector<std::int32_t> topics_;
    const AnsiString fileName_;
    const AnsiString keyword_;
    const ComPtr<IkvParserHandler> handler_;
    const ComPtr<IkvLinkSyntaxProvider> provider_;
};

}  // namespace kv
