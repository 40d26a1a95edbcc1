#include "kvFormatHxS.h"

#include <cstring>

#include "Sys/kvPaths.h"
#include "Text/kvText.h"
#include "kvFormatUtils.h"
#include "kvHxSContentsTree.h"
#include "kvHxSKeywordsReader.h"
#include "kvHxSXml.h"
#include "kvLinkSyntax.h"

namespace kv {

namespace {

constexpr std::size_t kTopicEntrySize = 16;
constexpr std::size_t kUrlRecordHeader = 16;
constexpr std::size_t kIndexItemSize = 632;
constexpr std::size_t kIndexItemKind = 132;
constexpr std::uint16_t kTitleRecord = 2;
constexpr std::uint16_t kTitleRecordToo = 3;
constexpr std::uint16_t kIndexRecord = 17;

// The UTF-16 text from Offset of Bytes up to its first zero character, or up to the
// end of Bytes when it has none. False when Offset lies beyond the bytes.
bool ReadStringAt(std::string_view Bytes, std::uint64_t Offset, WideString& Text) {
    if (Offset > Bytes.size()) return false;
    TkvContainerCursor c(Bytes, static_cast<std::size_t>(Offset));
    Text.clear();
    while (c.Remaining() >= 2) {
        char16_t ch = c.ReadU16();
        if (ch == 0) break;
        Text.push_back(ch);
    }
    return true;
}

std::uint32_t U32At(std::string_view Bytes, std::size_t Offset) { return TkvContainerCursor(Bytes, Offset).ReadU32(); }

bool EndsWithText(std::string_view Name, std::string_view Ending) {
    return Name.size() >= Ending.size() && AsciiSameText(Name.substr(Name.size() - Ending.size()), Ending);
}

WideString CutBefore(WideString Path, char16_t Mark) {
    std::size_t at = Path.find(Mark);
    if (at != WideString::npos) Path.erase(at);
    return Path;
}

}  // namespace

TkvFormatHxSParser::TkvFormatHxSParser(TkvDecoderFactory Decoders) : decoders_(std::move(Decoders)) {}

TkvFormatHxSParser::~TkvFormatHxSParser() = default;

// --- opening -----------------------------------------------------------------------

bool TkvFormatHxSParser::Open(const WideString& FileName, const WideString& Key) {
    std::lock_guard lock(lock_);
    Close();
    try {
        fileName_ = FileName;
        main_ = std::make_unique<THTML2Reader>(decoders_);
        if (!main_->OpenContainer(FileName)) {
            Close();
            return false;
        }
        ReadCollectionFile();
        if (companionFlag_) OpenCompanion();
        ReadSystemFile();
        defaultTopicPath_.clear();
        key_ = Key;
        return true;
    } catch (...) {
        Close();
        return false;
    }
}

void TkvFormatHxSParser::Close() {
    std::lock_guard lock(lock_);
    contents_.reset();
    fileName_.clear();
    key_.clear();
    title_.clear();
    tocFileName_.clear();
    defaultTopicPath_.clear();
    firstTopicPath_.clear();
    urlStr_ = strings_ = topics_ = TkvKeptFile();
    keywords_.reset();
    associativeKeywords_.reset();
    keywordIndex_.fill(0);
    companionFlag_ = false;
    main_.reset();
    companion_.reset();
    searchCursor_ = 1;
}

WideString TkvFormatHxSParser::FindEntryWithExtension(std::string_view Extension) const {
    if (!main_) return {};
    for (const TkvDirectoryEntry& e : main_->Directory().Entries())
        if (EndsWithText(e.Name, Extension)) return AnsiToWide(e.Name);
    return {};
}

void TkvFormatHxSParser::ReadCollectionFile() {
    companionFlag_ = false;
    const WideString name = FindEntryWithExtension(".hxc");
    if (name.empty()) return;
    std::string bytes;
    if (!ReadHelpData(name, bytes)) return;
    TkvXmlDocument doc = ParseHxSXml(bytes, name);
    WideString value;
    if (const xmlNode* options = FirstElementNamed(doc.get(), "CompilerOptions"))
        if (ElementAttribute(options, "CompileResult", value)) companionFlag_ = value != u"Hxs";
    if (const xmlNode* toc = FirstElementNamed(doc.get(), "TOCDef"))
        if (ElementAttribute(toc, "File", value)) tocFileName_ = value;
}

void TkvFormatHxSParser::OpenCompanion() {
    const std::filesystem::path help = NativePath(fileName_);
    std::u16string name = help.filename().u16string();
    if (name.empty()) return;
    for (char16_t last : {u'i', u'I'}) {
        name.back() = last;
        std::filesystem::path found = FindFileInFolder(help.parent_path(), name);
        if (found.empty()) continue;
        companion_ = std::make_unique<THTML2Reader>(decoders_);
        companion_->OpenContainer(Utf8ToWide(found.string()));  // no PE image: an empty companion
        return;
    }
}

void TkvFormatHxSParser::ReadSystemFile() {
    std::string bytes;
    if (!ReadHelpData(u"/$Index/$SYSTEM", bytes)) return;
    const std::string_view all(bytes);
    // A 32-bit version, then records of a 16-bit code, a 16-bit length and the data;
    // a record that the file cuts short is clipped to it.
    std::size_t at = 4;
    while (at < all.size() && all.size() - at >= 4) {
        TkvContainerCursor head(all, at);
        const std::uint16_t code = head.ReadU16();
        const std::uint16_t length = head.ReadU16();
        const std::string_view data = all.substr(at + 4, length);
        if (code == kTitleRecord || code == kTitleRecordToo) {
            ReadStringAt(data, 0, title_);
        } else if (code == kIndexRecord) {
            keywordIndex_.fill(0);
            for (std::size_t item = 0; item + kIndexItemSize <= data.size(); item += kIndexItemSize)
                if (data[item + kIndexItemKind] == 'K') std::memcpy(keywordIndex_.data(), data.data() + item, 32);
        }
        at += 4 + static_cast<std::size_t>(length);
    }
}

std::uint32_t TkvFormatHxSParser::KeywordCount() const {
    return U32At(std::string_view(keywordIndex_.data(), keywordIndex_.size()), 16);
}

// --- reading -----------------------------------------------------------------------

// The containers guard their own streams; a compressed file is decoded outside every
// lock, so this takes none of the reader's. The containers are set by the open and
// dropped by Close, which no read overlaps.
bool TkvFormatHxSParser::ReadHelpData(const WideString& Path, std::string& Data) {
    Data.clear();
    if (main_ && main_->ReadFileData(Path, Data)) return true;
    return companion_ && companion_->ReadFileData(Path, Data);
}

ComPtr<IkvTopic> TkvFormatHxSParser::GetTopicByPath(const WideString& Path) {
    if (fileName_.empty()) return {};
    const WideString path = CutBefore(CutBefore(Path, u'#'), u'?');
    std::string bytes;
    if (!ReadHelpData(path, bytes) || bytes.empty()) return {};
    return MakeCom<TkvHTMLTopic>(path, std::move(bytes));
}

// Read without the reader's lock and kept under it, until Close.
bool TkvFormatHxSParser::Load(TkvKeptFile& File, const char16_t* Path) {
    return KeepOnce(lock_, File, [&](std::string& Bytes) { return ReadHelpData(Path, Bytes); }).Stored;
}

std::int32_t TkvFormatHxSParser::TopicCount() {
    if (!Load(topics_, u"/$Index/$TOPICS")) return 0;
    return static_cast<std::int32_t>(topics_.Bytes.size() / kTopicEntrySize);
}

bool TkvFormatHxSParser::TopicTitle(std::int32_t TopicNumber, WideString& Title) {
    if (TopicNumber < 0 || TopicNumber >= TopicCount() || !Load(strings_, u"/$Index/$STRINGS")) return false;
    const std::uint32_t offset = U32At(topics_.Bytes, static_cast<std::size_t>(TopicNumber) * kTopicEntrySize);
    return ReadStringAt(strings_.Bytes, offset, Title);
}

bool TkvFormatHxSParser::TopicURL(std::int32_t TopicNumber, WideString& URL) {
    if (TopicNumber < 0 || TopicNumber >= TopicCount() || !Load(urlStr_, u"/$Index/$URLSTR")) return false;
    const std::uint32_t record = U32At(topics_.Bytes, static_cast<std::size_t>(TopicNumber) * kTopicEntrySize + 4);
    return ReadStringAt(urlStr_.Bytes, static_cast<std::uint64_t>(record) + kUrlRecordHeader, URL);
}

// --- IkvFormatParser -----------------------------------------------------------------

bool TkvFormatHxSParser::GetContents(ComPtr<IHelpTopicTree>& Tree) {
    // The TOC is read from the section while other threads read topics.
    Tree = BuildOnce(buildLock_, lock_, contents_, [&]() -> ComPtr<IHelpTopicTree> {
        WideString name = tocFileName_.empty() ? FindEntryWithExtension(".hxt") : tocFileName_;
        std::string bytes;
        if (!name.empty() && name[0] != u'/') name.insert(name.begin(), u'/');
        if (!name.empty() && ReadHelpData(name, bytes))
            return MakeCom<TkvHxSContentsTree>(std::make_shared<const TDomImplementationFix>(bytes, name));
        return MakeCom<TkvHxSContentsTree>();
    });
    return true;
}

ComPtr<IkvHelpWindow> TkvFormatHxSParser::GetWindow(std::int32_t Index) {
    if (Index != 0) return {};
    return MakeCom<THTML2HelpWindow>(title_);
}

ComPtr<IkvHelpWindow> TkvFormatHxSParser::GetWindowByName(const AnsiString& Name) {
    if (!AsciiSameText(Name, "main")) return {};
    return MakeCom<THTML2HelpWindow>(title_);
}

ComPtr<IkvKeywords> TkvFormatHxSParser::GetKeywords() {
    std::shared_ptr<TKeywordsSink> keywords = BuildOnce(buildLock_, lock_, keywords_, [&] {
        auto sink = std::make_shared<TKeywordsSink>();
        {
            THTML2KeywordReader reader(
                [this](const WideString& Path, std::string& Data) { return ReadHelpData(Path, Data); },
                KeywordCount());
            reader.Feed(WideToAnsi(fileName_), *sink);
        }
        sink->Sort();
        return sink;
    });
    return MakeCom<TkvKeywords>(ComPtr<IkvParserHandler>(static_cast<IkvParserHandler*>(this)), std::move(keywords));
}

ComPtr<IkvKeywords> TkvFormatHxSParser::GetAssociativeKeywords() {
    std::lock_guard lock(lock_);
    if (!associativeKeywords_) {
        auto sink = std::make_shared<TKeywordsSink>();
        sink->Sort();
        associativeKeywords_ = std::move(sink);
    }
    return MakeCom<TkvKeywords>(ComPtr<IkvParserHandler>(static_cast<IkvParserHandler*>(this)), associativeKeywords_);
}

// The files are read without the reader's lock; the paths settled on are kept under
// it. Threads that try at once try the same paths and settle on the same one.
AnsiString TkvFormatHxSParser::GetDefaultTopicPath() {
    WideString path, firstTopic;
    {
        std::lock_guard lock(lock_);
        path = defaultTopicPath_;
        firstTopic = firstTopicPath_;
    }
    auto settle = [&](const WideString& Settled, const WideString& FirstTopic) {
        std::lock_guard lock(lock_);
        defaultTopicPath_ = Settled;
        if (!FirstTopic.empty()) firstTopicPath_ = FirstTopic;
        return WideToAnsi(Settled);
    };
    std::string bytes;
    if (ReadHelpData(path, bytes)) return WideToAnsi(path);
    for (const char16_t* fallback : {u"index.html", u"index.htm"}) {
        path = fallback;
        if (ReadHelpData(path, bytes)) return settle(path, {});
    }
    if (firstTopic.empty()) {
        ComPtr<IHelpTopicTree> tree;
        ComPtr<IkvCntNode> first;
        if (GetContents(tree) && tree && tree->GetNode(1, first) && first) {
            firstTopic = first->GetLocal();
            if (!firstTopic.empty() && firstTopic[0] == u'/') firstTopic.erase(0, 1);
        }
    }
    if (!firstTopic.empty()) {
        path = firstTopic;
        for (char16_t& ch : path)
            if (ch == u'\\') ch = u'/';
    }
    return settle(path, firstTopic);
}

ComPtr<IkvTopic> TkvFormatHxSParser::GetTopic(const AnsiString& Link) {
    IkvLinkSyntaxProvider* links = LinkSyntax();
    if (!links || links->GetLinkKind(Link) != TkvLinkKind::lkTopic) return {};
    AnsiString path;
    links->GetLinkPath(Link, path);
    if (path == kDefaultTopicPath) return GetTopicByPath(AnsiToWide(GetDefaultTopicPath()));
    return GetTopicByPath(AnsiToWide(path));
}

// --- IkvParserHandler ----------------------------------------------------------------

void TkvFormatHxSParser::GetTopicTitle(const AnsiString&, std::int32_t TopicNumber, bool, WideString& Title) {
    if (!TopicTitle(TopicNumber, Title)) Title = u"Untitled";
}

void TkvFormatHxSParser::GetTopicURL(const WideString&, std::int32_t TopicNumber, WideString& Path) {
    WideString url;
    if (TopicURL(TopicNumber, url)) Path = std::move(url);
}

void TkvFormatHxSParser::GetContextTopic(const WideString&, std::int32_t, WideString& Path) { Path = u"NULL"; }

// --- IkvSearchSource -----------------------------------------------------------------

void TkvFormatHxSParser::Reset() {
    std::lock_guard lock(lock_);
    searchCursor_ = 1;
}

// The cursor is the walk's own (the walk lock of the format manager); the pages are
// read without the reader's lock.
bool TkvFormatHxSParser::Next(AnsiString& Text, WideString& Title, AnsiString& Link) {
    Text.clear();
    Link.clear();
    const std::int32_t count = TopicCount();
    for (;;) {
        std::int32_t topic = 0;
        {
            std::lock_guard lock(lock_);
            if (searchCursor_ < 0 || searchCursor_ >= count) break;
            topic = searchCursor_++;
        }
        if (!Load(urlStr_, u"/$Index/$URLSTR") || !Load(strings_, u"/$Index/$STRINGS")) return false;
        WideString url, title;
        if (!TopicURL(topic, url)) continue;
        if (!TopicTitle(topic, title)) title = u"Untitled";
        std::string bytes;
        // A page that is not stored, or that a damaged file cannot give: the next topic.
        try {
            if (!ReadHelpData(url, bytes)) continue;
        } catch (const EParseFileError&) {
            continue;
        }
        textEncoding_ = ExtractHTMLCharset(bytes);
        bytes.resize(StripHTMLTags(bytes.data(), bytes.data(), bytes.size()));
        Text = std::move(bytes);
        Title = std::move(title);
        if (IkvLinkSyntaxProvider* links = LinkSyntax()) links->BuildTopicLink(key_, -1, "main", false, WideToAnsi(url), Link);
        return true;
    }
    return false;
}

}  // namespace kv
