#include "kvAdminNodeTable.h"

#include "Text/kvText.h"
#include "Web/kvScriptPageProducer.h"
#include "Web/kvWebContext.h"
#include "Web/kvWebRequest.h"
#include "kvAdminData.h"
#include "kvAdminHelpSites.h"
#include "kvAdminMain.h"
#include "kvConst.h"
#include "kvProductCommon.h"

namespace kv {

namespace {

using web::TAdapterField;
using web::TAdapterFieldKind;
using web::TDataSetAdapterField;

std::uint64_t RequestSerial() {
    web::TWebContext* c = web::WebContext();
    return c ? c->Serial : 0;
}

// The name part of the first item whose value is that text exactly; empty for none.
std::string NameOfItem(web::TValuesList& list, const std::string& value) {
    for (const web::TValuesList::Item& item : list.Items())
        if (item.Value == value) return item.Name;
    return {};
}

std::string FileNamePart(const std::string& line) {
    const std::size_t slash = line.find_last_of('/');
    return slash == std::string::npos ? line : line.substr(slash + 1);
}

std::string ExtensionOf(const std::string& file) {
    const std::size_t dot = file.rfind('.');
    return dot == std::string::npos ? std::string() : file.substr(dot);
}

bool HasError(const web::TAdapterErrors& errors, const char* message) {
    for (const auto& e : errors)
        if (e.Message == message) return true;
    return false;
}

}  // namespace

TSitesPageModule::TSitesPageModule(web::TWebModuleList& owner, const web::TWebPageInfo& info)
    : web::TWebPageModule(owner, info),
      NodesAdapter(*this, "NodesAdapter"),
      ActionNewRow(NodesAdapter),
      ActionApplyAndUpload(NodesAdapter, web::TDataSetRowActionKind::Apply),
      ActionSetMainPage(NodesAdapter, "SetMainPage"),
      DataSetAdapterImageField(NodesAdapter, "DataSetAdapterImageField", "id"),
      NameField(NodesAdapter, "NameField", "name", web::ffInKey | web::ffInOrigValues),
      LocaleField(NodesAdapter, "LocaleField", "locale", web::ffInKey | web::ffInOrigValues),
      KindField(NodesAdapter, "KindField", "Format"),
      SizeField(NodesAdapter, "SizeField", "Size"),
      DefaultField(NodesAdapter, "DefaultField", "isDefault"),
      Default2Field(NodesAdapter, "Default2Field", TAdapterFieldKind::Boolean),
      FileNameField(NodesAdapter, "FileNameField", "fileName"),
      FileNamesField(NodesAdapter, "HelpFiles", TAdapterFieldKind::Display),
      Adaptskin(NodesAdapter, "Adaptskin", "skin"),
      MainPageField(NodesAdapter, "MainPageField"),
      URLField(NodesAdapter, "URL", TAdapterFieldKind::Display),
      PreviewURLField(NodesAdapter, "PreviewURL", TAdapterFieldKind::Display),
      KeyInputsField(NodesAdapter, "KeyInputs", TAdapterFieldKind::Display) {
    Name = "SitesPageModule";
    NodesAdapter.DataSet = &DataModule().cdsNodes;
    NodesAdapter.OnPrepareDataSet = [this](web::TDataSetAdapter&) { NodesAdapterPrepareDataSet(); };
    NodesAdapter.OnBeforeUpdateFields = [this](web::TAdapter&, web::TActionRequest& r) { NodesAdapterBeforeUpdateFields(r); };
    // The table's own new-row action gives way to the one that keeps refusals in the errors.
    NodesAdapter.RemoveAction(&NodesAdapter.ActionNewRow);
    WireFields();
    WireValuesLists();
    WireActions();
    AddImageProducer("DeleteImageProducer", &DeleteImageProducer);
    AddImageProducer("EditImageProducer", &EditImageProducer);

    OnBeforeDispatchPage = [this](web::TWebPageModule&, const std::string&, bool&) {
        // A pending insert or edit is not carried into the grid.
        TTable& nodes = NodesAdapter.PrepareDataSet();
        if (nodes.State() != TDataSetState::dsBrowse) nodes.Cancel();
        NodesAdapter.Mode = web::TDataSetAdapter::ModeBrowse;
    };
    OnDeactivate = [this](web::TWebModule&) { Unlock(); };
    PageProducer = SitesPageProducer(*this);
}

TSitesPageModule::~TSitesPageModule() { Unlock(); }

TkvDataModule& TSitesPageModule::DataModule() const {
    TkvDataModule* data = Owner().FindModuleClass<TkvDataModule>();
    if (!data) throw EAssertionFailed("The help sites page needs the administration's data module");
    return *data;
}

TTable& TSitesPageModule::NodesDataSet() const { return DataModule().cdsNodes; }

TkvDataSetAccess& TSitesPageModule::NodesAccess() const { return *DataModule().NodesAccess; }

std::string TSitesPageModule::CurrentText(const char* field) const {
    TTable& nodes = NodesDataSet();
    if (AsciiSameText(NodesAdapter.Mode, web::TDataSetAdapter::ModeInsert) && !NodesAdapter.Iterating())
        return NodesAdapter.InsertValue(field);
    return nodes.RecNo() == 0 && nodes.State() == TDataSetState::dsBrowse ? std::string() : nodes.FieldByName(field).AsString();
}

// --- the site folder -----------------------------------------------------------------

std::unique_ptr<TOwnedStringList> TSitesPageModule::SiteFiles(bool primaryOnly) const {
    const std::filesystem::path folder = TkvDataModule::SiteFolderPath(CurrentText("folder"));
    if (folder.empty()) return std::make_unique<TOwnedStringList>();
    auto files = TkvFileHelpers::ListFiles(folder, "*", kvListKeepState, faAnyFile & ~faDirectory);
    if (primaryOnly)
        for (int i = files->Count() - 1; i >= 0; --i)
            if (!TkvCommonHelpers::IsSupportedHelpFile(files->Strings(i))) files->Delete(i);
    return files;
}

std::int64_t TSitesPageModule::SiteSize() const {
    std::int64_t total = -1;
    auto files = SiteFiles(false);
    for (int i = 0; i < files->Count(); ++i) {
        const std::int64_t size = TkvFileHelpers::ListItemSize(*files, i);
        if (size == -1) continue;
        total = (total == -1 ? 0 : total) + size;
    }
    return total;
}

std::string TSitesPageModule::PreviewBase() const {
    // Once per request: every row asks for it.
    const std::uint64_t serial = RequestSerial();
    if (serial != 0 && serial == previewBaseSerial_) return previewBase_;
    const std::string setting = DataModule().GetSetting(HelpSitesURLSetting);
    std::string base;
    if (!setting.empty() || !Request().Mounts().empty()) {
        base = HelpSitesURL(Request(), setting);
    } else {
        base = Request().ScriptName();
        const std::string own = AdminModuleFileName;
        if (base.size() >= own.size() && AsciiSameText(std::string_view(base).substr(base.size() - own.size()), own))
            base.resize(base.size() - own.size() - (base.size() > own.size() ? 1 : 0));
        while (!base.empty() && base.back() == '/') base.pop_back();
        base += "/kvShell.dll";
    }
    previewBaseSerial_ = serial;
    previewBase_ = base;
    return base;
}

std::string TSitesPageModule::PreviewLink(const std::string& name, const std::string& locale) const {
    return PreviewBase() + "/" + TkvCommonHelpers::NodePath(web::HTTPEncode(name), web::HTTPEncode(locale));
}

std::string TSitesPageModule::PreviewAnchor(const std::string& name, const std::string& locale,
                                            const std::string& html) const {
    return Format("<a href=\"%s\" target=\"_blank\" rel=\"noopener noreferrer\" title=\"View '%s'\">%s</a>",
                  HtmlEscape(PreviewLink(name, locale)).c_str(), HtmlEscape(name).c_str(), html.c_str());
}

std::string TSitesPageModule::SiteFormatName() const {
    return TkvCommonHelpers::HelpFormatName(ExtensionOf(CurrentText("fileName")));
}

// --- fields --------------------------------------------------------------------------

void TSitesPageModule::WireFields() {
    for (TDataSetAdapterField* f : {&NameField, &LocaleField, &DefaultField, &FileNameField, &Adaptskin})
        f->InputName = f->DataSetField;
    KindField.ReadOnly = SizeField.ReadOnly = true;
    DataSetAdapterImageField.ReadOnly = true;
    DataSetAdapterImageField.OnGetHREF = [](TAdapterField&, std::string& href) { href = "resources/?images/folder.gif"; };
    NameField.OnGetDisplayText = [this](TAdapterField&, std::string& html) {
        const std::string name = CurrentText("name");
        html = PreviewAnchor(name, CurrentText("locale"), "<span class=\"important\">" + HtmlEscape(name) + "</span>");
    };
    URLField.DisplayLabel = "Preview link:";
    URLField.ReadOnly = true;
    URLField.OnGetDisplayText = [this](TAdapterField&, std::string& html) {
        const std::string name = CurrentText("name"), locale = CurrentText("locale");
        html = PreviewAnchor(name, locale, HtmlEscape(PreviewLink(name, locale)));
    };
    PreviewURLField.DisplayLabel = "Preview";
    PreviewURLField.ReadOnly = true;
    PreviewURLField.OnGetValue = [this](TAdapterField&, std::string& v) { v = PreviewLink(CurrentText("name"), CurrentText("locale")); };
    DefaultField.OnGetDisplayText = [this](TAdapterField&, std::string& html) {
        html = AsciiSameText(CurrentText("isDefault"), "True")
                   ? "<p align=\"center\"><img src=\"resources/?images/ok.gif\" alt=\"Default locale\"></p>"
                   : "";
    };
    // The flag is taken from the hidden "isDefault" input before the fields update.
    DefaultField.OnUpdateValue = [](TAdapterField&, const web::TActionFieldValue&) {};
    LocaleField.ValuesList = &LocaleList;
    LocaleField.OnGetDisplayText = [this](TAdapterField&, std::string& html) {
        html = HtmlEscape(NameOfItem(LocaleList, CurrentText("locale")));
    };
    Adaptskin.ValuesList = &SkinList;
    Adaptskin.OnGetDisplayText = [this](TAdapterField&, std::string& html) {
        html = HtmlEscape(NameOfItem(SkinList, CurrentText("skin")));
    };
    KindField.OnGetDisplayText = [this](TAdapterField&, std::string& html) {
        const std::string format = SiteFormatName();
        const std::string link = TkvCommonHelpers::HelpFormatInfoLink(ExtensionOf(CurrentText("fileName")));
        if (format.empty()) html = "-";
        else if (link.empty()) html = HtmlEscape(format);
        else html = "<a href=\"" + HtmlEscape(link) + "\">" + HtmlEscape(format) + "</a>";
    };
    SizeField.OnGetValue = [this](TAdapterField&, std::string& v) { v = TkvFileHelpers::SizeText(SiteSize()); };
    SizeField.OnGetDisplayText = [this](TAdapterField&, std::string& html) { html = TkvFileHelpers::SizeText(SiteSize()); };
    Default2Field.DisplayLabel = "Default:&nbsp;";
    Default2Field.OnGetValue = [this](TAdapterField&, std::string& v) {
        v = AsciiSameText(CurrentText("isDefault"), "True") ? "True" : "False";
    };
    Default2Field.OnUpdateValue = [this](TAdapterField&, const web::TActionFieldValue& value) {
        // The hidden input says what the box shows; a cleared box posts nothing.
        if (Request().ContentFields().IndexOfName(DefaultField.InputName) >= 0) return;
        NodesDataSet().FieldByName("isDefault").SetAsBoolean(value.First() == "True");
    };
    FileNameField.ValuesList = &PrimaryFileList;
    FileNamesField.DisplayLabel = "Help File(s)";
    FileNamesField.OnGetDisplayText = [this](TAdapterField&, std::string& html) {
        auto files = SiteFiles(false);
        html.clear();
        for (int i = 0; i < files->Count(); ++i)
            html += (i ? "; " : "") + HtmlEscape(AsciiLowerCase(FileNamePart(files->Strings(i))));
        if (html.empty()) html = "-";
    };
    MainPageField.DisplayLabel = "Help site to show on the main page:&nbsp;";
    MainPageField.ValuesList = &HelpSiteList;
    MainPageField.OnGetValue = [this](TAdapterField&, std::string& v) { v = DataModule().GetSetting(MainHelpSiteSetting); };
    MainPageField.OnUpdateValue = [](TAdapterField&, const web::TActionFieldValue&) {};
    KeyInputsField.OnGetDisplayText = [this](TAdapterField&, std::string& html) {
        html.clear();
        for (const auto& k : NodesAdapter.RecordKeys())
            html += "<input type=\"hidden\" name=\"" + std::string(web::KeyFieldName) + "\" value=\"" +
                    HtmlEscape(web::FormatRecordKey(k.Name, k.Value)) + "\">";
    };
}

void TSitesPageModule::WireValuesLists() {
    std::unique_ptr<TStringList> locales = TkvLocaleHelpers::BuildLocaleList();
    for (int i = 0; i < locales->Count(); ++i) LocaleList.Add(locales->Names(i), locales->ValueFromIndex(i));
    SkinList.OnPrepareStrings = [](web::TValuesList& list) {
        std::unique_ptr<TStringList> themes = TkvCommonHelpers::ThemeList();
        for (int i = 0; i < themes->Count(); ++i) list.Add(themes->Names(i), themes->ValueFromIndex(i));
    };
    HelpSiteList.OnPrepareStrings = [this](web::TValuesList& list) {
        TTable& nodes = NodesAdapter.PrepareDataSet();
        std::vector<std::string> names;
        const int shown = nodes.RecNo();
        for (nodes.First(); !nodes.Eof(); nodes.Next()) {
            const std::string name = nodes.FieldByName("name").AsString();
            bool known = false;
            for (const std::string& n : names) known = known || AsciiSameText(n, name);
            if (!known) names.push_back(name);
        }
        if (shown > 0 && shown <= nodes.RecordCount()) nodes.SetRecNo(shown);
        for (const std::string& n : names) list.Add(n, n);
    };
    auto fileNames = [this](bool primaryOnly) {
        return [this, primaryOnly](web::TValuesList& list) {
            auto files = SiteFiles(primaryOnly);
            for (int i = 0; i < files->Count(); ++i) {
                const std::string name = FileNamePart(files->Strings(i));
                list.Add(name, name);
            }
        };
    };
    PrimaryFileList.OnPrepareStrings = fileNames(true);
    FileList.OnPrepareStrings = fileNames(false);
}

// --- actions -------------------------------------------------------------------------

void TSitesPageModule::WireActions() {
    ActionApplyAndUpload.SetName("ApplyAndUpload");
    ActionApplyAndUpload.DisplayLabel = "Apply and Upload";
    NodesAdapter.ActionDeleteRow.DisplayLabel = "Delete";
    ActionSetMainPage.DisplayLabel = "OK";
    ActionSetMainPage.OnExecute = [this](web::TAdapterAction&, web::TActionRequest& r) { ActionSetMainPageExecute(r); };
    DefaultAction = &ActionSetMainPage;

    auto writeLocked = [this](web::TAdapterAction& action) {
        action.OnBeforeExecute = [this](web::TAdapterAction&, web::TActionRequest&) { LockForWrite(); };
        action.OnAfterExecute = [this](web::TAdapterAction&, web::TActionRequest&) { AfterRowAction(); };
    };
    for (web::TAdapterAction* a : {static_cast<web::TAdapterAction*>(&NodesAdapter.ActionApply),
                                   static_cast<web::TAdapterAction*>(&ActionApplyAndUpload),
                                   static_cast<web::TAdapterAction*>(&NodesAdapter.ActionDeleteRow)})
        writeLocked(*a);
    NodesAdapter.ActionRefreshRow.OnBeforeExecute = [this](web::TAdapterAction&, web::TActionRequest&) { LockForRead(); };
    NodesAdapter.ActionRefreshRow.OnAfterExecute = [this](web::TAdapterAction&, web::TActionRequest&) { AfterRowAction(); };
    for (web::TAdapterAction* a : {static_cast<web::TAdapterAction*>(&NodesAdapter.ActionEditRow),
                                   static_cast<web::TAdapterAction*>(&ActionNewRow)})
        a->OnAfterExecute = [this](web::TAdapterAction&, web::TActionRequest&) { AfterRowAction(); };

    auto applyResponse = [this](web::TAdapterAction&, web::TActionRequest&, std::string& page) {
        if (NodesAdapter.Errors.Count() > 0) page = HasError(NodesAdapter.Errors, web::SRecordNotFound) ? "ManageHelp" : "EditHelp";
    };
    NodesAdapter.ActionApply.OnBeforeGetResponse = applyResponse;
    ActionApplyAndUpload.OnBeforeGetResponse = applyResponse;
    ActionNewRow.OnBeforeGetResponse = [this](web::TAdapterAction&, web::TActionRequest&, std::string& page) {
        if (NodesAdapter.Errors.Count() > 0) page = "ManageHelp";
    };
    NodesAdapter.ActionEditRow.OnBeforeGetResponse = ActionNewRow.OnBeforeGetResponse;
}

// The lock of a row action is taken before it and freed after it; a failure between
// the two (a table that cannot be read) frees it at once.
void TSitesPageModule::LockForWrite() {
    Unlock();
    auto guard = std::make_unique<TkvDataSetAccess::TWriteGuard>(NodesAccess());
    NodesAccess().Refresh();
    writeLock_ = std::move(guard);
}

void TSitesPageModule::LockForRead() {
    Unlock();
    auto guard = std::make_unique<TkvDataSetAccess::TReadGuard>(NodesAccess());
    NodesAccess().Refresh();
    readLock_ = std::move(guard);
}

void TSitesPageModule::Unlock() {
    writeLock_.reset();
    readLock_.reset();
}

void TSitesPageModule::AfterRowAction() {
    Unlock();
    if (!HasError(NodesAdapter.Errors, web::SRecordNotFound)) MarkRowChosen();
}

bool TSitesPageModule::RowChosen() const { return rowChosen_ != 0 && rowChosen_ == RequestSerial(); }

void TSitesPageModule::MarkRowChosen() { rowChosen_ = RequestSerial(); }

void TSitesPageModule::NodesAdapterPrepareDataSet() {
    TkvDataSetAccess::TReadGuard guard(NodesAccess());
    NodesAccess().Refresh();
}

void TSitesPageModule::NodesAdapterBeforeUpdateFields(web::TActionRequest& request) {
    const web::TActionFieldValue posted = request.FieldValue(DefaultField.InputName);
    // A field listed without a value keeps the stored flag.
    if (!posted.Present || posted.Values.empty() || posted.First().empty()) return;
    const std::string& v = posted.First();
    NodesDataSet().FieldByName("isDefault").SetAsBoolean(AsciiSameText(v, "True") || AsciiSameText(v, "on"));
}

void TSitesPageModule::ActionSetMainPageExecute(web::TActionRequest& request) {
    const web::TActionFieldValue value = request.FieldValue(MainPageField.InputName);
    if (value.Values.empty()) return;
    // Empty: the first site; else one of the listed sites.
    const std::string& name = value.First();
    bool listed = name.empty();
    for (const web::TValuesList::Item& item : HelpSiteList.Items()) listed = listed || AsciiSameText(item.Value, name);
    if (!listed) throw Exception(Format(SMainSiteUnknown, name.c_str()));
    DataModule().SetSetting(MainHelpSiteSetting, name);
}

TSitesPageModule& SitesPageModule() {
    web::TWebContext* c = web::WebContext();
    web::TWebModule* module = c && c->Modules ? c->Modules->FindModule("SitesPageModule") : nullptr;
    auto* sites = dynamic_cast<TSitesPageModule*>(module);
    if (!sites) throw EAssertionFailed("The help site pages run without SitesPageModule");
    return *sites;
}

std::unique_ptr<web::TPageProducer> SitesPageProducer(web::TWebPageModule& module,
                                                      std::function<std::string(const std::string& tag)> tags) {
    auto producer = std::make_unique<web::TScriptPageProducer>(module);
    producer->ScriptEngine = "JScript";
    producer->OnHTMLTag = [tags = std::move(tags)](web::TScriptPageProducer&, const std::string& tag, const web::TWebFields&,
                                                   std::string& text) {
        if (AsciiSameText(tag, "FORMTOKEN")) text = FormTokenInput();
        else if (tags) text = tags(tag);
    };
    return producer;
}

bool AnswerWithSitesPage() {
    TSitesPageModule& sites = SitesPageModule();
    if (sites.RowChosen()) return false;
    web::TWebContext* c = web::WebContext();
    c->PageName = sites.PageInfo().PageName;
    sites.DispatchPage(c->PageName);
    return true;
}

void kvAdminNodeTableStartUp(web::TWebRequestHandler& handler) {
    web::TWebPageInfo info("ManageHelp", "kvAdminNodeTable.html", true);
    info.Caption = SManageHelpCaption;
    info.Description = SManageHelpDescription;
    info.LoginRequired = true;
    handler.AddWebModuleFactory(web::WebPageModuleFactory<TSitesPageModule>(info).Named("SitesPageModule"));
}

}  // namespace kv
