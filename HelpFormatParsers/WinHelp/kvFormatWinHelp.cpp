/*
 * Reads a WinHelp file through parts that are made on first need and kept until another file is
 * opened or the reader goes. Open checks the header; after that a getter reads what its part needs
 * and makes it under the reader's lock. That lock is taken again inside calls that already hold
 * it, so it must be recursive. GetTopic turns a link into a call on the topic set or the bitmap
 * list, while Reset and Next walk the topics for a search. Reading the contents file is also what
 * links further help files, which share this reader's bitmap list and reach the reader through its
 * owner link.
 */
#include "kvFormatWinHelp.h"

#include <charconv>

#include "Sys/kvPaths.h"
#include "kvDamagedFile.h"
#include "kvFormatUtils.h"
#include "kvFormatWinHelpCnt.h"
#include "kvLinkSyntax.h"
#include "kvWinHelpCursor.h"
#include "kvWinHelpFileSystem.h"
#include "kvWinHelpKeywords.h"
#include "kvWinHelpPictures.h"
#include "kvWinHelpSystem.h"
#include "kvWinHelpTopic.h"
#include "kvWinHelpTopicSet.h"
#include "kvWinHelpWindows.h"

namespace kv {

namespace {

constexpr const char* kNotWinHelpMessage = "The %s file is not a Windows Help file, or the file is corrupted.";

// The decimal number of Text (an optional sign, then digits only), or Default when it
// is none or does not fit 64 bits.
std::int64_t NumberOr(std::string_view Text, std::int64_t Default) {
    // from_chars accepts a leading minus but no plus, so the plus is taken off first.
    if (!Text.empty() && Text.front() == '+') Text.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(Text.data(), Text.data() + Text.size(), value);
    // The end must be reached as well: "12x" parses as 12 but leaves the x, and so gives Default.
    if (error != std::errc() || end != Text.data() + Text.size() || Text.empty()) return Default;
    return value;
}

// The number after Prefix, kept to its low 32 bits.
std::int32_t PathNumber(std::string_view Path, std::string_view Prefix, std::int64_t Default) {
    // Path must begin with Prefix, which the caller has tested. Numbers of the upper half come out
    // negative: "4000000000" gives -294967296, the same 32 bits that a %u in the path-making
    // methods wrote.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(NumberOr(Path.substr(Prefix.size()), Default)));
}

}  // namespace

// --- open and close -----------------------------------------------------------------------

TkvWinHelpParser::TkvWinHelpParser() : stream_(fmOpenRead), ownerLink_(std::make_shared<TOwnerLink>()) {
    // Linked files keep the shared link and not a bare pointer to this reader, so that they can
    // find out that it is gone.
    ownerLink_->Owner = this;
}

TkvWinHelpParser::~TkvWinHelpParser() {
    {
        // The link is cut before anything is freed. A linked file holds this lock for the whole of
        // its call into the owner, so the destructor waits here for such a call to end, and later
        // calls find no owner.
        std::lock_guard link(ownerLink_->Lock);
        ownerLink_->Owner = nullptr;
    }
    try {
        ClearLoaded();
    } catch (...) {
        // A reader that goes cannot report anything; its parts are freed regardless.
    }
}

// Answers false for whatever goes wrong and leaves the name and key empty. The parts of the file
// read before are gone by then too, because LoadHeader drops them before it touches the new file.
bool TkvWinHelpParser::Open(const WideString& FileName, const WideString& Key) {
    try {
        {
            std::lock_guard lock(Lock());
            fileName_ = FileName;
            key_ = Key;
            stream_.SetFileName(NativePath(FileName));
        }
        LoadHeader();
        return true;
    } catch (...) {
        std::lock_guard lock(Lock());
        fileName_.clear();
        key_.clear();
        return false;
    }
}

void TkvWinHelpParser::LoadHeader() {
    ClearLoaded();
    TkvStreamUse stream(stream_);
    // The buffer gets its full size first, since ReadBuffer writes straight into its bytes.
    header_.assign(kvWinHelpFileHeaderSize, '\0');
    stream->Seek(0);
    stream->ReadBuffer(header_.data(), header_.size());
    if (TkvWinHelpCursor(header_).ReadU32() != kvWinHelpMagic)
        throw EParseFileError(Format(kNotWinHelpMessage, WideToAnsi(fileName_).c_str()));
}

void TkvWinHelpParser::ClearLoaded() {
    // These are declared outside the locked block so that the objects moved into them are
    // released, detached and emptied only after the lock is let go.
    std::vector<ComPtr<TLinkedFile>> linked;
    ComPtr<THlpTopicSet> topics;
    ComPtr<THelpBitmapList> bitmaps;
    ComPtr<IHelpTopicTree> contents;
    {
        std::lock_guard lock(Lock());
        linked.swap(linked_);
        // With the mark taken back, the next question about linked files reads the contents file
        // of the newly opened help file.
        linkedRead_ = false;
        system_.reset();
        map_.reset();
        font_.reset();
        context_.reset();
        titles_.reset();
        phrases_.reset();
        keywordReader_.reset();
        kKeywords_.reset();
        aKeywords_.reset();
        bitmaps = std::move(bitmaps_);
        topics = std::move(topicSet_);
        contents = std::move(contents_);
        // Position 0 means that no search is under way: Next answers false until Reset is called.
        searchPosition_ = 0;
    }
    // Topics kept by callers may still hold the set: it must not read through a
    // reader that now reads another file, or none.
    if (topics) topics->Detach();
    // The list is emptied and not just released, because linked files hold counted pointers to the
    // same object.
    if (bitmaps) bitmaps->ClearBitmaps();
}

WideString TkvWinHelpParser::GetFileName() {
    std::lock_guard lock(Lock());
    return fileName_;
}

WideString TkvWinHelpParser::GetKey() {
    std::lock_guard lock(Lock());
    return key_;
}

// --- parts -------------------------------------------------------------------------------

THSystemFile& TkvWinHelpParser::GetSystemFile() {
    std::lock_guard lock(Lock());
    // A missing "|SYSTEM" raises and leaves system_ empty, so the next call tries again. The
    // reference handed out is good only until ClearLoaded frees the part; the same holds for the
    // other getters that return references.
    if (!system_) {
        std::string data;
        if (!ReadHelpInternalFile("|SYSTEM", data))
            throw Exception(Format(kNotWinHelpMessage, WideToAnsi(fileName_).c_str()));
        system_ = std::make_unique<THSystemFile>(*this, std::move(data));
    }
    return *system_;
}

THlpFontFile& TkvWinHelpParser::GetFontFile() {
    std::lock_guard lock(Lock());
    if (!font_) font_ = std::make_unique<THlpFontFile>(*this);
    return *font_;
}

// Makes the part in Part from the internal file Name, passing Args first and the file's data last.
// The answer of the read is not looked at, so unlike "|SYSTEM" an internal file that is not there
// raises nothing here: the part is made from whatever data holds then.
template <class TPart, class... TArgs>
TPart& TkvWinHelpParser::LookupFile(std::unique_ptr<TPart>& Part, std::string_view Name, TArgs&... Args) {
    std::lock_guard lock(Lock());
    if (!Part) {
        std::string data;
        ReadHelpInternalFile(Name, data);
        Part = std::make_unique<TPart>(Args..., std::move(data));
    }
    return *Part;
}

THlpContextFile& TkvWinHelpParser::GetContextFile() { return LookupFile(context_, "|CONTEXT"); }

THelpTLBFile& TkvWinHelpParser::GetTitleFile() {
    // The argument types are deduced, so this reference makes the constructor receive the base
    // class and not the parser.
    TkvWinHelpReaderBase& self = *this;
    return LookupFile(titles_, "|TTLBTREE", self);
}

THelpMAPFile& TkvWinHelpParser::GetMapFile() { return LookupFile(map_, "|CTXOMAP"); }

// Answers null when the phrase table cannot be made, whatever the reason, so callers must test the
// result before they use it.
THlpPhrases* TkvWinHelpParser::GetPhrases() {
    std::lock_guard lock(Lock());
    if (!phrases_) {
        try {
            phrases_ = std::make_unique<THlpPhrases>(*this);
        } catch (...) {
            // No phrase table: the next need tries again.
        }
    }
    return phrases_.get();
}

TWinHelpKeywordReader& TkvWinHelpParser::GetKeywordReader() {
    std::lock_guard lock(Lock());
    if (!keywordReader_) keywordReader_ = std::make_unique<TWinHelpKeywordReader>(*this);
    return *keywordReader_;
}

// The counted pointer lets callers and linked files keep the list beyond the lock, though
// ClearLoaded may empty it meanwhile.
ComPtr<THelpBitmapList> TkvWinHelpParser::GetBitmapListObject() {
    std::lock_guard lock(Lock());
    if (!bitmaps_) bitmaps_ = MakeCom<THelpBitmapList>();
    return bitmaps_;
}

ComPtr<IkvBitmapList> TkvWinHelpParser::GetBitmapList() { return GetBitmapListObject(); }

ComPtr<THlpTopicSet> TkvWinHelpParser::GetTopicSetObject() {
    std::lock_guard lock(Lock());
    if (!topicSet_) topicSet_ = MakeCom<THlpTopicSet>(*this);
    return topicSet_;
}

ComPtr<IHlpTopicLookup> TkvWinHelpParser::GetTopicSet() { return GetTopicSetObject(); }

// --- windows, titles, keywords ------------------------------------------------------------

ComPtr<IkvHelpWindow> TkvWinHelpParser::GetWindow(std::int32_t Index) { return GetSystemFile().GetWindow(Index); }

std::int32_t TkvWinHelpParser::GetWindowCount() { return GetSystemFile().WindowCount(); }

// An unknown name is no error: the answer is then whatever the system file gives for window 0.
ComPtr<IkvHelpWindow> TkvWinHelpParser::GetWindowByName(const AnsiString& Name) {
    const THSystemFile& system = GetSystemFile();
    for (const auto& window : system.Windows())
        if (AnsiSameText(window->GetName(), Name)) return window;
    return system.GetWindow(0);
}

WideString TkvWinHelpParser::GetTitle() { return AnsiToWide(GetSystemFile().Title()); }

WideString TkvWinHelpParser::GetCopyright() {
    const THSystemFile& system = GetSystemFile();
    return AnsiToWide(system.Copyright() ? *system.Copyright() : system.Title());
}

void TkvWinHelpParser::EnsureKKeywords() {
    std::lock_guard lock(Lock());
    if (kKeywords_) return;
    // The list is filled and sorted as a local object and stored last, so a failure halfway leaves
    // kKeywords_ empty and the next call reads again.
    auto sink = std::make_shared<TKeywordsSink>();
    GetKeywordReader().ReadKKeywords(*sink);
    sink->Sort();
    kKeywords_ = std::move(sink);
}

// Works as EnsureKKeywords does but with a list of its own, so asking for one kind of keyword does
// not read the other.
void TkvWinHelpParser::EnsureAKeywords() {
    std::lock_guard lock(Lock());
    if (aKeywords_) return;
    auto sink = std::make_shared<TKeywordsSink>();
    GetKeywordReader().ReadAKeywords(*sink);
    sink->Sort();
    aKeywords_ = std::move(sink);
}

ComPtr<IkvKeywords> TkvWinHelpParser::GetKeywords() {
    return NameDamagedFile(GetFileName(), [&]() -> ComPtr<IkvKeywords> {
        TkvKeywordsData data;
        {
            // Holding the lock over both steps keeps ClearLoaded from dropping the list between
            // its making and the copying of the pointer. The copy then serves the keywords object
            // after the lock is let go.
            std::lock_guard lock(Lock());
            EnsureKKeywords();
            data = kKeywords_;
        }
        return MakeCom<TkvKeywords>(ComPtr<IkvParserHandler>(this), std::move(data));
    });
}

ComPtr<IkvKeywords> TkvWinHelpParser::GetAssociativeKeywords() {
    return NameDamagedFile(GetFileName(), [&]() -> ComPtr<IkvKeywords> {
        TkvKeywordsData data;
        {
            std::lock_guard lock(Lock());
            EnsureAKeywords();
            data = aKeywords_;
        }
        return MakeCom<TkvKeywords>(ComPtr<IkvParserHandler>(this), std::move(data));
    });
}

// --- contents and linked files ------------------------------------------------------------

std::filesystem::path TkvWinHelpParser::ContentsFilePath() {
    const std::filesystem::path help = NativePath(GetFileName());
    const std::string name = help.filename().string();
    const std::size_t dot = name.rfind('.');
    // Only the last extension is replaced: "guide.v2.hlp" gives "guide.v2.cnt", and "guide"
    // without a dot gives "guide.cnt".
    const std::string contents = (dot == std::string::npos ? name : name.substr(0, dot)) + ".cnt";
    const std::filesystem::path folder = help.parent_path();
    std::filesystem::path found = FindFileInFolder(folder, Utf8ToWide(contents));
    // When the folder holds no such file, the path is still answered, and it is the opening of it
    // that fails.
    return found.empty() ? folder / contents : found;
}

// Without the kv:: prefix this member, which takes no argument, would hide the function of the
// same name.
std::filesystem::path TkvWinHelpParser::KeywordCachePath() { return kv::KeywordCachePath(NativePath(GetFileName())); }

bool TkvWinHelpParser::GetContents(ComPtr<IHelpTopicTree>& Tree) {
    return NameDamagedFile(GetFileName(), [&]() -> bool {
        std::lock_guard lock(Lock());
        // The lock keeps other threads out, so linking_ can be set here only when building the
        // tree has led back into this method on the same thread. Such an inner call gets the empty
        // tree and false, and does not start a second build.
        if (!contents_ && !linking_) {
            // Set before the build and kept even when it fails: a help file without a contents
            // file is not searched for links again, while a direct call of GetContents still
            // retries.
            linkedRead_ = true;
            linking_ = true;
            try {
                contents_ = CreateContentsTree(*this, ContentsFilePath());
            } catch (const EFOpenError&) {
                // No contents file: asked again at the next call.
            } catch (...) {
                // Left set, the mark would make every later call answer that there are no
                // contents.
                linking_ = false;
                throw;
            }
            linking_ = false;
        }
        Tree = contents_;
        return static_cast<bool>(contents_);
    });
}

void TkvWinHelpParser::EnsureLinkedFiles() {
    std::lock_guard lock(Lock());
    if (linkedRead_ || linking_) return;
    try {
        // The tree is dropped at once; the call is made for the files that get linked while the
        // contents are read.
        ComPtr<IHelpTopicTree> tree;
        GetContents(tree);
    } catch (const Exception&) {
        // A contents file that cannot be read links nothing; GetContents reports it.
    }
    linkedRead_ = true;
}

// Hands out a copy with counted pointers, so callers can walk it without the lock while
// LinkHelpFile adds to the original.
std::vector<ComPtr<TLinkedFile>> TkvWinHelpParser::LinkedFiles() {
    std::lock_guard lock(Lock());
    EnsureLinkedFiles();
    return linked_;
}

std::int32_t TkvWinHelpParser::LinkedFileCount() {
    std::lock_guard lock(Lock());
    EnsureLinkedFiles();
    return static_cast<std::int32_t>(linked_.size());
}

TkvWinHelpReaderBase& TkvWinHelpParser::LinkedFile(std::int32_t Index) {
    std::lock_guard lock(Lock());
    EnsureLinkedFiles();
    // The negative test comes first, as the cast would turn -1 into a huge index. The reference
    // returned below is good only as long as linked_ holds the file.
    if (Index < 0 || static_cast<std::size_t>(Index) >= linked_.size())
        throw EListError(Format("List index out of bounds (%d)", Index));
    return *linked_[static_cast<std::size_t>(Index)];
}

// The index is the file's place in linked_. New files are added at the end, so it keeps its
// meaning until ClearLoaded; -1 means not linked.
std::int32_t TkvWinHelpParser::GetLinkedFileIndex(const WideString& FileName) {
    const std::vector<ComPtr<TLinkedFile>> linked = LinkedFiles();
    for (std::size_t i = 0; i < linked.size(); ++i)
        if (SameHelpFileName(linked[i]->GetFileName(), FileName)) return static_cast<std::int32_t>(i);
    return -1;
}

ComPtr<TLinkedFile> TkvWinHelpParser::FindLinkedFile(std::u16string_view Name) {
    for (const ComPtr<TLinkedFile>& file : LinkedFiles())
        if (SameHelpFileName(file->GetFileName(), Name)) return file;
    return {};
}

// Answers the linked file of this name, opening it on first need with this reader's key. It is
// looked for in the folder of this reader's own file, and the result is empty when it is not found
// there or does not open.
ComPtr<TLinkedFile> TkvWinHelpParser::LinkHelpFile(std::u16string_view Name) {
    std::lock_guard lock(Lock());
    // This keeps a file from being linked twice. It may read the contents file first, but not
    // while the contents are already being built, because linking_ stops that.
    if (ComPtr<TLinkedFile> present = FindLinkedFile(Name)) return present;
    const std::filesystem::path file =
        FindFileInFolder(NativePath(fileName_).parent_path(), ExtractFileNameAnySlash(Name));
    if (file.empty()) return {};
    ComPtr<TLinkedFile> linked = MakeCom<TLinkedFile>(*this);
    if (!linked->Open(Utf8ToWide(file.string()), key_)) return {};
    // Added only after Open succeeded, so the list holds no file that failed to open.
    linked_.push_back(linked);
    return linked;
}

// --- topic paths -------------------------------------------------------------------------

WideString TkvWinHelpParser::MakeHashPath(std::uint32_t Hash) {
    // Written unsigned, so a hash above 2147483647 has no minus sign; PathNumber brings back the
    // same 32 bits.
    return AnsiToWide(Format("%s%u", kvHashPathPrefix, Hash));
}

WideString TkvWinHelpParser::MakeTopicPosPath(std::uint32_t Position) {
    return AnsiToWide(Format("%s%u", kvTopicPosPathPrefix, Position));
}

WideString TkvWinHelpParser::MakeBitmapPath(std::int32_t Number) {
    return AnsiToWide(Format("%s%d", kvBitmapPathPrefix, Number));
}

AnsiString TkvWinHelpParser::GetDefaultTopicPath() { return kDefaultTopicPath; }

// Splits the link into a linked-file number and a path, then chooses the lookup by the path's
// prefix. The result is empty when the link does not parse or the bitmap is not found.
ComPtr<IkvTopic> TkvWinHelpParser::GetTopic(const AnsiString& Link) {
    return NameDamagedFile(GetFileName(), [&]() -> ComPtr<IkvTopic> {
        std::int32_t lfn = -1;
        AnsiString path;
        if (!ParseTopicLink(Link, lfn, path)) return {};

        const std::vector<ComPtr<TLinkedFile>> linked = LinkedFiles();
        // A number outside the list falls back to this reader's own file: with two linked files, 0
        // and 1 name them, while -1 and 2 both give the own name.
        const AnsiString fileName = WideToAnsi(lfn >= 0 && static_cast<std::size_t>(lfn) < linked.size()
                                                   ? linked[static_cast<std::size_t>(lfn)]->GetFileName()
                                                   : GetFileName());
        const std::string_view p = path;
        if (p == kDefaultTopicPath) return GetTopicSet()->GetDefaultTopic();
        // Text after the prefix that is no number becomes -1 here and for a hash, but the first
        // topic position for a position path.
        if (p.starts_with(kvOffsetPathPrefix))
            return GetTopicSet()->GetTopicAtOffset(PathNumber(p, kvOffsetPathPrefix, -1), fileName);
        if (p.starts_with(kvHashPathPrefix))
            return GetTopicSet()->GetTopicByHash(PathNumber(p, kvHashPathPrefix, -1), fileName);
        if (p.starts_with(kvTopicPosPathPrefix))
            return GetTopicSet()->GetTopicAtPosition(PathNumber(p, kvTopicPosPathPrefix, kvFirstTopicPosition), fileName);
        if (p.starts_with(kvBitmapPathPrefix)) {
            const std::uint8_t* data = nullptr;
            std::int32_t size = 0;
            // The local counted pointer keeps the list alive while data and size, which FindBitmap
            // sets, are in use.
            ComPtr<THelpBitmapList> bitmaps = GetBitmapListObject();
            if (!bitmaps->FindBitmap(path, data, size)) return {};
            return MakeCom<TkvWinHelpBitmapTopic>(data, static_cast<std::size_t>(size));
        }
        // Whatever matched no prefix is looked up whole as a context name, so a new kind of path
        // must be tested above this line.
        return GetTopicSet()->GetTopicByContext(AnsiToWide(path), fileName);
    });
}

// --- IkvParserHandler ---------------------------------------------------------------------

void TkvWinHelpParser::GetTopicTitle(const AnsiString& FileName, std::int32_t TopicNumber, bool WithFileTitle,
                                     WideString& Title) {
    return NameDamagedFile(GetFileName(), [&]() {
        Title.clear();
        const WideString name = AnsiToWide(FileName);
        // A counted pointer, so a linked file stays alive during the lookup even if the list is
        // cleared meanwhile. A name that is neither this file nor a linked one leaves Title empty.
        ComPtr<TkvWinHelpParser> reader;
        if (SameHelpFileName(name, GetFileName()))
            reader = this;
        else
            reader = FindLinkedFile(name);
        if (!reader) return;
        AnsiString title;
        reader->GetTitleFile().TopicTitle(static_cast<std::uint32_t>(TopicNumber), WithFileTitle, title);
        Title = AnsiToWide(title);
    });
}

void TkvWinHelpParser::GetTopicURL(const WideString&, std::int32_t TopicNumber, WideString& Path) {
    // The file name plays no part in the path. A number of -1 is written as 4294967295, which
    // PathNumber reads back as -1.
    Path = AnsiToWide(Format("%s%u", kvOffsetPathPrefix, static_cast<std::uint32_t>(TopicNumber)));
}

void TkvWinHelpParser::GetContextTopic(const WideString& FileName, std::int32_t ContextNumber, WideString& Path) {
    return NameDamagedFile(GetFileName(), [&]() {
        // The topic set first turns the context number into a topic offset, so the path has the
        // offset form and GetTopic later opens it through GetTopicAtOffset.
        GetTopicURL(FileName, GetTopicSet()->GetContextOffset(ContextNumber, WideToAnsi(FileName)), Path);
    });
}

// --- IkvSearchSource ----------------------------------------------------------------------

void TkvWinHelpParser::Reset() { searchPosition_ = kvFirstTopicPosition; }

// Gives one topic per call and false at the end. Where no topic header is found the position
// stays, so a further call looks at the same place again.
bool TkvWinHelpParser::Next(AnsiString& Text, WideString& Title, AnsiString& Link) {
    return NameDamagedFile(GetFileName(), [&] {
        ComPtr<THlpTopicSet> topics = GetTopicSetObject();
        while (searchPosition_ > 0) {
            ComPtr<TL_TOPICHDRClass> topic = topics->FindTopicHeader(searchPosition_);
            if (!topic) return false;
            const std::int32_t next = topics->NextTopicPosition(searchPosition_);
            // Each topic comes once: a position that does not move on ends the walk.
            searchPosition_ = next > searchPosition_ ? next : 0;
            try {
                Text = topic->GetContent(true);
            } catch (const EParseFileError&) {
                continue;  // a topic that a damaged file cannot give: the next one
            }
            Title = topic->GetTitle();
            Link = topic->GetTopicLink();
            return true;
        }
        return false;
    });
}

// --- TLinkedFile -------------------------------------------------------------------------

TLinkedFile::TLinkedFile(TkvWinHelpParser& Owner) : owner_(Owner.OwnerLink()), bitmaps_(Owner.GetBitmapListObject()) {}

// The list was taken from the owner at construction and is held by count, so it can be handed out
// even after the owner has gone.
ComPtr<THelpBitmapList> TLinkedFile::GetBitmapListObject() { return bitmaps_; }

std::int32_t TLinkedFile::GetLinkedFileIndex(const WideString& FileName) {
    // Held during the whole call so that the owner cannot be destroyed in the middle of it. The
    // index refers to the owner's list, and once the owner is gone the answer is -1.
    std::lock_guard link(owner_->Lock);
    return owner_->Owner ? owner_->Owner->GetLinkedFileIndex(FileName) : -1;
}

}  // namespace kv
