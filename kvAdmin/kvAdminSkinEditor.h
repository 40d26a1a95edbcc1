// The page "EditTheme" (template kvAdminSkinEditor.html): chooses, creates (as a copy),
// renames and deletes themes, and edits the HTML parts of the chosen theme, one tab per
// part, with adding, deleting and uploading parts. The pseudo part "Design Art" leads
// to the theme art page "UploadTheme".
//
// The theme and part being edited live in the session ("EditTheme.SkinId",
// "EditTheme.SkinPart"); the theme id is checked against the theme list at every use
// (another administrator may have deleted it): the page then falls back to "0". The
// part forms and tab links carry the theme they were drawn for ("skinId"), and a part
// action is refused unless it is the session's and listed, so nothing is written into
// another theme. Theme ids and part names from a request are refused unless the id is
// listed and the name is a plain file name. Rename and New put the theme folder in place with a rename that fails when the
// target exists, so a folder made meanwhile is never entered; New copies into a hidden
// temporary folder first. A rename takes the help sites of the theme along; a theme
// that a site uses is not deleted. A refused Apply shows the typed name and content
// again. Nothing of one request's page stays for the next: module sets are cached and
// serve every session.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Web/kvWebAdapters.h"
#include "Web/kvWebModules.h"
#include "Web/kvWebRequestHandler.h"
#include "Web/kvWebSessions.h"
#include "kvCommon.h"
#include "kvImageProducer.h"

namespace kv {

class TkvDataModule;

inline constexpr const char* SDefaultThemeNotDeletable = "Default theme cannot be deleted.";
inline constexpr const char* SThemeNameEmpty = "Theme name cannot be empty";
inline constexpr const char* SThemeNameChars = "Only letters, digits, minus sign and spaces are allowed in a theme name.";
inline constexpr const char* SSkinExists = "A skin with specified name already exists.";
inline constexpr const char* SPartNotDeletable = "Deletion of '%s' is not allowed.";
inline constexpr const char* SNewPartEmpty = "Enter the name of a new frame.";
inline constexpr const char* SPartExists = "A frame named '%s' already exists.";
inline constexpr const char* SInvalidHtmlFile = "Please select a valid HTML file to upload (.htm or .html).";
inline constexpr const char* SNewPartContent = "<!-- Enter content for %s here -->";
inline constexpr const char* SThemeNotFound =
    "The theme was not found: it may have been deleted meanwhile. Please choose it again.";
inline constexpr const char* SInvalidPartName = "The part name is not a plain file name.";
inline constexpr const char* SThemeInUse =
    "The theme cannot be deleted: the help sites %s use it. Give them another theme first.";
inline constexpr const char* ArtPartName = "theme art files";
inline constexpr const char* IndexPartName = "index.html";

class TSkinsPageModule : public web::TWebPageModule {
public:
    TSkinsPageModule(web::TWebModuleList& owner, const web::TWebPageInfo& info);

    web::TAdapter SkinsAdapter;
    web::TAdapterAction EditAction, DeleteAction, NewAction;
    web::TAdapterField SkinField;
    web::TValuesList SkinList;

    web::TAdapter SkinAdapter;
    web::TAdapterAction EditPartAction, DeletePartAction, NewPartAction, UploadPartAction, RefreshPartAction;
    web::TAdapterField SkinNameField, HtmlFileField, ThemePartField, SkinPartContentField, NewPartField,
        ActivePartField, ThemePartIdField, ShortThemePartField;

    TImageProducer DeleteImageProducer{"resources/?images/delete.gif"};
    TImageProducer EditImageProducer{"resources/?images/edit.gif"};
    TImageProducer NewImageProducer{"resources/?images/add.gif"};

    // One per part: its file's full path and its short name; index.html first, "theme
    // art files" last.
    struct TPart {
        std::string Path, Name;
    };
    std::vector<TPart> Parts;
    bool ContentUploaded = false;

    // The session's theme (a listed one; "0" and index.html when it is not) and part.
    std::string GetSkinId();
    void SetSkinId(const std::string& id);
    std::string GetSkinPart();
    void SetSkinPart(const std::string& part);
    int GetPartIdx();
    void SetPartIdx(int index);

    // The name of a listed theme id; empty when none.
    static std::string ThemeNameOf(const std::string& id);
    // Not empty, no "\", "/", ":", NUL or other control character, not "." or ".."
    // (also once percent-decoded, as theme file paths are checked).
    static bool IsPlainName(const std::string& name);
    static bool IsDeletablePart(const std::string& part);
    // Raises with the message for an empty name or one with other characters than
    // letters, digits, "-" and blanks.
    static void CheckThemeName(const std::string& name);
    int PartIndexOf(const std::string& part) const;
    void BuildPartList();
    // The part's file in the edited theme; raises for a part that is no plain name.
    std::filesystem::path PartFilePath(const std::string& part);

private:
    TkvDataModule& DataModule() const;
    std::string ChosenTheme(web::TActionRequest& request);
    std::string CursorLine(int& index);
    void NewActionExecute(web::TActionRequest& request);
    void DeleteActionExecute(web::TActionRequest& request);
    void SkinNameFieldUpdateValue(const web::TActionFieldValue& value);
    void EditPartActionExecute(web::TActionRequest& request);
    void DeletePartActionExecute(web::TActionRequest& request);
    void NewPartActionExecute(web::TActionRequest& request);
    void UploadPartActionExecute(web::TActionRequest& request);
    void AdapterPageProducerBeforeGetContent();
    // The session's theme for a part action: raises unless it is listed and the form or
    // link of the action was drawn for it (param or field "skinId").
    std::string ActionSkinId(web::TActionRequest& request);
    int PartCount() const { return static_cast<int>(Parts.size()); }

    bool artRequested_ = false;
    // The name and content a refused Apply brought, shown again; none in other requests.
    std::optional<std::string> typedName_, typedContent_;
};

// Puts a folder at a path where nothing is yet: an atomic rename that fails with EEXIST
// when the target exists (also one made meanwhile). Raises with the system's message.
void RenameFolderNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// The theme whose art the art page works on: the session's choice made by "Design Art".
inline constexpr const char* ArtThemeSessionValue = "EditTheme.ArtSkinId";

void kvAdminSkinEditorStartUp(web::TWebRequestHandler& handler);

}  // namespace kv
