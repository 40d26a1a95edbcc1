#include "kvAdminFolderUpload.h"

#include <system_error>

#include "Text/kvText.h"
#include "Web/kvAdapterDispatcher.h"
#include "Web/kvWebFields.h"

namespace kv {

namespace {

constexpr std::size_t MaxStoredName = 200;  // leaves room for the temporary name beside it

std::string FileNamePart(const std::string& line) {
    const std::size_t slash = line.find_last_of('/');
    return slash == std::string::npos ? line : line.substr(slash + 1);
}

}  // namespace

TFolderUploadPage::TFolderUploadPage(web::TWebModuleList& owner, const web::TWebPageInfo& info)
    : web::TWebPageModule(owner, info),
      UploadAdapter(*this, "UploadAdapter"),
      UploadAction(UploadAdapter, "OK"),
      UploadMoreAction(UploadAdapter, "UploadMore"),
      FileField(UploadAdapter, "FileField", web::TAdapterFieldKind::File),
      Messages(UploadAdapter, "Messages", web::TAdapterFieldKind::Display),
      IdField(UploadAdapter, "IdField", web::TAdapterFieldKind::Display),
      TotalSize(UploadAdapter, "TotalSize", web::TAdapterFieldKind::Display),
      FilesAdapter(*this, "FilesAdapter"),
      DeleteAction(FilesAdapter, "DeleteAction"),
      FilesAdapterImageField(FilesAdapter, "FilesAdapterImageField", web::TAdapterFieldKind::Image),
      FilesAdapterNameField(FilesAdapter, "FilesAdapterNameField", web::TAdapterFieldKind::Display),
      FilesAdapterSizeField(FilesAdapter, "FilesAdapterSizeField", web::TAdapterFieldKind::Display),
      Files(std::make_unique<TOwnedStringList>()) {
    UploadMoreAction.DisplayLabel = "OK and Upload Another";
    FileField.DisplayLabel = "Find File:";
    UploadAction.OnExecute = UploadMoreAction.OnExecute = [this](web::TAdapterAction&, web::TActionRequest& r) {
        UploadActionExecute(r);
    };
    FileField.OnValidateFiles = [this](web::TAdapterField&, const std::vector<const web::TUploadedFile*>& files) {
        FileFieldValidateFiles(files);
    };
    FileField.OnUploadFiles = [this](web::TAdapterField&, const std::vector<const web::TUploadedFile*>& files) {
        FileFieldUploadFiles(files);
    };
    Messages.OnGetValue = [this](web::TAdapterField&, std::string& v) { v = MessageText; };
    Messages.OnGetDisplayText = [this](web::TAdapterField&, std::string& html) { html = MessageText; };
    IdField.OnGetValue = [this](web::TAdapterField&, std::string& v) { v = RecordId(); };
    DefaultAction = &UploadAction;

    DeleteAction.DisplayLabel = "Delete";
    DeleteAction.OnGetParams = [this](web::TAdapterAction&, web::TWebFields& params) {
        params.SetValue("fileId", FileId(CurrentFileName()));
    };
    DeleteAction.OnExecute = [this](web::TAdapterAction&, web::TActionRequest& r) { DeleteActionExecute(r); };
    FilesAdapterImageField.DisplayLabel = "&nbsp;";
    FilesAdapterImageField.OnGetHREF = [](web::TAdapterField&, std::string& href) { href = "resources/?images/help.gif"; };
    FilesAdapterNameField.DisplayLabel = "File Name";
    FilesAdapterNameField.OnGetValue = [this](web::TAdapterField&, std::string& v) { v = CurrentFileName(); };
    FilesAdapterSizeField.DisplayLabel = "Size";
    FilesAdapterSizeField.OnGetValue = [this](web::TAdapterField&, std::string& v) {
        const std::int64_t size = FileIndex >= 0 && FileIndex < Files->Count() ? TkvFileHelpers::ListItemSize(*Files, FileIndex) : -1;
        v = size == -1 ? "-" : TkvFileHelpers::SizeText(size);
    };
    FilesAdapterSizeField.OnGetDisplayText = [this](web::TAdapterField& f, std::string& html) { html = f.Value(); };
    FilesAdapter.OnGetFirstRecord = [this](web::TPagedAdapter&, bool& eof) { eof = !LoadFileList(nullptr); };
    FilesAdapter.OnGetNextRecord = [this](web::TPagedAdapter&, bool& eof) { eof = !NextFile(); };
    FilesAdapter.OnGetEOF = [this](web::TPagedAdapter&, bool& eof) { eof = FileIndex < 0 || FileIndex >= Files->Count(); };
    FilesAdapter.OnGetRecordCount = [this](web::TPagedAdapter&, int& count) { count = Files->Count(); };
    FilesAdapter.OnGetRecordIndex = [this](web::TPagedAdapter&, int& index) { index = FileIndex; };
    FilesAdapter.OnGetActionParams = [this](web::TPagedAdapter&, web::TWebFields& params) {
        params.SetValue("recId", RecordId());
    };
    AddImageProducer("DeleteImageProducer", &DeleteImageProducer);
    OnActivate = [this](web::TWebModule&) {
        FileIndex = -1;
        MessageText.clear();
        PendingMessage.clear();
    };
}

std::string TFolderUploadPage::CurrentFileName() const {
    return FileIndex >= 0 && FileIndex < Files->Count() ? FileNamePart(Files->Strings(FileIndex)) : std::string();
}

std::string TFolderUploadPage::StoredName(const std::string& clientName) {
    const std::size_t cut = clientName.find_last_of("\\/:");
    std::string name = cut == std::string::npos ? clientName : clientName.substr(cut + 1);
    if (name.empty() || name.front() == '.' || name.size() > MaxStoredName) return {};
    for (char& c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) return {};
        if (u < 0x80) c = AsciiLower(c);
    }
    return name;
}

