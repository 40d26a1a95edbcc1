/*
 * Turns exceptions and faults into dump files with a text file beside them, and formats an HTML
 * error page. Watcher notifications arrive in the handlers SetWatcher installs: fatal signals go
 * to ReportFault, the others to Report, while exceptions that code has caught come in through
 * HandleException. These paths meet in WriteMiniDumpFile. The fault path may neither lock nor
 * allocate while writing, so it relies on state prepared earlier: the file name prefix from
 * SetDumpFolder and the UTC offset from the latest refreshing TimeStamp. ExceptionManagerStartUp
 * creates the watcher and the manager, and ExceptionManagerShutDown takes them down.
 */
#include "kvException.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "dqMiniDump.h"
#include "Text/kvText.h"
#include "kvCommon.h"

// The platform's server-side script error, when the web layer is part of the build: its
// message is shown as the web layer renders it in HTML.
#if __has_include("Web/kvWebExceptions.h")
#include "Web/kvWebExceptions.h"
#define KV_WITH_SCRIPT_ERRORS 1
#endif

namespace kv {
namespace {

// ---- texts without allocating ------------------------------------------------------------

void Append(char* out, std::size_t size, std::size_t& n, const char* text) noexcept {
    while (*text && n + 1 < size) out[n++] = *text++;
    // The loop stops one short of size, so the terminator fits and longer text is cut. n stays on
    // the terminator, which lets the next call carry on from there.
    out[n] = 0;
}

// Fills the digits from the last to the first, taking four bits at a time, so the result has
// leading zeros: 11 gives "0000000B".
void AppendHex8(char* out, std::size_t size, std::size_t& n, std::uint32_t value) noexcept {
    char digits[9];
    for (int i = 7; i >= 0; --i, value >>= 4) digits[i] = "0123456789ABCDEF"[value & 0xF];
    digits[8] = 0;
    Append(out, size, n, digits);
}

bool WriteAll(int fd, const char* data, std::size_t size) noexcept {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n <= 0) {
            // A signal that interrupts the write is no failure, so the same bytes are tried again.
            // A result of zero counts as failure, which keeps the loop from spinning without
            // progress.
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
        // A write may take only part of the data; the rest goes out in the next round.
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Makes the folder of a file with every missing parent.
void MakeFolderOf(const char* file) noexcept {
    char path[PATH_MAX];
    std::size_t n = 0;
    Append(path, sizeof(path), n, file);
    char* slash = std::strrchr(path, '/');
    // Without a slash, or with only the leading one, there is no folder to make.
    if (!slash || slash == path) return;
    *slash = 0;
    // Cuts the path at each slash in turn. For "/a/b/c.dmp" the loop makes "/a" and the call after
    // it makes "/a/b". Results are ignored: a folder that exists already fails harmlessly, and a
    // real failure shows when the file is opened.
    for (char* p = path + 1; *p; ++p) {
        if (*p != '/') continue;
        *p = 0;
        ::mkdir(path, 0755);
        *p = '/';
    }
    ::mkdir(path, 0755);
}

// Opens "<file>.tmp" for writing; the caller renames it into place.
int CreateTemporary(const char* file, char* temporary, std::size_t size) noexcept {
    // The temporary name lies in the same folder as the final one, so the rename stays within one
    // file system and readers never see a half-written file under the final name. A leftover from
    // an earlier attempt is truncated.
    std::size_t n = 0;
    Append(temporary, size, n, file);
    Append(temporary, size, n, ".tmp");
    return ::open(temporary, O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
}

// The text file: one line per line of the text, each ending in CR LF.
void WriteTextFile(const char* file, const char* text, std::size_t length) noexcept {
    char temporary[PATH_MAX];
    int fd = CreateTemporary(file, temporary, sizeof(temporary));
    if (fd < 0) return;
    // The buffer is on the stack because the fault path comes through here and must not allocate.
    char buffer[512];
    std::size_t used = 0;
    bool ok = true;
    auto put = [&](char c) {
        // Empties a full buffer before storing the next character. After a failed write ok stays
        // false and nothing more is written, but used is still reset, so the buffer cannot
        // overflow.
        if (used == sizeof(buffer)) {
            ok = ok && WriteAll(fd, buffer, used);
            used = 0;
        }
        buffer[used++] = c;
    };
    bool lineOpen = false;
    for (std::size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            // CR LF counts as one line break, as does a lone CR or LF. The text "a\nb" becomes
            // "a\r\nb\r\n".
            if (c == '\r' && i + 1 < length && text[i + 1] == '\n') ++i;
            put('\r');
            put('\n');
            lineOpen = false;
        } else {
            put(c);
            lineOpen = true;
        }
    }
    // Ends a last line that had no break of its own; text that already ends in a break gets no
    // extra empty line.
    if (lineOpen) {
        put('\r');
        put('\n');
    }
    ok = ok && WriteAll(fd, buffer, used);
    // close comes first in the expression so that the descriptor is released even after a failed
    // write. Its result counts too, since a write error may be reported only there.
    ok = ::close(fd) == 0 && ok;
    if (ok)
        ::rename(temporary, file);
    else
        ::unlink(temporary);
}

// ---- time stamps -----------------------------------------------------------------------

timespec SystemClock() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now;
}
// Starts with the system clock and is never set to null, so TimeStamp can call it without a check.
std::atomic<TkvMiniDumpHelper::TClock> g_clock{&SystemClock};
std::atomic<long> g_utcOffset{0};  // seconds east of UTC at the latest refresh

// The civil date of a day count since 1970-01-01 (proleptic Gregorian calendar).
void CivilFromDays(long long days, long long& year, unsigned& month, unsigned& day) noexcept {
    // Counts from 0000-03-01 instead, so that a leap day falls at the end of a counted year. For
    // day 0, 1970-01-01, this gives 719468.
    days += 719468;
    // An era is 400 years, or 146097 days. The adjustment for negative counts makes the division
    // round down instead of towards zero. 719468 lies in era 4, with 135080 days left over.
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(days - era * 146097);
    // Takes out the leap days before dividing by 365. From 135080 this gives year 369 of the era,
    // and the next line gives day 306 of that year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months are numbered from March as 0, and each run of five has 153 days. Day 306 gives month
    // 10, which becomes January, day 1.
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the year counted from the March before, so one is added: 369
    // + 1600 + 1 = 1970.
    year = static_cast<long long>(yoe) + era * 400 + (month <= 2);
}

// ---- the module ----------------------------------------------------------------------------

const std::string& TheModuleName() {
    static const std::string name = [] {
        // Looks up the module that contains this very function, so in a shared library the name is
        // the library's and not the host program's. The executable's link is the fallback; if that
        // cannot be read either, the name is empty.
        Dl_info info{};
        if (::dladdr(reinterpret_cast<void*>(&TheModuleName), &info) && info.dli_fname && *info.dli_fname)
            return std::filesystem::path(info.dli_fname).stem().string();
        std::error_code ec;
        return std::filesystem::read_symlink("/proc/self/exe", ec).stem().string();
    }();
    return name;
}

// Kept per thread, so a request sees the dump of its own exception and not one written by another
// thread.
thread_local WideString t_lastDumpFile;


}  // namespace

// ---- TkvMiniDumpHelper --------------------------------------------------------------------

void TkvMiniDumpHelper::SetClock(TClock Clock) {
    // Null brings the system clock back.
    g_clock.store(Clock ? Clock : &SystemClock);
}

// Writes year, month, day, hour, minute and second with two digits each and the milliseconds with
// three. That makes 15 characters and a terminator, so Out must hold at least 16.
void TkvMiniDumpHelper::TimeStamp(char* Out, bool Refresh) noexcept {
    const timespec now = g_clock.load()();
    // Only a refresh looks up the time zone. Without it the stored offset is used, which suits a
    // fault handler, as localtime_r may take a lock. If the lookup fails, the earlier offset
    // stays.
    if (Refresh) {
        const time_t seconds = now.tv_sec;
        tm local{};
        if (::localtime_r(&seconds, &local)) g_utcOffset.store(local.tm_gmtoff);
    }
    const long long local = static_cast<long long>(now.tv_sec) + g_utcOffset.load();
    long long days = local / 86400, rest = local % 86400;
    // Division rounds towards zero, so times before 1970 need a correction: -1 second gives day 0
    // and rest -1, which becomes day -1 and rest 86399, or 23:59:59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    long long year = 0;
    unsigned month = 0, day = 0;
    CivilFromDays(days, year, month, day);
    // The year is reduced to its last two digits, and the added 100 keeps them from turning
    // negative for years before 0.
    const unsigned fields[] = {static_cast<unsigned>(((year % 100) + 100) % 100), month, day,
                               static_cast<unsigned>(rest / 3600), static_cast<unsigned>(rest / 60 % 60),
                               static_cast<unsigned>(rest % 60)};
    char* p = Out;
    for (unsigned f : fields) {
        *p++ = static_cast<char>('0' + f / 10 % 10);
        *p++ = static_cast<char>('0' + f % 10);
    }
    const unsigned ms = static_cast<unsigned>(now.tv_nsec / 1000000) % 1000;
    *p++ = static_cast<char>('0' + ms / 100);
    *p++ = static_cast<char>('0' + ms / 10 % 10);
    *p++ = static_cast<char>('0' + ms % 10);
    *p = 0;
}

std::string TkvMiniDumpHelper::ModuleName() {
    return TheModuleName();
}

void TkvMiniDumpHelper::DumpFileName(WideString& Name) {
    char stamp[16];
    TimeStamp(stamp, true);
    Name = Utf8ToWide(TheModuleName() + stamp + ".dmp");
}

// Returns whether the dump reached its final name. The text file is written even if the dump fails
// after its temporary file was opened, so the message can survive without the dump. Works on stack
// buffers, because ReportFault calls it too.
bool TkvMiniDumpHelper::WriteMiniDumpFile(const char* DumpFile, const TdqExceptionPointers& ExceptionPointers,
                                          const char* Text, std::size_t TextLength) noexcept {
    MakeFolderOf(DumpFile);
    char temporary[PATH_MAX];
    int fd = CreateTemporary(DumpFile, temporary, sizeof(temporary));
    if (fd < 0) return false;
    const TdqMiniDumpExceptionInformation information{dqCurrentThreadId(), &ExceptionPointers, true};
    bool ok = MiniDumpWriteDump(::getpid(), fd, MiniDumpNormal, &information);
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temporary, DumpFile) != 0) {
        ::unlink(temporary);
        ok = false;
    }
    if (TextLength > 0) {
        char textFile[PATH_MAX];
        std::size_t n = 0;
        Append(textFile, sizeof(textFile), n, DumpFile);
        // PruneReports pairs the two files by this name, "x.dmp" with "x.dmp.txt", so the suffix
        // must match there.
        Append(textFile, sizeof(textFile), n, ".txt");
        WriteTextFile(textFile, Text, TextLength);
    }
    return ok;
}

