// The process-wide format manager: opens help files through the chain of readers,
// caches every file that opened, hands out the link-syntax provider and creates
// full-text searches over open files.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kvFormatIntf.h"

namespace kv {

// Creates a fresh, unopened parser of one reader.
using TkvReaderFactory = std::function<ComPtr<IkvFormatParser>()>;

// The readers in the order in which they are offered a file.
std::vector<TkvReaderFactory> DefaultReaderChain();

// Serialises the full-text walks over one parser. A search manager may end its walk
// on another thread than the one that started it, so the lock is not owned by a thread.
// It counts the searches that wait for it, so that a search can refuse to queue behind
// a bounded number of others instead of holding its request thread.
class TkvWalkLock {
public:
    void Acquire();
    // Acquire, unless the lock is held and MaxWaiters searches wait for it already:
    // then false at once.
    bool TryAcquire(std::int32_t MaxWaiters);
    void Release();
    // The searches that wait for the lock now.
    std::int32_t Waiters();

private:
    std::mutex lock_;
    std::condition_variable released_;
    bool held_ = false;
    std::int32_t waiters_ = 0;
};

class TkvSearchManager final : public ComObject<IkvSearchManager> {
public:
    TkvSearchManager(ComPtr<IkvFormatParser> parser, std::shared_ptr<TkvWalkLock> walkLock);
    ~TkvSearchManager() override;

    void StartSearch(const AnsiString& Query) override;
    bool Next(WideString& Title, AnsiString& Link) override;
    bool TryStartSearch(const AnsiString& Query, std::int32_t MaxWaiters) override;

    const std::vector<AnsiString>& Words() const { return words_; }

private:
    // Splits the query and (re)starts the walk; Acquire takes the walk lock when this
    // search does not hold it yet and answers whether it got it.
    template <class TAcquire>
    bool BeginWalk(const AnsiString& Query, TAcquire&& Acquire);
    void EndWalk();
    // The query's words in the encoding Encoding (see IkvSearchTextEncoding); none when
    // a word holds a character that the encoding cannot hold, so nothing matches.
    const std::vector<AnsiString>* WordsIn(const AnsiString& Encoding);

    ComPtr<IkvFormatParser> parser_;
    // As sent: the pages send UTF-8. An ASCII query is compared as it is.
    std::vector<AnsiString> words_;
    bool asciiQuery_ = true;
    struct TEncodedWords {
        std::vector<AnsiString> Words;
        bool Matchable = true;
    };
    std::map<AnsiString, TEncodedWords> encoded_;  // by encoding name
    std::shared_ptr<TkvWalkLock> walkLock_;
    ComPtr<IkvSearchSource> source_;  // set while this search holds the walk lock
};

// Splits a search query into its words at blank, ",", ":" and ";".
std::vector<AnsiString> SplitSearchQuery(std::string_view query);

class TkvHelpFormatManager final : public ComObject<IkvHelpFormatManager> {
public:
    explicit TkvHelpFormatManager(std::vector<TkvReaderFactory> readers = DefaultReaderChain());
    ~TkvHelpFormatManager() override;

    void OpenHelpFile(const WideString& Key, const WideString& FileName, ComPtr<IkvFormatParser>& Parser) override;
    void ClearCache() override;
    void GetLinkSyntaxProvider(ComPtr<IkvLinkSyntaxProvider>& Provider) override;
    void CreateSearchManager(IkvFormatParser* Parser, ComPtr<IkvSearchManager>& SearchManager) override;

    std::size_t CachedCount();

private:
    // What the file on disk looked like when it was opened: a file that has changed
    // since is opened afresh. Empty when the name is not a file that can be read.
    struct FileStamp {
        std::filesystem::file_time_type time;
        std::uintmax_t size = 0;
        bool operator==(const FileStamp&) const = default;
    };
    static std::optional<FileStamp> StampOf(const WideString& fileName);

    struct CacheEntry {
        ComPtr<IkvFormatParser> Parser;
        WideString Key;
        WideString FileName;
        std::optional<FileStamp> Stamp;
        std::shared_ptr<TkvWalkLock> WalkLock;
    };

    ComPtr<IkvFormatParser> OpenWithReaders(const WideString& Key, const WideString& FileName);
    std::shared_ptr<TkvWalkLock> WalkLockOf(IkvFormatParser* parser);

    std::vector<TkvReaderFactory> readers_;
    std::vector<CacheEntry> cache_;
    ComPtr<IkvLinkSyntaxProvider> provider_;
    std::mutex lock_;
    // One walk lock per parser, also for parsers that have left the cache or never
    // were in it. An entry is alive only while a cache entry or a search manager holds
    // the lock, and both hold the parser too, so the address cannot be reused then.
    std::map<IkvFormatParser*, std::weak_ptr<TkvWalkLock>> walkLocks_;
};

// The process-wide manager that GetHelpFormatManager hands out; released when kvCore
// shuts down.
void FormatManagerShutDown();

// The shut-down steps of the readers in DefaultReaderChain, run when kvCore unloads.
void ReaderChainShutDown();

}  // namespace kv
