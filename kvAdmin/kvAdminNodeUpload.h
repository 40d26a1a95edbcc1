// The page "UploadHelp" (template kvAdminNodeUpload.html): stores uploaded help files
// in the folder of the help site that is the current row of SitesPageModule's nodes
// table, lists that folder with sizes and Delete, and names the supported formats.
//
// All files of one upload must be of one format (by extension); the first primary
// file (.hlp, .chm, .hxs) stored into a folder that held none becomes the site's
// `fileName`, and deleting the file it names clears it, each under the nodes table's
// write lock. A primary file must begin with its format's signature (WinHelp
// 3F 5F 03 00, HTML Help "ITSF", Help 2 "MZ": a PE image). The site comes back with each request as its id; an id that names no
// site is refused. A site without a folder (no locale) takes no upload.
#pragma once

#include <string>

#include "Web/kvWebRequestHandler.h"
#include "kvAdminFolderUpload.h"

namespace kv {

class TSitesPageModule;

inline constexpr const char* SInvalidHelpFile = "Please select a valid help file to upload.";
inline constexpr const char* SHelpFilesOfOneType = "Please select help files of the same type for a help site.";
inline constexpr const char* SNotAHelpFileOfItsFormat = "The file '%s' is not a %s file.";
inline constexpr const char* SHelpFileUploaded = "The help file has been uploaded successfully.";
inline constexpr const char* SSiteWithoutFolder =
    "This help site has no folder for its files yet. Please give it a locale first.";
inline constexpr const char* SUploadNewSiteGuidance =
    "<li>Upload one or more linked help files to be displayed on the site.</li><li>In case of several files, upload "
    "primary file first.</li>";
inline constexpr const char* SUploadGuidance =
    "<li>Upload the help file(s) to be displayed on the site.</li><li>In case of several files, specify the primary "
    "help file.</li>";

class TUploadPage : public TFolderUploadPage {
public:
    TUploadPage(web::TWebModuleList& owner, const web::TWebPageInfo& info);

    web::TAdapterField HelpSiteNameField;

    // The list of the supported formats: "name (*.ext)" each, a link to its
    // documentation page where the setting of its format names one.
    static std::string SupportedFormats();

    TSitesPageModule& Sites() const;
    // The first line of the list whose file is a primary help file; empty for none.
    static std::string FirstHelpFile(const TStringList& list);
    // Whether the bytes begin as a primary help file of the extension does (true for a
    // file that is no primary help file).
    static bool HasHelpFileSignature(const std::string& extension, std::string_view bytes);

protected:
    std::filesystem::path RecordFolder() override;
    std::string RecordId() override;
    void LocateRecord(const std::string& id) override;
    void ValidateFiles(const std::vector<const web::TUploadedFile*>& files) override;
    void FilesStored(const std::vector<std::string>& names, const TOwnedStringList& before) override;
    void FileDeleted(const std::string& name) override;
    std::string InvalidNameMessage() const override { return SInvalidHelpFile; }
    std::string NoFolderMessage() const override { return SSiteWithoutFolder; }

private:
    void AdapterPageProducerBeforeGetContent();
    // Sets the site's fileName (when onlyWhenNamed is given: only when it names that file).
    void SetFileName(const std::string& id, const std::string& fileName, const std::string& onlyWhenNamed = {});
};

void kvAdminNodeUploadStartUp(web::TWebRequestHandler& handler);

}  // namespace kv
