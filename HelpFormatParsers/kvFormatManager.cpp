#include "kvFormatManager.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <system_error>

#include "Sys/kvPaths.h"
#include "CHM/kvFormatCHMParser.h"
#include "HxS/kvFormatHxS.h"
#include "ITS/kvCompressedSection.h"
#include "WinHelp/kvFormatWinHelp.h"
#include "kvLinkSyntax.h"

#define KV_EXPORT __attribute__((visibility("default")))

namespace kv {

// WinHelp, CHM, then HxS.
std::vector<TkvReaderFactory> DefaultReaderChain() {
    return {
        [] { return ComPtr<IkvFormatParser>(MakeCom<TkvWinHelpParser>()); },
        [] { return ComPtr<IkvFormatParser>(MakeCom<TkvFormatCHMParser>()); },
        [] { return ComPtr<IkvFormatParser>(MakeCom<TkvFormatHxSParser>()); },
    };
}

// What the readers of the chain leave behind them until kvCore unloads: the HTML Help
// reader's list of merged files.
void ReaderChainShutDown() { FormatCHMShutDown(); }

// --- search ---------------------------------------------------------------------

std::vector<AnsiString> SplitSearchQuery(std::string_view query) {
    std::vector<AnsiString> words;
    AnsiString word;
    for (char c : query) {
        if (c == ' ' || c == ',' || c == ':' || c == ';') {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

void TkvWalkLock::Acquire() { TryAcquire(std::numeric_limits<std::int32_t>::max()); }

bool TkvWalkLock::TryAcquire(std::int32_t MaxWaiters) {
    std::unique_lock guard(lock_);
    if (held_ && waiters_ >= MaxWaiters) return false;
    ++waiters_;
    released_.wait(guard, [this] { return !held_; });
    --waiters_;
    held_ = true;
    return true;
}

void TkvWalkLock::Release() {
    {
        std::lock_guard guard(lock_);
        held_ = false;
    }
    released_.notify_one();
}

std::int32_t TkvWalkLock::Waiters() {
    std::lock_guard guard(lock_);
    return waiters_;
}

TkvSearchManager::TkvSearchManager(ComPtr<IkvFormatParser> parser, std::shared_ptr<TkvWalkLock> walkLock)
    : parser_(std::move(parser)), walkLock_(std::move(walkLock)) {}

TkvSearchManager::~TkvSearchManager() { EndWalk(); }

void TkvSearchManager::EndWalk() {
    if (source_) {
        source_.reset();
        walkLock_->Release();
    }
}

template <class TAcquire>
bool TkvSearchManager::BeginWalk(const AnsiString& Query, TAcquire&& Acquire) {
    words_ = SplitSearchQuery(Query);
    asciiQuery_ = std::all_of(Query.begin(), Query.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    encoded_.clear();
    ComPtr<IkvSearchSource> source = parser_.as<IkvSearchSource>();
    if (!source) return true;
    if (!source_) {
        if (!Acquire()) return false;
        source_ = std::move(source);
    }
    try {
        source_->Reset();
    } catch (...) {
        EndWalk();
        throw;
    }
    return true;
}

void TkvSearchManager::StartSearch(const AnsiString& Query) {
    BeginWalk(Query, [this] {
        walkLock_->Acquire();
        return true;
    });
}

bool TkvSearchManager::TryStartSearch(const AnsiString& Query, std::int32_t MaxWaiters) {
    return BeginWalk(Query, [this, MaxWaiters] { return walkLock_->TryAcquire(MaxWaiters); });
}

bool TkvSearchManager::Next(WideString& Title, AnsiString& Link) {
    Link.clear();
    if (!source_) return false;
    AnsiString text, topicLink;
    bool more;
    try {
        more = source_->Next(text, Title, topicLink);
    } catch (...) {
        EndWalk();
        throw;
    }
    if (!more) {
        EndWalk();
        return false;
    }
    const std::vector<AnsiString>* words = &words_;
    if (!asciiQuery_) {
        const ComPtr<IkvSearchTextEncoding> encoding = source_.as<IkvSearchTextEncoding>();
        words = WordsIn(encoding ? encoding->GetTextEncoding() : AnsiString());
        if (!words) return true;
    }
    for (const AnsiString& word : *words)
        if (text.find(word) == AnsiString::npos) return true;
    Link = std::move(topicLink);
    // A hit shows its topic's path when the topic has no title: an empty link text
    // would leave the hit invisible.
    if (std::all_of(Title.begin(), Title.end(), [](char16_t c) { return c == u' ' || c == u'\t'; })) {
        std::int32_t lfn = -1;
        AnsiString path;
        if (ParseTopicLink(Link, lfn, path) && !path.empty()) Title = AnsiToWide(path);
    }
    return true;
}

const std::vector<AnsiString>* TkvSearchManager::WordsIn(const AnsiString& Encoding) {
    const auto known = encoded_.find(Encoding);
    if (known != encoded_.end()) return known->second.Matchable ? &known->second.Words : nullptr;
    TEncodedWords& words = encoded_[Encoding];
    for (const AnsiString& word : words_) {
        AnsiString recoded;
        TkvRecode result = Utf8ToEncoding(word, Encoding, recoded);
        // A page that names an encoding nobody knows is read in the 8-bit code page.
        if (result == TkvRecode::UnknownEncoding) result = Utf8ToEncoding(word, {}, recoded);
        if (result == TkvRecode::NotUtf8) {
            // Not sent by the pages: compared as it was sent.
            words.Words = words_;
            break;
        }
        if (result != TkvRecode::Done) {
            words.Matchable = false;
            break;
        }
        words.Words.push_back(std::move(recoded));
    }
    return words.Matchable ? &words.Words : nullptr;
}

// --- manager --------------------------------------------------------------------

TkvHelpFormatManager::TkvHelpFormatManager(std::vector<TkvReaderFactory> readers) : readers_(std::move(readers)) {}

TkvHelpFormatManager::~TkvHelpFormatManager() { ClearCache(); }

std::optional<TkvHelpFormatManager::FileStamp> TkvHelpFormatManager::StampOf(const WideString& fileName) {
    // One look at the file answers all parts of the stamp.
    struct stat st {};
    if (::stat(NativePath(fileName).c_str(), &st) != 0) return std::nullopt;
    return FileStamp{static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                     static_cast<std::int64_t>(st.st_size), static_cast<std::uint64_t>(st.st_ino)};
}

ComPtr<IkvFormatParser> TkvHelpFormatManager::OpenWithReaders(const WideString& Key, const WideString& FileName) {
    for (const TkvReaderFactory& make : readers_) {
        ComPtr<IkvFormatParser> parser = make();
        if (parser && parser->Open(FileName, Key)) return parser;
    }
    return {};
}

void TkvHelpFormatManager::OpenHelpFile(const WideString& Key, const WideString& FileName,
                                        ComPtr<IkvFormatParser>& Parser) {
    Parser.reset();
    std::lock_guard<std::mutex> guard(lock_);
    std::optional<FileStamp> stamp = StampOf(FileName);
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
        if (it->Key != Key || it->FileName != FileName) continue;
        if (it->Stamp == stamp) {
            Parser = it->Parser;
            return;
        }
        // The file was replaced since it was opened: its old directory must not be
        // used to read the new bytes. Holders of the old parser keep it.
        cache_.erase(it);
        break;
    }
    ComPtr<IkvFormatParser> parser = OpenWithReaders(Key, FileName);
    if (!parser) return;
    cache_.push_back(CacheEntry{parser, Key, FileName, stamp, WalkLockOf(parser.get())});
    Parser = std::move(parser);
}

void TkvHelpFormatManager::ClearCache() {
    std::vector<CacheEntry> dropped;
    {
        std::lock_guard<std::mutex> guard(lock_);
        dropped.swap(cache_);
    }
    // The parsers are released outside the lock: a parser's destruction may take time
    // (closing files) and must not hold up other opens.
}

std::size_t TkvHelpFormatManager::CachedCount() {
    std::lock_guard<std::mutex> guard(lock_);
    return cache_.size();
}

void TkvHelpFormatManager::GetLinkSyntaxProvider(ComPtr<IkvLinkSyntaxProvider>& Provider) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!provider_) provider_ = MakeCom<TkvLinkSyntaxProvider>();
    Provider = provider_;
}

std::shared_ptr<TkvWalkLock> TkvHelpFormatManager::WalkLockOf(IkvFormatParser* parser) {
    for (auto it = walkLocks_.begin(); it != walkLocks_.end();) {
        if (it->second.expired())
            it = walkLocks_.erase(it);
        else
            ++it;
    }
    std::weak_ptr<TkvWalkLock>& slot = walkLocks_[parser];
    std::shared_ptr<TkvWalkLock> lock = slot.lock();
    if (!lock) {
        lock = std::make_shared<TkvWalkLock>();
        slot = lock;
    }
    return lock;
}

void TkvHelpFormatManager::CreateSearchManager(IkvFormatParser* Parser, ComPtr<IkvSearchManager>& SearchManager) {
    std::shared_ptr<TkvWalkLock> walkLock;
    {
        std::lock_guard<std::mutex> guard(lock_);
        walkLock = WalkLockOf(Parser);
    }
    SearchManager = MakeCom<TkvSearchManager>(ComPtr<IkvFormatParser>(Parser), std::move(walkLock));
}

// --- the process-wide manager ------------------------------------------------------

namespace {
std::mutex g_managerLock;
ComPtr<IkvHelpFormatManager> g_manager;
}  // namespace

void FormatManagerShutDown() {
    ComPtr<IkvHelpFormatManager> last;
    std::lock_guard<std::mutex> guard(g_managerLock);
    last = std::move(g_manager);
}

}  // namespace kv

extern "C" KV_EXPORT bool GetHelpFormatManager(kv::IkvHelpFormatManager** Manager) noexcept {
    if (!Manager) return false;
    *Manager = nullptr;
    try {
        std::lock_guard<std::mutex> guard(kv::g_managerLock);
        if (!kv::g_manager) kv::g_manager = kv::MakeCom<kv::TkvHelpFormatManager>();
        *Manager = kv::g_manager.get();
        (*Manager)->AddRef();
    } catch (...) {
        return false;
    }
    return *Manager != nullptr;
}

extern "C" KV_EXPORT void SetSectionCache(std::uint64_t BudgetBytes, const char* SpoolFolder) noexcept {
    try {
        const std::uint64_t largest = std::numeric_limits<std::size_t>::max();
        kv::TkvSectionCache& cache = kv::TkvSectionCache::Process();
        cache.SetBudget(BudgetBytes == 0 || BudgetBytes >= largest ? kv::kvUnboundedSectionCache
                                                                   : static_cast<std::size_t>(BudgetBytes));
        cache.SetSpoolFolder(SpoolFolder ? std::filesystem::path(SpoolFolder) : std::filesystem::path());
    } catch (...) {
        // A path that cannot be kept: the cache goes on as it was.
    }
}
