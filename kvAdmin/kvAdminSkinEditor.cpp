#include "kvAdminSkinEditor.h"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "Text/kvText.h"
#include "Web/kvAdapterDispatcher.h"
#include "Web/kvScriptPageProducer.h"
#include "Web/kvWebSessions.h"
#include "kvAdminData.h"
#include "kvAdminMain.h"
#include "kvConfigManager.h"
#include "kvConst.h"
#include "kvProductCommon.h"

namespace kv {

namespace {

constexpr const char* SkinIdValue = "EditTheme.SkinId";
constexpr const char* SkinPartValue = "EditTheme.SkinPart";
constexpr const char* PartIdxValue = "EditTheme.PartIdx";
constexpr const char* ArtShortName = "Design Art";
// The theme a part form or tab link was drawn for.
constexpr const char* SkinIdParam = "skinId";

namespace fs = std::filesystem;

std::string SystemMessage(int error) { return std::error_code(error, std::system_category()).message(); }

// A copy of a theme's folder at a path where nothing is yet; raises with the reason of
// the call that failed.
void CopyThemeFolder(const std::string& id, const fs::path& from, const fs::path& to) {
    std::error_code ec;
    if (!fs::create_directory(to, ec) && !ec) ec = std::make_error_code(std::errc::file_exists);
    if (!ec) fs::copy(from, to, fs::copy_options::recursive, ec);
    if (ec) throw Exception(Format("Cannot copy the theme \"%s\". %s", id.c_str(), ec.message().c_str()));
}

void RemoveThemeFolder(const std::string& id, const fs::path& folder) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec) throw Exception(Format("Cannot delete the theme \"%s\". %s", id.c_str(), ec.message().c_str()));
}

std::string JoinedSites(const std::vector<std::string>& sites) {
    std::string text;
    for (const std::string& site : sites) text += (text.empty() ? "" : ", ") + site;
    return text;
}

std::string FileNameOf(const std::string& path) {
    const std::size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string WithoutExtension(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// The parameter's text with its double quotes removed.
std::string Dequoted(const std::string& text) {
    std::string out;
    for (char c : text)
        if (c != '"') out += c;
    return out;
}

std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        out += c;
        if (c == '"') out += '"';
    }
    return out + "\"";
}

}  // namespace

void RenameFolderNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
    const int error = errno;
    if (error == EEXIST) throw Exception(SSkinExists);
    throw Exception(SystemMessage(error));
}

