// Where the system keeps its data and how help sites are looked up in it: the data
// folder and its three XML data files (made from kvResources when missing), the
// transformation documents of the tables, the help-site lookups over kvNodes.xml and
// kvSettings.xml, the supported help-file extensions and their format names, the theme
// folders, the log folder and the node path of a site in URLs.
//
// Folders answered here end with "/". Values stored in the data files may use "\" as a
// separator (files written on other systems); both separators are read, paths are built
// with "/". Site names, locales and setting values given to the lookups are compared as
// values in code and never become part of a query's text.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <memory>
#include <string>
#include <string_view>

#include "Sys/kvStringList.h"
#include "Sys/kvSysUtils.h"
#include "Text/kvText.h"

struct _xmlDoc;

namespace kv {

class TkvXPathEvaluator;

// A parsed XML document (libxml2); freed with its last reference.
using TXmlDocument = std::shared_ptr<_xmlDoc>;
// Element 0 reads an XML data file into table data, element 1 writes table data back.
using TXmlTransformationPair = std::array<TXmlDocument, 2>;

// Raised for an XML document that cannot be parsed.
KV_DECLARE_EXCEPTION(EDOMParseError, Exception);

class TkvCommonHelpers {
public:
    TkvCommonHelpers() = delete;

    // Paths and files.
    static std::filesystem::path ModuleFolder();
    // The data folder: "Data/" beside the module unless set otherwise.
    static std::filesystem::path DataFolder();
    // Sets the data folder ("\" read as "/", a trailing "/" added). The lookup
    // evaluators stay on the files they were made for: set the folder before the first
    // lookup.
    static void SetDataFolder(std::u16string_view folder);
    // The full path of a data file, made from kvResources first when it is missing.
    static std::filesystem::path UsersFile();
    static std::filesystem::path NodesFile();
    static std::filesystem::path SettingsFile();
    // When no file of that name exists, writes the kvResources item named by the full
    // path (folders made as needed) with the mode (less the umask); a missing or empty
    // item leaves the file missing. A file that appears meanwhile is left as it is.
    // File-system errors raise EFCreateError. kvUsers.xml is made readable by its owner
    // only: it holds the password digests.
    static void EnsureDataFile(const std::filesystem::path& fileName, unsigned mode = 0666);
    static std::filesystem::path ThemesFolder();
    static std::filesystem::path LogFolder();

    // Loads an XML document from the stream, without network access or DTD loading;
    // EDOMParseError (with reason, line and position) when it cannot be parsed.
    static TXmlDocument LoadXmlDocument(std::istream& stream);
    // The transformation documents of the three tables, from kvResources.
    static TXmlTransformationPair UsersTransformations();
    static TXmlTransformationPair NodesTransformations();
    static TXmlTransformationPair SettingsTransformations();

    // The two evaluators that the lookups read, over kvNodes.xml and kvSettings.xml of
    // the data folder at their first use.
    static std::shared_ptr<TkvXPathEvaluator> NodesEvaluator();
    static std::shared_ptr<TkvXPathEvaluator> SettingsEvaluator();

    // Help-site lookups (8-bit names and locales). A site is found by name and locale
    // without regard to case, else the site of that name marked isDefault="TRUE", else
    // the first site of that name.
    // The full path of the site's help file; empty when none, or when the stored folder
    // or file name would lead out of the data folder.
    static std::u16string NodeHelpFile(std::string_view name, std::string_view locale);
    // The name of the node that the lookup finds, as the file spells it; empty when no
    // site bears the name. An empty name stands for the main help site.
    static std::string NodeName(std::string_view name, std::string_view locale);
    // The theme id of the site; "0" when none is found.
    static std::string NodeSkin(std::string_view name, std::string_view locale);
    // The locales of every site of that name, in document order, duplicates kept.
    static std::unique_ptr<TStringList> NodeLocales(std::string_view name);
    // The distinct site names, sorted without regard to case.
    static std::unique_ptr<TStringList> NodeNames();
    // The number of sites that have a name.
    static int NodeCount();
    // The site that the name "default" stands for: the MainHelpSite setting when it
    // names a site, else the first site; empty when there is none.
    static std::string MainHelpSiteName();
    // Name, then "_" and Locale when Locale is not empty, then "/".
    static std::string NodePath(std::string_view name, std::string_view locale);
    // The pieces of a node path cut at "_" and line breaks ("/" skipped at the start of
    // a piece, quoted text not cut, empty pieces dropped).
    static std::unique_ptr<TStringList> SplitNodePath(std::string_view path);

    // Help files.
    static std::unique_ptr<TStringList> SupportedExtensions();
    static bool IsSupportedHelpFile(std::string_view fileName);
    // The format name of an extension (".hlp", ".CHM", ...); empty when not known.
    static std::string HelpFormatName(std::string_view extension);
    // A documentation page on the format of an extension: the setting of its format in
    // kvSettings.xml ("HelpFormatInfoWinHelp", "HelpFormatInfoHTMLHelp",
    // "HelpFormatInfoHelp2"); empty for an unknown extension or an unset setting.
    static std::string HelpFormatInfoLink(std::string_view extension);
    static std::string HelpFormatInfoSetting(std::string_view extension);

    // Themes.
    static std::unique_ptr<TStringList> BuiltInThemes();
    // The built-in themes, then "name=kv_name" for every custom theme folder.
    static std::unique_ptr<TStringList> ThemeList();
    // True when the id is one of ThemeList's (compared as it is); false for an empty id.
    static bool IsListedTheme(std::string_view themeId);
    // True for every id that is not a whole number other than -1.
    static bool IsCustomTheme(std::string_view themeId);
    // "kv_custom" and the first number from the theme count up that has no folder.
    static std::string NewCustomThemeId();

    // Whether a relative path stays inside the folder it is taken in: not empty, not
    // absolute (no leading "/" or "\", no ":"), no NUL, no "." or ".." segment, also
    // once percent-decoded; either separator counts.
    static bool IsContainedPath(std::string_view path);
    // Writes a file that does not exist yet: through a temporary name in its folder,
    // put in place only when no file of that name has appeared meanwhile (then that file
    // is kept and the answer is false). EFCreateError on file-system errors.
    static bool WriteNewFile(const std::filesystem::path& fileName, std::string_view bytes, unsigned mode = 0666);
};

// Start-up and shut-down of the unit: the default data folder, and the two lookup
// evaluators (made on first use) freed again.
void ProductCommonStartUp();
void ProductCommonShutDown();

}  // namespace kv
