// TKeywordsSink: the keyword data of a help file as a reader collects it. Every entry
// is one keyword; beside it the sink keeps the file of the help file's set that the
// keyword belongs to and its topic numbers (what a number means is the reader's
// business). A reader fills a sink once (SetFileName, AddKeyword), sorts it, and then
// only reads or copies it.
//
// Stream form: the keywords' list stream, Count keyword records (FileIndex, TopicCount,
// TopicOffset), the block magic 0x44330000, TopicCapacity, TopicUsed, the TopicUsed
// bytes of topic numbers, then the list stream of the file names.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "kvFastList.h"

namespace kv {

class TKeywordsSink : public TOptimizeStringList {
public:
    static constexpr std::uint32_t TopicsMagic = 0x44330000;
    static constexpr std::uint32_t TopicGrowthExtra = 1000;

    struct TKeywordRecord {
        std::uint32_t FileIndex = 0;
        std::uint32_t TopicCount = 0;
        std::uint32_t TopicOffset = 0;  // in bytes, into the topic numbers
    };

    // The keyword; one that holds a "," shows as five blanks and the text after the
    // first ",".
    AnsiString Get(std::int32_t Index) const override;
    // Also empties the file names and the topic numbers; no file is current afterwards.
    void Clear() override;
    void LoadFromStream(TByteReader& Stream) override;
    void SaveToStream(TByteWriter& Stream) const override;
    void ExchangeItems(std::int32_t Index1, std::int32_t Index2) override;
    void InsertItem(std::int32_t Index, std::string_view Text, std::int32_t Value) override;

    // Makes Name the file that keywords added from now on belong to; a name that
    // differs from the current one is appended to the file names.
    void SetFileName(std::string_view Name);
    // Appends Keyword with its TopicCount topic numbers for the current file.
    // EAssertionFailed before the first SetFileName or for a negative TopicCount.
    void AddKeyword(std::int32_t TopicCount, const std::int32_t* Topics, std::string_view Keyword);
    // Entry Index's data; the pointers stay valid until the sink changes.
    void GetKeywordData(std::int32_t Index, std::int32_t& TopicCount, const std::int32_t*& Topics,
                        const char*& FileName, const char*& Keyword) const;

    const TKeywordRecord& Record(std::int32_t Index) const;
    const TOptimizeStringList& FileNames() const noexcept { return fileNames_; }
    std::uint32_t TopicCapacity() const noexcept { return topicCapacity_; }
    std::uint32_t TopicUsed() const noexcept { return static_cast<std::uint32_t>(topics_.size() * 4); }

protected:
    void ApplyOrder(const std::vector<std::uint32_t>& Order) override;

private:
    void LoadParts(TByteReader& Stream);

    std::vector<TKeywordRecord> records_;  // parallel to the entries
    TOptimizeStringList fileNames_;
    AnsiString currentFileName_;
    std::int32_t currentFileIndex_ = -1;  // -1: no file is current
    std::vector<std::int32_t> topics_;
    std::uint32_t topicCapacity_ = 0;
};

}  // namespace kv
