// XPath 1.0 answers over one XML file on disk, cached per query until the file changes.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Sys/kvStringList.h"

namespace kv {

// The attributes of one element by the names asked for; empty where it lacks one.
using TkvAttributeRow = std::vector<std::optional<std::u16string>>;
using TkvAttributeRows = std::vector<TkvAttributeRow>;

// Within a scope, each evaluator reads its file's state at most once on the thread that
// opened the scope: the answers of one request come from one look at the file, and a
// file changed since is seen in the next scope. Outside any scope every query looks at
// the file. A scope opened while one is open on the thread joins it.
class TkvFileCheckScope {
public:
    TkvFileCheckScope();
    ~TkvFileCheckScope();
    TkvFileCheckScope(const TkvFileCheckScope&) = delete;
    TkvFileCheckScope& operator=(const TkvFileCheckScope&) = delete;

    // Whether the file of Checker has been looked at in the calling thread's open scope;
    // when not, it counts as looked at from now on. False outside any scope.
    static bool CheckedBefore(const void* Checker);

private:
    std::uint64_t id_;  // 0 when the scope joined an outer one
};

class TkvXPathEvaluator {
public:
    // Nothing is read until the first query.
    explicit TkvXPathEvaluator(std::filesystem::path fileName);
    ~TkvXPathEvaluator();
    TkvXPathEvaluator(const TkvXPathEvaluator&) = delete;
    TkvXPathEvaluator& operator=(const TkvXPathEvaluator&) = delete;

    // The string value of the expression over the file; empty on any failure.
    std::u16string EvaluateString(std::string_view expression);
    // The string value of every node that the expression selects, in the ANSI code
    // page: sorted without regard to case and each value once with dupIgnore, in
    // document order with every value with dupAccept. Empty on any failure.
    std::unique_ptr<TStringList> EvaluateList(std::string_view expression, TDuplicates duplicates);
    // The named attributes of every element that the expression selects, one row per
    // element in document order (other nodes are skipped). Cached like the other
    // answers, so a table of records costs one lookup until the file changes; callers
    // filter the rows in code instead of building a query per value. Empty on any
    // failure.
    std::shared_ptr<const TkvAttributeRows> EvaluateAttributes(std::string_view expression,
                                                               const std::vector<std::string>& names);

    const std::filesystem::path& FileName() const noexcept { return fileName_; }
    // How often the file has been parsed so far.
    std::uint64_t ParseCount() const noexcept { return parseCount_.load(std::memory_order_relaxed); }

private:
    // The file's state as last seen: a change of any part empties the cache.
    struct FileState {
        bool exists = false;
        std::int64_t writeTime = 0;  // nanoseconds
        std::int64_t size = 0;
        // Every write of a data file renames a new file into place: a new inode even
        // when time and size stay the same within one tick of the file clock.
        std::uint64_t inode = 0;
        bool operator==(const FileState&) const = default;
    };
    struct Parser;

    // Compares the file's state with the last one seen, once per check scope; a change
    // empties the cache.
    void CheckFileState();
    FileState CurrentFileState() const;

    std::filesystem::path fileName_;
    std::mutex lock_;
    FileState fileAge_;
    bool seen_ = false;
    std::unique_ptr<Parser> parser_;
    std::unordered_map<std::string, std::u16string> strings_;
    std::unordered_map<std::string, std::vector<std::string>> lists_;
    std::unordered_map<std::string, std::shared_ptr<const TkvAttributeRows>> rows_;
    std::atomic<std::uint64_t> parseCount_{0};
};

}  // namespace kv
