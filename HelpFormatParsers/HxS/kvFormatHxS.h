// TkvFormatHxSParser: the Help 2 (".hxs") reader, the last one the format manager
// offers a file. It reads the help file's container (THTML2Reader), its collection
// file ("*.hxc", XML: whether the index data lies in a companion index file, and
// which file is the table of contents), the companion index file beside the help file
// (the name with its last letter replaced by "i", or "I") when there is one, and the
// index files "/$Index/$SYSTEM" (title, keyword index definition), "/$Index/$TOPICS",
// "/$Index/$URLSTR" and "/$Index/$STRINGS" (the topic table with its URLs and titles)
// and the keyword index of "/$Index/K".
//
// The reader is shared by all request threads once open. The parts built on first
// use and the default topic path are kept under the reader's lock, which the holding
// thread may take again; the containers are read without it (each guards its own
// stream, and decodes outside its lock), so that no thread waits for a decode while it
// holds the reader's lock.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <string>

#include "kvBuildOnce.h"
#include "kvFormatIntf.h"
#include "kvFormatKeywords.h"
#include "kvHxSContainer.h"

namespace kv {

// The one window of a Help 2 file.
class THTML2HelpWindow final : public ComObject<IkvHelpWindow> {
public:
    explicit THTML2HelpWindow(WideString Caption) : Caption_(std::move(Caption)) {}

    std::int32_t GetLeft() override { return kvWindowValueNotSet; }
    std::int32_t GetTop() override { return kvWindowValueNotSet; }
    std::int32_t GetWidth() override { return kvWindowValueNotSet; }
    std::int32_t GetHeight() override { return kvWindowValueNotSet; }
    AnsiString GetName() override { return "main"; }
    WideString GetCaption() override { return Caption_; }
    std::int32_t GetNonScrollingColor() override { return 0xFFFFFF; }
    std::int32_t GetMainColor() override { return 0xFFFFFF; }
    AnsiString GetButtonBarHTML() override { return {}; }

private:
    const WideString Caption_;
};

class TkvFormatHxSParser final
    : public ComObject<IkvSearchSource, IkvFormatParser, IkvParserHandler, IkvSearchTextEncoding> {
public:
    static constexpr std::size_t KeywordIndexDefinitionSize = 32;

    explicit TkvFormatHxSParser(TkvDecoderFactory Decoders = DefaultDecoderFactory());
    ~TkvFormatHxSParser() override;

    // IkvFormatParser
    bool Open(const WideString& FileName, const WideString& Key) override;
    WideString GetFileName() override { return fileName_; }
    WideString GetKey() override { return key_; }
    // The tree of the TOC file; a tree of the root alone when the file has none or it
    // is not stored. Raises EParseFileError when the TOC is not well-formed XML.
    bool GetContents(ComPtr<IHelpTopicTree>& Tree) override;
    ComPtr<IkvBitmapList> GetBitmapList() override { return {}; }
    ComPtr<IkvHelpWindow> GetWindow(std::int32_t Index) override;
    ComPtr<IkvHelpWindow> GetWindowByName(const AnsiString& Name) override;
    std::int32_t GetWindowCount() override { return 1; }
    std::int32_t GetLinkedFileIndex(const WideString&) override { return -1; }
    WideString GetTitle() override { return title_; }
    WideString GetCopyright() override { return {}; }
    ComPtr<IkvKeywords> GetAssociativeKeywords() override;
    ComPtr<IkvKeywords> GetKeywords() override;
    AnsiString GetDefaultTopicPath() override;
    ComPtr<IkvTopic> GetTopic(const AnsiString& Link) override;

    // IkvParserHandler (a Help 2 file has no set of files: FileName is not used)
    void GetTopicTitle(const AnsiString& FileName, std::int32_t TopicNumber, bool WithFileTitle,
                       WideString& Title) override;
    void GetTopicURL(const WideString& FileName, std::int32_t TopicNumber, WideString& Path) override;
    void GetContextTopic(const WideString& FileName, std::int32_t ContextNumber, WideString& Path) override;

    // IkvSearchSource: the walk covers the topics from number 1 on; a topic whose page
    // is not stored is passed over.
    void Reset() override;
    bool Next(AnsiString& Text, WideString& Title, AnsiString& Link) override;
    // IkvSearchTextEncoding: the charset that the last page names (empty: the 8-bit
    // code page).
    AnsiString GetTextEncoding() override { return textEncoding_; }

    // The bytes of a stored file: from the help file, else from the companion index
    // file. False when neither stores it.
    bool ReadHelpData(const WideString& Path, std::string& Data);
    // The stored file at Path (cut before its first "#", then before its first "?") as
    // a topic; none when it is not stored or is empty.
    ComPtr<IkvTopic> GetTopicByPath(const WideString& Path);
    // Forgets the open file and everything read from it.
    void Close();

    bool CompanionFlag() const noexcept { return companionFlag_; }
    bool HasCompanion() const noexcept { return companion_ != nullptr; }
    const WideString& TOCFileName() const noexcept { return tocFileName_; }
    std::uint32_t KeywordCount() const;

private:
    void ReadCollectionFile();
    void OpenCompanion();
    void ReadSystemFile();
    // One index file, read on first use and kept; false when it is not stored.
    bool Load(TkvKeptFile& File, const char16_t* Path);
    std::int32_t TopicCount();
    // The title or URL of a topic, false when its file or its string is missing.
    bool TopicTitle(std::int32_t TopicNumber, WideString& Title);
    bool TopicURL(std::int32_t TopicNumber, WideString& URL);
    WideString FindEntryWithExtension(std::string_view Extension) const;

    std::recursive_mutex lock_;
    // Builds the contents tree and the keyword index one thread at a time; taken
    // before lock_, never while it is held.
    std::mutex buildLock_;
    const TkvDecoderFactory decoders_;
    WideString fileName_, key_;
    std::int32_t searchCursor_ = 1;
    AnsiString textEncoding_;
    WideString title_;
    WideString tocFileName_;
    WideString defaultTopicPath_;
    TkvKeptFile urlStr_, strings_, topics_;
    std::shared_ptr<TKeywordsSink> keywords_, associativeKeywords_;
    std::array<char, KeywordIndexDefinitionSize> keywordIndex_{};
    bool companionFlag_ = false;
    ComPtr<IHelpTopicTree> contents_;
    std::unique_ptr<THTML2Reader> main_, companion_;
    WideString firstTopicPath_;
};

}  // namespace kv