TSkinsPageModule::TSkinsPageModule(web::TWebModuleList& owner, const web::TWebPageInfo& info)
    : web::TWebPageModule(owner, info),
      SkinsAdapter(*this, "SkinsAdapter"),
      EditAction(SkinsAdapter, "Edit"),
      DeleteAction(SkinsAdapter, "Delete"),
      NewAction(SkinsAdapter, "New"),
      SkinField(SkinsAdapter, "SkinField"),
      SkinAdapter(*this, "SkinAdapter"),
      EditPartAction(SkinAdapter, "EditPart"),
      DeletePartAction(SkinAdapter, "DeletePart"),
      NewPartAction(SkinAdapter, "CreateNewPart"),
      UploadPartAction(SkinAdapter, "UploadPart"),
      RefreshPartAction(SkinAdapter, "RefreshPart"),
      SkinNameField(SkinAdapter, "SkinName"),
      HtmlFileField(SkinAdapter, "HtmlFileField", web::TAdapterFieldKind::File),
      ThemePartField(SkinAdapter, "ThemePart", web::TAdapterFieldKind::Display),
      SkinPartContentField(SkinAdapter, "SkinPartContent", web::TAdapterFieldKind::Memo),
      NewPartField(SkinAdapter, "NewPart"),
      ActivePartField(SkinAdapter, "ActivePart", web::TAdapterFieldKind::Display),
      ThemePartIdField(SkinAdapter, "ThemePartId", web::TAdapterFieldKind::Display),
      ShortThemePartField(SkinAdapter, "ShortThemePart", web::TAdapterFieldKind::Display) {
    AddImageProducer("DeleteImageProducer", &DeleteImageProducer);
    AddImageProducer("EditImageProducer", &EditImageProducer);
    AddImageProducer("NewImageProducer", &NewImageProducer);

    SkinList.OnPrepareStrings = [](web::TValuesList& list) {
        list.Clear();
        std::unique_ptr<TStringList> themes = TkvCommonHelpers::ThemeList();
        for (int i = 0; i < themes->Count(); ++i) list.Add(themes->Names(i), themes->ValueFromIndex(i));
    };
    SkinField.DisplayLabel = "Theme:&nbsp;";
    SkinField.ValuesList = &SkinList;
    SkinField.OnGetValue = [this](web::TAdapterField&, std::string& v) { v = GetSkinId(); };
    SkinField.OnUpdateValue = [this](web::TAdapterField&, const web::TActionFieldValue& value) {
        if (!value.Present) return;
        if (!TkvCommonHelpers::IsListedTheme(value.First())) throw Exception(SThemeNotFound);
        SetSkinId(value.First());
    };
    EditAction.OnExecute = [this](web::TAdapterAction&, web::TActionRequest& r) { SkinsAdapter.UpdateFieldsFromRequest(r); };
    NewAction.OnExecute = [this](web::TAdapterAction&, web::TActionRequest& r) { NewActionExecute(r); };
    DeleteAction.OnExecute = [this](web::TAdapterAction&, web::TActionRequest& r) { DeleteActionExecute(r); };

    EditPartAction.DisplayLabel = "Edit";
    DeletePartAction.DisplayLabel = "Delete";
    NewPartAction.DisplayLabel = "New";
    UploadPartAction.DisplayLabel = "Upload";
    RefreshPartAction.DisplayLabel = "Refresh";
    SkinNameField.DisplayLabel = "Theme Name:&nbsp;";
    HtmlFileField.DisplayLabel = "Find File:";
    SkinPartContentField.DisplayLabel = "Content:&nbsp;";
    NewPartField.DisplayLabel = "New Tab:&nbsp;";
    ActivePartField.ReadOnly = true;

    SkinAdapter.OnIterateRecords = [this](web::TAdapter&, web::TIterateRecordsAction action, bool& eof) {
        switch (action) {
            case web::TIterateRecordsAction::Start: BuildPartList(); SetPartIdx(0); break;
            case web::TIterateRecordsAction::Next: SetPartIdx(GetPartIdx() + 1); break;
            case web::TIterateRecordsAction::End: BuildPartList(); SetPartIdx(PartCount() - 1); break;
        }
        eof = GetPartIdx() >= PartCount();
        if (eof) DeletePartAction.ExecuteAccess.clear();
    };
    ThemePartIdField.OnGetValue = [this](web::TAdapterField&, std::string& v) {
        int index = 0;
        v = FileNameOf(CursorLine(index));
    };
    ThemePartField.OnGetValue = [this](web::TAdapterField&, std::string& v) {
        int index = 0;
        CursorLine(index);
        v = index >= 0 && index < PartCount() ? Parts[static_cast<std::size_t>(index)].Name : std::string();
    };
    ShortThemePartField.OnGetValue = [this](web::TAdapterField&, std::string& v) {
        v = ThemePartField.Value();
        if (v.size() > 14) v = v.substr(0, 12) + "...";
    };
    ActivePartField.OnGetValue = [this](web::TAdapterField&, std::string& v) { v = GetSkinPart(); };
    NewPartField.OnGetValue = [](web::TAdapterField&, std::string& v) { v = "newFrame"; };
    SkinNameField.OnGetValue = [this](web::TAdapterField&, std::string& v) {
        v = typedName_ ? *typedName_ : ThemeNameOf(GetSkinId());
    };
    SkinNameField.OnUpdateValue = [this](web::TAdapterField&, const web::TActionFieldValue& value) {
        SkinNameFieldUpdateValue(value);
    };
    SkinPartContentField.OnGetValue = [this](web::TAdapterField&, std::string& v) {
        if (typedContent_) {
            v = *typedContent_;
            return;
        }
        const std::string part = GetSkinPart();
        v = IsPlainName(part) ? TkvFileHelpers::ReadFileText(PartFilePath(part)) : std::string();
    };
    SkinPartContentField.OnUpdateValue = [this](web::TAdapterField&, const web::TActionFieldValue& value) {
        if (ContentUploaded || !value.Present) return;
        TkvFileHelpers::WriteFileText(PartFilePath(GetSkinPart()), value.First());
    };
    HtmlFileField.OnValidateFiles = [](web::TAdapterField&, const std::vector<const web::TUploadedFile*>& files) {
        for (const web::TUploadedFile* f : files) {
            std::string ext = FileNameOf(f->FileName);
            const std::size_t dot = ext.rfind('.');
            ext = dot == std::string::npos ? std::string() : ext.substr(dot);
            if (!AsciiSameText(ext, ".htm") && !AsciiSameText(ext, ".html")) throw Exception(SInvalidHtmlFile);
        }
    };
    HtmlFileField.OnUploadFiles = [this](web::TAdapterField&, const std::vector<const web::TUploadedFile*>& files) {
        if (!files.empty()) TkvFileHelpers::WriteFileText(PartFilePath(GetSkinPart()), files.front()->Content);
    };

    EditPartAction.OnGetParams = [this](web::TAdapterAction& a, web::TWebFields& params) {
        const std::string part = ThemePartIdField.Value();
        a.DisplayLabel = "Edit " + part;
        params.SetValue("partId", Quoted(part));
        params.SetValue(SkinIdParam, GetSkinId());
    };
    DeletePartAction.OnGetParams = [this](web::TAdapterAction& a, web::TWebFields& params) {
        const std::string part = ThemePartIdField.Value();
        a.ExecuteAccess = IsDeletablePart(part) ? "" : "N/A";
        a.DisplayLabel = "Delete " + part;
        params.SetValue("partId", Quoted(part));
        params.SetValue(SkinIdParam, GetSkinId());
    };
    EditPartAction.OnExecute = [this](web::TAdapterAction&, web::TActionRequest& r) { EditPartActionExecute(r); };
    EditPartAction.OnBeforeGetResponse = [this](web::TAdapterAction&, web::TActionRequest&, std::string& page) {
        if (artRequested_) page = "UploadTheme";
    };
    DeletePartAction.OnExecute = [this](web::TAdapterAction&, web::TActionRequest& r) { DeletePartActionExecute(r); };
    NewPartAction.OnExecute = [this](web::TAdapterAction&, web::TActionRequest& r) { NewPartActionExecute(r); };
    UploadPartAction.OnExecute = [this](web::TAdapterAction&, web::TActionRequest& r) { UploadPartActionExecute(r); };

    // The module set serves any session next: what a request or its page set is undone.
    OnActivate = [this](web::TWebModule&) {
        artRequested_ = false;
        ContentUploaded = false;
        DeletePartAction.ExecuteAccess.clear();
        // Drawn read-only for a built-in theme; the rename itself ignores those.
        SkinNameField.ReadOnly = false;
        typedName_.reset();
        typedContent_.reset();
    };
    OnBeforeDispatchPage = [this](web::TWebPageModule&, const std::string&, bool&) { AdapterPageProducerBeforeGetContent(); };
    auto producer = std::make_unique<web::TScriptPageProducer>(*this);
    producer->ScriptEngine = "JScript";
    producer->OnHTMLTag = [](web::TScriptPageProducer&, const std::string& tag, const web::TWebFields&, std::string& text) {
        if (AsciiSameText(tag, "FORMTOKEN")) text = FormTokenInput();
    };
    PageProducer = std::move(producer);

    ConfigManager()->ExtractBuiltInThemes();
}

