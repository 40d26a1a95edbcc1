// Routines that both web extensions share: the module folder, name=value lookups,
// hashes and new ids, open-array text, the locale table and list, file and folder
// listings, whole-file reading and writing, tree operations, file sizes and their
// display text, the owning string list, the file-state record and the string map.
//
// Paths are std::filesystem paths (UTF-8); folder paths that these routines answer end
// with a separator. Stored paths written with "\" are read with either separator.
#pragma once

#include <cstdint>
#include <filesystem>
#include <istream>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Com/kvCom.h"
#include "Sys/kvFileStream.h"
#include "Sys/kvStringList.h"
#include "Sys/kvSysUtils.h"

namespace kv::res {
struct TkvResourceItem;
}

namespace kv {

// Errors of file streams (EFileStreamError and EFOpenError are the file stream's), of
// the module's own resources and of the string map.
KV_DECLARE_EXCEPTION(EFCreateError, EFileStreamError);
KV_DECLARE_EXCEPTION(EResNotFound, Exception);
KV_DECLARE_EXCEPTION(EBucketList, Exception);

// File attributes as the listings report and filter them.
inline constexpr int faReadOnly = 0x01;
inline constexpr int faHidden = 0x02;  // a name that begins with "."
inline constexpr int faSysFile = 0x04;
inline constexpr int faVolumeID = 0x08;
inline constexpr int faDirectory = 0x10;
inline constexpr int faArchive = 0x20;  // every entry that is not a folder
inline constexpr int faAnyFile = 0x3F;

// The state of one directory entry as a listing found it.
struct TSearchRec {
    std::string Name;  // the entry's name, without folder
    std::int64_t Size = 0;
    int Attr = 0;
    std::int64_t WriteTime = 0;   // last modification, nanoseconds since the epoch
    std::int64_t ChangeTime = 0;  // last status change, nanoseconds since the epoch
};

// Fills Rec from the entry at Path; false when there is none.
bool FindEntry(const std::filesystem::path& path, TSearchRec& rec);

// A remembered file state, attached to listing lines and kept by the file access.
class TSearchObject : public TObject {
public:
    explicit TSearchObject(TSearchRec rec) : SearchRec(std::move(rec)) {}
    // True when the given state agrees with the held one in write time, size,
    // attributes, name (without regard to case) and change time.
    bool SameState(const TSearchRec& rec) const;

    TSearchRec SearchRec;
};

// A string list that owns the objects attached to its lines through AddObject with a
// unique_ptr: they are freed with the list. Deleting or clearing lines leaves the
// objects alive until the list goes.
class TOwnedStringList : public TStringList {
public:
    using TStringList::AddObject;
    int AddObject(std::string line, std::unique_ptr<TObject> object);
    ~TOwnedStringList() override;

private:
    std::vector<std::unique_ptr<TObject>> owned_;
};

// One element of an open array of arguments.
struct TCurrency {
    std::int64_t Scaled = 0;  // the amount times 10000
};
struct TClassRef {
    std::string Name;
};
using TVarRec = std::variant<std::monostate,  // pointer, interface, wide C string: no text
                             std::int32_t, std::int64_t, bool, char, char16_t, long double, TCurrency,
                             std::string, std::u16string, const char*, const TObject*, TClassRef>;

class TkvHelpers {
public:
    TkvHelpers() = delete;

    // The folder of the shared object (or program) that holds this code, ending in "/".
    static std::filesystem::path ModuleFolder();
    // The name part of the first "name=value" line whose value equals Value exactly.
    static std::string NameForValue(const TStringList& lines, std::string_view value);
    // h := (h * 64 + byte) mod 30853 over the bytes: 0 .. 30852, 0 for the empty text.
    static std::int32_t StringHash(std::string_view text);
    // The same hash over the 16 bytes of a GUID as it lies in memory.
    static std::int32_t GuidHash(const GUID& guid);
    // A random (version 4) GUID.
    static GUID NewGuid();
    // A new help-site id: the product of the hashes of two new GUIDs.
    static std::int64_t NewId64();
    static std::string VarRecToString(const TVarRec& arg);
    static std::u16string VarRecToWideString(const TVarRec& arg);

    // The module's own resources, which the module registers at start-up; ResourceStream
    // answers a new read-only stream over one of them, or raises EResNotFound.
    static void SetModuleResources(std::span<const res::TkvResourceItem> items);
    static std::unique_ptr<std::istream> ResourceStream(std::string_view name);
    // The display name of the first locale of the locale list whose code equals Code.
    static std::string LocaleNameOfCode(std::string_view code);
};

class TkvLocaleHelpers {
public:
    TkvLocaleHelpers() = delete;

    // Information kinds that LocaleInfoText answers.
    static constexpr int LOCALE_SLANGUAGE = 0x0002;
    static constexpr int LOCALE_SNATIVELANGNAME = 0x0004;
    static constexpr int LOCALE_SCOUNTRY = 0x0006;
    static constexpr int LOCALE_SNATIVECTRYNAME = 0x0008;
    static constexpr int LOCALE_SISO639LANGNAME = 0x0059;
    static constexpr int LOCALE_SISO3166CTRYNAME = 0x005A;
    static constexpr int LOCALE_SENGLANGUAGE = 0x1001;
    static constexpr int LOCALE_SENGCOUNTRY = 0x1002;