void TkvMiniDumpHelper::WriteMiniDump(const WideString& DumpFile, const TdqExceptionPointers& ExceptionPointers,
                                      const std::string& Text) {
    const std::string file = WideToUtf8(DumpFile);
    WriteMiniDumpFile(file.c_str(), ExceptionPointers, Text.data(), Text.size());
}

void TkvMiniDumpHelper::WriteReport(const WideString& DumpFile, const TdqLanguageException* E, const std::string& Label,
                                    const TdqExceptionInformation* EI) {
    // The record and context come from EI, so without it there is nothing to write.
    if (!EI) return;
    const TdqExceptionPointers pointers{EI->ExceptionRecordPtr(), EI->ContextPtr(), EI->StackMemory()};
    // A language exception gives its class and message; anything else gives its code as eight hex
    // digits. The label follows on a line of its own.
    std::string text = E ? E->ClassName + ": " + E->Message
                         : Format("Code: %08X", EI->ExceptionRecordPtr()->ExceptionCode);
    if (!Label.empty()) {
        if (!text.empty()) text += "\r\n";
        text += Label;
    }
    WriteMiniDump(DumpFile, pointers, text);
}

// ---- TkvExceptionManager --------------------------------------------------------------------

TkvExceptionManager::TkvExceptionManager() {
    // Sets the module's own folder as the default, so the prefix ReportFault needs exists before a
    // watcher is attached.
    SetDumpFolder(Utf8ToWide(TkvHelpers::ModuleFolder().string()));
}

