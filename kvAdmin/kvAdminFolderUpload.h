// The shape of the administration's upload pages: files uploaded into the folder of
// one record (a help site, a theme's art), a grid of that folder's files with their
// sizes and a Delete button each, and the messages of the last upload.
//
// TFolderUploadPage owns UploadAdapter (actions "OK" and "UploadMore", the file field,
// the messages, the record id and the folder total) and FilesAdapter (the grid). The
// record travels as its id: in the hidden "__key." input of the upload form and in the
// "recId" param of each Delete; a page finds it with LocateRecord, which refuses an id
// that names no record, so nothing is stored into or deleted from another one. Stored
// names are the client name's last part (after "\", "/" or ":") with ASCII letters in
// lower case; a name that is empty, ".", "..", starts with ".", holds a control
// character or is longer than 200 bytes is refused. Files are written through a
// temporary name and renamed into place (a symlink in the folder is replaced, not
// followed). A file's Delete id is its whole name in hexadecimal; a Delete compares the
// whole name, so a stale id deletes nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Web/kvWebAdapters.h"
#include "Web/kvWebModules.h"
#include "kvCommon.h"
#include "kvImageProducer.h"

namespace kv {

class TFolderUploadPage : public web::TWebPageModule {
public:
    TFolderUploadPage(web::TWebModuleList& owner, const web::TWebPageInfo& info);

    web::TAdapter UploadAdapter;
    web::TAdapterAction UploadAction, UploadMoreAction;
    web::TAdapterField FileField, Messages, IdField, TotalSize;
    web::TPagedAdapter FilesAdapter;
    web::TAdapterAction DeleteAction;
    web::TAdapterField FilesAdapterImageField, FilesAdapterNameField, FilesAdapterSizeField;
    TImageProducer DeleteImageProducer{"resources/?images/delete.gif"};

    std::unique_ptr<TOwnedStringList> Files;
    int FileIndex = -1;
    std::string MessageText;
    std::string PendingMessage;

    // The stored name of a client file name; empty when it is not a plain name.
    static std::string StoredName(const std::string& clientName);
    // The Delete id of a file name, and the name back (false for an id that is no
    // hexadecimal text).
    static std::string FileId(const std::string& name);
    static bool NameOfFileId(const std::string& id, std::string& name);
    // The whole listing of a folder: files only, no hidden ones.
    static std::unique_ptr<TOwnedStringList> ListFolder(const std::filesystem::path& folder);

    // Loads the grid's listing; false when the folder holds no file. A failure goes to
    // errors (when given) and answers false.
    bool LoadFileList(web::TAdapterErrors* errors);
    bool NextFile();

protected:
    // The record's folder; empty when it has none (then nothing is stored).
    virtual std::filesystem::path RecordFolder() = 0;
    virtual std::string RecordId() = 0;
    // Moves to the record of the id; raises when there is none.
    virtual void LocateRecord(const std::string& id) = 0;
    // Refuses (raises) uploads the page does not take; names are checked already.
    virtual void ValidateFiles(const std::vector<const web::TUploadedFile*>& files) = 0;
    // After the files were stored under these names; `before` is the listing before.
    virtual void FilesStored(const std::vector<std::string>& names, const TOwnedStringList& before) = 0;
    virtual void FileDeleted(const std::string& name) = 0;
    virtual std::string InvalidNameMessage() const = 0;
    virtual std::string NoFolderMessage() const = 0;
    // Whether a file whose name is refused is skipped (the others are stored) instead of
    // failing the upload.
    virtual bool SkipsRefusedNames() const { return false; }
    // Whether the grid lists the files in name order (else in the file system's order).
    virtual bool SortsListing() const { return false; }

private:
    void UploadActionExecute(web::TActionRequest& request);
    void FileFieldValidateFiles(const std::vector<const web::TUploadedFile*>& files);
    void FileFieldUploadFiles(const std::vector<const web::TUploadedFile*>& files);
    void DeleteActionExecute(web::TActionRequest& request);
    std::string CurrentFileName() const;
};

}  // namespace kv
