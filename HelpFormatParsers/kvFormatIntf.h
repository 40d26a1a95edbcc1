// The help-format engine's contract: every interface that crosses kvCore's boundary or
// joins the readers to the engine's common parts. kvShell and kvAdmin compile this
// header too, so the GUIDs, the order of the operations and the kinds of their strings
// are shared by all deliverables.
//
// String kinds: WideString is UTF-16 text; AnsiString is bytes, text in the system's
// ANSI code page (topic content is raw bytes and may hold NUL bytes).
// Status conventions: operations answering bool use true for success; the keyword
// interfaces answer kvStatusOk (0) or kvStatusNoEntry (1).
// Every object is reference-counted; "out" interfaces are counted references that the
// caller owns (ComPtr), and an interface result may be empty where an operation says so.
#pragma once

#include <cstdint>

#include "Com/kvCom.h"
#include "Sys/kvSysUtils.h"
#include "Text/kvText.h"
#include "kvLinkSyntaxIDs.h"

namespace kv {

// The platform's date-time: days since 30 December 1899, the fraction the time of day.
using TDateTime = double;

using kvStatus = std::int32_t;
inline constexpr kvStatus kvStatusOk = 0;
inline constexpr kvStatus kvStatusNoEntry = 1;

// A window position or size that the help file does not give.
inline constexpr std::int32_t kvWindowValueNotSet = static_cast<std::int32_t>(0xFFFF0002u);

// Raised by the readers for a file that is not of their format or is damaged.
KV_DECLARE_EXCEPTION(EParseFileError, Exception);

struct IkvFormatParser;
struct IkvSearchManager;
struct IkvLinkSyntaxProvider;
struct IkvCntNode;
struct IHelpTopicTree;
struct IkvKeywords;
struct IkvKeywordEnum;
struct IkvKeywordEntry;
struct IkvTopic;
struct IkvHelpWindow;
struct IkvBitmapList;

struct IkvHelpFormatManager : IUnknown {
    static constexpr GUID IID = MakeGUID("{473ACBDC-B510-4391-AFB9-A5CF744296CA}");
    using Parent = IUnknown;
    virtual void OpenHelpFile(const WideString& Key, const WideString& FileName, ComPtr<IkvFormatParser>& Parser) = 0;
    virtual void ClearCache() = 0;
    virtual void GetLinkSyntaxProvider(ComPtr<IkvLinkSyntaxProvider>& Provider) = 0;
    virtual void CreateSearchManager(IkvFormatParser* Parser, ComPtr<IkvSearchManager>& SearchManager) = 0;

protected:
    ~IkvHelpFormatManager() = default;
};

struct IkvFormatParser : IUnknown {
    static constexpr GUID IID = MakeGUID("{58D59F7B-4CF6-4084-84DA-2ED3B5F6B358}");
    using Parent = IUnknown;
    virtual bool Open(const WideString& FileName, const WideString& Key) = 0;
    virtual WideString GetFileName() = 0;
    virtual WideString GetKey() = 0;
    virtual bool GetContents(ComPtr<IHelpTopicTree>& Tree) = 0;
    virtual ComPtr<IkvBitmapList> GetBitmapList() = 0;
    virtual ComPtr<IkvHelpWindow> GetWindow(std::int32_t Index) = 0;
    virtual ComPtr<IkvHelpWindow> GetWindowByName(const AnsiString& Name) = 0;
    virtual std::int32_t GetWindowCount() = 0;
    virtual std::int32_t GetLinkedFileIndex(const WideString& FileName) = 0;
    virtual WideString GetTitle() = 0;
    virtual WideString GetCopyright() = 0;
    virtual ComPtr<IkvKeywords> GetAssociativeKeywords() = 0;
    virtual ComPtr<IkvKeywords> GetKeywords() = 0;
    virtual AnsiString GetDefaultTopicPath() = 0;
    virtual ComPtr<IkvTopic> GetTopic(const AnsiString& Link) = 0;

protected:
    ~IkvFormatParser() = default;
};

struct IkvParserHandler : IUnknown {
    static constexpr GUID IID = MakeGUID("{CF242FC8-3DBF-47CB-ADC6-FB77B83F92EC}");
    using Parent = IUnknown;
    virtual void GetTopicTitle(const AnsiString& FileName, std::int32_t TopicNumber, bool WithFileTitle,
                               WideString& Title) = 0;
    virtual void GetTopicURL(const WideString& FileName, std::int32_t TopicNumber, WideString& Path) = 0;
    virtual void GetContextTopic(const WideString& FileName, std::int32_t ContextNumber, WideString& Path) = 0;

protected:
    ~IkvParserHandler() = default;
};

struct IkvSearchSource : IUnknown {
    static constexpr GUID IID = MakeGUID("{A42384CD-6788-4A3B-B555-8F6705EF4315}");
    using Parent = IUnknown;
    virtual void Reset() = 0;
    virtual bool Next(AnsiString& Text, WideString& Title, AnsiString& Link) = 0;

protected:
    ~IkvSearchSource() = default;
};

// Beside IkvSearchSource, within the engine: the encoding of the text that the last
// Next answered, named as pages name theirs ("windows-1252", "utf-8"); empty for the
// process's 8-bit code page, which is also what a source without this interface
// answers. The search brings its query into that encoding.
struct IkvSearchTextEncoding : IUnknown {
    static constexpr GUID IID = MakeGUID("{6C1F3E2A-8B47-4D0E-9A51-3F2B7C9D0E14}");
    using Parent = IUnknown;
    virtual AnsiString GetTextEncoding() = 0;

protected:
    ~IkvSearchTextEncoding() = default;
};

struct IkvSearchManager : IUnknown {
    static constexpr GUID IID = MakeGUID("{9716B2D4-A6E7-463A-BD02-DAE00EC21AE7}");
    using Parent = IUnknown;
    virtual void StartSearch(const AnsiString& Query) = 0;
    virtual bool Next(WideString& Title, AnsiString& Link) = 0;
    // StartSearch, unless the walk must wait behind a walk of the file and MaxWaiters
    // other searches wait for it already: then false at once, and the search stays
    // idle (Next answers false).
    virtual bool TryStartSearch(const AnsiString& Query, std::int32_t MaxWaiters) = 0;

protected:
    ~IkvSearchManager() = default;
};

struct IkvCntNode : IUnknown {
    static constexpr GUID IID = MakeGUID("{F5518CE6-402E-4E4D-9527-B5425C713777}");
    using Parent = IUnknown;
    // Child number Index, counted from 0; empty outside 0 to GetChildCount - 1.
    virtual ComPtr<IkvCntNode> GetChild(std::int32_t Index) = 0;
    virtual std::int32_t GetChildCount() = 0;
    virtual WideString GetTitle() = 0;
    virtual WideString GetDescription() = 0;
    virtual WideString GetLocal() = 0;
    virtual WideString GetHelpFile() = 0;
    virtual WideString GetWindowName() = 0;
    virtual std::int32_t GetID() = 0;
    virtual ComPtr<IkvCntNode> GetParent() = 0;

protected:
    ~IkvCntNode() = default;
};

struct IHelpTopicTree : IkvCntNode {
    static constexpr GUID IID = MakeGUID("{0443A4F4-DC02-4268-A0B1-7CE7E54871DE}");
    using Parent = IkvCntNode;
    virtual bool IsOlderThan(TDateTime Time) = 0;
    virtual bool GetNode(std::int32_t ID, ComPtr<IkvCntNode>& Node) = 0;

protected:
    ~IHelpTopicTree() = default;
};

struct IkvKeywords : IUnknown {
    static constexpr GUID IID = MakeGUID("{6D0631F1-DC28-42C8-9F18-9A6EE8C64965}");
    using Parent = IUnknown;
    virtual kvStatus Enumerate(ComPtr<IkvKeywordEnum>& Enum, const AnsiString& Filter) = 0;
    virtual kvStatus FindNearest(const AnsiString& Keyword, std::int32_t& Index) = 0;
    virtual std::int32_t GetCount() = 0;
    virtual ComPtr<IkvKeywordEntry> GetEntry(std::int32_t Index) = 0;

protected:
    ~IkvKeywords() = default;
};

struct IkvKeywordEnum : IUnknown {
    static constexpr GUID IID = MakeGUID("{060AC3C9-B7A9-4737-8D65-355467ED94DA}");
    using Parent = IUnknown;
    virtual kvStatus Reset() = 0;
    virtual kvStatus Next(ComPtr<IkvKeywordEntry>& Entry) = 0;

protected:
    ~IkvKeywordEnum() = default;
};

struct IkvKeywordEntry : IUnknown {
    static constexpr GUID IID = MakeGUID("{F55D7256-4083-42BA-83C9-566510ABCB5D}");
    using Parent = IUnknown;
    virtual kvStatus GetKeyword(AnsiString& Keyword) = 0;
    virtual kvStatus GetFileName(AnsiString& FileName) = 0;
    virtual kvStatus GetTopicCount(std::int32_t& Count) = 0;
    virtual kvStatus GetTopicURL(std::int32_t Index, AnsiString& Link) = 0;
    virtual kvStatus GetTopicTitle(std::int32_t Index, bool WithFileTitle, AnsiString& Title) = 0;

protected:
    ~IkvKeywordEntry() = default;
};

struct IkvTopic : IUnknown {
    static constexpr GUID IID = MakeGUID("{7F0DD4C5-FDCB-4CE2-8317-2A152FDAD301}");
    using Parent = IUnknown;
    virtual WideString GetTitle() = 0;
    virtual WideString GetCaption() = 0;
    virtual WideString GetHeading() = 0;
    virtual AnsiString GetContent(bool BodyOnly) = 0;
    virtual void Reset() = 0;
    virtual WideString GetFileName() = 0;
    virtual AnsiString GetEntryMacros() = 0;
    virtual AnsiString GetTopicLink() = 0;
    virtual AnsiString GetContentType() = 0;

protected:
    ~IkvTopic() = default;
};

struct IkvHelpWindow : IUnknown {
    static constexpr GUID IID = MakeGUID("{BA0D3B33-F58C-4E36-9161-0C85B11B8832}");
    using Parent = IUnknown;
    virtual std::int32_t GetLeft() = 0;
    virtual std::int32_t GetTop() = 0;
    virtual std::int32_t GetWidth() = 0;
    virtual std::int32_t GetHeight() = 0;
    virtual AnsiString GetName() = 0;
    virtual WideString GetCaption() = 0;
    virtual std::int32_t GetNonScrollingColor() = 0;
    virtual std::int32_t GetMainColor() = 0;
    virtual AnsiString GetButtonBarHTML() = 0;

protected:
    ~IkvHelpWindow() = default;
};

struct IkvBitmapList : IUnknown {
    static constexpr GUID IID = MakeGUID("{4B7B6B0D-6E34-4006-9B4A-7BCDEA26CFDA}");
    using Parent = IUnknown;
    // The bytes stay owned by the list.
    virtual bool FindBitmap(const AnsiString& Name, const std::uint8_t*& Data, std::int32_t& Size) = 0;

protected:
    ~IkvBitmapList() = default;
};

struct IkvLinkSyntaxProvider : IUnknown {
    static constexpr GUID IID = MakeGUID("{3E5B57F5-5012-4821-A68A-FDC02635DC4B}");
    using Parent = IUnknown;
    virtual void GetPrefix(AnsiString& Prefix) = 0;
    virtual void SetPrefix(const AnsiString& Prefix) = 0;
    virtual void BuildLink(TkvLinkKind Kind, const WideString& FileKey, std::int32_t Lfn, const AnsiString& Window,
                           const AnsiString& Path, bool Popup, AnsiString& Link) = 0;
    virtual bool ParseLink(const AnsiString& Link, TkvLinkKind& Kind, WideString& FileKey, std::int32_t& Lfn,
                           AnsiString& Window, AnsiString& Path, bool& Popup) = 0;
    virtual void BuildMacroLink(const WideString& FileKey, std::int32_t Lfn, const AnsiString& Window,
                                const AnsiString& Macro, AnsiString& Link) = 0;
    virtual void BuildTopicLink(const WideString& FileKey, std::int32_t Lfn, const AnsiString& Window, bool Popup,
                                const AnsiString& Path, AnsiString& Link) = 0;
    virtual void BuildDefaultTopicLink(const WideString& FileKey, const AnsiString& Window, bool Popup,
                                       AnsiString& Link) = 0;
    virtual void BuildSearchLink(const AnsiString& FileKey, const AnsiString& Window, const AnsiString& Query,
                                 AnsiString& Link) = 0;
    virtual bool ChangeLinkWindow(AnsiString& Link, const AnsiString& Window) = 0;
    virtual bool GetLinkWindow(const AnsiString& Link, AnsiString& Window) = 0;
    virtual void GetLinkFileKey(const AnsiString& Link, WideString& FileKey) = 0;
    virtual TkvLinkKind GetLinkKind(const AnsiString& Link) = 0;
    virtual void GetLinkPath(const AnsiString& Link, AnsiString& Path) = 0;
    virtual void MakeWindowName(const AnsiString& Name, AnsiString& WindowName) = 0;
    virtual void MakePopupWindowName(const AnsiString& Name, AnsiString& WindowName) = 0;
    virtual void StripWindowName(const AnsiString& WindowName, AnsiString& Name) = 0;
    virtual bool IsWindowName(const AnsiString& Name) = 0;
    virtual bool IsPopupWindowName(const AnsiString& Name) = 0;
    virtual void ExtractLinkPath(const AnsiString& Link, AnsiString& Path) = 0;

protected:
    ~IkvLinkSyntaxProvider() = default;
};

}  // namespace kv

// The export of kvCore: the one process-wide format manager. True when Manager is set.
extern "C" bool GetHelpFormatManager(kv::IkvHelpFormatManager** Manager) noexcept;

// The other export of kvCore: the budget in bytes (0: no bound) of the decoded parts of
// compressed sections that the process keeps, shared by every open help file, the least
// recently used given up first (64 MiB until it is set); and the folder (UTF-8; null or
// empty: none) where a section much larger than the budget that is read often is
// decoded once into an unlinked file, from which its reads are then copied.
extern "C" void SetSectionCache(std::uint64_t BudgetBytes, const char* SpoolFolder) noexcept;

namespace kv {
// The export as a counted reference.
inline ComPtr<IkvHelpFormatManager> HelpFormatManager() {
    IkvHelpFormatManager* raw = nullptr;
    if (!::GetHelpFormatManager(&raw)) return {};
    return ComPtr<IkvHelpFormatManager>::Attach(raw);
}
}  // namespace kv
