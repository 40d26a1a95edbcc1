// A WinHelp reader as the parts of a help file see it, for their tests: a help file on
// disk, its |SYSTEM object and keyword reader built on first need, linked readers the
// test adds, and a contents tree whose answer to IsOlderThan the test chooses.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Sys/kvPaths.h"
#include "fixtures/kvHlpFileWriter.h"
#include "fixtures/kvTempDir.h"
#include "WinHelp/kvWinHelpKeywords.h"
#include "WinHelp/kvWinHelpSystem.h"

namespace kvtest {

// A contents tree that only answers IsOlderThan: its sources are older than any time
// (the keyword cache is current), or newer (Stale).
class FakeTopicTree final : public kv::ComObject<kv::IHelpTopicTree> {
public:
    explicit FakeTopicTree(bool Stale) : older_(!Stale) {}
    kv::ComPtr<kv::IkvCntNode> GetChild(std::int32_t) override { return {}; }
    std::int32_t GetChildCount() override { return 0; }
    kv::WideString GetTitle() override { return {}; }
    kv::WideString GetDescription() override { return {}; }
    kv::WideString GetLocal() override { return {}; }
    kv::WideString GetHelpFile() override { return {}; }
    kv::WideString GetWindowName() override { return {}; }
    std::int32_t GetID() override { return 0; }
    kv::ComPtr<kv::IkvCntNode> GetParent() override { return {}; }
    bool IsOlderThan(kv::TDateTime) override { return older_; }
    bool GetNode(std::int32_t, kv::ComPtr<kv::IkvCntNode>&) override { return false; }

private:
    const bool older_;
};

class TestReader final : public kv::TkvWinHelpReaderBase {
public:
    explicit TestReader(const std::filesystem::path& File) : stream_(kv::fmOpenRead), name_(kv::Utf8ToWide(File.string())) {
        stream_.SetFileName(File);
    }

    kv::TkvReaderStream& HelpStream() override { return stream_; }
    kv::WideString HelpFileName() override { return name_; }
    kv::THSystemFile& GetSystemFile() override {
        if (!system_) {
            std::string data;
            if (!ReadHelpInternalFile("|SYSTEM", data)) throw kv::Exception("no |SYSTEM");
            system_ = std::make_unique<kv::THSystemFile>(*this, std::move(data));
        }
        return *system_;
    }
    kv::TWinHelpKeywordReader& GetKeywordReader() override {
        if (!keywords_) keywords_ = std::make_unique<kv::TWinHelpKeywordReader>(*this);
        return *keywords_;
    }
    std::int32_t LinkedFileCount() override { return static_cast<std::int32_t>(linked_.size()); }
    kv::TkvWinHelpReaderBase& LinkedFile(std::int32_t Index) override { return *linked_.at(static_cast<std::size_t>(Index)); }
    bool GetContentsTree(kv::ComPtr<kv::IHelpTopicTree>& Tree) override {
        Tree = tree_;
        return static_cast<bool>(tree_);
    }

    TestReader& Link(const std::filesystem::path& File) { return *linked_.emplace_back(std::make_unique<TestReader>(File)); }
    // A contents tree that calls the cache current (Stale false) or stale.
    void SetContents(bool Stale) { tree_ = kv::MakeCom<FakeTopicTree>(Stale); }

private:
    kv::TkvReaderStream stream_;
    kv::WideString name_;
    std::unique_ptr<kv::THSystemFile> system_;
    std::unique_ptr<kv::TWinHelpKeywordReader> keywords_;
    std::vector<std::unique_ptr<TestReader>> linked_;
    kv::ComPtr<kv::IHelpTopicTree> tree_;
};

// A help file of the given internal files in a folder of its own, and a reader on it.
struct HelpOnDisk {
    explicit HelpOnDisk(const std::vector<hlp::InternalFile>& Files, const std::string& Name = "help.hlp")
        : file(dir.Write(Name, hlp::WriteHlpFile(Files).Bytes)), reader(file) {}
    TempDir dir;
    std::filesystem::path file;
    TestReader reader;
};

}  // namespace kvtest
