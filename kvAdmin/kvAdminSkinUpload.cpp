#include "kvAdminSkinUpload.h"

#include "Text/kvText.h"
#include "Web/kvAdapterDispatcher.h"
#include "Web/kvScriptPageProducer.h"
#include "Web/kvWebContext.h"
#include "Web/kvWebSessions.h"
#include "kvAdminData.h"
#include "kvAdminMain.h"
#include "kvAdminSkinEditor.h"
#include "kvConfigManager.h"
#include "kvConst.h"
#include "kvProductCommon.h"

namespace kv {

TSkinUploadPage::TSkinUploadPage(web::TWebModuleList& owner, const web::TWebPageInfo& info)
    : TFolderUploadPage(owner, info),
      SkinNameField(UploadAdapter, "SkinName", web::TAdapterFieldKind::Display),
      KeyField(UploadAdapter, "IdKey", web::TAdapterFieldKind::Display) {
    SkinNameField.OnGetValue = [this](web::TAdapterField&, std::string& v) {
        v = TSkinsPageModule::ThemeNameOf(RecordId());
    };
    KeyField.OnGetValue = [this](web::TAdapterField&, std::string& v) { v = web::FormatRecordKey(IdField.Name(), RecordId()); };
    TotalSize.OnGetValue = [this](web::TAdapterField&, std::string& v) { v = TkvFileHelpers::SizeText(TotalBytes()); };
    TotalSize.OnGetDisplayText = [this](web::TAdapterField& f, std::string& html) { html = f.Value(); };
    FilesAdapterImageField.OnGetHREF = [](web::TAdapterField&, std::string& href) { href = "resources/?images/art.gif"; };
    UploadAction.OnBeforeGetResponse = [this](web::TAdapterAction&, web::TActionRequest&, std::string& page) {
        page = UploadAdapter.Errors.Count() == 0 ? "EditTheme" : "UploadTheme";
    };
    OnBeforeDispatchPage = [this](web::TWebPageModule&, const std::string&, bool& handled) {
        if (!PositionOnSessionTheme()) {
            handled = true;
            return;
        }
        MessageText = std::move(PendingMessage);
        PendingMessage.clear();
        LoadFileList(nullptr);
    };
    auto producer = std::make_unique<web::TScriptPageProducer>(*this);
    producer->ScriptEngine = "JScript";
    producer->OnHTMLTag = [](web::TScriptPageProducer&, const std::string& tag, const web::TWebFields&, std::string& text) {
        if (AsciiSameText(tag, "FORMTOKEN")) text = FormTokenInput();
    };
    PageProducer = std::move(producer);
}

TkvDataModule& TSkinUploadPage::DataModule() const {
    TkvDataModule* data = Owner().FindModuleClass<TkvDataModule>();
    if (!data) throw EAssertionFailed("The theme art page needs the administration's data module");
    return *data;
}

std::int64_t TSkinUploadPage::TotalBytes() const {
    std::int64_t total = 0;
    bool any = false;
    for (int i = 0; i < Files->Count(); ++i) {
        const std::int64_t size = TkvFileHelpers::ListItemSize(*Files, i);
        if (size < 0) continue;
        total += size;
        any = true;
    }
    return any ? total : -1;
}

std::filesystem::path TSkinUploadPage::RecordFolder() {
    const std::string id = RecordId();
    return TkvCommonHelpers::IsListedTheme(id) ? ThemeFilePath(id, "images") : std::filesystem::path();
}

std::string TSkinUploadPage::RecordId() { return DataModule().ArtThemeId; }

std::string TSkinUploadPage::NoFolderMessage() const { return SThemeNotFound; }

void TSkinUploadPage::LocateRecord(const std::string& id) {
    if (!TkvCommonHelpers::IsListedTheme(id)) {
        DataModule().ArtThemeId.clear();
        throw Exception(SThemeNotFound);
    }
    DataModule().ArtThemeId = id;
    if (web::TWebSession* s = web::CurrentSession()) s->SetValue(ArtThemeSessionValue, id);
}

void TSkinUploadPage::FilesStored(const std::vector<std::string>& names, const TOwnedStringList&) {
    if (!names.empty()) PendingMessage = SArtFileUploaded;
}

bool TSkinUploadPage::PositionOnSessionTheme() {
    // The data module may belong to a module set that served another administrator last;
    // the session's choice is this administrator's.
    web::TWebSession* s = web::CurrentSession();
    const std::string id = s ? web::SessionValueText(s->Value(ArtThemeSessionValue)) : std::string();
    if (TkvCommonHelpers::IsListedTheme(id)) {
        DataModule().ArtThemeId = id;
        return true;
    }
    DataModule().ArtThemeId.clear();
    web::TWebContext* c = web::WebContext();
    web::TWebModule* module = c && c->Modules ? c->Modules->FindModule("SkinsPageModule") : nullptr;
    auto* skins = dynamic_cast<web::TWebPageModule*>(module);
    if (!skins) throw EAssertionFailed("The theme art page runs without the themes page");
    c->PageName = skins->PageInfo().PageName;
    skins->DispatchPage(c->PageName);
    return false;
}

void kvAdminSkinUploadStartUp(web::TWebRequestHandler& handler) {
    web::TWebPageInfo info("UploadTheme", "kvAdminSkinUpload.html", false);
    info.Caption = SUploadThemeCaption;
    info.Description = SUploadThemeDescription;
    info.LoginRequired = true;
    handler.AddWebModuleFactory(web::WebPageModuleFactory<TSkinUploadPage>(info));
}

}  // namespace kv
