// The exception manager: turns what the exception watcher sees into crash reports (the
// exception and its stack on the debugger output, a minidump of the process and a short
// text file beside it), writes the report of an exception that escaped a page, and
// builds the HTML error page "Internal Application Problem".
//
// Reports go to the dump folder (the module folder until the extension sets the log
// folder), named by the module and the local time: "<module>yymmddhhnnsszzz.dmp" and
// the same name with ".txt" added. The folder is kept within a number of reports and a
// total size: once a report is written, the oldest reports go until both hold.
#pragma once

#include <cstdint>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <string>

#include "Text/kvText.h"
#include "dqExWatcher.h"

namespace kv {

// The report labels.
inline constexpr const char* SRuntimeException = "Runtime Exception";
inline constexpr const char* SRuntimeSafeCallException = "Runtime SafeCall Exception";
inline constexpr const char* SSystemException = "System Exception";
inline constexpr const char* SSystemSafeCallException = "System SafeCall Exception";

// The status that the error page is answered with: it reports a failure.
inline constexpr int kvErrorPageStatus = 500;

// The most that the dump folder keeps: reports (a dump with its text file) and bytes.
struct TkvReportLimits {
    std::int32_t MaxReports = 200;
    std::uint64_t MaxBytes = 200ull * 1024 * 1024;
};

class TkvExceptionManager {
public:
    TkvExceptionManager();
    ~TkvExceptionManager();
    TkvExceptionManager(const TkvExceptionManager&) = delete;
    TkvExceptionManager& operator=(const TkvExceptionManager&) = delete;

    TdqExceptWatcher* Watcher() const noexcept { return watcher_; }
    // Detaches from the current watcher and handles the events of the new one (none:
    // handles no events). The manager is told when its watcher is destroyed.
    void SetWatcher(TdqExceptWatcher* Watcher);
    // Binds the watcher to the calling thread (when there is one and it is active).
    void RebindWatcher();

    // Always ends with a "/".
    WideString DumpFolder() const;
    void SetDumpFolder(const WideString& Folder);
    // The full path of the dump written for the calling thread's latest reported
    // exception; empty when there is none.
    WideString LastDumpFile() const;
    void ClearLastDump();

    TkvReportLimits ReportLimits() const;
    // Values below one report are raised to one. Applied at the next report.
    void SetReportLimits(const TkvReportLimits& Limits);
    // Removes the oldest reports of the dump folder (by time, then name; a text file
    // without its dump counts as a report) until the limits hold.
    void PruneReports();

    // Writes the report of the calling thread's latest exception, unless it was
    // reported already (each snapshot is reported once; SkipIfReported also skips one
    // that is reportable, reported when it was raised). Answers the frames of the
    // report (a copy of the walk), none when nothing was written.
    std::optional<TdqStackFrames> HandleException(bool SkipIfReported);
    // The same for E, the exception being handled: the thread's snapshot counts only
    // when it was taken of E (the same object and class). Without one the report is
    // made from a snapshot taken now, in the handler, so that it never describes an
    // earlier exception and the page never shows an earlier stack.
    std::optional<TdqStackFrames> HandleException(const std::exception& E, bool SkipIfReported);

    // The error page for an exception that escaped a page. RequestPathInfo is the path
    // information of the request (none without a request), DumpFile the dump written for
    // the exception. Callers answer it with the status kvErrorPageStatus.
    static void FormatErrorPage(const std::exception& E, const TdqStackFrames* Frames, std::string& Page,
                                const std::string* RequestPathInfo, const WideString& DumpFile);
    // The same with the platform's web request (anything with PathInfo()).
    template <class TRequest>
    static void FormatErrorPage(const std::exception& E, const TdqStackFrames* Frames, std::string& Page,
                                const TRequest* Request, const WideString& DumpFile) {
        FormatErrorPage(E, Frames, Page, Request ? &Request->PathInfo() : nullptr, DumpFile);
    }

