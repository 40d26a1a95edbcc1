/*
 * Answers a web extension's questions about its help sites, mostly by turning a site name into the
 * form TkvCommonHelpers expects and passing the call on. Theme files take a longer path: the
 * site's skin and a part name become a path in ThemeFilePath, the file access object is asked to
 * ensure that file, and its callback writes the built-in part from the resource library. Opening a
 * themed file and unpacking the built-in themes share that path. A global pointer behind a mutex
 * holds the manager, and callers keep it alive through their own references.
 */
#include "kvConfigManager.h"

#include <fstream>
#include <mutex>

#include "Sys/kvPaths.h"
#include "kvCommon.h"
#include "kvFileAccess.h"
#include "kvProductCommon.h"
#include "kvResources.h"

namespace fs = std::filesystem;

namespace kv {

namespace {

constexpr char16_t kDefaultNodeName[] = u"default";

// Folds only A to Z, so the result does not depend on the process locale: "Default" and "DEFAULT"
// match. A name of another length, the empty one included, fails before the loop.
bool IsDefaultNodeName(std::u16string_view name) {
    std::u16string_view expected = kDefaultNodeName;
    if (name.size() != expected.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char16_t c = name[i] >= u'A' && name[i] <= u'Z' ? static_cast<char16_t>(name[i] - u'A' + u'a') : name[i];
        if (c != expected[i]) return false;
    }
    return true;
}

// The site that a name stands for: "default" is the main help site.
std::string SiteOf(const WideString& name) {
    return IsDefaultNodeName(name) ? TkvCommonHelpers::MainHelpSiteName() : WideToAnsi(name);
}

// Writes one part of a built-in theme from kvResources; nothing when the library lacks
// it. A file that exists meanwhile is kept.
void WriteThemePart(const std::string& theme, const std::string& part, const fs::path& path) {
    // With an empty theme id the library is asked for the bare part name, otherwise for
    // "theme/part".
    std::string item = theme.empty() ? part : theme + "/" + part;
    const void* data = nullptr;
    std::int32_t size = 0;
    if (!kvGetThemePart(item.c_str(), &data, &size)) return;
    // Hands the library's buffer back on every way out, including the throw below. It is set up
    // after the lookup has succeeded, so a failed lookup releases nothing.
    struct Release {
        const void** data;
        ~Release() { kvFreeThemePart(data); }
    } release{&data};
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec)
        throw EFCreateError(Format("Cannot create file \"%s\". %s", path.string().c_str(), ec.message().c_str()));
    // A part without bytes still reaches WriteNewFile, with an empty view.
    std::string_view bytes;
    if (data && size > 0) bytes = std::string_view(static_cast<const char*>(data), static_cast<std::size_t>(size));
    TkvCommonHelpers::WriteNewFile(path, bytes);
}

class TkvConfigManager final : public ComObject<IkvConfigManager> {
public:
    void SetDataFolder(const WideString& Folder) override { TkvCommonHelpers::SetDataFolder(Folder); }

    void GetDefaultNodeName(WideString& Name) override { Name = kDefaultNodeName; }

    void GetNodeHelpFile(const WideString& Name, const AnsiString& Locale, WideString& FileName) override {
        FileName = TkvCommonHelpers::NodeHelpFile(SiteOf(Name), Locale);
    }

    void GetNodeName(const WideString& Name, const AnsiString& Locale, WideString& StoredName) override {
        // An empty name skips SiteOf and is passed on empty, because SiteOf maps only "default" to
        // the main help site.
        StoredName = AnsiToWide(TkvCommonHelpers::NodeName(Name.empty() ? std::string() : SiteOf(Name), Locale));
    }

    std::unique_ptr<std::istream> OpenThemedFile(const WideString& Name, const AnsiString& Locale,
                                                 const AnsiString& FileName) override {
        std::string theme = TkvCommonHelpers::NodeSkin(SiteOf(Name), Locale);
        std::string part = FileName.empty() ? std::string("index.html") : FileName;
        fs::path path = ThemeFilePath(theme, part);
        // An empty path is ThemeFilePath's refusal. It has to be caught before EnsureFile, which
        // may write to the path it is given.
        if (path.empty())
            throw EFOpenError(Format("Cannot open file \"%s\". The name leads out of the theme's folder",
                                     part.c_str()));
        // The callback in FileAccess reads these three values by position: theme, part, full path.
        // Change both places together.
        FileAccess().EnsureFile(path, {theme, AnsiToWide(part), Utf8ToWide(path.string())});
        std::error_code ec;
        auto stream = std::make_unique<std::ifstream>();
        // A folder or a missing file leaves the stream closed, so the single is_open check below
        // covers these cases as well as a failed open.
        if (fs::is_regular_file(path, ec)) stream->open(path, std::ios::in | std::ios::binary);
        if (!stream->is_open())
            throw EFOpenError(Format("Cannot open file \"%s\". No such file", path.string().c_str()));
        return stream;
    }