TkvExceptionManager::~TkvExceptionManager() {
    // The installed handlers capture this object, so they have to be removed before it goes away.
    SetWatcher(nullptr);
}

// Detaches from the present watcher, then attaches to the new one; null only detaches. Handlers
// are changed under the notification section, and the first lock ends with its block before the
// second is taken.
void TkvExceptionManager::SetWatcher(TdqExceptWatcher* Watcher) {
    if (watcher_) {
        watcher_->RemoveFreeNotification(this);
        std::lock_guard lock(dqNotificationSection());
        watcher_->OnRuntimeException = nullptr;
        watcher_->OnSystemException = nullptr;
        watcher_->OnRuntimeSafeCallException = nullptr;
        watcher_->OnSystemSafeCallException = nullptr;
    }
    watcher_ = Watcher;
    if (!watcher_) return;
    // Drops the pointer when the watcher is freed first, so that the manager does not later call
    // into a dead object.
    watcher_->FreeNotification(this, [this] { SetWatcher(nullptr); });
    std::lock_guard lock(dqNotificationSection());
    watcher_->OnRuntimeException = [this](TdqExceptWatcher*, const TdqLanguageException* E,
                                          TdqExceptionInformation& EI, TdqStackTracer& Tracer) {
        Report(E, SRuntimeException, EI, Tracer);
    };
    watcher_->OnRuntimeSafeCallException = [this](TdqExceptWatcher*, void*, const TdqLanguageException* E,
                                                  TdqExceptionInformation& EI, TdqStackTracer& Tracer) {
        Report(E, SRuntimeSafeCallException, EI, Tracer);
    };
    watcher_->OnSystemException = [this](TdqExceptWatcher*, TdqExceptionInformation& EI, TdqStackTracer& Tracer) {
        // A fatal signal needs the path that neither allocates nor locks while it writes; other
        // system exceptions can use the ordinary one.
        if (EI.IsFatalSignal())
            ReportFault(EI, Tracer);
        else
            Report(nullptr, SSystemException, EI, Tracer);
    };
    // The target is still notified: NotifyTarget stays as it is.
    watcher_->OnSystemSafeCallException = [this](TdqExceptWatcher*, void*, TdqExceptionInformation& EI, bool&,
                                                 TdqStackTracer& Tracer) {
        Report(nullptr, SSystemSafeCallException, EI, Tracer);
    };
}