    // Answers an exception that escaped a page with the error page: writes the report
    // (unless it was written when raised, or Report is false: bad input such as a
    // damaged help file is no fault of the server) and puts the page into the response,
    // unless the response is sent already. Answers false without a manager (the
    // platform then answers by its own means).
    template <class TRequest, class TResponse>
    static bool AnswerErrorPage(const std::exception& E, const TRequest* Request, TResponse* Response,
                                bool Report = true);

private:
    void Report(const TdqLanguageException* E, const char* Label, TdqExceptionInformation& EI,
                TdqStackTracer& Tracer);
    void ReportFault(TdqExceptionInformation& EI, TdqStackTracer& Tracer) noexcept;
    // Writes the report of a snapshot that was handled: the debugger output, the walk,
    // the files, and the folder kept within its limits.
    std::optional<TdqStackFrames> WriteHandledReport(TdqExceptionInformation& EI);

    TdqExceptWatcher* watcher_ = nullptr;
    mutable std::mutex folderLock_;
    WideString dumpFolder_;
    // The dump folder and the module name as one UTF-8 text, for the fault path, which
    // allocates nothing. Two copies: a fault may read one while the other is written.
    char dumpPrefix_[2][4096] = {};
    std::atomic<int> dumpPrefixIndex_{0};
    TkvReportLimits limits_;
    std::mutex pruneLock_;
};

class TkvMiniDumpHelper {
public:
    // The dump's name without folder: the module name, the local time
    // "yymmddhhnnsszzz" and ".dmp".
    static void DumpFileName(WideString& Name);
    // Builds the report text (the class and message, or the exception code, then the
    // label) and writes the dump and the text file. Nothing without EI.
    static void WriteReport(const WideString& DumpFile, const TdqLanguageException* E, const std::string& Label,
                            const TdqExceptionInformation* EI);
    // Writes the dump (the folder is made first; nothing when the file cannot be
    // created) and, when Text is not empty, the text file "<DumpFile>.txt" with CR LF
    // line ends. Each file is written under a temporary name and renamed into place.
    static void WriteMiniDump(const WideString& DumpFile, const TdqExceptionPointers& ExceptionPointers,
                              const std::string& Text);

    // The same for a fault, on UTF-8 paths, allocating nothing. Answers whether the
    // dump was written.
    static bool WriteMiniDumpFile(const char* DumpFile, const TdqExceptionPointers& ExceptionPointers,
                                  const char* Text, std::size_t TextLength) noexcept;
    // The name of the module that holds this code, without folder and extension.
    static std::string ModuleName();
    // "yymmddhhnnsszzz" of a time, into 16 characters with the final zero. Without
    // allocating, the local time is the system time moved by the offset of the last
    // stamp made with Refresh.
    static void TimeStamp(char* Out, bool Refresh) noexcept;

    // The clock of the stamps; tests set their own. Must be safe in a signal handler.
    using TClock = timespec (*)();
    static void SetClock(TClock Clock);
};

// The process-wide instances, made by the unit's start-up and freed by its shut-down;
// none before and after.
TkvExceptionManager* GetExceptionManager();
TdqExceptWatcher* GetExceptionWatcher();

template <class TRequest, class TResponse>
bool TkvExceptionManager::AnswerErrorPage(const std::exception& E, const TRequest* Request, TResponse* Response,
                                          bool Report) {
    TkvExceptionManager* manager = GetExceptionManager();
    if (!manager) return false;
    std::optional<TdqStackFrames> frames;
    if (Report)
        frames = manager->HandleException(E, true);
    else
        manager->ClearLastDump();
    std::string page;
    FormatErrorPage(E, frames ? &*frames : nullptr, page, Request, manager->LastDumpFile());
    if (Response && !Response->Sent()) {
        Response->StatusCode = kvErrorPageStatus;
        Response->ContentType = "text/html";
        Response->Location.clear();
        Response->SetContent(std::move(page));
    }
    return true;
}

// The unit's start-up: the watcher (bound to the calling thread) and the manager with
// the module folder as dump folder. The watcher unit's start-up comes first.
void ExceptionManagerStartUp();
// Frees the watcher (the manager detaches) and then the manager.
void ExceptionManagerShutDown();

}  // namespace kv
