// A reader as the keyword index objects see it, for their tests and benchmarks: it
// answers topic paths and titles for topic numbers, and hands out keyword indexes over
// keyword data that it keeps.
#pragma once

#include <atomic>
#include <stdexcept>
#include <string>

#include "kvFormatKeywords.h"

namespace kvtest {

// A reader as the keyword objects see it: topic 13 raises, paths of even topics begin
// with "/", "other.hlp" is linked file 2. It keeps its keyword data, never an index,
// and hands out a new index over that data at each GetKeywords.
class FakeReader final : public kv::ComObject<kv::IkvFormatParser, kv::IkvParserHandler> {
public:
    explicit FakeReader(std::atomic<int>& alive, kv::TkvKeywordsData keywords = {})
        : alive_(alive), keywords_(std::move(keywords)) {
        ++alive_;
    }
    ~FakeReader() override { --alive_; }

    bool Open(const kv::WideString&, const kv::WideString&) override { return true; }
    kv::WideString GetFileName() override { return u"main.hlp"; }
    kv::WideString GetKey() override { return u"help"; }
    bool GetContents(kv::ComPtr<kv::IHelpTopicTree>&) override { return false; }
    kv::ComPtr<kv::IkvBitmapList> GetBitmapList() override { return {}; }
    kv::ComPtr<kv::IkvHelpWindow> GetWindow(std::int32_t) override { return {}; }
    kv::ComPtr<kv::IkvHelpWindow> GetWindowByName(const kv::AnsiString&) override { return {}; }
    std::int32_t GetWindowCount() override { return 0; }
    std::int32_t GetLinkedFileIndex(const kv::WideString& FileName) override { return FileName == u"other.hlp" ? 2 : -1; }
    kv::WideString GetTitle() override { return u"Main"; }
    kv::WideString GetCopyright() override { return {}; }
    kv::ComPtr<kv::IkvKeywords> GetAssociativeKeywords() override { return {}; }
    kv::ComPtr<kv::IkvKeywords> GetKeywords() override { return kv::MakeCom<kv::TkvKeywords>(kv::ComPtr<kv::IkvParserHandler>(this), keywords_); }
    kv::AnsiString GetDefaultTopicPath() override { return "id-default"; }
    kv::ComPtr<kv::IkvTopic> GetTopic(const kv::AnsiString&) override { return {}; }

    void GetTopicTitle(const kv::AnsiString& FileName, std::int32_t TopicNumber, bool WithFileTitle,
                       kv::WideString& Title) override {
        if (TopicNumber == 13) throw std::runtime_error("unlucky topic");
        Title = u"Topic " + kv::AnsiToWide(std::to_string(TopicNumber)) + u" \u00E9\u4E2D";
        if (WithFileTitle) Title += u" (" + kv::AnsiToWide(FileName) + u")";
    }
    void GetTopicURL(const kv::WideString& FileName, std::int32_t TopicNumber, kv::WideString& Path) override {
        if (TopicNumber == 13) throw std::runtime_error("unlucky topic");
        Path = (TopicNumber % 2 ? u"" : u"/") + FileName + u"/t" + kv::AnsiToWide(std::to_string(TopicNumber)) + u".htm";
    }
    void GetContextTopic(const kv::WideString&, std::int32_t, kv::WideString& Path) override { Path.clear(); }

private:
    std::atomic<int>& alive_;
    const kv::TkvKeywordsData keywords_;
};

}  // namespace kvtest