TkvDataModule& TSkinsPageModule::DataModule() const {
    TkvDataModule* data = Owner().FindModuleClass<TkvDataModule>();
    if (!data) throw EAssertionFailed("The themes page needs the administration's data module");
    return *data;
}

std::string TSkinsPageModule::ThemeNameOf(const std::string& id) {
    return TkvHelpers::NameForValue(*TkvCommonHelpers::ThemeList(), id);
}

bool TSkinsPageModule::IsPlainName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F || c == '\\' || c == '/' || c == ':') return false;
    return TkvCommonHelpers::IsContainedPath(name);  // also no "." or ".." once percent-decoded
}

bool TSkinsPageModule::IsDeletablePart(const std::string& part) {
    const std::string name = FileNameOf(part);
    return name.find('.') != std::string::npos && !AsciiSameText(name, IndexPartName);
}

void TSkinsPageModule::CheckThemeName(const std::string& name) {
    if (name.empty()) throw Exception(SThemeNameEmpty);
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == ' '))
            throw Exception(SThemeNameChars);
}

std::string TSkinsPageModule::GetSkinId() {
    web::TWebSession* s = web::CurrentSession();
    const std::string id = s ? web::SessionValueText(s->Value(SkinIdValue)) : std::string();
    if (TkvCommonHelpers::IsListedTheme(id)) return id;
    std::unique_ptr<TStringList> themes = TkvCommonHelpers::ThemeList();
    const std::string first = themes->Count() > 0 ? themes->ValueFromIndex(0) : std::string("0");
    if (s) {
        s->SetValue(SkinIdValue, first);
        s->SetValue(SkinPartValue, std::string(IndexPartName));
    }
    return first;
}

