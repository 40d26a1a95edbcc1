// The keyword indexes of a WinHelp help file: the K-keywords of |KWBTREE with their
// topic lists in |KWDATA, and the A-keywords of |AWBTREE and |AWDATA. The keyword
// reader fills keyword sinks from a help file and the help files that its contents
// file links. The K-keywords are kept beside the help file in a cache file (".IDS", in
// the keyword sink's stream form), which is used again while it is current and
// belongs to this help file, and is otherwise built afresh.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "kvFormatIntf.h"
#include "kvFormatKeywordsList.h"
#include "kvWinHelpBTree.h"
#include "kvWinHelpReaderBase.h"

namespace kv {

// A keyword B-tree (|KWBTREE or |AWBTREE): leaf entries {keyword; i16 topic count;
// i32 offset into the data file}.
class T_LINK_WBTREE : public TBTreeDirectory {
public:
    T_LINK_WBTREE(TkvWinHelpReaderBase& Reader, std::string Data) : TBTreeDirectory(std::move(Data)), reader_(Reader) {}
    TkvWinHelpReaderBase& Reader() const noexcept { return reader_; }

private:
    TkvWinHelpReaderBase& reader_;
};

// A keyword data file (|KWDATA or |AWDATA): topic offsets, u32 each.
class T_WDATAClass {
public:
    T_WDATAClass(TkvWinHelpReaderBase& Reader, std::string Data) : reader_(Reader), data_(std::move(Data)) {}
    TkvWinHelpReaderBase& Reader() const noexcept { return reader_; }
    const std::string& Data() const noexcept { return data_; }
    std::size_t Size() const noexcept { return data_.size(); }

private:
    TkvWinHelpReaderBase& reader_;
    const std::string data_;
};

class TWinHelpKeywordReader {
public:
    // Reads the keyword files of Reader; files that are absent or cannot be read
    // leave their index without keywords.
    explicit TWinHelpKeywordReader(TkvWinHelpReaderBase& Reader);

    // Makes the reader's file name the sink's current file name and adds the keywords
    // of Tree with their topic lists from Data (when both exist). A topic list that
    // starts outside Data raises "Error: Internal error 0053!"; one that runs past its
    // end stops there.
    void FillKeywords(T_LINK_WBTREE* Tree, T_WDATAClass* Data, TKeywordsSink& Sink);
    // Fills Sink with the K-keywords: from the cache file while it is current and
    // belongs to this help file, else by BuildKKeywords.
    void ReadKKeywords(TKeywordsSink& Sink);
    // Fills Sink with the K-keywords of the help file and its linked files, sorts it
    // and writes the cache file.
    void BuildKKeywords(TKeywordsSink& Sink);
    // Fills Sink with the A-keywords of the help file and its linked files.
    void ReadAKeywords(TKeywordsSink& Sink);

    T_LINK_WBTREE* KTree() const noexcept { return kTree_.get(); }
    T_WDATAClass* KData() const noexcept { return kData_.get(); }
    T_LINK_WBTREE* ATree() const noexcept { return aTree_.get(); }
    T_WDATAClass* AData() const noexcept { return aData_.get(); }

private:
    // FillKeywords with the K (or A) files of the help file, then of each linked file.
    void FillAll(bool KKeywords, TKeywordsSink& Sink);
    // True when Sink, loaded from a cache file, holds the keywords of exactly this
    // help file and its linked files.
    bool CacheBelongs(const TKeywordsSink& Sink);

    TkvWinHelpReaderBase& reader_;
    std::unique_ptr<T_WDATAClass> kData_;
    std::unique_ptr<T_WDATAClass> aData_;
    std::unique_ptr<T_LINK_WBTREE> kTree_;
    std::unique_ptr<T_LINK_WBTREE> aTree_;
};

// The cache file of a help file's K-keywords: in the help file's folder, its name up to
// the first "." followed by ".IDS" (Guide.old.hlp gives Guide.IDS).
std::filesystem::path KeywordCachePath(const std::filesystem::path& HelpFile);

// The time at which File was last written, as a TDateTime (in UTC); false when the
// file does not exist.
bool FileDateTime(const std::filesystem::path& File, TDateTime& Time);

}  // namespace kv
