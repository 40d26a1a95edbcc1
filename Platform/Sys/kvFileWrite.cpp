#include "Sys/kvFileWrite.h"

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace kv {
namespace fs = std::filesystem;

namespace {

std::error_code SystemError(int error) { return {error, std::generic_category()}; }

// A temporary file beside Target, created here and so owned by the caller alone.
struct TTemporaryFile {
    fs::path Name;
    int Fd = -1;

    ~TTemporaryFile() {
        if (Fd >= 0) ::close(Fd);
        Remove();
    }
    void Remove() {
        if (!Name.empty()) ::unlink(Name.c_str());
        Name.clear();
    }
    int Create(const fs::path& Target, unsigned Mode) {
        std::random_device random;
        for (int attempt = 0; attempt < 100; ++attempt) {
            fs::path name = Target.parent_path() / ("." + Target.filename().string() + ".tmp" + std::to_string(random()));
            Fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(Mode & 07777));
            if (Fd >= 0) {
                Name = std::move(name);
                return 0;
            }
            if (errno != EEXIST) return errno;
        }
        return EEXIST;
    }
    int WriteAll(std::string_view Bytes) {
        const char* p = Bytes.data();
        std::size_t left = Bytes.size();
        while (left > 0) {
            ssize_t n = ::write(Fd, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return n < 0 ? errno : EIO;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        return 0;
    }
    // On the disk before the name points at it: a crash after the rename finds the
    // whole new file.
    int SyncAndClose() {
        if (::fsync(Fd) != 0) return errno;
        int closed = ::close(Fd);
        Fd = -1;
        return closed != 0 ? errno : 0;
    }
};

// Makes the change of a name in Folder lasting; the file is in place whatever this
// answers.
void SyncFolder(const fs::path& Folder) {
    int dir = ::open(Folder.empty() ? "." : Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

bool NameTaken(const fs::path& File) {
    struct stat st {};
    return ::lstat(File.c_str(), &st) == 0 || errno != ENOENT;
}

// Gives the temporary file the name File unless File exists: a hard link fails when the
// name is taken, and the temporary name is then let go of as usual. A file system
// without hard links falls back on a rename after a last check, which leaves a short
// window.
int PlaceNew(TTemporaryFile& Temporary, const fs::path& File) {
    if (::link(Temporary.Name.c_str(), File.c_str()) == 0) return 0;
    if (errno == EEXIST || NameTaken(File)) return EEXIST;
    if (::rename(Temporary.Name.c_str(), File.c_str()) != 0) return errno;
    Temporary.Name.clear();  // it is File now
    return 0;
}

}  // namespace

std::error_code WriteWholeFile(const fs::path& File, std::string_view Bytes, TFileWriteMode Mode,
                               unsigned NewFileMode) {
    struct stat old {};
    const bool replacing =
        Mode == TFileWriteMode::Replace && ::stat(File.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    TTemporaryFile temp;
    if (int error = temp.Create(File, NewFileMode)) return SystemError(error);
    if (replacing && ::fchmod(temp.Fd, old.st_mode & 07777) != 0) return SystemError(errno);
    if (int error = temp.WriteAll(Bytes)) return SystemError(error);
    if (int error = temp.SyncAndClose()) return SystemError(error);
    if (Mode == TFileWriteMode::Replace) {
        if (::rename(temp.Name.c_str(), File.c_str()) != 0) return SystemError(errno);
        temp.Name.clear();  // it is File now
    } else if (int error = PlaceNew(temp, File)) {
        return SystemError(error);
    } else {
        temp.Remove();  // File is a second name of the same file
    }
    SyncFolder(File.parent_path());
    return {};
}

}  // namespace kv
