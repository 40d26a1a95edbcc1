// TkvFormatCHMParser: the HTML Help (".chm") reader. On its container layer
// (TkvCHMContainer) it reads the help file's system files, opens the files that the
// help file merges, and answers the three interfaces of a reader: the help file's
// title, contents tree, keyword indexes, windows and topics (IkvFormatParser), topic
// titles and paths by topic number for the keyword entries (IkvParserHandler), and the
// walk over the stored pages for the full-text search (IkvSearchSource). Topics are
// served as stored.
//
// System files (all little-endian):
//   "/#SYSTEM"   a 32-bit version, then records: 16-bit code, 16-bit length, data;
//                code 0 the contents file, 1 the index file, 2 the default topic, 3
//                the title, 5 the default window (texts up to their first NUL), 4 the
//                locale id (32 bits)
//   "/#TOPICS"   16 bytes a topic: at 4 its title (a "/#STRINGS" offset), at 8 its
//                "/#URLTBL" record; at 8 of that record, its "/#URLSTR" record, whose
//                URL starts 8 bytes in
//   "/#STRINGS"  NUL-terminated texts, addressed by offset
//   "/#IDXHDR"   at 72 the number of merged files, from 80 their names (offsets)
//   "/#WINDOWS"  at 4 the size of an entry, entries from 8: at 8 the name, at 20 the
//                caption, at 32..44 left, top, right, bottom, at 96 the contents file,
//                at 100 the index file
//   "/#IVB"      at 0 the byte length of the pairs that follow (context number,
//                offset of the topic path)
// Offsets, lengths and counts that lie outside their file give empty answers; only a
// missing "/#STRINGS" raises (code 4) when a string is needed.
//
// A file without the keyword B-tree whose index is a sitemap file (".hhk": "/#SYSTEM"
// code 1, else the index file of the default window) gets its keywords from that file.
// Its topics are the #TOPICS entries of the same path; a path that #TOPICS lacks is
// numbered after them.
//
// Threads: the parts built after the open (contents tree, keyword index, strings and
// URL tables) are kept under the container's lock, which also guards the default
// topic path; they are read from the file without it, so that no thread waits for a
// decode while it holds the lock (the tree and the index are built by one thread at a
// time under a lock of their own).
// Objects handed out hold what they need: windows and trees are copies, keyword
// indexes hold the reader through a counted reference.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kvBuildOnce.h"
#include "kvFormatCHM.h"
#include "kvFormatIntf.h"
#include "kvFormatKeywords.h"

namespace kv {

// The names (file-name parts) of the merged files loaded during the current open of a
// help file: a file merged twice within one open is opened once. One list serves the
// process; an open of a help file holds it from start to end (OpenScope), so opens on
// several threads take turns.
class TLoadedMargeFiles {
public:
    constexpr TLoadedMargeFiles() = default;

    void Clear();
    // Adds Name unless it is present (without regard to case); true when it was added.
    bool Add(std::u16string_view Name);
    bool Contains(std::u16string_view Name) const;

    // Holds the list for one open; an open that runs inside another on the same thread
    // (a merged file) shares the outer hold.
    class OpenScope {
    public:
        OpenScope();
        ~OpenScope();
        OpenScope(const OpenScope&) = delete;
        OpenScope& operator=(const OpenScope&) = delete;
    };

private:
    std::vector<WideString> names_;
};

TLoadedMargeFiles& LoadedMargeFiles();

// One window of a help file: a copy of the first 144 bytes of its "/#WINDOWS" entry
// with its name and caption.
class TChmHelpWindow final : public ComObject<IkvHelpWindow> {
public:
    static constexpr std::size_t EntryPrefix = 144;

    TChmHelpWindow(std::string_view Entry, WideString Name, WideString Caption);
    // The window of a help file without "/#WINDOWS": "main", every position not set.
    static ComPtr<IkvHelpWindow> MakeDefault(WideString Caption);

    std::int32_t GetLeft() override;
    std::int32_t GetTop() override;
    std::int32_t GetWidth() override;
    std::int32_t GetHeight() override;
    AnsiString GetName() override { return WideToAnsi(name_); }
    WideString GetCaption() override { return caption_; }
    std::int32_t GetNonScrollingColor() override { return 0xFFFFFF; }
    std::int32_t GetMainColor() override { return 0xFFFFFF; }
    AnsiString GetButtonBarHTML() override { return {}; }

private:
    std::uint32_t Field(std::size_t Offset) const;
    // Far edge minus near edge; a far edge that is not set answers "not set".
    std::int32_t Extent(std::size_t Near, std::size_t Far) const;

