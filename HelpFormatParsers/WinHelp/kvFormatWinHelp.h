// TkvWinHelpParser: the WinHelp (".hlp") reader, the first reader of the format
// manager's chain. Open checks only the file header; every part (|SYSTEM, the font
// table, the lookup files, the phrase table, the keyword sinks, the pictures, the
// topic set and the contents tree of the ".cnt" file beside the help file) is read on
// first need, once, and kept.
//
// Topic paths, the path part of the topic links that this reader builds and reads:
//   "id-default"          the default topic
//   "OFFSET_" number      the topic that holds a topic offset (keyword entries)
//   "HASH_" number        the topic of a context hash (jumps in topics)
//   "TPOS_" number        the topic at a topic position (a topic's own link)
//   "BITMAP_" number      a picture that a rendered topic showed
//   anything else         the topic of that context string (the contents file)
//
// Help files that the contents file links are TLinkedFile readers of their own (own
// stream, |SYSTEM, topics, keywords), reached through the link-file number of a link;
// they share their owner's picture list.
//
// Threads: a cached reader is shared by every request thread. Its parts are built once
// under the reader's lock, the lock of its stream; the topic set's lock is always taken
// before it. Objects handed out (topics, windows, keyword indexes, linked files) hold
// counted references to what they read from, so they stay valid after ClearCache.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kvAliasFileStream.h"
#include "kvFormatIntf.h"
#include "kvFormatKeywords.h"
#include "kvWinHelpReaderBase.h"

