// The configuration manager of a web extension: its data folder, the help file of a
// site, the files of a site's theme (written from kvResources the first time they are
// asked for), the lists of sites and locales, and the unpacking of the built-in themes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <istream>
#include <memory>
#include <string_view>

#include "Com/kvCom.h"
#include "Sys/kvStringList.h"
#include "Text/kvText.h"

namespace kv {

struct IkvConfigManager : IUnknown {
    static constexpr GUID IID = MakeGUID("{95A33E7A-6201-47FB-BFA5-2B9491344B89}");
    using Parent = IUnknown;

    virtual void SetDataFolder(const WideString& Folder) = 0;
    // Always "default": the site name that stands for the main help site.
    virtual void GetDefaultNodeName(WideString& Name) = 0;
    // The full path of the site's help file ("default", in any case, names the main
    // help site); empty when the site has none.
    virtual void GetNodeHelpFile(const WideString& Name, const AnsiString& Locale, WideString& FileName) = 0;
    // The name of the site as kvNodes.xml spells it, whatever the case of Name: the
    // name of the node that Name and Locale find ("default", in any case, and an empty
    // name stand for the main help site); empty when no site bears the name.
    virtual void GetNodeName(const WideString& Name, const AnsiString& Locale, WideString& StoredName) = 0;
    // A stream for reading the file of that name ("index.html" when empty) in the
    // folder of the site's theme; a missing part of a built-in theme is written from
    // kvResources first. Raises EFOpenError when the file cannot be opened or its name
    // would leave the theme's folder. The caller owns the stream.
    virtual std::unique_ptr<std::istream> OpenThemedFile(const WideString& Name, const AnsiString& Locale,
                                                         const AnsiString& FileName) = 0;
    virtual std::int32_t GetListLimit() = 0;
    // The number of keywords on one page of the index.
    virtual std::int32_t GetIndexPageSize() = 0;
    // The distinct site names, sorted; the locales of the sites of one name.
    virtual std::unique_ptr<TStringList> GetNodeNames() = 0;
    virtual std::unique_ptr<TStringList> GetNodeLocales(const AnsiString& Name) = 0;
    virtual std::int32_t GetNodeCount() = 0;
    // Writes every missing part of the built-in themes; existing files are kept.
    virtual void ExtractBuiltInThemes() = 0;

protected:
    ~IkvConfigManager() = default;
};

// The path of a part of a theme: the themes folder, the theme id, the part name ("\"
// read as "/"). Empty when the id or the part name would leave the theme's folder.
std::filesystem::path ThemeFilePath(std::string_view themeId, std::string_view partName);

// The process-wide manager: made by ConfigManagerStartUp (or the first call) and
// released by ConfigManagerShutDown; freed with its last reference.
ComPtr<IkvConfigManager> ConfigManager();
void ConfigManagerStartUp();
void ConfigManagerShutDown();

}  // namespace kv