    std::string entry_;
    const WideString name_;
    const WideString caption_;
};

class TkvFormatCHMParser final
    : public ComObject<IkvSearchSource, IkvFormatParser, IkvParserHandler, IkvSearchTextEncoding>,
                                 public TkvCHMContainer {
public:
    explicit TkvFormatCHMParser(TkvDecoderFactory Decoders = DefaultDecoderFactory());

    // IkvFormatParser
    bool Open(const WideString& FileName, const WideString& Key) override;
    WideString GetFileName() override;
    WideString GetKey() override;
    bool GetContents(ComPtr<IHelpTopicTree>& Tree) override;
    ComPtr<IkvBitmapList> GetBitmapList() override { return {}; }
    ComPtr<IkvHelpWindow> GetWindow(std::int32_t Index) override;
    ComPtr<IkvHelpWindow> GetWindowByName(const AnsiString& Name) override;
    std::int32_t GetWindowCount() override;
    std::int32_t GetLinkedFileIndex(const WideString& FileName) override;
    WideString GetTitle() override;
    WideString GetCopyright() override { return {}; }
    ComPtr<IkvKeywords> GetAssociativeKeywords() override;
    ComPtr<IkvKeywords> GetKeywords() override;
    AnsiString GetDefaultTopicPath() override;
    ComPtr<IkvTopic> GetTopic(const AnsiString& Link) override;

    // IkvParserHandler
    void GetTopicTitle(const AnsiString& FileName, std::int32_t TopicNumber, bool WithFileTitle,
                       WideString& Title) override;
    void GetTopicURL(const WideString& FileName, std::int32_t TopicNumber, WideString& Path) override;
    void GetContextTopic(const WideString& FileName, std::int32_t ContextNumber, WideString& Path) override;

    // IkvSearchSource: the stored pages (".htm", ".html", ".txt") of this file, not of
    // its merged files, in directory order.
    // A page that cannot be read is passed over.
    void Reset() override;
    bool Next(AnsiString& Text, WideString& Title, AnsiString& Link) override;
    // IkvSearchTextEncoding: the page's own charset, else the code page of the file's
    // language, else empty (the 8-bit code page).
    AnsiString GetTextEncoding() override { return textEncoding_; }

    // The NUL-terminated text at Offset of "/#STRINGS" (loaded on the first call;
    // EParseFileError code 4 when it is not stored); empty for an offset outside it, up
    // to the end for a text without its NUL.
    AnsiString GetStringAt(std::uint32_t Offset);
    // The reader of FileName among this one and its merged files (depth first), by the
    // file-name part; this reader for an empty name; none when no reader has the name.
    TkvFormatCHMParser* FindParserForFile(std::u16string_view FileName);
    // The stored file at Path (cut at "#" and "?"; "MS-ITS:<file>::/<path>" names a
    // merged file) of the reader of FileName, as a topic; none when it is not stored or
    // empty.
    ComPtr<IkvTopic> GetTopicByPath(std::string_view Path, std::u16string_view FileName);
    // Drops everything the open file gave; the reader is closed afterwards.
    void Close();

    // The files this reader merges, in the order in which they were opened.
    struct TMergedFile {
        WideString Path;
        ComPtr<TkvFormatCHMParser> Reader;
    };
    const std::vector<TMergedFile>& MergedFiles() const noexcept { return merged_; }
    WideString ContentsFile() const { return contentsFile_; }
    // The sitemap index file: "/#SYSTEM" code 1, else the default window's.
    WideString IndexFile() const { return indexFile_.empty() ? windowIndexFile_ : indexFile_; }

protected:
    ~TkvFormatCHMParser() override;
    void ReadSystemFiles() override;

private:
    void OpenMergedFiles();
    void ReadSystem();
    void ReadWindows();
    // The keyword data of the B-tree at Path of this file and its merged files, sorted.
    TkvKeywordsData LoadKeywords(const WideString& Path);
    void FillKeywords(const WideString& Path, TKeywordsSink& Sink);
    // The keywords of the sitemap index file, for a file without the keyword B-tree.
    void FillSitemapKeywords(TKeywordsSink& Sink);
    // The #TOPICS entry whose URL is Path (without regard to case and leading "/"),
    // else a topic numbered after them; -1 for an empty path.
    std::int32_t SitemapTopic(const WideString& Path, const WideString& Title);
    // A system file read on its first use and kept while the file is open.
    const TkvKeptFile& Kept(TkvKeptFile& File, const char16_t* Path);
    std::string_view Strings();
    // Field Offset (32 bits) of topic TopicNumber; false for a topic that is not listed.
    bool TopicField(std::int32_t TopicNumber, std::size_t Offset, std::uint32_t& Value) const;
    struct TSitemapTopic;
    const TSitemapTopic* SitemapTopicAt(std::int32_t TopicNumber) const;

    TkvDecoderFactory decoders_;
    // Taken before the container's lock, never while it is held.
    std::mutex buildLock_;
    std::vector<TMergedFile> merged_;
    WideString key_;
    TkvKeptFile strings_;
    TkvKeptFile urlTable_;
    TkvKeptFile urlStrings_;
    std::string ivb_;
    WideString contentsFile_;
    WideString indexFile_;
    WideString windowIndexFile_;
    AnsiString defaultWindow_;
    std::uint32_t lcid_ = 0;
    // The topics of the sitemap index that #TOPICS lacks, numbered from topicCount_.
    struct TSitemapTopic {
        WideString Path;
        WideString Title;
    };
    std::vector<TSitemapTopic> sitemapTopics_;
    std::unordered_map<std::string, std::uint32_t> sitemapTopicsByPath_;  // lower case, UTF-8
    AnsiString textEncoding_;
    AnsiString defaultTopicPath_;
    AnsiString title_;
    std::size_t searchCursor_ = 0;
    TkvKeywordsData aKeywords_;
    TkvKeywordsData kKeywords_;
    std::string topics_;
    std::uint32_t topicCount_ = 0;
    std::vector<ComPtr<IkvHelpWindow>> windows_;
    ComPtr<IHelpTopicTree> contents_;
};

// The unit's shut-down step: frees the list of merged files.
void FormatCHMShutDown();

}  // namespace kv
