#include "kvFormatKeywordsList.h"

#include <algorithm>

namespace kv {
namespace {

constexpr std::string_view kCommaIndent = "     ";

}  // namespace

AnsiString TKeywordsSink::Get(std::int32_t Index) const {
    const std::string_view keyword = ItemView(Index);
    const std::size_t comma = keyword.find(',');
    if (comma == std::string_view::npos) return AnsiString(keyword);
    AnsiString text(kCommaIndent);
    text.append(keyword.substr(comma + 1));
    return text;
}

void TKeywordsSink::Clear() {
    TOptimizeStringList::Clear();
    std::vector<TKeywordRecord>().swap(records_);
    fileNames_.Clear();
    std::vector<std::int32_t>().swap(topics_);
    topicCapacity_ = 0;
    currentFileName_.clear();
    currentFileIndex_ = -1;
}

void TKeywordsSink::ExchangeItems(std::int32_t Index1, std::int32_t Index2) {
    TOptimizeStringList::ExchangeItems(Index1, Index2);
    std::swap(records_[static_cast<std::size_t>(Index1)], records_[static_cast<std::size_t>(Index2)]);
}

void TKeywordsSink::InsertItem(std::int32_t Index, std::string_view Text, std::int32_t Value) {
    TOptimizeStringList::InsertItem(Index, Text, Value);
    // The keyword records stay parallel to the entries.
    records_.insert(records_.begin() + Index, TKeywordRecord{});
}

void TKeywordsSink::ApplyOrder(const std::vector<std::uint32_t>& Order) {
    TOptimizeStringList::ApplyOrder(Order);
    std::vector<TKeywordRecord> sorted;
    sorted.reserve(records_.size());
    for (std::uint32_t i : Order) sorted.push_back(records_[i]);
    records_.swap(sorted);
}

void TKeywordsSink::SetFileName(std::string_view Name) {
    Name = UpToNul(Name);
    if (currentFileIndex_ >= 0 && Name == currentFileName_) return;
    currentFileIndex_ = fileNames_.AddObject(Name, 0);
    currentFileName_.assign(Name);
}

void TKeywordsSink::AddKeyword(std::int32_t TopicCount, const std::int32_t* Topics, std::string_view Keyword) {
    KV_ASSERT(currentFileIndex_ >= 0, "A keyword is added before its file name is set");
    KV_ASSERT(TopicCount >= 0 && (TopicCount == 0 || Topics), "A keyword is added with a bad list of topics");
    const std::uint64_t bytes = std::uint64_t(TopicCount) * 4;
    const std::uint64_t used = std::uint64_t(topics_.size()) * 4;
    if (used + bytes > kMaxBlockSize) throw EOutOfMemory(kListTooLarge);

    // Topics may lie inside this sink's own block, which moves when it grows.
    std::vector<std::int32_t> copy;
    if (TopicCount && !topics_.empty() && Topics >= topics_.data() && Topics < topics_.data() + topics_.size()) {
        copy.assign(Topics, Topics + TopicCount);
        Topics = copy.data();
    }

    AddItem(Keyword, 0);
    TKeywordRecord& record = records_.back();
    record.FileIndex = static_cast<std::uint32_t>(currentFileIndex_);
    record.TopicCount = static_cast<std::uint32_t>(TopicCount);
    record.TopicOffset = static_cast<std::uint32_t>(used);

    // The block grows by what is needed and 1000 bytes more.
    if (std::uint64_t(topicCapacity_) - std::min<std::uint64_t>(topicCapacity_, used) < bytes)
        topicCapacity_ = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(std::uint64_t(topicCapacity_) + bytes + TopicGrowthExtra, kMaxBlockSize));
    topics_.insert(topics_.end(), Topics, Topics + TopicCount);
}

void TKeywordsSink::GetKeywordData(std::int32_t Index, std::int32_t& TopicCount, const std::int32_t*& Topics,
                                   const char*& FileName, const char*& Keyword) const {
    const TKeywordRecord& record = Record(Index);
    // Records are checked against the topic block and the file names when they are
    // loaded, and made consistent when they are added.
    FileName = fileNames_.ItemText(static_cast<std::int32_t>(record.FileIndex));
    Keyword = ItemText(Index);
    TopicCount = static_cast<std::int32_t>(record.TopicCount);
    Topics = topics_.data() + record.TopicOffset / 4;
}

const TKeywordsSink::TKeywordRecord& TKeywordsSink::Record(std::int32_t Index) const {
    CheckIndex(Index, Count());
    return records_[static_cast<std::size_t>(Index)];
}

void TKeywordsSink::SaveToStream(TByteWriter& Stream) const {
    TOptimizeStringList::SaveToStream(Stream);
    Stream.Reserve(Stream.Size() + records_.size() * 12 + 12 + topics_.size() * 4);
    for (const TKeywordRecord& r : records_) {
        Stream.WriteU32(r.FileIndex);
        Stream.WriteU32(r.TopicCount);
        Stream.WriteU32(r.TopicOffset);
    }
    Stream.WriteU32(TopicsMagic);
    Stream.WriteU32(topicCapacity_);
    Stream.WriteU32(TopicUsed());
    for (std::int32_t t : topics_) Stream.WriteI32(t);
    fileNames_.SaveToStream(Stream);
}

void TKeywordsSink::LoadFromStream(TByteReader& Stream) {
    try {
        TOptimizeStringList::LoadFromStream(Stream);
        LoadParts(Stream);
    } catch (...) {
        Clear();
        throw;
    }
}

void TKeywordsSink::LoadParts(TByteReader& Stream) {
    const std::size_t count = static_cast<std::size_t>(Count());
    TByteReader recordBytes(Stream.ReadBytes(count * 12));
    std::vector<TKeywordRecord> records(count);
    for (TKeywordRecord& r : records) {
        r.FileIndex = recordBytes.ReadU32();
        r.TopicCount = recordBytes.ReadU32();
        r.TopicOffset = recordBytes.ReadU32();
    }

    if (Stream.ReadU32() != TopicsMagic) throw EListError("");
    const std::uint32_t topicCapacity = Stream.ReadU32();
    const std::uint32_t topicUsed = Stream.ReadU32();
    CheckLoaded(topicCapacity <= kMaxBlockSize && topicUsed <= kMaxBlockSize && topicUsed % 4 == 0);
    TByteReader topicBytes(Stream.ReadBytes(topicUsed));
    std::vector<std::int32_t> topics(topicUsed / 4);
    for (std::int32_t& t : topics) t = topicBytes.ReadI32();

    fileNames_.LoadFromStream(Stream);

    const std::uint64_t fileCount = static_cast<std::uint64_t>(fileNames_.Count());
    for (const TKeywordRecord& r : records) {
        CheckLoaded(r.FileIndex < fileCount);
        CheckLoaded(r.TopicOffset % 4 == 0 && r.TopicCount <= kMaxBlockSize / 4);
        CheckLoaded(std::uint64_t(r.TopicOffset) + std::uint64_t(r.TopicCount) * 4 <= topicUsed);
    }

    records_ = std::move(records);
    topics_ = std::move(topics);
    topicCapacity_ = std::max(topicCapacity, topicUsed);
}

}  // namespace kv