void TSkinsPageModule::SetSkinId(const std::string& id) {
    if (web::TWebSession* s = web::CurrentSession()) s->SetValue(SkinIdValue, id);
}

std::string TSkinsPageModule::GetSkinPart() {
    web::TWebSession* s = web::CurrentSession();
    const std::string part = s && s->HasValue(SkinPartValue) ? web::SessionValueText(s->Value(SkinPartValue)) : std::string();
    return part.empty() ? std::string(IndexPartName) : part;
}

void TSkinsPageModule::SetSkinPart(const std::string& part) {
    if (web::TWebSession* s = web::CurrentSession()) s->SetValue(SkinPartValue, part);
}

int TSkinsPageModule::GetPartIdx() {
    web::TWebSession* s = web::CurrentSession();
    if (!s || !s->HasValue(PartIdxValue)) return -1;
    const web::TSessionValue v = s->Value(PartIdxValue);
    if (const auto* n = std::get_if<std::int64_t>(&v)) return static_cast<int>(*n);
    return -1;
}

void TSkinsPageModule::SetPartIdx(int index) {
    if (web::TWebSession* s = web::CurrentSession()) s->SetValue(PartIdxValue, static_cast<std::int64_t>(index));
}

std::string TSkinsPageModule::ActionSkinId(web::TActionRequest& request) {
    web::TWebSession* s = web::CurrentSession();
    const std::string id = s ? web::SessionValueText(s->Value(SkinIdValue)) : std::string();
    std::string drawn = request.Param(SkinIdParam);
    if (drawn.empty()) drawn = request.FieldValue(SkinIdParam).First();
    // A page drawn for a theme that went meanwhile (the session then shows another)
    // changes nothing.
    if (drawn != id || !TkvCommonHelpers::IsListedTheme(id)) throw Exception(SThemeNotFound);
    return id;
}

std::string TSkinsPageModule::CursorLine(int& index) {
    index = GetPartIdx();
    return index >= 0 && index < PartCount() ? Parts[static_cast<std::size_t>(index)].Path : std::string();
}