void TkvExceptionManager::RebindWatcher() {
    // The local time's offset is refreshed here, once per request, for reports made
    // where the time zone cannot be looked up (a fault).
    char stamp[16];
    // The text itself is not used; the call is made for the refreshed offset.
    TkvMiniDumpHelper::TimeStamp(stamp, true);
    // Only an active watcher is switched off and on again; one that was off stays off.
    if (watcher_ && watcher_->Active()) {
        watcher_->SetActive(false);
        watcher_->SetActive(true);
    }
}

WideString TkvExceptionManager::DumpFolder() const {
    std::lock_guard lock(folderLock_);
    return dumpFolder_;
}

void TkvExceptionManager::SetDumpFolder(const WideString& Folder) {
    WideString folder = Folder;
    // Callers append file names directly, so the folder must end in a slash. An empty folder
    // becomes "/".
    if (folder.empty() || folder.back() != u'/') folder += u'/';
    const std::string prefix = WideToUtf8(folder) + TheModuleName();
    std::lock_guard lock(folderLock_);
    dumpFolder_ = folder;
    // There are two prefix buffers. With index 0 in use, the new text goes into buffer 1 and the
    // index is switched only once it is complete, so ReportFault can read a prefix without a lock.
    // folderLock_ keeps two setters from filling the same buffer.
    const int next = 1 - dumpPrefixIndex_.load();
    std::snprintf(dumpPrefix_[next], sizeof(dumpPrefix_[next]), "%s", prefix.c_str());
    dumpPrefixIndex_.store(next);
    char stamp[16];
    TkvMiniDumpHelper::TimeStamp(stamp, true);
}

