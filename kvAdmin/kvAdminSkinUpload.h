// The page "UploadTheme" (template kvAdminSkinUpload.html): stores any uploaded file in
// the "images" folder of one theme (the art its HTML parts name as "images/<file>"),
// lists that folder in name order with sizes, a total and Delete, and returns to
// "EditTheme" after an upload with "OK".
//
// The theme travels with the page (the hidden "__key." input, whose value the field
// "IdKey" makes with the id's length in bytes, and the "recId" of each Delete) and must
// be a listed theme. The page shows the errors of the upload and of Delete. Produced without an action of its own (a reload,
// a login shown in place), the page takes the theme that "Design Art" chose in this
// session, and answers with the themes page when there is none.
#pragma once

#include <string>

#include "Web/kvWebRequestHandler.h"
#include "kvAdminFolderUpload.h"

namespace kv {

class TkvDataModule;

inline constexpr const char* SArtFileUploaded = "File has been uploaded successfully.";
inline constexpr const char* SInvalidArtFile = "Please select a file to upload.";

class TSkinUploadPage : public TFolderUploadPage {
public:
    TSkinUploadPage(web::TWebModuleList& owner, const web::TWebPageInfo& info);

    web::TAdapterField SkinNameField;
    // The record key of the hidden "__key." input: "IdField.<bytes>.<id>".
    web::TAdapterField KeyField;

    // The folder total in 64 bits; -1 when no file has a size.
    std::int64_t TotalBytes() const;

protected:
    std::filesystem::path RecordFolder() override;
    std::string RecordId() override;
    void LocateRecord(const std::string& id) override;
    void ValidateFiles(const std::vector<const web::TUploadedFile*>&) override {}
    void FilesStored(const std::vector<std::string>& names, const TOwnedStringList& before) override;
    void FileDeleted(const std::string&) override {}
    std::string InvalidNameMessage() const override { return SInvalidArtFile; }
    std::string NoFolderMessage() const override;
    bool SkipsRefusedNames() const override { return true; }
    bool SortsListing() const override { return true; }

private:
    TkvDataModule& DataModule() const;
    // The theme the page shows; false (and the themes page answered) when none is listed.
    bool PositionOnSessionTheme();
};

void kvAdminSkinUploadStartUp(web::TWebRequestHandler& handler);

}  // namespace kv