    // The Windows locale ids of the locale list, in table order.
    static std::span<const std::uint32_t> LocaleTable();
    // The text of one kind of information about a locale id, in UTF-8; empty when the
    // locale or the kind is not known.
    static std::string LocaleInfoText(std::uint32_t locale, int infoType);
    // "language-COUNTRY" by ISO 639 and ISO 3166; empty when either part is empty.
    static std::string IsoLocaleName(std::uint32_t locale);
    // "English language (English country)"; empty when either part is empty; a
    // country name longer than 35 characters is cut (CutCountryName, which counts
    // characters of UTF-8 text).
    static std::string LocaleDisplayName(std::uint32_t locale);
    static std::string CutCountryName(std::string_view country);
    // A new sorted copy of the process-wide locale list ("display name=code" lines,
    // names in UTF-8, the code in lower case, each code once), built once on first use.
    static std::unique_ptr<TStringList> BuildLocaleList();
};

// Options of the listings.
inline constexpr std::uint8_t kvListNamesOnly = 1;  // lines are names, not full paths
inline constexpr std::uint8_t kvListKeepState = 2;  // each line carries a TSearchObject

class TkvFileHelpers {
public:
    TkvFileHelpers() = delete;

    // The files (ListFiles) or sub-folders (ListFolders, "." and ".." included when the
    // mask matches them) of a folder whose names match the mask ("*", "?", without
    // regard to case), in the order the file system gives; empty for a missing folder.
    // Attributes filters as a file search does: folders only with faDirectory, names
    // beginning with "." only with faHidden.
    static std::unique_ptr<TOwnedStringList> ListFiles(const std::filesystem::path& folder, std::string_view mask,
                                                       std::uint8_t options, int attributes);
    static std::unique_ptr<TOwnedStringList> ListFolders(const std::filesystem::path& folder, std::string_view mask,
                                                         std::uint8_t options, int attributes);
    // Every "\" turned into the native "/".
    static std::string NormalizeSlashes(std::string_view path);
    // The whole file; empty when it cannot be read.
    static std::string ReadFileText(const std::filesystem::path& fileName);
    // Writes the whole file at once: to a temporary file in its folder, flushed to the
    // disk, then renamed over the old file, so that readers see the old file or the new
    // one and a crash or a full disk leaves the old one. A file that exists keeps its
    // permission bits; a new file gets NewFileMode less the umask. EFCreateError on
    // failure, the temporary file removed.
    static void WriteFileText(const std::filesystem::path& fileName, std::string_view text,
                              unsigned newFileMode = 0666);
    static bool DeleteTree(const std::filesystem::path& path);
    // Copy and move: onto a folder that exists, the source goes inside it.
    static bool CopyTree(const std::filesystem::path& source, const std::filesystem::path& destination);
    static bool MoveTree(const std::filesystem::path& source, const std::filesystem::path& destination);
    // The size of a file (0 for a folder), -1 when there is none.
    static std::int64_t FileSizeOf(const std::filesystem::path& fileName);
    // "-", "1&nbsp;byte", "N&nbsp;bytes", then KB, MB and GB with up to two decimals.
    static std::string SizeText(std::int64_t size);
    static std::int64_t ListItemSize(const TStringList& list, int index);
    static std::int64_t SearchRecSize(const TSearchRec& rec) { return rec.Size; }
    // Whether a configured path is to be taken relative to the module folder.
    static bool IsRelativePath(std::u16string_view path);
};

// A chained hash map from 8-bit strings to pointers it does not own. Keys are compared
// byte by byte. Not guarded: its owner serialises access.
class TStringMap {
public:
    struct Entry {
        std::string Key;
        void* Value = nullptr;
        std::unique_ptr<Entry> Next;
    };
    using BucketArray = std::vector<std::unique_ptr<Entry>>;

    // A negative capacity raises EAssertionFailed.
    explicit TStringMap(int capacity);
    ~TStringMap();
    TStringMap(const TStringMap&) = delete;
    TStringMap& operator=(const TStringMap&) = delete;

    // Adds the pair and answers Value; a key held already raises EListError.
    void* Add(std::string_view key, void* value);
    bool Find(std::string_view key, void*& value) const;
    bool Exists(std::string_view key) const;
    // Answers the removed entry's value, null when the key is absent.
    void* Remove(std::string_view key);
    void Clear();
    std::unique_ptr<class TStringMapIterator> GetIterator() const;

    int Count() const noexcept { return count_; }
    int Capacity() const noexcept { return capacity_; }
    int Threshold() const noexcept { return threshold_; }
    static std::uint32_t HashOf(std::string_view key) noexcept;

private:
    friend class TStringMapIterator;
    std::size_t BucketOf(std::string_view key) const noexcept;
    void Grow();

    std::shared_ptr<BucketArray> buckets_;
    int count_ = 0;
    int capacity_ = 0;
    int threshold_ = 0;
    float loadFactor_ = 0.5f;
};

class TCustomBucketListIterator {
public:
    virtual ~TCustomBucketListIterator() = default;
    virtual bool HasNext() = 0;
};

// Walks the entries bucket by bucket from the highest bucket down, each chain from its
// head. The map must not change meanwhile.
class TStringMapIterator : public TCustomBucketListIterator {
public:
    explicit TStringMapIterator(const TStringMap& map);
    bool HasNext() override;
    // The next pair; EBucketList "No more entries left" when none is left.
    void Next(std::string& key, void*& value);

private:
    std::shared_ptr<const TStringMap::BucketArray> buckets_;
    int index_;
    const TStringMap::Entry* current_ = nullptr;
};

}  // namespace kv
