#include "kvFastList.h"

#include <algorithm>
#include <cstring>

#include "Text/kvCollation.h"

namespace kv {
AnsiString TOptimizeStringList::Get(std::int32_t Index) const { return AnsiString(ItemView(Index)); }

std::int32_t TOptimizeStringList::GetObject(std::int32_t Index) const {
    CheckIndex(Index, Count());
    return entries_[static_cast<std::size_t>(Index)].Value;
}

void TOptimizeStringList::PutObject(std::int32_t Index, std::int32_t Value) {
    CheckIndex(Index, Count());
    entries_[static_cast<std::size_t>(Index)].Value = Value;
}

void TOptimizeStringList::SetCapacity(std::int32_t NewCapacity) {
    // The capacity is the number of records the list counts as allocated, kept for
    // the stream form and the growth steps; memory itself grows with the entries.
    const std::int64_t n = std::clamp<std::int64_t>(NewCapacity, Count(), kMaxListCount);
    capacity_ = static_cast<std::uint32_t>(n);
}

int TOptimizeStringList::CompareStrings(std::string_view A, std::string_view B) { return AnsiCompareText(A, B); }

void TOptimizeStringList::Clear() {
    std::vector<TEntry>().swap(entries_);
    std::vector<char>().swap(pool_);
    capacity_ = 0;
    poolCapacity_ = 0;
}

void TOptimizeStringList::Delete(std::int32_t /*Index*/) {}

std::int32_t TOptimizeStringList::AddObject(std::string_view S, std::int32_t Value) {
    const std::int32_t index = Count();
    InsertItem(index, S, Value);
    return index;
}

const char* TOptimizeStringList::ItemText(std::int32_t Index) const {
    CheckIndex(Index, Count());
    return pool_.data() + entries_[static_cast<std::size_t>(Index)].Offset;
}

std::string_view TOptimizeStringList::ItemView(std::int32_t Index) const {
    // Every text ends with a NUL byte inside the pool (checked when a stream is
    // loaded), so the length is found within it.
    return std::string_view(ItemText(Index));
}

void TOptimizeStringList::ExchangeItems(std::int32_t Index1, std::int32_t Index2) {
    CheckIndex(Index1, Count());
    CheckIndex(Index2, Count());
    std::swap(entries_[static_cast<std::size_t>(Index1)], entries_[static_cast<std::size_t>(Index2)]);
}

void TOptimizeStringList::InsertItem(std::int32_t Index, std::string_view Text, std::int32_t Value) {
    CheckIndex(Index, Count() + 1);
    if (static_cast<std::uint32_t>(Count()) >= kMaxListCount) throw EOutOfMemory(kListTooLarge);
    Text = UpToNul(Text);

    // The pool grows in steps of PoolGrowth until the text and its NUL byte fit.
    const std::uint64_t used = pool_.size();
    const std::uint64_t need = used + Text.size() + 1;
    if (need > kMaxBlockSize) throw EOutOfMemory(kListTooLarge);
    std::uint64_t capacity = poolCapacity_;
    if (capacity < need) {
        const std::uint64_t steps = (need - capacity + poolGrowth_ - 1) / poolGrowth_;
        capacity = std::min<std::uint64_t>(capacity + steps * poolGrowth_, kMaxBlockSize);
    }

    // A text that lies inside the pool would move when the pool grows.
    std::string copy;
    if (!pool_.empty() && Text.data() >= pool_.data() && Text.data() < pool_.data() + pool_.size()) {
        copy.assign(Text);
        Text = copy;
    }
    pool_.insert(pool_.end(), Text.begin(), Text.end());
    pool_.push_back('\0');
    poolCapacity_ = static_cast<std::uint32_t>(capacity);

    if (static_cast<std::uint32_t>(Count()) >= capacity_)
        SetCapacity(static_cast<std::int32_t>(
            std::min<std::uint64_t>(std::uint64_t(capacity_) + entryGrowth_, kMaxListCount)));
    entries_.insert(entries_.begin() + Index, TEntry{static_cast<std::uint32_t>(used), Value});
}

bool TOptimizeStringList::Find(std::string_view S, std::int32_t& Index) const {
    const WideString probe = AnsiToWide(UpToNul(S));
    std::int32_t low = 0;
    std::int32_t high = Count() - 1;
    bool found = false;
    // The search goes on after a hit, so that it ends at the first of equal entries.
    while (low <= high) {
        const std::int32_t middle = low + (high - low) / 2;
        const int c = WideCompareText(AnsiToWide(ItemView(middle)), probe);
        if (c < 0) {
            low = middle + 1;
        } else {
            high = middle - 1;
            if (c == 0) found = true;
        }
    }
    Index = low;
    return found;
}

void TOptimizeStringList::Sort() {
    const std::size_t n = entries_.size();
    if (n == 0) return;
    // One sort key per text, made once; keys compare byte-wise in the order in which
    // CompareStrings compares the texts.
    std::string keys;
    keys.reserve(pool_.size() * 2);
    std::vector<std::size_t> keyAt(n);
    for (std::size_t i = 0; i < n; ++i) {
        keyAt[i] = keys.size();
        AppendAnsiSortKey(ItemView(static_cast<std::int32_t>(i)), keys);
    }
    std::vector<std::uint32_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
    const char* base = keys.data();
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t a, std::uint32_t b) { return std::strcmp(base + keyAt[a], base + keyAt[b]) < 0; });
    ApplyOrder(order);
}