WideString TkvExceptionManager::LastDumpFile() const {
    return t_lastDumpFile;
}

void TkvExceptionManager::ClearLastDump() {
    t_lastDumpFile.clear();
}

void TkvExceptionManager::Report(const TdqLanguageException* E, const char* Label, TdqExceptionInformation& EI,
                                 TdqStackTracer& Tracer) {
    // Cleared before the checks, so an early return does not leave the name of an older dump
    // behind.
    ClearLastDump();
    if (!EI.IsReportable()) return;
    // Marks the exception first, so a later HandleException finds it reported and writes no second
    // dump.
    EI.SetReported();
    EI.DumpToDebugger(&Tracer);
    WideString name;
    TkvMiniDumpHelper::DumpFileName(name);
    t_lastDumpFile = DumpFolder() + name;
    TkvMiniDumpHelper::WriteReport(t_lastDumpFile, E, Label, &EI);
    PruneReports();
}

// A fault: the process ends when this returns. The files are written first, without
// allocating and without taking a lock (the faulting thread may hold the heap's); the
// debugger output, which looks up symbols, comes after them.
void TkvExceptionManager::ReportFault(TdqExceptionInformation& EI, TdqStackTracer& Tracer) noexcept {
    if (!EI.IsReportable()) return;
    // The extra 32 bytes hold the 15 characters of the stamp, the ".dmp" and the terminator.
    char file[sizeof(dumpPrefix_[0]) + 32];
    std::size_t n = 0;
    Append(file, sizeof(file), n, dumpPrefix_[dumpPrefixIndex_.load()]);
    char stamp[16];
    // No refresh here: the time zone lookup is avoided and the offset from the latest refresh is
    // used.
    TkvMiniDumpHelper::TimeStamp(stamp, false);
    Append(file, sizeof(file), n, stamp);
    Append(file, sizeof(file), n, ".dmp");
    char text[64];
    std::size_t length = 0;
    Append(text, sizeof(text), length, "Code: ");
    AppendHex8(text, sizeof(text), length, EI.ExceptionRecordPtr()->ExceptionCode);
    Append(text, sizeof(text), length, "\r\n");
    Append(text, sizeof(text), length, SSystemException);
    // Passes no stack memory, unlike WriteReport, which hands on what EI holds.
    const TdqExceptionPointers pointers{EI.ExceptionRecordPtr(), EI.ContextPtr(), nullptr};
    TkvMiniDumpHelper::WriteMiniDumpFile(file, pointers, text, length);
    // The function is noexcept, so an exception leaving it would terminate the process. It is
    // swallowed, since the attempt to write the files is already over.
    try {
        EI.DumpToDebugger(&Tracer);
        t_lastDumpFile = Utf8ToWide(file);
    } catch (...) {
    }
}

// Needs a watcher, which both callers check for. Returns the stack frames so that the caller can
// show them, for instance through FormatErrorPage.
std::optional<TdqStackFrames> TkvExceptionManager::WriteHandledReport(TdqExceptionInformation& EI) {
    EI.SetReported();
    std::optional<TdqStackFrames> frames;
    {
        // The watcher's tracer is shared with the notifications of all threads.
        std::lock_guard lock(dqNotificationSection());
        EI.DumpToDebugger(&watcher_->Tracer());
        // The frames are copied out under the lock, while the files are written after it is
        // released, so slow disk access does not hold up notifications on other threads.
        frames = watcher_->Tracer().WalkException(EI);
    }
    WideString name;
    TkvMiniDumpHelper::DumpFileName(name);
    t_lastDumpFile = DumpFolder() + name;
    TkvMiniDumpHelper::WriteReport(t_lastDumpFile, EI.LanguageExceptionObject(), SRuntimeException, &EI);
    PruneReports();
    return frames;
}

