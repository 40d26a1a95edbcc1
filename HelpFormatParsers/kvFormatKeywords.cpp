#include "kvFormatKeywords.h"

#include <utility>

#include "kvFormatUtils.h"
#include "kvLinkSyntax.h"

namespace kv {
namespace {

TkvKeywordsData CopyOf(const TKeywordsSink& Source) {
    auto copy = std::make_shared<TKeywordsSink>();
    CopySink(Source, *copy);
    return copy;
}

TkvKeywordsData OrEmpty(TkvKeywordsData Data) {
    return Data ? std::move(Data) : std::make_shared<const TKeywordsSink>();
}

}  // namespace

void CopySink(const TKeywordsSink& Source, TKeywordsSink& Destination) {
    TByteWriter stream;
    Source.SaveToStream(stream);
    TByteReader reader(stream.Bytes());
    Destination.LoadFromStream(reader);
}

void FilterInto(const TKeywordsSink& Source, TKeywordsSink& Destination, const AnsiString& Filter) {
    AnsiString rest = Filter;
    AnsiString piece;
    // Every turn cuts at least one byte off the filter.
    while (!rest.empty()) {
        CutToken(rest, ";", piece);
        std::int32_t index = 0;
        if (!Source.Find(UpToNul(piece), index)) continue;
        std::int32_t topicCount = 0;
        const std::int32_t* topics = nullptr;
        const char* fileName = nullptr;
        const char* keyword = nullptr;
        Source.GetKeywordData(index, topicCount, topics, fileName, keyword);
        Destination.SetFileName(fileName);
        Destination.AddKeyword(topicCount, topics, keyword);
    }
}

TkvKeywords::TkvKeywords(ComPtr<IkvParserHandler> Handler, TkvKeywordsData Data, ComPtr<IkvLinkSyntaxProvider> Provider)
    : sink_(OrEmpty(std::move(Data))), handler_(std::move(Handler)), provider_(std::move(Provider)) {}

TkvKeywords::TkvKeywords(ComPtr<IkvParserHandler> Handler, const TKeywordsSink& Source,
                         ComPtr<IkvLinkSyntaxProvider> Provider)
    : TkvKeywords(std::move(Handler), CopyOf(Source), std::move(Provider)) {}

kvStatus TkvKeywords::Enumerate(ComPtr<IkvKeywordEnum>& Enum, const AnsiString& Filter) {
    TkvKeywordsData data = sink_;
    if (!Filter.empty()) {
        auto selection = std::make_shared<TKeywordsSink>();
        FilterInto(*sink_, *selection, Filter);
        data = std::move(selection);
    }
    Enum = MakeCom<TkvKeywordEnum>(handler_, std::move(data), provider_);
    return kvStatusOk;
}

kvStatus TkvKeywords::FindNearest(const AnsiString& Keyword, std::int32_t& Index) {
    sink_->Find(UpToNul(Keyword), Index);
    if (Index >= sink_->Count()) --Index;
    if (Index > kvFindNearestLimit) Index = kvFindNearestLimit;
    return kvStatusOk;
}

std::int32_t TkvKeywords::GetCount() { return sink_->Count(); }

ComPtr<IkvKeywordEntry> TkvKeywords::GetEntry(std::int32_t Index) {
    if (Index < 0 || Index >= sink_->Count()) return {};
    return TkvKeywordEntry::FromSink(*sink_, Index, handler_, provider_);
}

TkvKeywordEnum::TkvKeywordEnum(ComPtr<IkvParserHandler> Handler, TkvKeywordsData Data,
                               ComPtr<IkvLinkSyntaxProvider> Provider)
    : sink_(OrEmpty(std::move(Data))), handler_(std::move(Handler)), provider_(std::move(Provider)) {}

kvStatus TkvKeywordEnum::Reset() {
    position_ = 0;
    return kvStatusOk;
}

kvStatus TkvKeywordEnum::Next(ComPtr<IkvKeywordEntry>& Entry) {
    if (position_ < 0 || position_ >= sink_->Count()) {
        Entry.reset();
        return kvStatusNoEntry;
    }
    Entry = TkvKeywordEntry::FromSink(*sink_, position_, handler_, provider_);
    ++position_;
    return kvStatusOk;
}

TkvKeywordEntry::TkvKeywordEntry(ComPtr<IkvParserHandler> Handler, AnsiString Keyword, AnsiString FileName,
                                 std::vector<std::int32_t> Topics, ComPtr<IkvLinkSyntaxProvider> Provider)
    : topics_(std::move(Topics)),
      fileName_(std::move(FileName)),
      keyword_(std::move(Keyword)),
      handler_(std::move(Handler)),
      provider_(std::move(Provider)) {}

ComPtr<IkvKeywordEntry> TkvKeywordEntry::FromSink(const TKeywordsSink& Sink, std::int32_t Index,
                                                  const ComPtr<IkvParserHandler>& Handler,
                                                  const ComPtr<IkvLinkSyntaxProvider>& Provider) {
    std::int32_t topicCount = 0;
    const std::int32_t* topics = nullptr;
    const char* fileName = nullptr;
    const char* keyword = nullptr;
    Sink.GetKeywordData(Index, topicCount, topics, fileName, keyword);
    return MakeCom<TkvKeywordEntry>(Handler, AnsiString(keyword), AnsiString(fileName),
                                    std::vector<std::int32_t>(topics, topics + topicCount), Provider);
}

kvStatus TkvKeywordEntry::GetKeyword(AnsiString& Keyword) {
    Keyword = keyword_;
    return kvStatusOk;
}

kvStatus TkvKeywordEntry::GetFileName(AnsiString& FileName) {
    FileName = fileName_;
    return kvStatusOk;
}

kvStatus TkvKeywordEntry::GetTopicCount(std::int32_t& Count) {
    Count = static_cast<std::int32_t>(topics_.size());
    return kvStatusOk;
}

std::int32_t TkvKeywordEntry::TopicAt(std::int32_t Index) const {
    if (Index < 0 || static_cast<std::size_t>(Index) >= topics_.size()) return -1;
    return topics_[static_cast<std::size_t>(Index)];
}

kvStatus TkvKeywordEntry::GetTopicURL(std::int32_t Index, AnsiString& Link) {
    Link.clear();
    const std::int32_t topic = TopicAt(Index);
    if (topic == -1) return kvStatusNoEntry;
    KV_ASSERT(handler_, "A keyword entry has no topic handler");
    const ComPtr<IkvFormatParser> parser = handler_.as<IkvFormatParser>();
    KV_ASSERT(parser, "The topic handler of a keyword entry is no help-file parser");

    const WideString fileName = AnsiToWide(fileName_);
    WideString path;
    handler_->GetTopicURL(fileName, topic, path);
    if (!path.empty() && path.front() == u'/') path.erase(0, 1);
    const std::int32_t lfn = parser->GetLinkedFileIndex(fileName);

    IkvLinkSyntaxProvider* provider = provider_ ? provider_.get() : LinkSyntax();
    KV_ASSERT(provider, "No link-syntax provider");
    provider->BuildTopicLink(parser->GetKey(), lfn, AnsiString(), false, WideToAnsi(path), Link);
    return kvStatusOk;
}

kvStatus TkvKeywordEntry::GetTopicTitle(std::int32_t Index, bool WithFileTitle, AnsiString& Title) {
    Title.clear();
    const std::int32_t topic = TopicAt(Index);
    if (topic == -1) return kvStatusNoEntry;
    KV_ASSERT(handler_, "A keyword entry has no topic handler");
    WideString title;
    handler_->GetTopicTitle(fileName_, topic, WithFileTitle, title);
    Title = WideToAnsi(title);
    return kvStatusOk;
}

}  // namespace kv
