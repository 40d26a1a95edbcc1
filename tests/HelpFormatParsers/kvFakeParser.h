// A reader for the format manager's tests: it "opens" the names that its test says
// it accepts and walks a list of in-memory topics for the full-text search.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kvFormatManager.h"

namespace kvtest {

struct FakeTopic {
    std::string Text;
    std::u16string Title;
    std::string Link;
};

// What one reader of a test does and saw.
struct FakeReader {
    std::string Name;
    std::function<bool(const kv::WideString& fileName)> Accepts = [](const kv::WideString&) { return true; };
    std::vector<FakeTopic> Topics;
    bool Searchable = true;
    std::function<void()> DuringOpen;  // runs inside Open (slow or throwing opens)
    std::atomic<int> Opens{0};
    std::atomic<int> Alive{0};
    std::vector<std::string>* CallLog = nullptr;  // names of the readers asked, in order
};

class FakeParser final : public kv::ComObject<kv::IkvFormatParser, kv::IkvSearchSource> {
public:
    explicit FakeParser(FakeReader& reader) : reader_(reader) { ++reader_.Alive; }
    ~FakeParser() override { --reader_.Alive; }

    bool Open(const kv::WideString& FileName, const kv::WideString& Key) override {
        if (reader_.CallLog) reader_.CallLog->push_back(reader_.Name);
        if (reader_.DuringOpen) reader_.DuringOpen();
        if (!reader_.Accepts(FileName)) return false;
        ++reader_.Opens;
        fileName_ = FileName;
        key_ = Key;
        return true;
    }
    kv::WideString GetFileName() override { return fileName_; }
    kv::WideString GetKey() override { return key_; }
    bool GetContents(kv::ComPtr<kv::IHelpTopicTree>&) override { return false; }
    kv::ComPtr<kv::IkvBitmapList> GetBitmapList() override { return {}; }
    kv::ComPtr<kv::IkvHelpWindow> GetWindow(std::int32_t) override { return {}; }
    kv::ComPtr<kv::IkvHelpWindow> GetWindowByName(const kv::AnsiString&) override { return {}; }
    std::int32_t GetWindowCount() override { return 0; }
    std::int32_t GetLinkedFileIndex(const kv::WideString&) override { return -1; }
    kv::WideString GetTitle() override { return u"Fake " + kv::AnsiToWide(reader_.Name); }
    kv::WideString GetCopyright() override { return {}; }
    kv::ComPtr<kv::IkvKeywords> GetAssociativeKeywords() override { return {}; }
    kv::ComPtr<kv::IkvKeywords> GetKeywords() override { return {}; }
    kv::AnsiString GetDefaultTopicPath() override { return {}; }
    kv::ComPtr<kv::IkvTopic> GetTopic(const kv::AnsiString&) override { return {}; }

    // The search cursor: one per parser, as for the real readers. A walk that another
    // walk interleaves with shows up as a skipped or repeated topic.
    void Reset() override { cursor_ = 0; }
    bool Next(kv::AnsiString& Text, kv::WideString& Title, kv::AnsiString& Link) override {
        if (cursor_ >= reader_.Topics.size()) return false;
        const FakeTopic& t = reader_.Topics[cursor_++];
        Text = t.Text;
        Title = t.Title;
        Link = t.Link;
        return true;
    }

    kv::HRESULT QueryInterface(const kv::GUID& iid, void** object) noexcept override {
        if (iid == kv::IkvSearchSource::IID && !reader_.Searchable) {
            *object = nullptr;
            return kv::E_NOINTERFACE;
        }
        return ComObject::QueryInterface(iid, object);
    }

private:
    FakeReader& reader_;
    kv::WideString fileName_, key_;
    std::size_t cursor_ = 0;
};

inline kv::TkvReaderFactory FactoryOf(FakeReader& reader) {
    return [&reader] { return kv::ComPtr<kv::IkvFormatParser>(kv::MakeCom<FakeParser>(reader)); };
}

}  // namespace kvtest
