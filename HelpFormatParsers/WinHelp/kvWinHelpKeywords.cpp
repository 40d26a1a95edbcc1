/*
 * Collects the keywords of a help file and of its linked files in a sink. The constructor loads
 * the tree and data pairs, FillKeywords joins each leaf entry with its run of topic offsets, and
 * FillAll repeats that for each linked file in order. ReadKKeywords first tries the cache and
 * accepts it by age and by the file names it holds; otherwise BuildKKeywords fills, sorts and
 * saves. A-keywords skip the cache and are not sorted here.
 */
#include "kvWinHelpKeywords.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <system_error>
#include <vector>

#include "Sys/kvFileWrite.h"
#include "Sys/kvPaths.h"
#include "kvWinHelpCursor.h"

namespace kv {

namespace {

// Reads one keyword file pair; a failure leaves both absent.
void LoadPair(TkvWinHelpReaderBase& Reader, const char* TreeName, const char* DataName,
              std::unique_ptr<T_LINK_WBTREE>& Tree, std::unique_ptr<T_WDATAClass>& Data) {
    try {
        std::string bytes;
        Reader.ReadHelpInternalFile(TreeName, bytes);
        // The moved-from string can be used again below because ReadInternalFile clears its output
        // before anything else.
        Tree = std::make_unique<T_LINK_WBTREE>(Reader, std::move(bytes));
        // An absent data file gives no data (an absent tree, a tree without pages).
        if (Reader.ReadHelpInternalFile(DataName, bytes)) Data = std::make_unique<T_WDATAClass>(Reader, std::move(bytes));
    } catch (const std::exception&) {
    }
}

AnsiString HelpFileName8(TkvWinHelpReaderBase& Reader) { return WideToAnsi(Reader.HelpFileName()); }

}  // namespace

TWinHelpKeywordReader::TWinHelpKeywordReader(TkvWinHelpReaderBase& Reader) : reader_(Reader) {
    LoadPair(Reader, "|KWBTREE", "|KWDATA", kTree_, kData_);
    LoadPair(Reader, "|AWBTREE", "|AWDATA", aTree_, aData_);
}

void TWinHelpKeywordReader::FillKeywords(T_LINK_WBTREE* Tree, T_WDATAClass* Data, TKeywordsSink& Sink) {
    // Set before the test for missing indexes, so that a file without keywords still gives its
    // name; CacheBelongs counts on a name from every file.
    Sink.SetFileName(HelpFileName8(reader_));
    if (!Tree || !Data) return;
    const std::string_view data = Data->Data();
    std::vector<std::int32_t> topics;
    for (std::int32_t p = 0; p < Tree->LeafPageCount(); ++p) {
        TTreePage& page = Tree->LeafPage(p);
        for (std::int32_t i = 0; i < page.EntryCount(); ++i) {
            TkvWinHelpCursor c = page.EntryCursor(i);
            const std::string_view keyword = c.ReadCString(c.Remaining() + 1);
            const std::int16_t count = c.ReadI16();
            const std::uint32_t offset = c.ReadU32();
            // This test must come before the subtraction below, which would wrap for an offset
            // past the end. It applies even to an entry that lists no topics.
            if (offset >= data.size()) throw Exception("Error: Internal error 0053!");
            // A negative count becomes 0, and a long one is cut to the whole offsets that remain:
            // with 40 data bytes, offset 28 and count 5, (40 - 28) / 4 leaves 3 topics.
            const std::size_t listed = std::min<std::size_t>(std::max<std::int16_t>(count, 0), (data.size() - offset) / 4);
            TkvWinHelpCursor list(data, offset);
            topics.resize(listed);
            for (std::int32_t& t : topics) t = list.ReadI32();
            Sink.AddKeyword(static_cast<std::int32_t>(listed), topics.data(), keyword);
        }
    }
}

// Age alone does not prove a cache right: the cache name stops at the first ".", so Guide.hlp and
// Guide.old.hlp in one folder share Guide.IDS.
bool TWinHelpKeywordReader::CacheBelongs(const TKeywordsSink& Sink) {
    // The file names that building the sink would give, in order.
    std::vector<AnsiString> expected{HelpFileName8(reader_)};
    const std::int32_t linked = reader_.LinkedFileCount();
    for (std::int32_t i = 0; i < linked; ++i) {
        AnsiString name = HelpFileName8(reader_.LinkedFile(i));
        // Only neighbouring repeats are merged: the files A, A, B, A are expected as A, B, A.
        if (name != expected.back()) expected.push_back(std::move(name));
    }
    const TOptimizeStringList& names = Sink.FileNames();
    if (names.Count() != static_cast<std::int32_t>(expected.size())) return false;
    for (std::int32_t i = 0; i < names.Count(); ++i)
        if (names.ItemView(i) != expected[static_cast<std::size_t>(i)]) return false;
    return true;
}

void TWinHelpKeywordReader::ReadKKeywords(TKeywordsSink& Sink) {
    // Without a file name there is no place for a cache, and the sink is left as it came.
    if (reader_.HelpFileName().empty()) return;
    const std::filesystem::path cache = KeywordCachePath(NativePath(reader_.HelpFileName()));
    TDateTime cacheTime = 0;
    ComPtr<IHelpTopicTree> tree;
    // The cache is current when every source of the contents tree (the help file, its
    // contents files and its linked files) is older than the cache file.
    if (FileDateTime(cache, cacheTime) && reader_.GetContentsTree(tree) && tree && tree->IsOlderThan(cacheTime)) {
        // A failure while loading is not passed on; it leads to the rebuild below.
        try {
            std::ifstream in(cache, std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (!in.bad()) {
                Sink.LoadFromBytes(bytes);
                if (CacheBelongs(Sink)) return;
            }
        } catch (const std::exception&) {
        }
        // A refused cache has already put its content into the sink, and FillAll would add to it.
        Sink.Clear();
    }
    BuildKKeywords(Sink);
}

void TWinHelpKeywordReader::FillAll(bool KKeywords, TKeywordsSink& Sink) {
    FillKeywords(KKeywords ? KTree() : ATree(), KKeywords ? KData() : AData(), Sink);
    const std::int32_t linked = reader_.LinkedFileCount();
    for (std::int32_t i = 0; i < linked; ++i) {
        TWinHelpKeywordReader& other = reader_.LinkedFile(i).GetKeywordReader();
        // The linked reader fills from its own trees and under its own file name. FillKeywords is
        // called here, not FillAll, so the links of a linked file are not followed.
        other.FillKeywords(KKeywords ? other.KTree() : other.ATree(), KKeywords ? other.KData() : other.AData(), Sink);
    }
}

void TWinHelpKeywordReader::BuildKKeywords(TKeywordsSink& Sink) {
    FillAll(true, Sink);
    // Sorting before saving puts the sorted order into the cache as well, so a later load does not
    // need to sort.
    Sink.Sort();
    // Written whole and renamed into place, so that no reader ever sees half a cache.
    const std::filesystem::path cache = KeywordCachePath(NativePath(reader_.HelpFileName()));
    // When this write fails, the sink is already filled and sorted; the exception concerns the
    // cache alone.
    if (std::error_code ec = WriteWholeFile(cache, Sink.SaveToBytes(), TFileWriteMode::Replace))
        throw EStreamError(Format("Cannot create file \"%s\". %s", cache.string().c_str(), ec.message().c_str()));
}

void TWinHelpKeywordReader::ReadAKeywords(TKeywordsSink& Sink) { FillAll(false, Sink); }

std::filesystem::path KeywordCachePath(const std::filesystem::path& HelpFile) {
    const std::string name = HelpFile.filename().string();
    // A name without a "." is kept whole, because find then gives npos: Guide becomes Guide.IDS.
    return HelpFile.parent_path() / (name.substr(0, name.find('.')) + ".IDS");
}

bool FileDateTime(const std::filesystem::path& File, TDateTime& Time) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(File, ec)) return false;
    const auto stamp = std::filesystem::last_write_time(File, ec);
    if (ec) return false;
    const auto since = std::chrono::file_clock::to_sys(stamp).time_since_epoch();
    constexpr TDateTime kUnixEpoch = 25569.0;  // 1 January 1970
    // A TDateTime counts days, with the time of day as the fraction: 43200 seconds after the Unix
    // epoch, half a day, gives 25569.5.
    Time = kUnixEpoch + std::chrono::duration<double>(since).count() / 86400.0;
    return true;
}

}  // namespace kv
