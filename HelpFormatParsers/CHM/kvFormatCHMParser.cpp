#include "kvFormatCHMParser.h"

#include <filesystem>
#include <optional>

#include "Sys/kvPaths.h"
#include "kvCHMContentsTree.h"
#include "kvCHMSitemap.h"
#include "kvCHMKeywordsReader.h"
#include "kvBuildOnce.h"
#include "kvFormatUtils.h"
#include "kvLinkSyntax.h"

namespace kv {

namespace {

constexpr const char16_t* kAssociativeLinks = u"/$WWAssociativeLinks/BTree";
constexpr const char16_t* kKeywordLinks = u"/$WWKeywordLinks/BTree";
constexpr std::size_t kTopicEntrySize = 16;

// A checked look at a system file that answers "nothing" instead of raising: system
// files give empty parts where their numbers point outside them.
std::optional<std::uint32_t> U32At(std::string_view Data, std::size_t Offset) {
    if (Offset > Data.size() || Data.size() - Offset < 4) return std::nullopt;
    return GetU32(Data, Offset);
}

// The text at Offset up to its first NUL (or the end of Data); empty outside Data.
std::string_view CStringAt(std::string_view Data, std::size_t Offset) {
    if (Offset >= Data.size()) return {};
    return UpToNul(Data.substr(Offset));
}

// The default topic's fallbacks, tried in turn when the stored default is not stored.
constexpr const char* kDefaultTopicFallbacks[] = {"index.html", "index.htm"};

// Makes every open of a help file take the list of merged files in turn; the opens
// of merged files within one open run on its thread and share its hold.
std::mutex g_mergeListLock;
thread_local int tl_mergeListHolds = 0;

// Lives from the loading of kvCore to its unloading, whose shut-down step empties it.
constinit TNoDestroy<TLoadedMargeFiles> g_loadedMargeFilesSlot;
TLoadedMargeFiles& g_loadedMargeFiles = g_loadedMargeFilesSlot.Value;

}  // namespace

// --- TLoadedMargeFiles ---------------------------------------------------------------

void TLoadedMargeFiles::Clear() {
    names_.clear();
    names_.shrink_to_fit();
}

bool TLoadedMargeFiles::Contains(std::u16string_view Name) const {
    for (const WideString& n : names_)
        if (WideSameText(n, Name)) return true;
    return false;
}

bool TLoadedMargeFiles::Add(std::u16string_view Name) {
    if (Contains(Name)) return false;
    names_.emplace_back(Name);
    return true;
}

TLoadedMargeFiles::OpenScope::OpenScope() {
    if (tl_mergeListHolds++ == 0) g_mergeListLock.lock();
}

TLoadedMargeFiles::OpenScope::~OpenScope() {
    if (--tl_mergeListHolds == 0) g_mergeListLock.unlock();
}

TLoadedMargeFiles& LoadedMargeFiles() { return g_loadedMargeFiles; }

void FormatCHMShutDown() {
    TLoadedMargeFiles::OpenScope hold;
    g_loadedMargeFiles.Clear();
}

// --- TChmHelpWindow --------------------------------------------------------------------

TChmHelpWindow::TChmHelpWindow(std::string_view Entry, WideString Name, WideString Caption)
    : entry_(Entry.substr(0, EntryPrefix)), name_(std::move(Name)), caption_(std::move(Caption)) {
    entry_.resize(EntryPrefix, '\0');
}

ComPtr<IkvHelpWindow> TChmHelpWindow::MakeDefault(WideString Caption) {
    std::string entry(EntryPrefix, '\0');
    for (std::size_t at = 32; at <= 44; at += 4)
        for (std::size_t i = 0; i < 4; ++i)
            entry[at + i] = static_cast<char>((static_cast<std::uint32_t>(kvWindowValueNotSet) >> (8 * i)) & 0xFF);
    return MakeCom<TChmHelpWindow>(entry, u"main", std::move(Caption));
}

std::uint32_t TChmHelpWindow::Field(std::size_t Offset) const { return GetU32(entry_, Offset); }

std::int32_t TChmHelpWindow::Extent(std::size_t Near, std::size_t Far) const {
    const std::uint32_t far = Field(Far);
    if (far == static_cast<std::uint32_t>(kvWindowValueNotSet)) return kvWindowValueNotSet;
    return static_cast<std::int32_t>(far - Field(Near));
}

std::int32_t TChmHelpWindow::GetLeft() { return static_cast<std::int32_t>(Field(32)); }
std::int32_t TChmHelpWindow::GetTop() { return static_cast<std::int32_t>(Field(36)); }
std::int32_t TChmHelpWindow::GetWidth() { return Extent(32, 40); }
std::int32_t TChmHelpWindow::GetHeight() { return Extent(36, 44); }

// --- TkvFormatCHMParser: open and close ------------------------------------------------

TkvFormatCHMParser::TkvFormatCHMParser(TkvDecoderFactory Decoders)
    : TkvCHMContainer(Decoders), decoders_(std::move(Decoders)) {}

TkvFormatCHMParser::~TkvFormatCHMParser() {
    try {
        Close();
    } catch (...) {
        // A reader that goes cannot report anything; its parts are freed regardless.
    }
}

bool TkvFormatCHMParser::Open(const WideString& FileName, const WideString& Key) {
    try {
        TLoadedMargeFiles::OpenScope hold;
        Close();
        LoadedMargeFiles().Clear();
        OpenContainer(FileName);
        std::lock_guard lock(Lock());
        key_ = Key;
        return true;
    } catch (...) {
        return false;
    }
}

void TkvFormatCHMParser::Close() {
    std::lock_guard lock(Lock());
    contents_.reset();
    key_.clear();
    contentsFile_.clear();
    indexFile_.clear();
    windowIndexFile_.clear();
    defaultWindow_.clear();
    lcid_ = 0;
    sitemapTopics_.clear();
    sitemapTopicsByPath_.clear();
    textEncoding_.clear();
    defaultTopicPath_.clear();
    title_.clear();
    aKeywords_.reset();
    kKeywords_.reset();
    topics_.clear();
    topicCount_ = 0;
    strings_ = {};
    urlTable_ = {};
    urlStrings_ = {};
    ivb_.clear();
    windows_.clear();
    merged_.clear();
    searchCursor_ = 0;
    CloseContainer();
}

void TkvFormatCHMParser::ReadSystemFiles() {
    OpenMergedFiles();
    ReadSystem();
    if (ReadFileData(u"/#TOPICS", topics_)) topicCount_ = static_cast<std::uint32_t>(topics_.size() / kTopicEntrySize);
    aKeywords_ = LoadKeywords(kAssociativeLinks);
    ReadWindows();
    ReadFileData(u"/#IVB", ivb_);
}

void TkvFormatCHMParser::OpenMergedFiles() {
    std::string header;
    if (!ReadFileData(u"/#IDXHDR", header)) return;
    const std::optional<std::uint32_t> count = U32At(header, 72);
    if (!count || header.size() < 80) return;
    const std::size_t listed = (header.size() - 80) / 4;
    const std::filesystem::path folder = NativePath(GetFileName()).parent_path();

    TLoadedMargeFiles::OpenScope hold;
    for (std::size_t i = 0; i < *count && i < listed; ++i) {
        const WideString name = ExtractFileNameAnySlash(AnsiToWide(GetStringAt(GetU32(header, 80 + 4 * i))));
        if (!LoadedMargeFiles().Add(name)) continue;
        try {
            const std::filesystem::path found = FindFileInFolder(folder, name);
            if (found.empty()) continue;
            const WideString path = Utf8ToWide(found.string());
            ComPtr<TkvFormatCHMParser> reader = MakeCom<TkvFormatCHMParser>(decoders_);
            reader->OpenContainer(path);
            merged_.push_back({path, std::move(reader)});
        } catch (...) {
            // A merged file that cannot be opened is left out; the help file opens
            // without it.
        }
    }
}

void TkvFormatCHMParser::ReadSystem() {
    std::string system;
    if (!ReadFileData(u"/#SYSTEM", system)) return;
    TkvContainerCursor c(system);
    if (c.Remaining() < 4) return;
    c.Skip(4);
    while (c.Remaining() >= 4) {
        const std::uint16_t code = c.ReadU16();
        const std::uint16_t length = c.ReadU16();
        const std::string_view data = c.ReadBytes(length < c.Remaining() ? length : c.Remaining());
        const std::string_view text = UpToNul(data);
        if (code == 0)
            contentsFile_ = AnsiToWide(text);
        else if (code == 1)
            indexFile_ = AnsiToWide(text);
        else if (code == 4 && data.size() >= 4)
            lcid_ = GetU32(data, 0);
        else if (code == 5)
            defaultWindow_ = AnsiString(text);
        else if (code == 2)
            defaultTopicPath_ = AnsiString(text);
        else if (code == 3)
            title_ = AnsiString(text);
    }
}

void TkvFormatCHMParser::ReadWindows() {
    std::string table;
    if (ReadFileData(u"/#WINDOWS", table)) {
        // Entries smaller than the part that is read overlap: the table is damaged.
        const std::uint32_t entrySize = U32At(table, 4).value_or(0);
        if (entrySize >= TChmHelpWindow::EntryPrefix) {
            bool defaultSeen = false;
            for (std::size_t at = 8; at <= table.size() && table.size() - at >= TChmHelpWindow::EntryPrefix;
                 at += entrySize) {
                const std::string_view entry = std::string_view(table).substr(at, TChmHelpWindow::EntryPrefix);
                windows_.push_back(MakeCom<TChmHelpWindow>(entry, AnsiToWide(GetStringAt(GetU32(entry, 8))),
                                                           AnsiToWide(GetStringAt(GetU32(entry, 20)))));
                if (contentsFile_.empty()) contentsFile_ = AnsiToWide(GetStringAt(GetU32(entry, 96)));
                // The index file of the default window: the first one that "/#SYSTEM"
                // names, else the first window.
                const bool named = !defaultSeen && AnsiSameText(windows_.back()->GetName(), defaultWindow_);
                if (windows_.size() == 1 || named) windowIndexFile_ = AnsiToWide(GetStringAt(GetU32(entry, 100)));
                defaultSeen = defaultSeen || named;
                if (entrySize > table.size() - at) break;
            }
        }
    }
    // Every help file has a window, also when its table holds none that can be read.
    if (windows_.empty()) windows_.push_back(TChmHelpWindow::MakeDefault(GetTitle()));
}

// --- strings, topics, files -------------------------------------------------------------

// The file is read without the reader's lock (its intervals may be decoded meanwhile).
const TkvKeptFile& TkvFormatCHMParser::Kept(TkvKeptFile& File, const char16_t* Path) {
    return KeepOnce(Lock(), File, [&](std::string& Bytes) { return ReadFileData(Path, Bytes); });
}

std::string_view TkvFormatCHMParser::Strings() {
    const TkvKeptFile& strings = Kept(strings_, u"/#STRINGS");
    if (!strings.Stored) RaiseParseFileError(GetFileName(), 4);
    return strings.Bytes;
}

AnsiString TkvFormatCHMParser::GetStringAt(std::uint32_t Offset) { return AnsiString(CStringAt(Strings(), Offset)); }

const TkvFormatCHMParser::TSitemapTopic* TkvFormatCHMParser::SitemapTopicAt(std::int32_t TopicNumber) const {
    if (TopicNumber < 0 || static_cast<std::uint32_t>(TopicNumber) < topicCount_) return nullptr;
    const std::size_t at = static_cast<std::uint32_t>(TopicNumber) - topicCount_;
    return at < sitemapTopics_.size() ? &sitemapTopics_[at] : nullptr;
}

bool TkvFormatCHMParser::TopicField(std::int32_t TopicNumber, std::size_t Offset, std::uint32_t& Value) const {
    if (TopicNumber < 0 || static_cast<std::uint32_t>(TopicNumber) >= topicCount_) return false;
    Value = GetU32(topics_, static_cast<std::size_t>(TopicNumber) * kTopicEntrySize + Offset);
    return true;
}

TkvFormatCHMParser* TkvFormatCHMParser::FindParserForFile(std::u16string_view FileName) {
    if (FileName.empty() || SameHelpFileName(FileName, GetFileName())) return this;
    for (const TMergedFile& m : merged_)
        if (TkvFormatCHMParser* r = m.Reader->FindParserForFile(FileName)) return r;
    return nullptr;
}

WideString TkvFormatCHMParser::GetFileName() {
    std::lock_guard lock(Lock());
    return ContainerFileName();
}

WideString TkvFormatCHMParser::GetKey() {
    std::lock_guard lock(Lock());
    return key_;
}

WideString TkvFormatCHMParser::GetTitle() { return AnsiToWide(title_); }

std::int32_t TkvFormatCHMParser::GetLinkedFileIndex(const WideString& FileName) {
    for (std::size_t i = 0; i < merged_.size(); ++i)
        if (SameHelpFileName(merged_[i].Reader->GetFileName(), FileName)) return static_cast<std::int32_t>(i);
    return -1;
}

// --- contents, windows, keywords --------------------------------------------------------

bool TkvFormatCHMParser::GetContents(ComPtr<IHelpTopicTree>& Tree) {
    // The sitemap is read from the section while other threads read topics.
    Tree = BuildOnce(buildLock_, Lock(), contents_, [&]() -> ComPtr<IHelpTopicTree> {
        std::string sitemap;
        if (!contentsFile_.empty() && ReadFileData(u"/" + contentsFile_, sitemap))
            return MakeCom<TkvCHMContentsTree>(AnsiToWide(sitemap));
        return MakeCom<TkvCHMContentsTree>();
    });
    return true;
}

ComPtr<IkvHelpWindow> TkvFormatCHMParser::GetWindow(std::int32_t Index) {
    if (Index < 0 || static_cast<std::size_t>(Index) >= windows_.size()) return {};
    return windows_[static_cast<std::size_t>(Index)];
}

ComPtr<IkvHelpWindow> TkvFormatCHMParser::GetWindowByName(const AnsiString& Name) {
    for (const ComPtr<IkvHelpWindow>& w : windows_)
        if (AnsiSameText(w->GetName(), Name)) return w;
    return GetWindow(0);
}

std::int32_t TkvFormatCHMParser::GetWindowCount() { return static_cast<std::int32_t>(windows_.size()); }

void TkvFormatCHMParser::FillKeywords(const WideString& Path, TKeywordsSink& Sink) {
    std::string tree;
    if (ReadFileData(Path, tree)) {
        try {
            TCHMKeywordsReader(tree).Feed(WideToAnsi(GetFileName()), Sink);
        } catch (const EParseFileError&) {
            // The B-tree reader sees bytes, not files: the error names this one.
            RaiseParseFileError(GetFileName(), 2);
        }
    } else if (Path == kKeywordLinks) {
        FillSitemapKeywords(Sink);
    }
    for (const TMergedFile& m : merged_) m.Reader->FillKeywords(Path, Sink);
}

void TkvFormatCHMParser::FillSitemapKeywords(TKeywordsSink& Sink) {
    const WideString indexFile = IndexFile();
    std::string sitemap;
    if (indexFile.empty() || !ReadFileData(u"/" + indexFile, sitemap)) return;
    const AnsiString fileName = WideToAnsi(GetFileName());
    std::vector<std::int32_t> topics;
    for (const TkvSitemapKeyword& keyword : ScanSitemapIndex(AnsiToWide(sitemap))) {
        topics.clear();
        for (const TkvSitemapKeyword::TTopic& topic : keyword.Topics) {
            const std::int32_t number = SitemapTopic(topic.Local, topic.Title.empty() ? keyword.Keyword : topic.Title);
            if (number >= 0) topics.push_back(number);
        }
        // An item without topics names a heading of sub-keywords (or a "See Also"),
        // as a B-tree entry without topics does.
        if (topics.empty()) continue;
        Sink.SetFileName(fileName);
        Sink.AddKeyword(static_cast<std::int32_t>(topics.size()), topics.data(), WideToAnsi(keyword.Keyword));
    }
}

std::int32_t TkvFormatCHMParser::SitemapTopic(const WideString& Path, const WideString& Title) {
    std::u16string_view path = Path;
    while (!path.empty() && path.front() == u'/') path.remove_prefix(1);
    if (path.empty()) return -1;
    if (sitemapTopicsByPath_.empty() && topicCount_ > 0) {
        for (std::uint32_t i = 0; i < topicCount_; ++i) {
            WideString url;
            GetTopicURL(WideString(), static_cast<std::int32_t>(i), url);
            if (!url.empty()) sitemapTopicsByPath_.emplace(AsciiLowerCase(WideToUtf8(url.substr(1))), i);
        }
    }
    const std::string key = AsciiLowerCase(WideToUtf8(path));
    if (const auto found = sitemapTopicsByPath_.find(key); found != sitemapTopicsByPath_.end())
        return static_cast<std::int32_t>(found->second);
    const std::uint32_t number = topicCount_ + static_cast<std::uint32_t>(sitemapTopics_.size());
    sitemapTopics_.push_back({WideString(path), Title});
    sitemapTopicsByPath_.emplace(key, number);
    return static_cast<std::int32_t>(number);
}

TkvKeywordsData TkvFormatCHMParser::LoadKeywords(const WideString& Path) {
    auto sink = std::make_shared<TKeywordsSink>();
    FillKeywords(Path, *sink);
    sink->Sort();
    return sink;
}

ComPtr<IkvKeywords> TkvFormatCHMParser::GetAssociativeKeywords() {
    if (!aKeywords_) return {};
    return MakeCom<TkvKeywords>(ComPtr<IkvParserHandler>(this), aKeywords_);
}

ComPtr<IkvKeywords> TkvFormatCHMParser::GetKeywords() {
    TkvKeywordsData data = BuildOnce(buildLock_, Lock(), kKeywords_, [&] { return LoadKeywords(kKeywordLinks); });
    return MakeCom<TkvKeywords>(ComPtr<IkvParserHandler>(this), std::move(data));
}

// --- topics ---------------------------------------------------------------------------

AnsiString TkvFormatCHMParser::GetDefaultTopicPath() {
    std::lock_guard lock(Lock());
    return defaultTopicPath_;
}

ComPtr<IkvTopic> TkvFormatCHMParser::GetTopic(const AnsiString& Link) {
    std::int32_t lfn = -1;
    AnsiString path;
    if (!ParseTopicLink(Link, lfn, path)) return {};
    const WideString fileName = lfn >= 0 && static_cast<std::size_t>(lfn) < merged_.size()
                                    ? merged_[static_cast<std::size_t>(lfn)].Reader->GetFileName()
                                    : GetFileName();
    if (path != kDefaultTopicPath) return GetTopicByPath(path, fileName);

    // The topics are read without the reader's lock; the path settled on is kept
    // under it. Threads that try at once try the same paths and settle on the same one.
    AnsiString tried = GetDefaultTopicPath();
    ComPtr<IkvTopic> topic = GetTopicByPath(tried, fileName);
    bool changed = false;
    for (const char* fallback : kDefaultTopicFallbacks) {
        if (topic) break;
        tried = fallback;
        changed = true;
        topic = GetTopicByPath(tried, fileName);
    }
    if (changed) {
        std::lock_guard lock(Lock());
        defaultTopicPath_ = tried;
    }
    return topic;
}

ComPtr<IkvTopic> TkvFormatCHMParser::GetTopicByPath(std::string_view Path, std::u16string_view FileName) {
    TkvFormatCHMParser* reader = FindParserForFile(FileName);
    if (!reader) return {};
    Path = Path.substr(0, Path.find('#'));
    Path = Path.substr(0, Path.find('?'));
    if (Path.starts_with("MS-ITS")) {
        // "MS-ITS:<file>::/<path>": a stored file of the merged file <file>.
        const std::size_t separator = Path.find("::/");
        if (separator == std::string_view::npos) return {};
        const std::string_view file = separator > 7 ? Path.substr(7, separator - 7) : std::string_view();
        reader = FindParserForFile(AnsiToWide(file));
        if (!reader) return {};
        Path = Path.substr(separator + 2);
    }
    const WideString path = AnsiToWide(Path);
    std::string bytes;
    if (!reader->ReadFileData(path, bytes) || bytes.empty()) return {};
    return MakeCom<TkvHTMLTopic>(path, std::move(bytes));
}

// --- IkvParserHandler -----------------------------------------------------------------

void TkvFormatCHMParser::GetTopicTitle(const AnsiString& FileName, std::int32_t TopicNumber, bool, WideString& Title) {
    Title.clear();
    TkvFormatCHMParser* reader = FindParserForFile(AnsiToWide(FileName));
    if (const TSitemapTopic* topic = reader ? reader->SitemapTopicAt(TopicNumber) : nullptr) {
        Title = topic->Title;
        return;
    }
    std::uint32_t offset = 0;
    if (reader && reader->TopicField(TopicNumber, 4, offset)) Title = AnsiToWide(reader->GetStringAt(offset));
}

void TkvFormatCHMParser::GetTopicURL(const WideString& FileName, std::int32_t TopicNumber, WideString& Path) {
    TkvFormatCHMParser* reader = FindParserForFile(FileName);
    if (const TSitemapTopic* topic = reader ? reader->SitemapTopicAt(TopicNumber) : nullptr) {
        Path = u"/" + topic->Path;
        return;
    }
    std::uint32_t record = 0;
    if (!reader || !reader->TopicField(TopicNumber, 8, record)) return;
    // Both tables are kept once read: a keyword page asks for many URLs.
    const std::string_view table = reader->Kept(reader->urlTable_, u"/#URLTBL").Bytes;
    const std::optional<std::uint32_t> url = U32At(table, static_cast<std::size_t>(record) + 8);
    if (!url) return;
    const std::string_view urls = reader->Kept(reader->urlStrings_, u"/#URLSTR").Bytes;
    if (*url >= urls.size() || urls.size() - *url < 8) return;
    Path = u"/" + AnsiToWide(CStringAt(urls, static_cast<std::size_t>(*url) + 8));
}

void TkvFormatCHMParser::GetContextTopic(const WideString& FileName, std::int32_t ContextNumber, WideString& Path) {
    TkvFormatCHMParser* reader = FindParserForFile(FileName);
    if (!reader) return;
    const std::string_view ivb = reader->ivb_;
    const std::optional<std::uint32_t> length = U32At(ivb, 0);
    if (!length) return;
    const std::size_t pairs = (*length < ivb.size() - 4 ? *length : ivb.size() - 4) / 8;
    for (std::size_t i = 0; i < pairs; ++i) {
        if (static_cast<std::int32_t>(GetU32(ivb, 4 + 8 * i)) != ContextNumber) continue;
        Path = AnsiToWide(reader->GetStringAt(GetU32(ivb, 8 + 8 * i)));
        return;
    }
}

// --- IkvSearchSource ------------------------------------------------------------------

void TkvFormatCHMParser::Reset() { searchCursor_ = 0; }

bool TkvFormatCHMParser::Next(AnsiString& Text, WideString& Title, AnsiString& Link) {
    const std::vector<TkvDirectoryEntry>& entries = Directory().Entries();
    while (searchCursor_ < entries.size()) {
        std::string_view name = entries[searchCursor_++].Name;
        const std::string_view extension = ExtractFileExt(name);
        if (!AsciiSameText(extension, ".html") && !AsciiSameText(extension, ".htm") &&
            !AsciiSameText(extension, ".txt"))
            continue;
        if (name.starts_with('/')) name.remove_prefix(1);
        const AnsiString path(name);
        std::string bytes;
        // A damaged file may list pages that it cannot give: the search lists the rest.
        try {
            if (!ReadFileData(AnsiToWide(path), bytes)) continue;
        } catch (const EParseFileError&) {
            continue;
        }
        textEncoding_ = ExtractHTMLCharset(bytes);
        if (textEncoding_.empty() && lcid_ != 0)
            if (const int codePage = CodePageOfLcid(lcid_)) textEncoding_ = Format("windows-%d", codePage);
        AnsiString title;
        ExtractHTMLTitle(bytes.data(), bytes.size(), title);
        Title = AnsiToWide(title);
        bytes.resize(StripHTMLTags(bytes.data(), bytes.data(), bytes.size()));
        Text = std::move(bytes);
        IkvLinkSyntaxProvider* provider = LinkSyntax();
        KV_ASSERT(provider, "No link-syntax provider");
        provider->BuildTopicLink(GetKey(), -1, "main", false, path, Link);
        return true;
    }
    return false;
}

}  // namespace kv
