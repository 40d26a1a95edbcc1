// The contents file of a WinHelp help file: a text file beside the help file, with the
// same name and the extension ".cnt", one entry per numbered line. THlpCntParser reads
// it with the contents files that it includes, builds the contents tree from it and
// opens the help files that its ":link" lines name as linked files of the reader.
//
// Nodes hold their children with counted references and their parent without one; a
// node that goes clears the parent of its children, so a node kept after its tree has
// gone answers no parent. Nodes copy what they show from their lines, so they never
// refer to the parser's lines. Once built, a tree is only read, by any number of
// threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kvFormatIntf.h"

namespace kv {

class TkvWinHelpParser;

// What the contents parser asks of the WinHelp reader whose contents file it reads.
class TkvWinHelpCntReader {
public:
    // The help file's name and the key that the reader was opened with.
    virtual WideString GetFileName() = 0;
    virtual WideString GetKey() = 0;
    // True when the reader's set already holds a linked file whose file-name part
    // equals that of Name without regard to case.
    virtual bool IsLinkedFile(const WideString& Name) = 0;
    // Opens FileName as a linked file with the reader's key; when it opens, appends it
    // to the reader's linked files and answers true, else drops it and answers false.
    virtual bool LinkHelpFile(const WideString& FileName) = 0;

protected:
    ~TkvWinHelpCntReader() = default;
};

// A marker that the topic entries of a contents tree answer.
struct IHlpCntDocument : IkvCntNode {
    static constexpr GUID IID = MakeGUID("{D46674E0-D937-4630-B2B9-77E74CEE3258}");
    using Parent = IkvCntNode;

protected:
    ~IHlpCntDocument() = default;
};

// One line of a contents file.
struct TCntLine {
    enum TKind : std::uint8_t { ckIgnored = 0, ckHeading = 1, ckTopic = 2, ckBase = 3, ckTitle = 4, ckLink = 5, ckInclude = 6 };

    // Splits Text (one line without its line end); Base and Title are the ":base" and
    // ":title" values in force. Raises EConvertError for a key that is neither a known
    // keyword nor an integer.
    TCntLine(std::string_view Text, AnsiString Base, AnsiString Title);

    AnsiString Line;     // without its comment
    AnsiString Comment;  // from the ";" on, empty when there is none
    AnsiString Key;
    std::int32_t Level = 0;
    TKind Kind = ckIgnored;
    AnsiString Base;
    AnsiString Title;
    AnsiString Rest;
};

class TkvWinHelpCntNode;

// The link from a node to the heading that holds it (not counted; empty for top-level
// nodes and once the heading has gone).
struct TkvWinHelpCntParentLink {
    TkvWinHelpCntNode* ParentNode = nullptr;
};

// The nine operations of a contents node, for headings, topic entries and the root.
template <class Interface>
class TkvWinHelpCntNodeOf : public ComObject<Interface>, public TkvWinHelpCntParentLink {
public:
    // EListError outside 0 to GetChildCount - 1.
    ComPtr<IkvCntNode> GetChild(std::int32_t Index) override;
    std::int32_t GetChildCount() override { return static_cast<std::int32_t>(children_.size()); }
    WideString GetTitle() override { return Title; }
    WideString GetDescription() override { return {}; }
    WideString GetLocal() override { return Local; }
    WideString GetHelpFile() override { return HelpFile; }
    WideString GetWindowName() override { return WindowName; }
    std::int32_t GetID() override { return ID; }
    ComPtr<IkvCntNode> GetParent() override;

    // Appends Child; Link is the child's own parent link, set to Parent (none for the
    // root's children).
    void AddChild(ComPtr<IkvCntNode> Child, TkvWinHelpCntParentLink& Link, TkvWinHelpCntNode* Parent);

    std::int32_t ID = 0;
    std::int32_t Level = 0;
    WideString Title;
    WideString Local;  // the topic id of a topic entry
    WideString HelpFile;
    WideString WindowName;

protected:
    ~TkvWinHelpCntNodeOf() override;

private:
    struct TChild {
        ComPtr<IkvCntNode> Node;
        TkvWinHelpCntParentLink* Link;
    };
    std::vector<TChild> children_;
};

// A heading: a numbered line without "=", titled by the whole rest of its line.
class TkvWinHelpCntNode final : public TkvWinHelpCntNodeOf<IkvCntNode> {
public:
    explicit TkvWinHelpCntNode(const TCntLine& Line);
};

// A topic entry: title "=" topic id, with its help file and window.
class TCntDocumentNode final : public TkvWinHelpCntNodeOf<IHlpCntDocument> {
public:
    explicit TCntDocumentNode(const TCntLine& Line);

    const AnsiString& Title8() const noexcept { return title8_; }

private:
    AnsiString title8_;
};

// The contents tree and its root node.
class THlpCntParser final : public TkvWinHelpCntNodeOf<IHelpTopicTree> {
public:
    // Reads ContentsPath (found without regard to case when its exact name is
    // missing) and the files it includes, builds the tree and links the help files
    // that it names. Raises EFOpenError when the contents file cannot be opened.
    // Included and linked files are looked for in the help file's folder by their
    // file-name part alone, so that no name leads out of that folder.
    THlpCntParser(TkvWinHelpCntReader& Reader, const std::filesystem::path& ContentsPath);

    // True when the newest of the tree's sources (the help file, the contents file,
    // the files it includes and the help files it links) is older than Time; times
    // less than one millisecond apart count as equal.
    bool IsOlderThan(TDateTime Time) override;
    // ID 0 answers the root, 1 to the last node's ID that node; any other ID false and
    // an empty node.
    bool GetNode(std::int32_t NodeID, ComPtr<IkvCntNode>& Node) override;

    std::int32_t NodeCount() const noexcept { return static_cast<std::int32_t>(registry_.size()); }
    const std::vector<std::unique_ptr<TCntLine>>& Lines() const noexcept { return lines_; }
    TDateTime TreeDate() const noexcept { return treeDate_; }

    // Most lines that one tree reads, its includes' lines counted, and most includes
    // that it reads; lines and includes beyond them are skipped.
    static constexpr std::size_t MaxLines = 1u << 20;
    static constexpr std::size_t MaxIncludes = 1024;

private:
    void ParseLines(const std::vector<AnsiString>& Lines, std::vector<std::filesystem::path>& Including);
    void BuildTree(TkvWinHelpCntReader& Reader);
    void NoteSourceTime(const std::filesystem::path& File);
    std::filesystem::path FindInHelpFolder(std::string_view Name) const;

    std::filesystem::path contentsPath_;
    std::filesystem::path helpFolder_;
    std::vector<std::unique_ptr<TCntLine>> lines_;
    std::size_t linesRead_ = 0;
    std::size_t includesRead_ = 0;
    TDateTime treeDate_ = 0;
    // Entry 0 stands for the root (the tree itself); entry n is node n.
    std::vector<ComPtr<IkvCntNode>> registry_;
};

// The contents tree of Reader's contents file ContentsPath, its ":link" files linked
// into Reader's set. Raises EFOpenError when the contents file cannot be opened.
ComPtr<IHelpTopicTree> CreateContentsTree(TkvWinHelpParser& Reader, const std::filesystem::path& ContentsPath);

// The lines of a contents file's text: ended by CR LF, LF or CR; a last line without
// an end counts, an empty text has none.
std::vector<AnsiString> SplitTextLines(std::string_view Text);

// The platform's comparison of two date-times: true when they lie less than one
// millisecond apart.
bool SameDateTime(TDateTime A, TDateTime B);

}  // namespace kv