void TOptimizeStringList::ApplyOrder(const std::vector<std::uint32_t>& Order) {
    std::vector<TEntry> sorted;
    sorted.reserve(entries_.size());
    for (std::uint32_t i : Order) sorted.push_back(entries_[i]);
    entries_.swap(sorted);
}

void TOptimizeStringList::CheckIndex(std::int32_t Index, std::int32_t Limit) {
    if (Index < 0 || Index >= Limit) throw EListError(kIndexOutOfBound);
}

void TOptimizeStringList::CheckLoaded(bool Ok) {
    if (!Ok) throw EListError(kDamagedOptimizeList);
}

void TOptimizeStringList::SaveToStream(TByteWriter& Stream) const {
    Stream.Reserve(Stream.Size() + 28 + entries_.size() * 8 + pool_.size());
    Stream.WriteU32(Magic);
    Stream.WriteU32(static_cast<std::uint32_t>(Count()));
    Stream.WriteU32(capacity_);
    Stream.WriteU32(entryGrowth_);
    Stream.WriteU32(poolCapacity_);
    Stream.WriteU32(PoolUsed());
    Stream.WriteU32(poolGrowth_);
    for (const TEntry& e : entries_) {
        Stream.WriteU32(e.Offset);
        Stream.WriteI32(e.Value);
    }
    Stream.WriteBytes(pool_.data(), pool_.size());
}

void TOptimizeStringList::LoadFromStream(TByteReader& Stream) {
    Clear();
    try {
        LoadBody(Stream);
    } catch (...) {
        Clear();
        throw;
    }
}

void TOptimizeStringList::LoadBody(TByteReader& Stream) {
    if (Stream.ReadU32() != Magic) throw EListError(kBadOptimizeListMagic);
    const std::uint32_t count = Stream.ReadU32();
    const std::uint32_t capacity = Stream.ReadU32();
    const std::uint32_t entryGrowth = Stream.ReadU32();
    const std::uint32_t poolCapacity = Stream.ReadU32();
    const std::uint32_t poolUsed = Stream.ReadU32();
    const std::uint32_t poolGrowth = Stream.ReadU32();

    // Numbers that no list of ours reaches are refused before anything is allocated,
    // and nothing is allocated beyond what the stream itself holds.
    CheckLoaded(count <= kMaxListCount && capacity <= kMaxListCount);
    CheckLoaded(entryGrowth >= 1 && entryGrowth <= kMaxListCount);
    CheckLoaded(poolCapacity <= kMaxBlockSize && poolUsed <= kMaxBlockSize);
    CheckLoaded(poolGrowth >= 1 && poolGrowth <= kMaxBlockSize);

    TByteReader records(Stream.ReadBytes(std::size_t(count) * 8));
    std::vector<TEntry> entries(count);
    for (TEntry& e : entries) {
        e.Offset = records.ReadU32();
        e.Value = records.ReadI32();
        CheckLoaded(e.Offset < poolUsed);
    }
    const std::string_view pool = Stream.ReadBytes(poolUsed);
    // Every text ends with a NUL byte inside the pool.
    CheckLoaded(pool.empty() || pool.back() == '\0');

    entries_ = std::move(entries);
    pool_.assign(pool.begin(), pool.end());
    capacity_ = std::max(capacity, count);
    entryGrowth_ = entryGrowth;
    poolCapacity_ = std::max(poolCapacity, poolUsed);
    poolGrowth_ = poolGrowth;
}

void TOptimizeStringList::LoadFromBytes(std::string_view Bytes) {
    TByteReader reader(Bytes);
    LoadFromStream(reader);
}

std::string TOptimizeStringList::SaveToBytes() const {
    TByteWriter writer;
    SaveToStream(writer);
    return writer.Take();
}

}  // namespace kv
