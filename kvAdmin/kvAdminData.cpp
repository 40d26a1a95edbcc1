#include "kvAdminData.h"

#include <algorithm>
#include <system_error>

#include "Text/kvText.h"
#include "Web/kvWebContext.h"
#include "Web/kvWebRequestHandler.h"
#include "dqExWatcher.h"
#include "kvCommon.h"
#include "kvException.h"
#include "kvProductCommon.h"

namespace fs = std::filesystem;

namespace kv {

namespace {

void BindProvider(TkvXMLTransformProvider& provider, TTable& table, const TXmlTransformationPair& rules,
                  const fs::path& file) {
    provider.TransformRead().TransformationDom = rules[0];
    provider.TransformWrite().TransformationDom = rules[1];
    provider.SetXMLDataFile(file.string());
    table.SetProvider(&provider);
}

void RebindWatcher() {
    if (TkvExceptionManager* manager = GetExceptionManager()) manager->RebindWatcher();
}

// Walks the rows with the cursor and puts it back on the row it stood on.
template <class F>
void ForEachRow(TTable& table, F f) {
    const int shown = table.RecNo();
    for (table.First(); !table.Eof(); table.Next()) f();
    if (shown > 0 && shown <= table.RecordCount()) table.SetRecNo(shown);
    else table.First();
}

}  // namespace

std::mutex& DestroyLock() {
    static std::mutex lock;
    return lock;
}

TkvDataModule::TkvDataModule(web::TWebModuleList& owner) : web::TWebDataModule(owner) {
    Name = "kvDataModule";
    RebindWatcher();
    BindProvider(UsersXMLTransformProvider, cdsUsers, TkvCommonHelpers::UsersTransformations(),
                 TkvCommonHelpers::UsersFile());
    BindProvider(NodesXMLTransformProvider, cdsNodes, TkvCommonHelpers::NodesTransformations(),
                 TkvCommonHelpers::NodesFile());
    BindProvider(SettingsXMLTransformProvider, cdsSettings, TkvCommonHelpers::SettingsTransformations(),
                 TkvCommonHelpers::SettingsFile());
    UsersAccess = std::make_unique<TkvDataSetAccess>(UsersXMLTransformProvider.XMLDataFile(), cdsUsers);
    NodesAccess = std::make_unique<TkvDataSetAccess>(NodesXMLTransformProvider.XMLDataFile(), cdsNodes);
    SettingsAccess = std::make_unique<TkvDataSetAccess>(SettingsXMLTransformProvider.XMLDataFile(), cdsSettings);
    WireUsers();
    WireNodes();
    WireSettings();
    OnActivate = [](web::TWebModule&) { RebindWatcher(); };
}

TkvDataModule::~TkvDataModule() {
    std::lock_guard lock(DestroyLock());
    TdqExceptWatcher* watcher = GetExceptionWatcher();
    const bool wasActive = watcher && watcher->Active();
    if (wasActive) watcher->SetActive(false);
    for (auto* access : {&UsersAccess, &NodesAccess, &SettingsAccess}) {
        try {
            if (*access) (*access)->SetDestroying();
            access->reset();
        } catch (...) {
        }
    }
    if (wasActive) watcher->SetActive(true);
}

void TkvDataModule::ApplyTable(TTable& table) {
    table.ApplyUpdates(0);
}

// --- Users ---------------------------------------------------------------------------

bool TkvDataModule::UserEnabled(const TTable& users) {
    const TField& enabled = users.FieldByName("enabled");
    return enabled.IsNull() || enabled.AsBoolean();
}

void TkvDataModule::CollectAdminLogins() {
    AdminLogins.clear();
    ForEachRow(cdsUsers, [this] {
        if (cdsUsers.FieldByName("isAdmin").AsBoolean() && UserEnabled(cdsUsers))
            AdminLogins.push_back(cdsUsers.FieldByName("login").AsString());
    });
}

bool TkvDataModule::IsLastAdministrator(const std::string& login) const {
    // Logins are told apart by case everywhere else (a login, a lookup), so here too:
    // "Admin" beside the administrator "admin" is another user.
    return AdminLogins.size() <= 1 && std::find(AdminLogins.begin(), AdminLogins.end(), login) != AdminLogins.end();
}

void TkvDataModule::WireUsers() {
    TField& rights = cdsUsers.AddCalculatedField({"AccessRights", TFieldType::ftString, 64, false});
    cdsUsers.AfterOpen = [this](TTable&) { CollectAdminLogins(); };
    cdsUsers.OnCalcFields = [this, &rights](TTable& t) {
        if (!CalcGuard) rights.SetAsString(t.FieldByName("isAdmin").AsBoolean() ? "Administrator" : "");
    };
    rights.OnChange = [this](TField& f) {
        CalcGuard = true;
        try {
            const std::string text = f.AsString();
            f.DataSet().FieldByName("isAdmin").SetAsBoolean(!text.empty() &&
                                                            std::string("Administrator").find(text) != std::string::npos);
        } catch (...) {
            CalcGuard = false;
            throw;
        }
        CalcGuard = false;
    };
    cdsUsers.BeforePost = [this](TTable& t) {
        // A new row takes no administrator away.
        if (t.State() == TDataSetState::dsInsert || !IsLastAdministrator(t.FieldByName("login").AsString())) return;
        if (!t.FieldByName("isAdmin").AsBoolean()) throw Exception(SLastAdministrator);
        if (!UserEnabled(t)) throw Exception(SLastAdministratorDisabled);
    };
    cdsUsers.BeforeDelete = [this](TTable& t) {
        if (IsLastAdministrator(t.FieldByName("login").AsString())) throw Exception(SLastAdministrator);
    };
    cdsUsers.AfterPost = cdsUsers.AfterDelete = [this](TTable& t) {
        ApplyTable(t);
        CollectAdminLogins();
    };
}

bool TkvDataModule::HasEnabledAdministrator() {
    TkvDataSetAccess::TReadGuard guard(*UsersAccess);
    UsersAccess->Refresh();
    return !AdminLogins.empty();
}

// --- Help sites ----------------------------------------------------------------------

void TkvDataModule::CheckSiteName(const std::string& name) {
    if (AsciiSameText(name, "default")) throw Exception(SSiteNameDefault);
    if (name.empty()) throw Exception(SSiteNameEmpty);
    for (unsigned char c : name)
        if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
            throw Exception(SSiteNameInvalid);
}

void TkvDataModule::CheckSiteLocale(const std::string& locale) {
    if (locale.empty()) return;
    std::unique_ptr<TStringList> locales = TkvLocaleHelpers::BuildLocaleList();
    for (int i = 0; i < locales->Count(); ++i)
        if (AsciiSameText(locales->ValueFromIndex(i), locale)) return;
    throw Exception(Format(SSiteLocaleUnknown, locale.c_str()));
}

namespace {

fs::path WithoutTrailingSeparator(fs::path path) {
    while (!path.empty() && !path.has_filename() && path.has_parent_path() && path != path.root_path())
        path = path.parent_path();
    return path;
}

// Every link of the parts that exist resolved; empty when that fails.
fs::path RealPath(const fs::path& path) {
    std::error_code ec;
    fs::path real = fs::weakly_canonical(path, ec);
    return ec ? fs::path() : WithoutTrailingSeparator(real);
}

fs::path LexicalDataFolder() { return WithoutTrailingSeparator(TkvCommonHelpers::DataFolder().lexically_normal()); }

fs::path RealDataFolder() {
    fs::path real = RealPath(TkvCommonHelpers::DataFolder());
    return real.empty() ? LexicalDataFolder() : real;
}

// Inner is a proper part below Outer.
bool StrictlyInside(const fs::path& inner, const fs::path& outer) {
    const fs::path relative = inner.lexically_relative(outer);
    return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

// The folder value's path inside the data folder, links not resolved; empty when it
// would not lie strictly inside it.
fs::path LexicalSiteFolder(const std::string& folder) {
    if (folder.empty() || !TkvCommonHelpers::IsContainedPath(folder)) return {};
    const fs::path data = LexicalDataFolder();
    const fs::path path = WithoutTrailingSeparator((data / TkvFileHelpers::NormalizeSlashes(folder)).lexically_normal());
    return StrictlyInside(path, data) ? path : fs::path();
}

bool EntryExists(const fs::path& path) {
    std::error_code ec;
    return !path.empty() && fs::exists(fs::symlink_status(path, ec));
}

std::string StoredText(const TField& field) {
    const TFieldValue& v = field.OldValue();
    return v ? *v : std::string();
}

}  // namespace

fs::path TkvDataModule::SiteFolderPath(const std::string& folder) {
    const fs::path path = LexicalSiteFolder(folder);
    if (path.empty()) return {};
    const fs::path real = RealPath(path);
    return !real.empty() && StrictlyInside(real, RealDataFolder()) ? path : fs::path();
}

fs::path TkvDataModule::SiteFolderLink(const std::string& folder) {
    const fs::path path = LexicalSiteFolder(folder);
    std::error_code ec;
    if (path.empty() || !fs::is_symlink(path, ec)) return {};
    const fs::path place = RealPath(path.parent_path()), data = RealDataFolder();
    return !place.empty() && (place == data || StrictlyInside(place, data)) ? path : fs::path();
}

void TkvDataModule::RemoveEmptyFolders(const fs::path& folder) {
    const fs::path data = LexicalDataFolder();
    std::error_code ec;
    for (fs::path p = WithoutTrailingSeparator(folder.lexically_normal()); StrictlyInside(p, data); p = p.parent_path()) {
        if (fs::is_symlink(p, ec) || !fs::is_directory(p, ec) || !fs::is_empty(p, ec)) return;
        if (!fs::remove(p, ec)) return;
    }
}

bool TkvDataModule::MoveSiteFolder(const fs::path& oldFolder, const fs::path& newFolder) {
    if (oldFolder.empty() || newFolder.empty() || oldFolder == newFolder) return false;
    if (!EntryExists(oldFolder) || EntryExists(newFolder)) return false;
    std::error_code ec;
    fs::create_directories(newFolder.parent_path(), ec);
    // One rename: the folder is in its old place or in its new one, never in part.
    fs::rename(oldFolder, newFolder, ec);
    if (ec) {
        RemoveEmptyFolders(newFolder.parent_path());
        throw EFCreateError(
            Format(SSiteFolderNotMoved, oldFolder.string().c_str(), newFolder.string().c_str(), ec.message().c_str()));
    }
    RemoveEmptyFolders(oldFolder.parent_path());
    return true;
}

void TkvDataModule::CheckDefaultLocale() {
    TTable& t = cdsNodes;
    if (!t.FieldByName("isDefault").AsBoolean()) return;
    const std::string name = t.FieldByName("name").AsString();
    const std::string locale = t.FieldByName("locale").AsString();
    for (const std::string& line : DefaultLocales) {
        const std::size_t eq = line.find('=');
        if (!AsciiSameText(line.substr(0, eq), name)) continue;
        const std::string defined = line.substr(eq + 1);
        if (AsciiSameText(defined, locale)) continue;
        t.Cancel();
        throw Exception(Format(SDefaultLocaleDefined, defined.c_str()));
    }
}

// The values a row takes from lists are checked when they change: a stored value that
// the lists no longer hold (a site published by hand) does not stop other changes.
void TkvDataModule::CheckSiteValues() {
    TTable& t = cdsNodes;
    const bool inserting = t.State() == TDataSetState::dsInsert;
    const TField& locale = t.FieldByName("locale");
    if (inserting || !AsciiSameText(locale.AsString(), StoredText(locale))) CheckSiteLocale(locale.AsString());
    const TField& skin = t.FieldByName("skin");
    if ((inserting || skin.AsString() != StoredText(skin)) && !TkvCommonHelpers::IsListedTheme(skin.AsString()))
        throw Exception(Format(SSiteThemeUnknown, skin.AsString().c_str()));
    const TField& file = t.FieldByName("fileName");
    const std::string fileName = file.AsString();
    if (fileName.empty() || (!inserting && fileName == StoredText(file))) return;
    // The site's files lie in the folder the row names before this post moves it.
    const fs::path folder = SiteFolderPath(t.FieldByName("folder").AsString());
    bool found = false;
    if (!folder.empty() && TkvCommonHelpers::IsSupportedHelpFile(fileName)) {
        auto files = TkvFileHelpers::ListFiles(folder, "*", kvListNamesOnly, faAnyFile & ~faDirectory);
        for (int i = 0; i < files->Count() && !found; ++i) found = files->Strings(i) == fileName;
    }
    if (!found) throw Exception(Format(SSitePrimaryFileUnknown, fileName.c_str()));
}

void TkvDataModule::UpdateSiteFolder() {
    TTable& t = cdsNodes;
    PendingFolder.clear();
    TField& movedFrom = t.FieldByName("movedFrom");
    if (!movedFrom.IsNull()) movedFrom.Clear();
    const std::string name = t.FieldByName("name").AsString();
    const std::string locale = t.FieldByName("locale").AsString();
    if (name.empty() || locale.empty()) return;
    const std::string oldFolder = t.FieldByName("folder").AsString();
    const fs::path oldPath = SiteFolderPath(oldFolder);
    const std::string folder = name + "\\" + locale;
    const fs::path newPath = SiteFolderPath(folder);
    // A folder that a link takes out of the data folder is neither the source nor the
    // target of a move.
    if (newPath.empty() || (oldPath.empty() && EntryExists(LexicalSiteFolder(oldFolder))))
        throw Exception(SSiteFolderOutside);
    if (oldPath != newPath && EntryExists(newPath)) {
        t.Cancel();
        throw Exception(SSiteFolderExists);
    }
    t.FieldByName("folder").SetAsString(folder);
    if (oldPath != newPath && EntryExists(oldPath)) {
        PendingFolder = oldPath;
        movedFrom.SetAsString(oldFolder);
    }
}

// A move recorded in a row whose folder did not move yet (a crash came between the
// table's write and the rename) is made now: when the old folder is there, the new one
// is not, and no row names the old folder as its own.
void TkvDataModule::FinishSiteMoves() {
    TTable& t = cdsNodes;
    std::vector<std::pair<std::string, std::string>> moves;
    std::vector<std::string> folders;
    ForEachRow(t, [&] {
        folders.push_back(TkvFileHelpers::NormalizeSlashes(t.FieldByName("folder").AsString()));
        const std::string from = t.FieldByName("movedFrom").AsString();
        if (!from.empty()) moves.emplace_back(from, t.FieldByName("folder").AsString());
    });
    for (const auto& [from, to] : moves) {
        const std::string normalized = TkvFileHelpers::NormalizeSlashes(from);
        if (std::any_of(folders.begin(), folders.end(), [&](const std::string& f) { return AsciiSameText(f, normalized); }))
            continue;
        try {
            MoveSiteFolder(SiteFolderPath(from), SiteFolderPath(to));
        } catch (const Exception&) {
            // Tried again at the next open.
        }
    }
}

bool TkvDataModule::HasSiteNamed(const std::string& name) {
    bool found = false;
    ForEachRow(cdsNodes, [&] { found = found || AsciiSameText(cdsNodes.FieldByName("name").AsString(), name); });
    return found;
}

// The main help site follows its name when no other locale keeps the old one.
void TkvDataModule::SiteRenamed(const std::string& oldName, const std::string& newName) {
    if (oldName.empty() || AsciiSameText(oldName, newName) || HasSiteNamed(oldName)) return;
    if (AsciiSameText(GetSetting(MainHelpSiteSetting), oldName)) SetSetting(MainHelpSiteSetting, newName);
}

// The main help site is cleared with its last locale.
void TkvDataModule::SiteDeleted(const std::string& name) {
    if (name.empty() || HasSiteNamed(name)) return;
    if (AsciiSameText(GetSetting(MainHelpSiteSetting), name)) SetSetting(MainHelpSiteSetting, "");
}

void TkvDataModule::WireNodes() {
    cdsNodes.AddCalculatedField({"Format", TFieldType::ftString, 128, false});
    cdsNodes.AddCalculatedField({"Size", TFieldType::ftLargeint, 0, false});
    cdsNodes.AfterOpen = [this](TTable& t) {
        t.AddIndex("PK_Name_Locale", "name;locale", ixPrimary | ixUnique | ixCaseInsensitive);
        DefaultLocales.clear();
        ForEachRow(t, [&] {
            if (t.FieldByName("isDefault").AsBoolean())
                DefaultLocales.push_back(t.FieldByName("name").AsString() + "=" + t.FieldByName("locale").AsString());
        });
        FinishSiteMoves();
    };
    cdsNodes.BeforeInsert = [this](TTable& t) {
        bool found = false;
        ForEachRow(t, [&] { found = found || AsciiSameText(t.FieldByName("name").AsString(), "newhelp"); });
        NewRowIsDefault = !found;
    };
    cdsNodes.OnNewRecord = [this](TTable& t) {
        t.FieldByName("id").SetAsString(Format("%08X", static_cast<unsigned>(TkvHelpers::NewId64() & 0xFFFFFFFFu)));
        t.FieldByName("name").SetAsString("newhelp-" + std::to_string(t.RecordCount() + 1));
        t.FieldByName("locale").SetAsString("en-us");
        t.FieldByName("folder").SetAsString("");
        t.FieldByName("fileName").SetAsString("");
        t.FieldByName("isDefault").SetAsBoolean(NewRowIsDefault);
        t.FieldByName("skin").SetAsString("0");
        t.FieldByName("view").SetAsInteger(0);
    };
    cdsNodes.BeforePost = [this](TTable& t) {
        if (finishingMove_) return;
        CheckSiteName(t.FieldByName("name").AsString());
        CheckSiteValues();
        CheckDefaultLocale();
        UpdateSiteFolder();
        PostedId = t.FieldByName("id").AsString();
        postedOldName_ = StoredText(t.FieldByName("name"));
    };
    cdsNodes.AfterPost = [this](TTable& t) {
        TkvDataSetAccess::TWriteGuard guard(*NodesAccess);
        if (finishingMove_) {
            ApplyTable(t);
            return;
        }
        const fs::path pending = std::move(PendingFolder);
        PendingFolder.clear();
        // The file first, recording the move: a failed write leaves the files where the
        // stored rows say, and a crash after it is mended at the next open.
        ApplyTable(t);
        const std::string name = t.FieldByName("name").AsString();
        SiteRenamed(postedOldName_, name);
        t.Locate("id", {PostedId});
        const fs::path target = SiteFolderPath(t.FieldByName("folder").AsString());
        if (!pending.empty() && !target.empty()) {
            if (BeforeSiteMove) BeforeSiteMove();
            MoveSiteFolder(pending, target);
            // The move is done: the row no longer records it.
            finishingMove_ = true;
            try {
                t.Edit();
                t.FieldByName("movedFrom").Clear();
                t.Post();
            } catch (...) {
                finishingMove_ = false;
                throw;
            }
            finishingMove_ = false;
        }
        std::error_code ec;
        if (!target.empty()) fs::create_directories(target, ec);
        t.Locate("id", {PostedId});
    };
    cdsNodes.OnPostError = [](TTable&, TPostError& error) {
        if (error.ErrorCode == kvKeyViolationCode) error.Message = SSiteKeyViolation;
    };
    cdsNodes.OnCalcFields = [](TTable& t) {
        const std::string file = t.FieldByName("fileName").AsString();
        const std::size_t dot = file.rfind('.');
        t.FieldByName("Format").SetAsString(dot == std::string::npos ? std::string() : file.substr(dot));
        t.FieldByName("Size").SetAsInteger(-1);
    };
    cdsNodes.BeforeDelete = [this](TTable& t) {
        const std::string folder = t.FieldByName("folder").AsString();
        // A site folder that is a link goes as a link; what it points to stays.
        PendingFolder = SiteFolderLink(folder);
        if (PendingFolder.empty()) PendingFolder = SiteFolderPath(folder);
        deletedName_ = t.FieldByName("name").AsString();
    };
    cdsNodes.AfterDelete = [this](TTable& t) {
        const fs::path pending = std::move(PendingFolder);
        PendingFolder.clear();
        ApplyTable(t);
        std::error_code ec;
        if (!pending.empty() && fs::is_symlink(pending, ec)) fs::remove(pending, ec);
        else if (!pending.empty() && fs::exists(pending, ec)) TkvFileHelpers::DeleteTree(pending);
        if (!pending.empty()) RemoveEmptyFolders(pending.parent_path());
        SiteDeleted(deletedName_);
    };
}

// --- Themes of the help sites -------------------------------------------------------

void TkvDataModule::WithSitesOfTheme(const std::string& id,
                                     const std::function<void(const std::vector<std::string>&)>& f) {
    ChangeTable(*NodesAccess, [&](TTable& t) {
        std::vector<std::string> sites;
        ForEachRow(t, [&] {
            if (t.FieldByName("skin").AsString() != id) return;
            const std::string locale = t.FieldByName("locale").AsString();
            sites.push_back(t.FieldByName("name").AsString() + (locale.empty() ? std::string() : " (" + locale + ")"));
        });
        f(sites);
    });
}

void TkvDataModule::RenameSitesTheme(const std::string& oldId, const std::string& newId,
                                     const std::function<void()>& renameFolder, const std::function<void()>& renameBack) {
    ChangeTable(*NodesAccess, [&](TTable& t) {
        renameFolder();
        // The rows change their theme only: the checks and the write of each post are
        // left out, and the table is written once.
        struct THooks {
            TTable& Table;
            TTable::TNotifyEvent Before = std::move(Table.BeforePost), After = std::move(Table.AfterPost);
            ~THooks() {
                Table.BeforePost = std::move(Before);
                Table.AfterPost = std::move(After);
            }
        } hooks{t};
        t.BeforePost = nullptr;
        t.AfterPost = nullptr;
        try {
            for (t.First(); !t.Eof(); t.Next()) {
                if (t.FieldByName("skin").AsString() != oldId) continue;
                t.Edit();
                t.FieldByName("skin").SetAsString(newId);
                t.Post();
            }
            if (t.ChangeCount() > 0) ApplyTable(t);
        } catch (...) {
            if (t.State() == TDataSetState::dsEdit) t.Cancel();
            // The next Refresh reads the stored rows again (the write lock is released).
            t.MergeChangeLog();
            renameBack();
            throw;
        }
    });
}

// --- Settings ------------------------------------------------------------------------

void TkvDataModule::WireSettings() {
    cdsSettings.AfterOpen = [](TTable& t) { t.AddIndex("PK_id", "id", ixPrimary | ixUnique | ixCaseInsensitive); };
    cdsSettings.AfterPost = cdsSettings.AfterDelete = [](TTable& t) { ApplyTable(t); };
}

std::string TkvDataModule::GetSetting(const std::string& key) {
    TkvDataSetAccess::TReadGuard guard(*SettingsAccess);
    SettingsAccess->Refresh();
    return cdsSettings.Locate("id", {key}, true) ? cdsSettings.FieldByName("value").AsString() : std::string();
}

void TkvDataModule::SetSetting(const std::string& key, const std::string& value) {
    ChangeTable(*SettingsAccess, [&](TTable& settings) {
        if (settings.Locate("id", {key}, true)) {
            settings.Edit();
        } else {
            settings.Append();
            settings.FieldByName("id").SetAsString(key);
        }
        settings.FieldByName("value").SetAsString(value);
        settings.Post();
    });
}

TkvDataModule* CurrentDataModule() { return web::FindModuleClass<TkvDataModule>(); }

void kvAdminDataStartUp(web::TWebRequestHandler& handler) {
    handler.AddWebModuleFactory(
        web::WebDataModuleFactory<TkvDataModule>(web::TWebModuleCreation::crAlways, web::TWebModuleCaching::caCache));
    if (TkvExceptionManager* manager = GetExceptionManager())
        manager->SetDumpFolder(Utf8ToWide(TkvCommonHelpers::LogFolder().string()));
}

}  // namespace kv
