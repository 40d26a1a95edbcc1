// TOptimizeStringList: a list of 8-bit texts, sorted on demand, whose texts all live in
// one growing block of memory (the pool), each entry holding the offset of its text and
// a 32-bit value. Lists of tens of thousands of keywords thus cost a few allocations.
//
// Stream form (little-endian): magic 0x00210122, Count, Capacity, EntryGrowth,
// PoolCapacity, PoolUsed, PoolGrowth (32 bits each), then Count entry records (Offset,
// Value) and the PoolUsed bytes of the pool.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Sys/kvByteStream.h"
#include "Sys/kvSysUtils.h"
#include "Text/kvText.h"

namespace kv {

inline constexpr const char* kIndexOutOfBound = "Error: Index out of bound!";
inline constexpr const char* kBadOptimizeListMagic = "Error: Non valid magic-key in optimize list data";
inline constexpr const char* kDamagedOptimizeList = "Error: Damaged optimize list data";
inline constexpr const char* kListTooLarge = "Error: Optimize list too large";

// Limits of the 32-bit numbers of a list: the bytes of one block (pool, topic numbers)
// and the number of entries, so that every record array stays within 2 GiB.
inline constexpr std::uint32_t kMaxBlockSize = 0x7FFFFFFF;
inline constexpr std::uint32_t kMaxListCount = 0x7FFFFFFF / 12;

// The text up to its first NUL byte: lists store texts that way and search for them
// that way.
inline std::string_view UpToNul(std::string_view s) {
    const std::size_t n = s.find('\0');
    return n == std::string_view::npos ? s : s.substr(0, n);
}

class TOptimizeStringList {
public:
    static constexpr std::uint32_t Magic = 0x00210122;
    static constexpr std::uint32_t PoolGrowthStep = 100023;
    static constexpr std::uint32_t EntryGrowthStep = 10023;

    TOptimizeStringList() = default;
    TOptimizeStringList(const TOptimizeStringList&) = delete;
    TOptimizeStringList& operator=(const TOptimizeStringList&) = delete;
    virtual ~TOptimizeStringList() = default;

    // A copy of entry Index's text; EListError kIndexOutOfBound outside 0 to Count - 1.
    virtual AnsiString Get(std::int32_t Index) const;
    std::int32_t Count() const noexcept { return static_cast<std::int32_t>(entries_.size()); }
    std::int32_t Capacity() const noexcept { return static_cast<std::int32_t>(capacity_); }
    std::int32_t GetObject(std::int32_t Index) const;
    void PutObject(std::int32_t Index, std::int32_t Value);
    // The number of entry records the list counts as allocated (never below Count).
    virtual void SetCapacity(std::int32_t NewCapacity);
    // Locale order without regard to case; sorting and searching use it.
    static int CompareStrings(std::string_view A, std::string_view B);
    // Empties the list: pool and entries go, the growth steps stay.
    virtual void Clear();
    // Does nothing: texts are never removed one by one.
    void Delete(std::int32_t Index);
    void Insert(std::int32_t Index, std::string_view S) { InsertItem(Index, S, 0); }
    std::int32_t Add(std::string_view S) { return AddObject(S, 0); }
    std::int32_t AddObject(std::string_view S, std::int32_t Value);

    // The stream form (see above). Loading checks every number against the data and
    // raises on damage (EListError kBadOptimizeListMagic for a wrong magic, EReadError
    // for data that ends early, EListError kDamagedOptimizeList for numbers that do not
    // fit the data or exceed the limits above); the list is left empty then. Nothing
    // is allocated beyond what the stream holds: stored capacities are only counted.
    virtual void LoadFromStream(TByteReader& Stream);
    virtual void SaveToStream(TByteWriter& Stream) const;
    void LoadFromBytes(std::string_view Bytes);
    std::string SaveToBytes() const;

    // Entry Index's NUL-terminated text inside the pool; valid until the pool next grows.
    const char* ItemText(std::int32_t Index) const;
    std::string_view ItemView(std::int32_t Index) const;
    virtual void ExchangeItems(std::int32_t Index1, std::int32_t Index2);
    // Stores Text up to its first NUL byte as entry Index (0 to Count) with Value.
    // EOutOfMemory kListTooLarge when the list would pass the limits above.
    virtual void InsertItem(std::int32_t Index, std::string_view Text, std::int32_t Value);
    void AddItem(std::string_view Text, std::int32_t Value) { InsertItem(Count(), Text, Value); }
    // Binary search of a sorted list: true when S (up to its first NUL) is in it; Index
    // is the first equal entry, or the position at which S would be inserted.
    virtual bool Find(std::string_view S, std::int32_t& Index) const;
    // Sorts by CompareStrings; entries that compare equal may end in any order.
    void Sort();

    std::uint32_t PoolCapacity() const noexcept { return poolCapacity_; }
    std::uint32_t PoolUsed() const noexcept { return static_cast<std::uint32_t>(pool_.size()); }
    std::uint32_t PoolGrowth() const noexcept { return poolGrowth_; }
    std::uint32_t EntryGrowth() const noexcept { return entryGrowth_; }

protected:
    // Puts the entries into the order given by positions: entry i becomes the entry that
    // was at Order[i]. Lists that keep data parallel to the entries reorder it too.
    virtual void ApplyOrder(const std::vector<std::uint32_t>& Order);
    // Raises kIndexOutOfBound unless 0 <= Index < Limit.
    static void CheckIndex(std::int32_t Index, std::int32_t Limit);
    // Raises kDamagedOptimizeList unless a number read from a stream passed its check.
    static void CheckLoaded(bool Ok);

private:
    struct TEntry {
        std::uint32_t Offset;
        std::int32_t Value;
    };

    void LoadBody(TByteReader& Stream);

    std::vector<TEntry> entries_;
    std::uint32_t capacity_ = 0;
    std::vector<char> pool_;  // its size is PoolUsed
    std::uint32_t poolCapacity_ = 0;
    std::uint32_t poolGrowth_ = PoolGrowthStep;
    std::uint32_t entryGrowth_ = EntryGrowthStep;
};

}  // namespace kv