std::optional<TdqStackFrames> TkvExceptionManager::HandleException(bool SkipIfReported) {
    ClearLastDump();
    if (!watcher_) return std::nullopt;
    const std::shared_ptr<TdqExceptionInformation> snapshot = watcher_->Snapshot();
    if (!snapshot || snapshot->Reported()) return std::nullopt;
    // An exception that is reportable belongs to the watcher's own handlers. With SkipIfReported
    // it is left to them, and only those that Report would pass over are written here.
    if (SkipIfReported && snapshot->IsReportable()) return std::nullopt;
    return WriteHandledReport(*snapshot);
}

std::optional<TdqStackFrames> TkvExceptionManager::HandleException(const std::exception& E, bool SkipIfReported) {
    ClearLastDump();
    if (!watcher_) return std::nullopt;
    // The shared pointer keeps the exception information alive while the report is written.
    if (const std::shared_ptr<TdqExceptionInformation> snapshot = watcher_->SnapshotOf(E)) {
        if (snapshot->Reported() || (SkipIfReported && snapshot->IsReportable())) return std::nullopt;
        return WriteHandledReport(*snapshot);
    }
    // The watcher has no snapshot of this exception, so one is made from the exception being
    // handled now. SkipIfReported plays no part in this case.
    const std::shared_ptr<TdqExceptionInformation> now = dqHandledExceptionSnapshot(E);
    if (!now) return std::nullopt;
    return WriteHandledReport(*now);
}

TkvReportLimits TkvExceptionManager::ReportLimits() const {
    std::lock_guard lock(folderLock_);
    return limits_;
}

void TkvExceptionManager::SetReportLimits(const TkvReportLimits& Limits) {
    std::lock_guard lock(folderLock_);
    limits_ = Limits;
    // At least one report is kept, so zero or a negative count becomes 1; this also makes the cast
    // to an unsigned type in PruneReports harmless.
    if (limits_.MaxReports < 1) limits_.MaxReports = 1;
}

void TkvExceptionManager::PruneReports() {
    // Limits and folder are copied before pruneLock_ is taken, so folderLock_ is not held during
    // the directory scan.
    const TkvReportLimits limits = ReportLimits();
    const std::filesystem::path folder = std::filesystem::path(WideToUtf8(DumpFolder()));
    // One report: its dump and its text file, under the dump's name.
    struct Report {
        std::filesystem::file_time_type Time{};
        std::uint64_t Bytes = 0;
        std::vector<std::filesystem::path> Files;
    };
    // Two threads pruning together would count the same files and delete more than the limits ask
    // for.
    std::lock_guard lock(pruneLock_);
    std::map<std::string, Report> reports;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::string key;
        // A text file loses its last four characters, so "x.dmp.txt" falls under the key "x.dmp"
        // with its dump. Other names, temporary files among them, are left alone.
        if (name.ends_with(".dmp"))
            key = name;
        else if (name.ends_with(".dmp.txt"))
            key = name.substr(0, name.size() - 4);
        else
            continue;
        // A separate error code, because the loop ends when ec is set and trouble with one file
        // should not stop the scan.
        std::error_code fileError;
        if (!it->is_regular_file(fileError)) continue;
        Report& report = reports[key];
        const std::uintmax_t size = it->file_size(fileError);
        // A file whose size cannot be read counts as zero bytes.
        report.Bytes += fileError ? 0 : size;
        const auto time = it->last_write_time(fileError);
        if (!fileError && (report.Files.empty() || time > report.Time)) report.Time = time;
        report.Files.push_back(it->path());
    }
    std::uint64_t total = 0;
    // The pointers stay valid because map entries do not move and none is added after this.
    std::vector<std::pair<const std::string*, Report*>> order;
    for (auto& [key, report] : reports) {
        total += report.Bytes;
        order.emplace_back(&key, &report);
    }
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        // Oldest first; equal times are ordered by name, which makes the sequence definite.
        return a.second->Time != b.second->Time ? a.second->Time < b.second->Time : *a.first < *b.first;
    });
    std::size_t count = order.size();
    for (const auto& [key, report] : order) {
        // Deletes until both limits hold. With five reports and a maximum of three the two oldest
        // go, and a further one if the total is still above MaxBytes.
        if (count <= static_cast<std::size_t>(limits.MaxReports) && total <= limits.MaxBytes) break;
        // The newest report stays even when it alone is larger than the limit.
        if (count == 1) break;
        for (const std::filesystem::path& file : report->Files) std::filesystem::remove(file, ec);
        total -= report->Bytes;
        --count;
    }
}