int TSkinsPageModule::PartIndexOf(const std::string& part) const {
    const std::string name = FileNameOf(part);
    for (int i = 0; i < PartCount(); ++i)
        if (AsciiSameText(FileNameOf(Parts[static_cast<std::size_t>(i)].Path), name)) return i;
    return -1;
}

std::filesystem::path TSkinsPageModule::PartFilePath(const std::string& part) {
    std::filesystem::path path = IsPlainName(part) ? ThemeFilePath(GetSkinId(), part) : std::filesystem::path();
    if (path.empty()) throw Exception(SInvalidPartName);
    return path;
}

void TSkinsPageModule::BuildPartList() {
    Parts.clear();
    const std::string id = GetSkinId();
    std::unique_ptr<TOwnedStringList> files =
        TkvFileHelpers::ListFiles(TkvCommonHelpers::ThemesFolder() / id, "*.html", 0, faAnyFile & ~faDirectory);
    int index = -1;
    for (int i = 0; i < files->Count(); ++i) {
        const std::string name = FileNameOf(files->Strings(i));
        Parts.push_back({files->Strings(i), WithoutExtension(name)});
        if (index < 0 && AsciiSameText(name, IndexPartName)) index = i;
    }
    if (index > 0) std::rotate(Parts.begin(), Parts.begin() + index, Parts.begin() + index + 1);
    Parts.push_back({ArtPartName, ArtShortName});
    if (PartIndexOf(GetSkinPart()) == -1) SetSkinPart(IndexPartName);
}

std::string TSkinsPageModule::ChosenTheme(web::TActionRequest& request) {
    const std::string id = request.FieldValue(SkinField.InputName).First();
    if (id.empty()) return {};
    if (!TkvCommonHelpers::IsListedTheme(id)) throw Exception(SThemeNotFound);
    return id;
}

void TSkinsPageModule::NewActionExecute(web::TActionRequest& request) {
    const std::string id = ChosenTheme(request);
    if (id.empty()) return;
    const std::filesystem::path themes = TkvCommonHelpers::ThemesFolder();
    const std::string newId = TkvCommonHelpers::NewCustomThemeId();
    // Copied under a hidden name first: a half-made copy is never listed as a theme.
    const std::filesystem::path temporary = themes / ("." + newId + "." + web::RandomHexId(6));
    try {
        CopyThemeFolder(id, themes / id, temporary);
        RenameFolderNoReplace(temporary, themes / newId);
    } catch (...) {
        TkvFileHelpers::DeleteTree(temporary);
        throw;
    }
    SetSkinId(newId);
}

void TSkinsPageModule::DeleteActionExecute(web::TActionRequest& request) {
    const std::string id = ChosenTheme(request);
    if (id.empty()) return;
    if (!TkvCommonHelpers::IsCustomTheme(id)) throw Exception(SDefaultThemeNotDeletable);
    // Under the sites table's lock: no site takes the theme while it goes.
    DataModule().WithSitesOfTheme(id, [&](const std::vector<std::string>& sites) {
        if (!sites.empty()) throw Exception(Format(SThemeInUse, JoinedSites(sites).c_str()));
        if (!TkvCommonHelpers::IsListedTheme(id)) throw Exception(SThemeNotFound);
        RemoveThemeFolder(id, TkvCommonHelpers::ThemesFolder() / id);
    });
    SetSkinId({});
    GetSkinId();  // back on the first theme
}

