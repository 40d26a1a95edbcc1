/*
 * Turns a contents file and the files it includes into a tree of headings and topics.
 * CreateContentsTree wraps the help reader in a small adapter and constructs THlpCntParser, whose
 * constructor does all the work. ParseLines first flattens the file and its includes into lines_
 * in reading order; BuildTree then walks that list once, hanging nodes under their headings and
 * linking the named help files into the reader. Parents hold counted references to their children,
 * while children point back with plain pointers, and registry_ finds a node by its ID. treeDate_
 * gathers the newest time of the source files for IsOlderThan.
 */
#include "kvFormatWinHelpCnt.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include "Sys/kvFileStream.h"
#include "Sys/kvPaths.h"
#include "kvAliasFileStream.h"
#include "kvFormatUtils.h"
#include "kvFormatWinHelp.h"
#include "kvWinHelpKeywords.h"

namespace kv {

namespace {

// The whole text of a file, read through the readers' stream.
std::string ReadWholeFile(const std::filesystem::path& File) {
    TAliasFileStream stream(File, fmOpenRead | fmShareDenyWrite);
    std::string text(static_cast<std::size_t>(stream.Size()), '\0');
    // Cuts the buffer to what Read delivered, so a short read leaves no trailing zero bytes in the
    // text.
    text.resize(stream.Read(text.data(), text.size()));
    return text;
}

// An integer key: an optional sign and decimal digits that fit 32 bits.
bool ParseLevel(std::string_view Key, std::int32_t& Level) {
    // Level is written only on success; an empty key or a lone sign fails.
    std::size_t i = 0;
    bool negative = false;
    if (i < Key.size() && (Key[i] == '+' || Key[i] == '-')) negative = Key[i++] == '-';
    if (i == Key.size()) return false;
    std::int64_t value = 0;
    for (; i < Key.size(); ++i) {
        if (Key[i] < '0' || Key[i] > '9') return false;
        value = value * 10 + (Key[i] - '0');
        // Checked after each digit so that value cannot overflow. One more than the maximum is let
        // through because "-2147483648" needs it; "2147483648" without the sign is refused by the
        // check after the loop.
        if (value > std::numeric_limits<std::int32_t>::max() + std::int64_t{1}) return false;
    }
    if (negative) value = -value;
    if (value > std::numeric_limits<std::int32_t>::max()) return false;
    Level = static_cast<std::int32_t>(value);
    return true;
}

// Windows ignores blanks at the end of a file name; a name cut from a line before a
// comment keeps them.
std::string_view TrimTrailingBlanks(std::string_view Name) {
    while (!Name.empty() && Name.back() == ' ') Name.remove_suffix(1);
    return Name;
}

// The equivalence test looks at the files themselves and answers false, with ec set, when it
// cannot examine them; the normalized paths are then compared as text.
bool SameFile(const std::filesystem::path& A, const std::filesystem::path& B) {
    std::error_code ec;
    if (std::filesystem::equivalent(A, B, ec)) return true;
    return A.lexically_normal() == B.lexically_normal();
}

}  // namespace

// ---------------------------------------------------------------------------------

std::vector<AnsiString> SplitTextLines(std::string_view Text) {
    // CR, LF and CR LF each end one line. Empty lines are kept, but a break at the very end adds
    // none: "a\r\n\r\nb\r\n" gives "a", "" and "b".
    std::vector<AnsiString> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < Text.size(); ++i) {
        if (Text[i] != '\r' && Text[i] != '\n') continue;
        lines.emplace_back(Text.substr(start, i - start));
        if (Text[i] == '\r' && i + 1 < Text.size() && Text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < Text.size()) lines.emplace_back(Text.substr(start));
    return lines;
}

// A TDateTime counts days, so the tolerance is one day divided by its 86,400,000 milliseconds.
bool SameDateTime(TDateTime A, TDateTime B) {
    constexpr TDateTime kOneMillisecond = 1.0 / 86400000.0;
    return std::fabs(A - B) < kOneMillisecond;
}

// Splits one line and keeps the base and title in force where it stood. "2 Intro=start ;note"
// gives Comment ";note", Key "2" and Rest "Intro=start " with its trailing blank, and becomes a
// topic because Rest contains "=". A line that starts with a blank has an empty key and so throws,
// which ParseLines catches.
TCntLine::TCntLine(std::string_view Text, AnsiString BaseValue, AnsiString TitleValue)
    : Base(std::move(BaseValue)), Title(std::move(TitleValue)) {
    const std::size_t semicolon = Text.find(';');
    if (semicolon != std::string_view::npos) {
        Comment = AnsiString(Text.substr(semicolon));
        Text = Text.substr(0, semicolon);
    }
    Line = AnsiString(Text);
    const std::size_t blank = Text.find(' ');
    if (blank == std::string_view::npos) return;  // no key and rest: ignored
    Key = AnsiString(Text.substr(0, blank));
    Rest = AnsiString(Text.substr(blank + 1));
    if (AsciiSameText(Key, ":base")) {
        Kind = ckBase;
    } else if (AsciiSameText(Key, ":title")) {
        Kind = ckTitle;
    } else if (AsciiSameText(Key, ":link")) {
        Kind = ckLink;
    } else if (AsciiSameText(Key, ":include")) {
        Kind = ckInclude;
    } else if (AsciiSameText(Key, ":index")) {
        Kind = ckIgnored;
    } else if (ParseLevel(Key, Level)) {
        Kind = Rest.find('=') != AnsiString::npos ? ckTopic : ckHeading;
    } else {
        throw EConvertError(Format("'%s' is not a valid integer value", Key.c_str()));
    }
}

// ---------------------------------------------------------------------------------

template <class Interface>
ComPtr<IkvCntNode> TkvWinHelpCntNodeOf<Interface>::GetChild(std::int32_t Index) {
    if (Index < 0 || static_cast<std::size_t>(Index) >= children_.size())
        throw EListError(Format("List index out of bounds (%d)", Index));
    return children_[static_cast<std::size_t>(Index)].Node;
}

template <class Interface>
ComPtr<IkvCntNode> TkvWinHelpCntNodeOf<Interface>::GetParent() {
    return ParentNode ? ComPtr<IkvCntNode>(static_cast<IkvCntNode*>(ParentNode)) : ComPtr<IkvCntNode>();
}

// Link must be a part of the object that Child holds: it is kept as a plain pointer that stays
// valid only as long as the child does. The back pointer is uncounted, since a counted one would
// form a cycle that never gets freed.
template <class Interface>
void TkvWinHelpCntNodeOf<Interface>::AddChild(ComPtr<IkvCntNode> Child, TkvWinHelpCntParentLink& Link,
                                              TkvWinHelpCntNode* Parent) {
    Link.ParentNode = Parent;
    children_.push_back({std::move(Child), &Link});
}

// The body runs before children_ is destroyed, so each Link still points into a living child.
template <class Interface>
TkvWinHelpCntNodeOf<Interface>::~TkvWinHelpCntNodeOf() {
    // A child that a caller still holds must not point back at a node that is gone.
    for (TChild& child : children_) child.Link->ParentNode = nullptr;
}

// The member templates are defined in this source file, so other files can link only against the
// bases instantiated here; a new base needs its own line.
template class TkvWinHelpCntNodeOf<IkvCntNode>;
template class TkvWinHelpCntNodeOf<IHlpCntDocument>;
template class TkvWinHelpCntNodeOf<IHelpTopicTree>;

TkvWinHelpCntNode::TkvWinHelpCntNode(const TCntLine& Line) {
    Level = Line.Level;
    Title = AnsiToWide(Line.Rest);
}

namespace {

// When Separator occurs in Text: After becomes the text after its first occurrence and
// Text the text before it.
bool SplitOff(AnsiString& Text, std::string_view Separator, AnsiString& After) {
    // The cut is made on a copy, so Text and After stay untouched when the separator is absent.
    // That case shows as a piece as long as the whole text, which needs a Separator that is not
    // empty.
    AnsiString rest = Text;
    AnsiString before;
    CutToken(rest, Separator, before);
    if (before.size() == Text.size()) return false;
    Text = std::move(before);
    After = std::move(rest);
    return true;
}

}  // namespace

TCntDocumentNode::TCntDocumentNode(const TCntLine& Line) {
    Level = Line.Level;
    AnsiString topic = Line.Rest;
    CutToken(topic, "=", title8_);
    // Help file and window from the ":base" value in force; "@" names the help file
    // and ">" the window, in either order.
    AnsiString helpFile = Line.Base;
    AnsiString window;
    SplitOff(helpFile, ">", window);
    if (SplitOff(topic, "@", helpFile)) SplitOff(helpFile, ">", window);
    SplitOff(topic, ">", window);
    Title = AnsiToWide(title8_);
    Local = AnsiToWide(topic);
    HelpFile = AnsiToWide(helpFile);
    WindowName = AnsiToWide(window);
}

// ---------------------------------------------------------------------------------

THlpCntParser::THlpCntParser(TkvWinHelpCntReader& Reader, const std::filesystem::path& ContentsPath)
    : contentsPath_(ContentsPath) {
    const std::filesystem::path helpFile = NativePath(Reader.GetFileName());
    helpFolder_ = helpFile.parent_path();
    // Left empty because a counted reference to the tree itself would keep it alive forever;
    // GetNode answers the root from this instead. It also makes the IDs of the other nodes start
    // at 1.
    registry_.emplace_back();  // entry 0: the root

    std::error_code ec;
    if (!std::filesystem::exists(contentsPath_, ec)) {
        const std::filesystem::path found =
            FindFileInFolder(contentsPath_.parent_path(), Utf8ToWide(contentsPath_.filename().string()));
        if (!found.empty()) contentsPath_ = found;
    }
    const std::string text = ReadWholeFile(contentsPath_);
    NoteSourceTime(contentsPath_);
    NoteSourceTime(helpFile);

    std::vector<std::filesystem::path> including{contentsPath_};
    ParseLines(SplitTextLines(text), including);
    BuildTree(Reader);
}

// Keeps the maximum; a file whose time cannot be read leaves treeDate_ as it is.
void THlpCntParser::NoteSourceTime(const std::filesystem::path& File) {
    TDateTime time = 0;
    if (FileDateTime(File, time) && time > treeDate_) treeDate_ = time;
}

// Any folder in Name is dropped, so "sub\a.cnt" is looked up as "a.cnt" beside the help file. The
// result is empty when nothing is found.
std::filesystem::path THlpCntParser::FindInHelpFolder(std::string_view Name) const {
    const AnsiString plain = ExtractFileNameAnySlash(TrimTrailingBlanks(Name));
    return FindFileInFolder(helpFolder_, AnsiToWide(plain));
}

void THlpCntParser::ParseLines(const std::vector<AnsiString>& Lines, std::vector<std::filesystem::path>& Including) {
    // Local to each file: an included file starts without a base or title, and what it sets does
    // not reach the file that includes it.
    AnsiString base;
    AnsiString title;
    for (const AnsiString& text : Lines) {
        // linesRead_ counts across all nested files, so once the limit is reached the including
        // files stop at their next line too.
        if (linesRead_ >= MaxLines) return;
        ++linesRead_;
        try {
            auto line = std::make_unique<TCntLine>(text, base, title);
            // Refers to the object behind the pointer, not to the vector's slot, so it stays valid
            // while the recursive call grows lines_.
            const TCntLine& added = *lines_.emplace_back(std::move(line));
            if (added.Kind == TCntLine::ckBase) {
                base = added.Rest;
            } else if (added.Kind == TCntLine::ckTitle) {
                title = added.Rest;
            } else if (added.Kind == TCntLine::ckInclude) {
                if (includesRead_ >= MaxIncludes) continue;
                const std::filesystem::path file = FindInHelpFolder(added.Rest);
                if (file.empty()) continue;
                // A file that includes itself, directly or through others, is read once.
                if (std::any_of(Including.begin(), Including.end(),
                                [&](const std::filesystem::path& p) { return SameFile(p, file); }))
                    continue;
                ++includesRead_;
                const std::string included = ReadWholeFile(file);
                NoteSourceTime(file);
                // Pushed only after the read succeeded, so a failed read leaves the chain
                // unchanged. Including holds just the files now being read; after the pop, a later
                // line may include the same file again.
                Including.push_back(file);
                ParseLines(SplitTextLines(included), Including);
                Including.pop_back();
            }
        } catch (const Exception&) {
            // A line that cannot be read is skipped; the rest of the file is read.
        }
    }
}

// current is the innermost open heading. For "1 A", "2 B=b", "2 C", "3 D=d", "1 E", nodes B and C
// go under A and D under C; E then climbs past C and A to the root. Topics never become current,
// so they get no children here.
void THlpCntParser::BuildTree(TkvWinHelpCntReader& Reader) {
    TkvWinHelpCntNode* current = nullptr;
    for (const std::unique_ptr<TCntLine>& line : lines_) {
        if (line->Kind == TCntLine::ckHeading || line->Kind == TCntLine::ckTopic) {
            while (current && current->Level >= line->Level)
                current = static_cast<TkvWinHelpCntNode*>(current->ParentNode);
            const std::int32_t id = static_cast<std::int32_t>(registry_.size());
            ComPtr<IkvCntNode> node;
            // The interface pointer in node does not lead to the parent link, so it is taken while
            // the concrete type is still known.
            TkvWinHelpCntParentLink* link = nullptr;
            TkvWinHelpCntNode* heading = nullptr;
            if (line->Kind == TCntLine::ckHeading) {
                ComPtr<TkvWinHelpCntNode> made = MakeCom<TkvWinHelpCntNode>(*line);
                made->ID = id;
                heading = made.get();
                link = made.get();
                node = made;
            } else {
                ComPtr<TCntDocumentNode> made = MakeCom<TCntDocumentNode>(*line);
                made->ID = id;
                link = made.get();
                node = made;
            }
            // Top-level nodes get a null parent instead of the root, which ends the climb above
            // and makes GetParent answer none for them.
            if (current)
                current->AddChild(node, *link, current);
            else
                AddChild(node, *link, nullptr);
            // Must stay in step with id, which was taken from the size of registry_ before this
            // push.
            registry_.push_back(node);
            if (heading) current = heading;
        } else if (line->Kind == TCntLine::ckLink) {
            const std::filesystem::path file = FindInHelpFolder(line->Rest);
            if (file.empty()) continue;
            const WideString name = Utf8ToWide(file.string());
            if (Reader.IsLinkedFile(name)) continue;
            if (Reader.LinkHelpFile(name)) NoteSourceTime(file);
        }
    }
}

namespace {

// The WinHelp reader as the contents parser sees it.
class TCntReaderOfParser final : public TkvWinHelpCntReader {
public:
    // Holds a plain reference, so the adapter must not outlive the reader; CreateContentsTree
    // keeps it on the stack for the length of the parse.
    explicit TCntReaderOfParser(TkvWinHelpParser& Reader) : reader_(Reader) {}
    WideString GetFileName() override { return reader_.GetFileName(); }
    WideString GetKey() override { return reader_.GetKey(); }
    bool IsLinkedFile(const WideString& Name) override { return static_cast<bool>(reader_.FindLinkedFile(Name)); }
    bool LinkHelpFile(const WideString& FileName) override { return static_cast<bool>(reader_.LinkHelpFile(FileName)); }

private:
    TkvWinHelpParser& reader_;
};

}  // namespace

ComPtr<IHelpTopicTree> CreateContentsTree(TkvWinHelpParser& Reader, const std::filesystem::path& ContentsPath) {
    TCntReaderOfParser reader(Reader);
    return MakeCom<THlpCntParser>(reader, ContentsPath);
}

// Times less than a millisecond apart count as equal, so rounding alone does not make the tree
// look outdated.
bool THlpCntParser::IsOlderThan(TDateTime Time) { return treeDate_ < Time && !SameDateTime(treeDate_, Time); }

// Node is cleared first, so an ID out of range leaves it empty along with the false answer.
bool THlpCntParser::GetNode(std::int32_t NodeID, ComPtr<IkvCntNode>& Node) {
    Node.reset();
    if (NodeID < 0 || static_cast<std::size_t>(NodeID) >= registry_.size()) return false;
    if (NodeID == 0)
        Node = ComPtr<IkvCntNode>(static_cast<IkvCntNode*>(this));
    else
        Node = registry_[static_cast<std::size_t>(NodeID)];
    return true;
}

}  // namespace kv
