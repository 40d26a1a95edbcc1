#include "kvAdminNodeEditor.h"

#include "Text/kvText.h"
#include "Web/kvScriptPageProducer.h"
#include "kvAdminMain.h"
#include "kvAdminNodeTable.h"
#include "kvConst.h"
#include "kvAdminNodeUpload.h"

namespace kv {

THelpEditor::THelpEditor(web::TWebModuleList& owner, const web::TWebPageInfo& info)
    : web::TWebPageModule(owner, info),
      MessageAdapter(*this, "MessageAdapter"),
      Messages(MessageAdapter, "Messages", web::TAdapterFieldKind::Display),
      ShowFileFields(MessageAdapter, "ShowFileFields", web::TAdapterFieldKind::Display) {
    Messages.OnGetValue = [this](web::TAdapterField&, std::string& v) { v = MessageText; };
    Messages.OnGetDisplayText = [this](web::TAdapterField&, std::string& html) { html = MessageText; };
    ShowFileFields.OnGetValue = [this](web::TAdapterField&, std::string& v) { v = hasPrimaryFile_ ? "True" : "False"; };
    OnBeforeDispatchPage = [this](web::TWebPageModule&, const std::string&, bool& handled) {
        if (AnswerWithSitesPage()) {
            handled = true;
            return;
        }
        AdapterPageProducer1BeforeGetContent();
    };
    auto producer = std::make_unique<web::TScriptPageProducer>(*this);
    producer->ScriptEngine = "JScript";
    producer->OnHTMLTag = [](web::TScriptPageProducer&, const std::string& tag, const web::TWebFields&, std::string& text) {
        if (AsciiSameText(tag, "FORMTOKEN")) text = FormTokenInput();
    };
    PageProducer = std::move(producer);
}

void THelpEditor::AdapterPageProducer1BeforeGetContent() {
    TSitesPageModule& sites = SitesPageModule();
    web::TDataSetAdapter& nodes = sites.NodesAdapter;
    const bool inserting = AsciiSameText(nodes.Mode, web::TDataSetAdapter::ModeInsert);
    if (!inserting) nodes.Mode = web::TDataSetAdapter::ModeEdit;
    MessageText.clear();
    if (nodes.Errors.Count() == 0 && inserting) MessageText = SNewSiteGuidance;
    hasPrimaryFile_ = sites.SiteFiles(true)->Count() > 0;
    if (MessageText.empty() && !hasPrimaryFile_) MessageText = SUploadGuidance;
}

void kvAdminNodeEditorStartUp(web::TWebRequestHandler& handler) {
    web::TWebPageInfo info("EditHelp", "kvAdminNodeEditor.html", false);
    info.Caption = SEditHelpCaption;
    info.Description = SEditHelpDescription;
    info.LoginRequired = true;
    handler.AddWebModuleFactory(web::WebPageModuleFactory<THelpEditor>(info));
}

}  // namespace kv