void TkvExceptionManager::FormatErrorPage(const std::exception& E, const TdqStackFrames* Frames, std::string& Page,
                                          const std::string* RequestPathInfo, const WideString& DumpFile) {
    std::string message;
#ifdef KV_WITH_SCRIPT_ERRORS
    // A script error brings its own HTML, and escaping it would show the tags as text. Other
    // messages are plain text and are escaped.
    if (const auto* scriptError = dynamic_cast<const web::EScriptError*>(&E))
        message = scriptError->HTML();
    else
#endif
        message = HtmlEscape(Format("%s: %s", ExceptionClassName(E).c_str(), E.what()));
    const std::string path = RequestPathInfo ? HtmlEscape(*RequestPathInfo) : std::string();
    // The page names only the dump file and not the folder it lies in.
    const std::string dump =
        DumpFile.empty() ? std::string() : HtmlEscape(std::filesystem::path(WideToUtf8(DumpFile)).filename().string());
    std::string stack;
    // Without frames the block stays empty. The collected text is escaped as a whole below, as
    // symbol names may contain "<" and ">".
    if (Frames)
        for (const TdqStackFrame& frame : *Frames)
            stack += Format("%" PRIXPTR ": %s - %s\r\n", frame.Address,
                            std::filesystem::path(frame.ModuleFile).filename().c_str(), frame.Symbol.c_str());
    Page = "<html><body><h1>Internal Application Problem</h1>\r\n"
           "<p>We are sorry for inconvenience, but the application has encountered an unexpected error.<br>\r\n"
           "Please try to navigate back to the page you came from and continue with your work.</p>\r\n"
           "<p>The following details are the part of the event:</p>\r\n"
           "<p>" +
           message + "<br>\r\n" + path + "<br>\r\n" + dump + "</p>\r\n<pre>" + HtmlEscape(stack) +
           "</pre>\r\n</body></html>";
}

// ---- unit state ----------------------------------------------------------------------------

namespace {
std::mutex g_instancesLock;
std::unique_ptr<TdqExceptWatcher> g_watcher;
std::unique_ptr<TkvExceptionManager> g_manager;
}  // namespace

// The manager stays owned by g_manager, so the pointer is good only until
// ExceptionManagerShutDown. Null before start-up and after shut-down.
TkvExceptionManager* GetExceptionManager() {
    std::lock_guard lock(g_instancesLock);
    return g_manager.get();
}

TdqExceptWatcher* GetExceptionWatcher() {
    std::lock_guard lock(g_instancesLock);
    return g_watcher.get();
}

void ExceptionManagerStartUp() {
    dqExWatcherStartUp();
    std::lock_guard lock(g_instancesLock);
    // A repeated call keeps the existing pair.
    if (g_manager) return;
    g_watcher = std::make_unique<TdqExceptWatcher>();
    g_watcher->SetActive(true);
    g_manager = std::make_unique<TkvExceptionManager>();
    // SetWatcher takes the notification section while g_instancesLock is held, so the lock order
    // is instances first, then notifications.
    g_manager->SetWatcher(g_watcher.get());
}

void ExceptionManagerShutDown() {
    std::unique_ptr<TdqExceptWatcher> watcher;
    std::unique_ptr<TkvExceptionManager> manager;
    {
        std::lock_guard lock(g_instancesLock);
        // Moved out under the lock, so the getters return null from here on, while the destructors
        // run without g_instancesLock.
        watcher = std::move(g_watcher);
        manager = std::move(g_manager);
    }
    watcher.reset();  // the manager is told and detaches
    manager.reset();
}

}  // namespace kv