void TSkinsPageModule::SkinNameFieldUpdateValue(const web::TActionFieldValue& value) {
    const std::string id = GetSkinId();
    if (!value.Present || !TkvCommonHelpers::IsCustomTheme(id)) return;
    const std::string name = value.First();
    CheckThemeName(name);
    const std::string newId = "kv_" + name;
    if (AsciiSameText(newId, id)) return;
    std::unique_ptr<TStringList> themes = TkvCommonHelpers::ThemeList();
    for (int i = 0; i < themes->Count(); ++i)
        if (AsciiSameText(themes->ValueFromIndex(i), newId)) throw Exception(SSkinExists);
    const std::filesystem::path folder = TkvCommonHelpers::ThemesFolder();
    // The sites of the theme follow it in the same action.
    DataModule().RenameSitesTheme(
        id, newId, [&] { RenameFolderNoReplace(folder / id, folder / newId); },
        [&] { RenameFolderNoReplace(folder / newId, folder / id); });
    SetSkinId(newId);
}

void TSkinsPageModule::EditPartActionExecute(web::TActionRequest& request) {
    ActionSkinId(request);
    const std::string part = Dequoted(request.Param("partId"));
    if (part == ArtPartName) {
        const std::string id = GetSkinId();
        DataModule().ArtThemeId = id;
        if (web::TWebSession* s = web::CurrentSession()) s->SetValue(ArtThemeSessionValue, id);
        artRequested_ = true;
        return;
    }
    if (!IsPlainName(part)) throw Exception(SInvalidPartName);
    SetSkinPart(part);
}

void TSkinsPageModule::DeletePartActionExecute(web::TActionRequest& request) {
    ActionSkinId(request);
    const std::string part = Dequoted(request.Param("partId"));
    if (!IsPlainName(part)) throw Exception(SInvalidPartName);
    if (!IsDeletablePart(part)) throw Exception(Format(SPartNotDeletable, part.c_str()));
    std::error_code ec;
    std::filesystem::remove(PartFilePath(part), ec);
    if (ec) throw Exception(ec.message());
    if (GetSkinPart() == part) SetSkinPart(IndexPartName);
}

void TSkinsPageModule::NewPartActionExecute(web::TActionRequest& request) {
    ActionSkinId(request);
    const std::string name = request.FieldValue(NewPartField.InputName).First();
    if (name.empty()) throw Exception(SNewPartEmpty);
    if (!IsPlainName(name)) throw Exception(SInvalidPartName);
    const std::string file = WithoutExtension(name) + ".html";
    const std::filesystem::path path = PartFilePath(file);
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) throw Exception(Format(SPartExists, name.c_str()));
    TkvFileHelpers::WriteFileText(path, Format(SNewPartContent, name.c_str()));
    SetSkinPart(file);
}

void TSkinsPageModule::UploadPartActionExecute(web::TActionRequest& request) {
    ActionSkinId(request);
    ContentUploaded = !request.FieldValue(HtmlFileField.InputName).Files.empty();
    try {
        PartFilePath(GetSkinPart());  // refuses a part that is no plain name before anything changes
        SkinAdapter.UpdateFieldsFromRequest(request);
    } catch (...) {
        // The form shows what was typed again: a refusal loses nothing.
        const web::TActionFieldValue name = request.FieldValue(SkinNameField.InputName);
        const web::TActionFieldValue content = request.FieldValue(SkinPartContentField.InputName);
        if (name.Present) typedName_ = name.First();
        if (content.Present) typedContent_ = content.First();
        throw;
    }
}

void TSkinsPageModule::AdapterPageProducerBeforeGetContent() {
    SkinList.Reset();
    GetSkinId();
    BuildPartList();
    SkinNameField.ReadOnly = !TkvCommonHelpers::IsCustomTheme(GetSkinId());
}

void kvAdminSkinEditorStartUp(web::TWebRequestHandler& handler) {
    web::TWebPageInfo info("EditTheme", "kvAdminSkinEditor.html", true);
    info.Caption = SEditThemeCaption;
    info.Description = SEditThemeDescription;
    info.LoginRequired = true;
    handler.AddWebModuleFactory(web::WebPageModuleFactory<TSkinsPageModule>(info).Named("SkinsPageModule"));
}

}  // namespace kv