    std::int32_t GetListLimit() override { return 100; }
    std::int32_t GetIndexPageSize() override { return 25; }
    std::unique_ptr<TStringList> GetNodeNames() override { return TkvCommonHelpers::NodeNames(); }
    std::unique_ptr<TStringList> GetNodeLocales(const AnsiString& Name) override {
        return TkvCommonHelpers::NodeLocales(Name);
    }
    std::int32_t GetNodeCount() override { return TkvCommonHelpers::NodeCount(); }

    void ExtractBuiltInThemes() override {
        auto themes = TkvCommonHelpers::BuiltInThemes();
        for (int i = 0; i < themes->Count(); ++i) ExtractTheme(themes->ValueFromIndex(i));
    }

private:
    // Writes every part of the theme that has no file yet, under the file access's
    // lock; existing files (edited ones among them) are kept.
    void ExtractTheme(const std::string& theme) {
        TStringList parts;
        // A null list of names leaves parts empty, and the loop then does nothing.
        if (const char* names = kvGetThemeParts(theme.c_str())) parts.SetText(names);
        for (int i = 0; i < parts.Count(); ++i) {
            fs::path path = ThemeFilePath(theme, parts[i]);
            // A part whose path is refused is passed over and the rest still get written, whereas
            // OpenThemedFile raises for such a name.
            if (!path.empty()) FileAccess().EnsureFile(path, {theme, AnsiToWide(parts[i]), Utf8ToWide(path.string())});
        }
    }

    // Makes the file access object on first use. call_once lets concurrent first callers wait
    // until the callback is in place, and if the setup throws, the next call tries again.
    TkvFileAccess& FileAccess() {
        std::call_once(fileAccessMade_, [this] {
            fileAccess_ = std::make_unique<TkvFileAccess>();
            fileAccess_->TrackChanges = false;
            fileAccess_->OnRegenerate = [](const fs::path&, const std::vector<TVarRec>& args) {
                // The third value is read below, so a shorter list is ignored.
                if (args.size() < 3) return;
                WriteThemePart(TkvHelpers::VarRecToString(args[0]), TkvHelpers::VarRecToString(args[1]),
                               NativePath(TkvHelpers::VarRecToWideString(args[2])));
            };
        });
        return *fileAccess_;
    }

    std::once_flag fileAccessMade_;
    std::unique_ptr<TkvFileAccess> fileAccess_;
};

std::mutex managerLock;
ComPtr<IkvConfigManager> manager;

}  // namespace

fs::path ThemeFilePath(std::string_view themeId, std::string_view partName) {
    // The theme id must be a single folder name, so a slash of either kind refuses it; a part name
    // may have subfolders. The id "a/b" gives an empty path, while "img/x.png" as a part goes on
    // to the containment check.
    if (themeId.find_first_of("/\\") != std::string_view::npos || !TkvCommonHelpers::IsContainedPath(themeId) ||
        !TkvCommonHelpers::IsContainedPath(partName))
        return {};
    return TkvCommonHelpers::ThemesFolder() / std::string(themeId) / TkvFileHelpers::NormalizeSlashes(partName);
}

ComPtr<IkvConfigManager> ConfigManager() {
    std::lock_guard guard(managerLock);
    // Test and creation happen under one lock, so two first callers get the same object. A call
    // after ConfigManagerShutDown makes a new manager.
    if (!manager) manager = MakeCom<TkvConfigManager>();
    return manager;
}

void ConfigManagerStartUp() { ConfigManager(); }

void ConfigManagerShutDown() {
    // The manager is released once the lock is, and freed with its last reference.
    ComPtr<IkvConfigManager> last;
    std::lock_guard guard(managerLock);
    last = std::move(manager);
}

}  // namespace kv