std::string TFolderUploadPage::FileId(const std::string& name) {
    static const char digits[] = "0123456789ABCDEF";
    std::string id;
    for (unsigned char c : name) {
        id += digits[c >> 4];
        id += digits[c & 15];
    }
    return id;
}

bool TFolderUploadPage::NameOfFileId(const std::string& id, std::string& name) {
    name.clear();
    if (id.empty() || id.size() % 2) return false;
    for (std::size_t i = 0; i < id.size(); i += 2) {
        const int hi = web::HexDigitValue(id[i]), lo = web::HexDigitValue(id[i + 1]);
        if (hi < 0 || lo < 0) return false;
        name += static_cast<char>(hi * 16 + lo);
    }
    return true;
}

std::unique_ptr<TOwnedStringList> TFolderUploadPage::ListFolder(const std::filesystem::path& folder) {
    if (folder.empty()) return std::make_unique<TOwnedStringList>();
    return TkvFileHelpers::ListFiles(folder, "*", kvListKeepState, faAnyFile & ~(faDirectory | faHidden));
}

bool TFolderUploadPage::LoadFileList(web::TAdapterErrors* errors) {
    try {
        Files = ListFolder(RecordFolder());
        if (SortsListing()) Files->Sort();
        FileIndex = 0;
        return Files->Count() > 0;
    } catch (const Exception& e) {
        Files = std::make_unique<TOwnedStringList>();
        FileIndex = -1;
        if (errors) errors->Add(e);
        return false;
    }
}

bool TFolderUploadPage::NextFile() {
    ++FileIndex;
    return FileIndex < Files->Count();
}

void TFolderUploadPage::UploadActionExecute(web::TActionRequest& request) {
    LocateRecord(request.Keys().Count() > 0 ? request.Keys().ValueFromIndex(0) : std::string());
    UploadAdapter.UpdateFieldsFromRequest(request);
}

void TFolderUploadPage::FileFieldValidateFiles(const std::vector<const web::TUploadedFile*>& files) {
    if (!SkipsRefusedNames())
        for (const web::TUploadedFile* f : files)
            if (StoredName(f->FileName).empty()) throw Exception(InvalidNameMessage());
    ValidateFiles(files);
}

void TFolderUploadPage::FileFieldUploadFiles(const std::vector<const web::TUploadedFile*>& files) {
    if (files.empty()) return;
    const std::filesystem::path folder = RecordFolder();
    if (folder.empty()) throw Exception(NoFolderMessage());
    std::unique_ptr<TOwnedStringList> before = ListFolder(folder);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) throw EFCreateError(Format("Cannot create folder \"%s\". %s", folder.string().c_str(), ec.message().c_str()));
    std::vector<std::string> stored;
    try {
        for (const web::TUploadedFile* f : files) {
            const std::string name = StoredName(f->FileName);
            if (name.empty()) continue;  // refused names are skipped (else validation failed)
            TkvFileHelpers::WriteFileText(folder / name, f->Content);
            stored.push_back(name);
        }
    } catch (...) {
        // The files written before the failure stay, and count as stored.
        if (!stored.empty()) FilesStored(stored, *before);
        throw;
    }
    FilesStored(stored, *before);
}

void TFolderUploadPage::DeleteActionExecute(web::TActionRequest& request) {
    LocateRecord(request.Param("recId"));
    const std::string id = request.Param("fileId");
    std::string name;
    if (!NameOfFileId(id, name)) throw EConvertError(Format("'%s' is not a valid integer value", id.c_str()));
    const std::filesystem::path folder = RecordFolder();
    std::unique_ptr<TOwnedStringList> listing = ListFolder(folder);
    for (int i = 0; i < listing->Count(); ++i) {
        if (FileNamePart(listing->Strings(i)) != name) continue;
        std::error_code ec;
        if (!std::filesystem::remove(folder / name, ec) && ec)
            throw EFCreateError(Format("Cannot delete file \"%s\". %s", name.c_str(), ec.message().c_str()));
        FileDeleted(name);
        return;
    }
}

}  // namespace kv