namespace kv {

class THSystemFile;
class THlpFontFile;
class THlpContextFile;
class THelpTLBFile;
class THelpMAPFile;
class THlpPhrases;
class THelpBitmapList;
class THlpTopicSet;
class TWinHelpKeywordReader;
class TKeywordsSink;
class TLinkedFile;
struct IHlpTopicLookup;

inline constexpr const char* kvHashPathPrefix = "HASH_";
inline constexpr const char* kvTopicPosPathPrefix = "TPOS_";
inline constexpr const char* kvOffsetPathPrefix = "OFFSET_";
inline constexpr const char* kvBitmapPathPrefix = "BITMAP_";

class TkvWinHelpParser : public ComObject<IkvSearchSource, IkvFormatParser, IkvParserHandler>,
                         public TkvWinHelpReaderBase {
public:
    TkvWinHelpParser();

    // The picture list, created empty on first use.
    virtual ComPtr<THelpBitmapList> GetBitmapListObject();

    // IkvFormatParser
    bool Open(const WideString& FileName, const WideString& Key) override;
    WideString GetFileName() override;
    WideString GetKey() override;
    // The tree of the contents file beside the help file; false while there is none
    // (asked again at every call).
    bool GetContents(ComPtr<IHelpTopicTree>& Tree) override;
    // The topic lookups of this help file; the set is created on first use.
    virtual ComPtr<IHlpTopicLookup> GetTopicSet();
    ComPtr<IkvBitmapList> GetBitmapList() override;
    ComPtr<IkvHelpWindow> GetWindowByName(const AnsiString& Name) override;
    ComPtr<IkvHelpWindow> GetWindow(std::int32_t Index) override;
    std::int32_t GetWindowCount() override;
    std::int32_t GetLinkedFileIndex(const WideString& FileName) override;
    WideString GetTitle() override;
    WideString GetCopyright() override;
    ComPtr<IkvKeywords> GetKeywords() override;
    ComPtr<IkvKeywords> GetAssociativeKeywords() override;
    AnsiString GetDefaultTopicPath() override;
    ComPtr<IkvTopic> GetTopic(const AnsiString& Link) override;

    // IkvParserHandler
    void GetTopicTitle(const AnsiString& FileName, std::int32_t TopicNumber, bool WithFileTitle,
                       WideString& Title) override;
    void GetTopicURL(const WideString& FileName, std::int32_t TopicNumber, WideString& Path) override;
    void GetContextTopic(const WideString& FileName, std::int32_t ContextNumber, WideString& Path) override;

    // IkvSearchSource: the topics in file order, from the first.
    void Reset() override;
    bool Next(AnsiString& Text, WideString& Title, AnsiString& Link) override;

    // TkvWinHelpReaderBase
    TkvReaderStream& HelpStream() override { return stream_; }
    WideString HelpFileName() override { return GetFileName(); }
    THSystemFile& GetSystemFile() override;
    TWinHelpKeywordReader& GetKeywordReader() override;
    std::int32_t LinkedFileCount() override;
    TkvWinHelpReaderBase& LinkedFile(std::int32_t Index) override;
    bool GetContentsTree(ComPtr<IHelpTopicTree>& Tree) override { return GetContents(Tree); }

    // The parts of the help file, each read on first use and kept. A missing lookup
    // file gives an empty one.
    THlpFontFile& GetFontFile();
    THlpContextFile& GetContextFile();
    THelpTLBFile& GetTitleFile();
    THelpMAPFile& GetMapFile();
    // The phrase table; none when the help file has none or it cannot be read (tried
    // again at the next call).
    THlpPhrases* GetPhrases();
    // The topic set itself.
    ComPtr<THlpTopicSet> GetTopicSetObject();

    // One use of the help file's stream (see TkvReaderStream).
    TAliasFileStream& AcquireStream() { return stream_.Acquire(); }
    void ReleaseStream() { stream_.Release(); }

    // The linked files, in the order in which they were linked. The contents file that
    // names them is read first (once), so that the list is whole whichever part of
    // the help file is asked for first.
    std::vector<ComPtr<TLinkedFile>> LinkedFiles();
    // The first linked file whose file-name part equals that of Name without regard
    // to case; none when there is none.
    ComPtr<TLinkedFile> FindLinkedFile(std::u16string_view Name);
    // Links the help file Name (its file-name part, found in this help file's folder
    // without regard to case) into the set, opened with this reader's key. Answers the
    // linked file, the one already linked under that name, or none when the file
    // cannot be found or does not open as a WinHelp file.
    ComPtr<TLinkedFile> LinkHelpFile(std::u16string_view Name);

    static WideString MakeHashPath(std::uint32_t Hash);
    static WideString MakeTopicPosPath(std::uint32_t Position);
    static WideString MakeBitmapPath(std::int32_t Number);

    // The keyword cache file beside the help file.
    std::filesystem::path KeywordCachePath();
    // The contents file beside the help file: its name up to its last "." and ".cnt"
    // (found without regard to case).
    std::filesystem::path ContentsFilePath();

protected:
    ~TkvWinHelpParser() override;

private:
    friend class TLinkedFile;

    // The link between a linked file and its owner, cut when the owner goes.
    struct TOwnerLink {
        std::mutex Lock;
        TkvWinHelpParser* Owner = nullptr;
    };
    const std::shared_ptr<TOwnerLink>& OwnerLink() const noexcept { return ownerLink_; }

    void LoadHeader();
    void ClearLoaded();
    // Reads the contents file for the help files that it links, once.
    virtual void EnsureLinkedFiles();
    // The lookup file Name, read whole into a TPart(Args..., data) on first use; an
    // absent file gives a part of no data.
    template <class TPart, class... TArgs>
    TPart& LookupFile(std::unique_ptr<TPart>& Part, std::string_view Name, TArgs&... Args);
    void EnsureKKeywords();
    void EnsureAKeywords();
    std::recursive_mutex& Lock() { return stream_.Lock(); }

    std::string header_;
    std::unique_ptr<THSystemFile> system_;
    std::unique_ptr<THlpFontFile> font_;
    std::unique_ptr<THlpContextFile> context_;
    std::unique_ptr<THelpTLBFile> titles_;
    std::unique_ptr<THlpPhrases> phrases_;
    ComPtr<THlpTopicSet> topicSet_;
    ComPtr<THelpBitmapList> bitmaps_;
    WideString fileName_;
    WideString key_;
    TkvReaderStream stream_;
    std::unique_ptr<TWinHelpKeywordReader> keywordReader_;
    std::unique_ptr<THelpMAPFile> map_;
    std::int32_t searchPosition_ = 0;
    std::shared_ptr<TKeywordsSink> kKeywords_;
    std::shared_ptr<TKeywordsSink> aKeywords_;
    ComPtr<IHelpTopicTree> contents_;
    std::vector<ComPtr<TLinkedFile>> linked_;
    bool linkedRead_ = false;  // the contents file was read for its links
    bool linking_ = false;     // the contents file is being read
    const std::shared_ptr<TOwnerLink> ownerLink_;
};

// Keeps a reader's help file open across several reads, without holding the reader's
// lock in between (each read takes it again).
class TkvStreamHold {
public:
    explicit TkvStreamHold(TkvWinHelpParser& Reader) : reader_(Reader) { reader_.AcquireStream(); }
    ~TkvStreamHold() { reader_.ReleaseStream(); }
    TkvStreamHold(const TkvStreamHold&) = delete;
    TkvStreamHold& operator=(const TkvStreamHold&) = delete;

private:
    TkvWinHelpParser& reader_;
};

// A help file that the contents file of its owner links: read from its own file, but
// sharing the owner's picture list and numbered among the owner's linked files.
class TLinkedFile final : public TkvWinHelpParser {
public:
    explicit TLinkedFile(TkvWinHelpParser& Owner);

    ComPtr<THelpBitmapList> GetBitmapListObject() override;
    // The owner's answer; -1 once the owner has gone.
    std::int32_t GetLinkedFileIndex(const WideString& FileName) override;

protected:
    ~TLinkedFile() override = default;

private:
    // The files of the set are the owner's: a linked file's own contents file links
    // nothing.
    void EnsureLinkedFiles() override {}

private:
    const std::shared_ptr<TOwnerLink> owner_;
    const ComPtr<THelpBitmapList> bitmaps_;
};

}  // namespace kv
