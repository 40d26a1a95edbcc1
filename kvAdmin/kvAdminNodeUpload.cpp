#include "kvAdminNodeUpload.h"

#include "Data/kvTable.h"
#include "Text/kvText.h"
#include "Web/kvScriptPageProducer.h"
#include "kvAdminData.h"
#include "kvAdminMain.h"
#include "kvAdminNodeTable.h"
#include "kvConst.h"
#include "kvProductCommon.h"

namespace kv {

namespace {

std::string ExtensionOf(const std::string& file) {
    const std::size_t dot = file.rfind('.');
    return dot == std::string::npos ? std::string() : file.substr(dot);
}

}  // namespace

TUploadPage::TUploadPage(web::TWebModuleList& owner, const web::TWebPageInfo& info)
    : TFolderUploadPage(owner, info), HelpSiteNameField(UploadAdapter, "HelpSiteName", web::TAdapterFieldKind::Display) {
    HelpSiteNameField.OnGetValue = [this](web::TAdapterField&, std::string& v) {
        TTable& nodes = Sites().NodesDataSet();
        const std::string locale = nodes.FieldByName("locale").AsString();
        std::string localeName;
        for (const auto& item : Sites().LocaleList.Items())
            if (item.Value == locale) localeName = item.Name;
        v = nodes.FieldByName("name").AsString() + " - " + localeName;
    };
    TotalSize.OnGetValue = [this](web::TAdapterField&, std::string& v) { v = Sites().SizeField.Value(); };
    TotalSize.OnGetDisplayText = [this](web::TAdapterField& f, std::string& html) { html = f.Value(); };
    UploadAction.OnBeforeGetResponse = [this](web::TAdapterAction&, web::TActionRequest&, std::string& page) {
        page = UploadAdapter.Errors.Count() == 0 ? "EditHelp" : "UploadHelp";
    };
    OnBeforeDispatchPage = [this](web::TWebPageModule&, const std::string&, bool& handled) {
        if (AnswerWithSitesPage()) {
            handled = true;
            return;
        }
        AdapterPageProducerBeforeGetContent();
    };
    PageProducer = SitesPageProducer(*this, [](const std::string& tag) {
        return AsciiSameText(tag, "SUPPORTEDFORMATS") ? SupportedFormats() : std::string();
    });
}

TSitesPageModule& TUploadPage::Sites() const { return SitesPageModule(); }

std::string TUploadPage::SupportedFormats() {
    std::unique_ptr<TStringList> extensions = TkvCommonHelpers::SupportedExtensions();
    std::string html = "<ul class=\"formatList\">";
    for (int i = 0; i < extensions->Count(); ++i) {
        const std::string& ext = extensions->Strings(i);
        const std::string text = HtmlEscape(Format("%s (*%s)", TkvCommonHelpers::HelpFormatName(ext).c_str(), ext.c_str()));
        const std::string link = TkvCommonHelpers::HelpFormatInfoLink(ext);
        html += "<li>" + (link.empty() ? text : "<a href=\"" + HtmlEscape(link) + "\">" + text + "</a>") + "</li>";
    }
    return html + "</ul>";
}

std::string TUploadPage::FirstHelpFile(const TStringList& list) {
    for (int i = 0; i < list.Count(); ++i)
        if (TkvCommonHelpers::IsSupportedHelpFile(list.Strings(i))) return list.Strings(i);
    return {};
}

std::filesystem::path TUploadPage::RecordFolder() {
    return TkvDataModule::SiteFolderPath(Sites().NodesDataSet().FieldByName("folder").AsString());
}

std::string TUploadPage::RecordId() {
    TTable& nodes = Sites().NodesDataSet();
    return nodes.Active() && nodes.RecNo() > 0 ? nodes.FieldByName("id").AsString() : std::string();
}

void TUploadPage::LocateRecord(const std::string& id) {
    TSitesPageModule& sites = Sites();
    TTable& nodes = sites.NodesAdapter.PrepareDataSet();
    {
        TkvDataSetAccess::TWriteGuard guard(sites.NodesAccess());
        nodes.CheckBrowseMode();
    }
    if (id.empty() || !nodes.Locate("id", {id})) {
        // The sites page answers instead of this one: it shows why.
        sites.NodesAdapter.Errors.Add(SSiteNotFound);
        throw Exception(SSiteNotFound);
    }
    sites.MarkRowChosen();
}

bool TUploadPage::HasHelpFileSignature(const std::string& extension, std::string_view bytes) {
    const std::string ext = AsciiLowerCase(extension);
    if (ext == ".hlp") return bytes.substr(0, 4) == std::string_view("\x3F\x5F\x03\x00", 4);
    if (ext == ".chm") return bytes.substr(0, 4) == "ITSF";
    // A Help 2 file is a PE image whose section ".its" holds the ITOL/ITLS container.
    if (ext == ".hxs") return bytes.substr(0, 2) == "MZ";
    return true;
}

void TUploadPage::ValidateFiles(const std::vector<const web::TUploadedFile*>& files) {
    std::string previous;
    for (const web::TUploadedFile* f : files) {
        const std::string name = StoredName(f->FileName);
        const std::string format = TkvCommonHelpers::HelpFormatName(ExtensionOf(name));
        if (format.empty()) throw Exception(SInvalidHelpFile);
        if (!previous.empty() && format != previous) throw Exception(SHelpFilesOfOneType);
        previous = format;
    }
    for (const web::TUploadedFile* f : files) {
        const std::string name = StoredName(f->FileName);
        if (!HasHelpFileSignature(ExtensionOf(name), f->Content))
            throw Exception(Format(SNotAHelpFileOfItsFormat, name.c_str(),
                                   TkvCommonHelpers::HelpFormatName(ExtensionOf(name)).c_str()));
    }
}

void TUploadPage::FilesStored(const std::vector<std::string>& names, const TOwnedStringList& before) {
    if (FirstHelpFile(before).empty()) {
        for (const std::string& name : names)
            if (TkvCommonHelpers::IsSupportedHelpFile(name)) {
                SetFileName(RecordId(), name);
                break;
            }
    }
    PendingMessage = SHelpFileUploaded;
}

void TUploadPage::FileDeleted(const std::string& name) { SetFileName(RecordId(), "", name); }

void TUploadPage::SetFileName(const std::string& id, const std::string& fileName, const std::string& onlyWhenNamed) {
    ChangeTable(Sites().NodesAccess(), [&](TTable& nodes) {
        if (!nodes.Locate("id", {id})) throw Exception(SSiteNotFound);
        if (!onlyWhenNamed.empty() && !AsciiSameText(nodes.FieldByName("fileName").AsString(), onlyWhenNamed)) return;
        nodes.Edit();
        nodes.FieldByName("fileName").SetAsString(fileName);
        nodes.Post();
    });
}

void TUploadPage::AdapterPageProducerBeforeGetContent() {
    TSitesPageModule& sites = Sites();
    const std::string pending = std::move(PendingMessage);
    PendingMessage.clear();
    if (UploadAdapter.Errors.Count() == 0 && sites.NodesAdapter.Errors.Count() == 0 &&
        AsciiSameText(sites.NodesAdapter.Mode, web::TDataSetAdapter::ModeInsert)) {
        MessageText = SUploadNewSiteGuidance;
    } else {
        MessageText = sites.SiteFiles(true)->Count() > 0 ? pending : std::string(SUploadGuidance);
    }
    LoadFileList(nullptr);
}

void kvAdminNodeUploadStartUp(web::TWebRequestHandler& handler) {
    web::TWebPageInfo info("UploadHelp", "kvAdminNodeUpload.html", false);
    info.Caption = SUploadHelpCaption;
    info.Description = SUploadHelpDescription;
    info.LoginRequired = true;
    handler.AddWebModuleFactory(web::WebPageModuleFactory<TUploadPage>(info));
}

}  // namespace kv
