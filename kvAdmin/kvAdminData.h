// The data module of every administration module set: the users, help-site and
// settings tables over their XML files in the data folder, and the rules of each table.
//
// Users: "AccessRights" is calculated from isAdmin ("Administrator" or empty) and sets
// isAdmin when written; a post or delete that would leave no enabled administrator is
// refused (logins compared as they are, case included). Help sites: names of letters,
// digits and "-" (never "default"), a locale of the locale list or none, one default
// locale per name, folder = name "\" locale with the files moved along on a rename and
// the folder deleted with its row; new sites get their defaults; a changed theme must be
// a listed one and a changed primary file one of the site's help files; the sites follow
// a rename of their theme, and a theme's sites are looked up under the table's lock
// before it goes. Settings: one row per id; the main help site follows its site's rename
// and is cleared with its last locale. Every post and delete rewrites the table's file
// at once, and only then are site folders moved or deleted; paths made from a stored
// folder must lie strictly inside the data folder with every link resolved, or no file
// is touched, and a site folder that is a link is removed as a link. A rename moves the
// folder by one rename after the row has recorded where it came from ("movedFrom"): a
// move that a crash cut off is finished when the table is next opened. Folders that a
// move or delete leaves empty go too.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Data/kvTable.h"
#include "Web/kvWebModules.h"
#include "Web/kvWebRequestHandler.h"
#include "kvDataSetAccess.h"
#include "kvXmlxform.h"

namespace kv {

inline constexpr const char* SSiteNameDefault = "Site name cannot be 'default'.";
inline constexpr const char* SSiteNameEmpty = "Site name is empty.";
inline constexpr const char* SSiteNameInvalid =
    "Site name contains invalid characters. Only letters, digits and minus sign are allowed.";
inline constexpr const char* SSiteLocaleUnknown = "The locale '%s' is not a known locale.";
inline constexpr const char* SDefaultLocaleDefined = "Default locale of the help site is already defined,<li>and set to '%s'.";
inline constexpr const char* SSiteFolderExists = "A help site with specified name and locale already exists.";
inline constexpr const char* SSiteKeyViolation =
    "A help site with the same name and locale already exists, or <li> you are trying to specify another default "
    "locale of the help site.";
inline constexpr const char* SLastAdministrator = "Cannot delete the last administrator.";
inline constexpr const char* SLastAdministratorDisabled = "Cannot disable the last administrator.";
inline constexpr const char* MainHelpSiteSetting = "MainHelpSite";
inline constexpr const char* SSiteFolderOutside = "The folder of the help site would lie outside the data folder.";
inline constexpr const char* SSiteFolderNotMoved = "The folder of the help site could not be moved from '%s' to '%s'. %s";
inline constexpr const char* SSiteThemeUnknown = "The theme '%s' is not one of the listed themes.";
inline constexpr const char* SSitePrimaryFileUnknown = "The file '%s' is not one of the help files of the site.";

class TkvDataModule : public web::TWebDataModule {
public:
    // Called between recording a site's move in the table and moving its folder; for
    // the tests that cut a rename off there.
    static inline void (*BeforeSiteMove)() = nullptr;

    explicit TkvDataModule(web::TWebModuleList& owner);
    ~TkvDataModule() override;

    TkvXMLTransformProvider UsersXMLTransformProvider, NodesXMLTransformProvider, SettingsXMLTransformProvider;
    TTable cdsUsers, cdsNodes, cdsSettings;
    std::unique_ptr<TkvDataSetAccess> UsersAccess, NodesAccess, SettingsAccess;

    // "name=locale" of every site marked default, as the table was last opened.
    std::vector<std::string> DefaultLocales;
    // The logins of the enabled administrators, as the table stands.
    std::vector<std::string> AdminLogins;
    std::filesystem::path PendingFolder;
    bool NewRowIsDefault = false;
    std::string PostedId;
    bool CalcGuard = false;
    // The theme whose art files the theme pages work on.
    std::string ArtThemeId;

    std::string GetSetting(const std::string& key);
    void SetSetting(const std::string& key, const std::string& value);
    // True when an enabled administrator exists (the table refreshed first).
    bool HasEnabledAdministrator();

    // The themes of the help sites. Each runs under the sites table's write lock, the
    // table refreshed, so that no site takes or leaves the theme meanwhile.
    // F gets the sites whose theme is Id ("name (locale)", or "name" without a locale).
    void WithSitesOfTheme(const std::string& id, const std::function<void(const std::vector<std::string>&)>& f);
    // Runs RenameFolder, then gives every site whose theme is OldId the theme NewId,
    // written in one pass without the checks of a site's own post (a site stored with
    // a locale the list no longer has still follows). When the write fails, RenameBack
    // runs and the failure passes on; the stored rows are then unchanged.
    void RenameSitesTheme(const std::string& oldId, const std::string& newId, const std::function<void()>& renameFolder,
                          const std::function<void()>& renameBack);

    // The site folder a stored folder value names ("name\locale"); empty when the value
    // is empty or would not lie strictly inside the data folder, links resolved.
    static std::filesystem::path SiteFolderPath(const std::string& folder);
    // The folder value's path when it is itself a link whose place (its parent folder,
    // links resolved) lies inside the data folder; empty otherwise.
    static std::filesystem::path SiteFolderLink(const std::string& folder);
    // A user row without an "enabled" value (older files) counts as enabled.
    static bool UserEnabled(const TTable& users);

    // Moves the site folder Old to New by one rename (New's parents made when
    // missing), then removes the folders above Old that it left empty. False when Old
    // is gone or New exists (nothing is done), raises when the rename fails.
    static bool MoveSiteFolder(const std::filesystem::path& oldFolder, const std::filesystem::path& newFolder);
    // Removes the folder and each folder above it, up to the data folder, while empty.
    static void RemoveEmptyFolders(const std::filesystem::path& folder);
    static void CheckSiteName(const std::string& name);
    static void CheckSiteLocale(const std::string& locale);

private:
    void WireUsers();
    void WireNodes();
    void WireSettings();
    static void ApplyTable(TTable& table);
    void CollectAdminLogins();
    bool IsLastAdministrator(const std::string& login) const;
    void CheckDefaultLocale();
    void CheckSiteValues();
    void UpdateSiteFolder();
    void FinishSiteMoves();
    void SiteRenamed(const std::string& oldName, const std::string& newName);
    void SiteDeleted(const std::string& name);
    bool HasSiteNamed(const std::string& name);
    // The old name of the row posted last, while its post is applied.
    std::string postedOldName_;
    bool finishingMove_ = false;
    std::string deletedName_;
};

// Runs F on the access object's table, refreshed, under the table's write lock; an edit
// or insert that F leaves open when it fails is cancelled.
template <class F>
void ChangeTable(TkvDataSetAccess& access, F f) {
    TkvDataSetAccess::TWriteGuard guard(access);
    access.Refresh();
    TTable& table = access.Table();
    try {
        f(table);
    } catch (...) {
        if (table.State() == TDataSetState::dsEdit || table.State() == TDataSetState::dsInsert) table.Cancel();
        throw;
    }
}

// The data module of the module set that serves the current request; none outside one.
TkvDataModule* CurrentDataModule();
// Serialises the destruction of data modules.
std::mutex& DestroyLock();

// Registers the data module with the request handler, and points the crash reports at
// the log folder.
void kvAdminDataStartUp(web::TWebRequestHandler& handler);

}  // namespace kv
