#include "kvAdminData.h"

#include <algorithm>
#include <system_error>

#include "RokUtils.h"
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

fs::path TkvDataModule::SiteFolderPath(const std::string& folder) {
    if (folder.empty() || !TkvCommonHelpers::IsContainedPath(folder)) return {};
    const fs::path data = TkvCommonHelpers::DataFolder().lexically_normal();
    fs::path path = (data / TkvFileHelpers::NormalizeSlashes(folder)).lexically_normal();
    if (!path.empty() && !path.has_filename()) path = path.parent_path();
    // Strictly inside: the data folder and a proper part below it.
    const fs::path relative = path.lexically_relative(data);
    if (relative.empty() || *relative.begin() == ".." || relative == ".") return {};
    return path;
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

void TkvDataModule::UpdateSiteFolder() {
    TTable& t = cdsNodes;
    PendingFolder.clear();
    const std::string name = t.FieldByName("name").AsString();
    const std::string locale = t.FieldByName("locale").AsString();
    if (name.empty() || locale.empty()) return;
    const fs::path oldPath = SiteFolderPath(t.FieldByName("folder").AsString());
    const std::string folder = name + "\\" + locale;
    const fs::path newPath = SiteFolderPath(folder);
    std::error_code ec;
    if (oldPath != newPath && fs::exists(newPath, ec)) {
        t.Cancel();
        throw Exception(SSiteFolderExists);
    }
    t.FieldByName("folder").SetAsString(folder);
    if (oldPath != newPath) PendingFolder = oldPath;
}

void TkvDataModule::MoveFolderContents(const fs::path& oldFolder, const fs::path& newFolder) {
    std::error_code ec;
    fs::create_directories(newFolder, ec);
    if (oldFolder.empty() || oldFolder == newFolder || !fs::is_directory(oldFolder, ec)) return;
    for (const fs::directory_entry& entry : fs::directory_iterator(oldFolder, ec)) {
        if (!entry.is_regular_file(ec)) continue;
        try {
            if (RokUtils::CopyFileTo(entry.path(), newFolder / entry.path().filename(), true) == 0)
                fs::remove(entry.path(), ec);
        } catch (const Exception&) {
            // A file that cannot be read stays where it is.
        }
    }
    fs::remove(oldFolder, ec);  // only when it is empty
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
        CheckSiteName(t.FieldByName("name").AsString());
        CheckSiteLocale(t.FieldByName("locale").AsString());
        CheckDefaultLocale();
        UpdateSiteFolder();
        PostedId = t.FieldByName("id").AsString();
    };
    cdsNodes.AfterPost = [this](TTable& t) {
        TkvDataSetAccess::TWriteGuard guard(*NodesAccess);
        const fs::path pending = std::move(PendingFolder);
        PendingFolder.clear();
        // The file first: a failed write leaves the files where the stored rows say.
        ApplyTable(t);
        const fs::path target = SiteFolderPath(t.FieldByName("folder").AsString());
        if (!target.empty()) MoveFolderContents(pending, target);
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
    cdsNodes.BeforeDelete = [this](TTable& t) { PendingFolder = SiteFolderPath(t.FieldByName("folder").AsString()); };
    cdsNodes.AfterDelete = [this](TTable& t) {
        const fs::path pending = std::move(PendingFolder);
        PendingFolder.clear();
        ApplyTable(t);
        std::error_code ec;
        if (!pending.empty() && fs::exists(pending, ec)) TkvFileHelpers::DeleteTree(pending);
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
