// The page "ManageHelp" (template kvAdminNodeTable.html): every help site of the nodes
// table in a grid (name, default-locale mark, locale, theme, files, folder size) with
// View, Edit and Delete, a "New Site" command, and the choice of the main help site
// (setting MainHelpSite). Its module, SitesPageModule, owns NodesAdapter, through which
// the properties page edits a site and the upload page finds the site it stores into.
//
// Row actions run under the nodes table's locks (write for Apply, ApplyAndUpload and
// DeleteRow, read for RefreshRow), each lock held from before the action to after it
// and released on every path. Rows are found by their keys (name and locale); keys that
// match no site are refused and nothing is changed. Every name, file name and locale
// shown is escaped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "WebData/kvDataSetAdapter.h"
#include "Web/kvPageProducer.h"
#include "Web/kvWebModules.h"
#include "Web/kvWebRequestHandler.h"
#include "kvCommon.h"
#include "kvDBAdapt.h"
#include "kvDataSetAccess.h"
#include "kvImageProducer.h"

namespace kv {

class TkvDataModule;

inline constexpr const char* SSiteNotFound =
    "The help site was not found: it may have been renamed or deleted meanwhile. Please choose it again.";
inline constexpr const char* SMainSiteUnknown = "The help site '%s' does not exist.";
// The module's own file name as the web server mounts it.
inline constexpr const char* AdminModuleFileName = "kvAdmin.dll";

class TSitesPageModule : public web::TWebPageModule {
public:
    TSitesPageModule(web::TWebModuleList& owner, const web::TWebPageInfo& info);
    ~TSitesPageModule() override;

    web::TDataSetAdapter NodesAdapter;
    web::TValuesList LocaleList, SkinList, HelpSiteList, PrimaryFileList, FileList;
    TkvDataSetAdapterNewRowAction ActionNewRow;
    web::TDataSetAdapterRowAction ActionApplyAndUpload;
    web::TAdapterAction ActionSetMainPage;
    web::TDataSetAdapterImageField DataSetAdapterImageField;
    web::TDataSetAdapterField NameField, LocaleField, KindField, SizeField, DefaultField;
    web::TAdapterField Default2Field;
    web::TDataSetAdapterField FileNameField;
    web::TAdapterField FileNamesField;
    web::TDataSetAdapterField Adaptskin;
    web::TAdapterField MainPageField, URLField, PreviewURLField;
    // The hidden "__key." inputs of the current row, for the forms the templates write.
    web::TAdapterField KeyInputsField;
    TImageProducer DeleteImageProducer{"resources/?images/delete.gif"};
    TImageProducer EditImageProducer{"resources/?images/edit.gif"};

    TkvDataModule& DataModule() const;
    TTable& NodesDataSet() const;
    TkvDataSetAccess& NodesAccess() const;

    // The files of the current row's site folder (full paths, file states attached);
    // only .hlp, .chm and .hxs files when primaryOnly. Empty without a folder.
    std::unique_ptr<TOwnedStringList> SiteFiles(bool primaryOnly) const;
    // The folder's total size; -1 when it holds no file with a size.
    std::int64_t SiteSize() const;
    std::string PreviewLink(const std::string& name, const std::string& locale) const;
    // An anchor to the preview link around the HTML text.
    std::string PreviewAnchor(const std::string& name, const std::string& locale, const std::string& html) const;
    std::string SiteFormatName() const;

    // Whether an action of this request has put the nodes table on the row that the
    // properties and upload pages show (or on a new row).
    bool RowChosen() const;
    void MarkRowChosen();

    void ActionSetMainPageExecute(web::TActionRequest& request);

private:
    void WireFields();
    void WireValuesLists();
    void WireActions();
    void NodesAdapterPrepareDataSet();
    void NodesAdapterBeforeUpdateFields(web::TActionRequest& request);
    void LockForWrite();
    void LockForRead();
    void Unlock();
    void AfterRowAction();
    std::string CurrentText(const char* field) const;
    // The address of the help sites' mount: the HelpSitesURL setting or the listener
    // kvhost names (HelpSitesURL), else "/kvShell.dll" after the script name without the
    // module's own file name.
    std::string PreviewBase() const;

    std::unique_ptr<TkvDataSetAccess::TWriteGuard> writeLock_;
    std::unique_ptr<TkvDataSetAccess::TReadGuard> readLock_;
    std::uint64_t rowChosen_ = 0;  // serial of the request whose action chose the row
    mutable std::string previewBase_;
    mutable std::uint64_t previewBaseSerial_ = 0;
};

// For the pages that show the current row (EditHelp, UploadHelp): when no action of
// this request chose the row (a reload, a bookmark, a login shown in place), the row of
// this module set may be another site than the visitor's; the sites page answers
// instead, and the answer is true.
bool AnswerWithSitesPage();

// The script page producer of the help site pages: the tag <#FORMTOKEN> writes the
// session's form token, other tags are asked of `tags` (none: left empty).
std::unique_ptr<web::TPageProducer> SitesPageProducer(web::TWebPageModule& module,
                                                      std::function<std::string(const std::string& tag)> tags = {});

// The SitesPageModule of the module set that serves the current request (made when
// it is not yet); raises EAssertionFailed outside one.
TSitesPageModule& SitesPageModule();

void kvAdminNodeTableStartUp(web::TWebRequestHandler& handler);

}  // namespace kv
