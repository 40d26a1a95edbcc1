// The data container of kvShell's module sets and its page dispatcher.
//
// Every module set holds one TkvShellDataContainer: it holds the help-format manager of
// kvCore, the link-syntax provider and the page dispatcher, answers the page templates
// through its locate-file service, turns an exception that escapes a page into the
// error page, and binds the exception watcher to the thread that serves the set.
//
// The dispatcher reads the request's path after the script name, the dispatch path:
// its first segment names the site ("help") or the site and a locale ("help_en-US"),
// the second the page, and the rest is the topic path. The first request that reaches
// a dispatcher sets up what all module sets of the process share: the link prefix of
// kvCore (the script name and "/"), the data folder ("DataPath" of "kvShell.config"
// beside the module) and the folder of the crash reports.
#pragma once

#include <istream>
#include <memory>
#include <string>
#include <string_view>

#include "Com/kvCom.h"
#include "Text/kvText.h"
#include "Web/kvLocateFileService.h"
#include "Web/kvPageDispatcher.h"
#include "Web/kvWebModules.h"
#include "kvFormatIntf.h"

namespace kv::web {
class TWebRequest;
class TWebResponse;
}  // namespace kv::web

namespace kv {

class TkvShellDataContainer;

// The message raised when kvCore hands out no format manager.
inline constexpr char SCannotGetHelpFormatManager[] = "Cannot get HelpFormatManager. Check your installation.";

class TkvPageDispatcher : public web::TPageDispatcher {
public:
    explicit TkvPageDispatcher(TkvShellDataContainer& Owner);

    // One of the five page names; the first call of a container runs its first-dispatch
    // set-up before.
    std::string GetPageName(web::TWebRequest& Request) override;
    // The site name of the first segment.
    virtual std::string GetSiteName(const web::TWebRequest& Request);
    // The path after the page segment: "help/__kvTopics/html/a.htm" gives "html/a.htm".
    virtual std::string GetTopicPath(const web::TWebRequest& Request);
    // The first segment of the dispatch path.
    std::string GetSiteSegment(const web::TWebRequest& Request);
    // The locale of the first segment; empty when it names none.
    std::string GetSiteLocale(const web::TWebRequest& Request);

    // The site name and the locale of a first segment: the segment is cut at "_"; the
    // site is the first piece (the segment itself when there is none), the locale the
    // last piece when there are two or more. "a_b_c" gives the site a and the locale c.
    static void SplitSiteSegment(std::string_view Segment, std::string& Site, std::string& Locale);

private:
    TkvShellDataContainer& owner_;
};

// The help file that a request names, opened.
struct TkvRequestHelpFile {
    // The site's name as kvNodes.xml spells it (as the first segment gives it when no
    // site bears that name): the file key of the parser, so that one help file is
    // opened once whatever the case of the request's path.
    std::string SiteName;
    std::string Locale;
    WideString FileName;  // empty when no site of that name has a help file
    ComPtr<IkvFormatParser> Parser;  // none when no reader opens the file
};

// The application's title, the help title of a site without a help file.
struct TkvApplicationAdapter {
    WideString ApplicationTitle = u"Tavenor";
};

class TkvShellDataContainer : public web::TWebAppDataModule {
public:
    // Raises Exception(SCannotGetHelpFormatManager) when kvCore hands out no manager.
    explicit TkvShellDataContainer(web::TWebModuleList& Owner);
    ~TkvShellDataContainer() override;

    ComPtr<IkvHelpFormatManager> FormatManager;
    // Null until the container's first dispatch.
    ComPtr<IkvLinkSyntaxProvider> LinkSyntax;
    std::unique_ptr<TkvPageDispatcher> Dispatcher;

    TkvApplicationAdapter ApplicationAdapter;
    web::TLocateFileService LocateFileService1;

    // The help file of the request that the set serves now: the site and the locale of
    // the first segment, the site's help file, and that file opened under the site's
    // stored name alone, so that every link kvCore builds for it leads to the site
    // without locale, spelt as the site is published.
    TkvRequestHelpFile RequestHelpFile();

    // The site's name as kvNodes.xml spells it (empty and "default": the main help
    // site's); the name itself when no site bears it.
    WideString StoredSiteName(const std::string& Site, const std::string& Locale);

    // The values of the two adapter fields that page templates may show: the site's
    // address ("<script>/<site>/" with the stored name, "default" for no site) and its
    // help file's title.
    void BaseURLGetValue(WideString& Value);
    void HelpTitleGetValue(WideString& Value);

    // Event handlers of the container's components.
    void LocateFileService1FindStream(web::TLocateFileService& Sender, web::TWebModule* Component,
                                      const std::string& FileName, std::unique_ptr<std::istream>& FoundStream,
                                      bool& Handled);
    void WebAppComponentsException(web::TWebAppComponents& Sender, const std::exception& E, bool& Handled);
    void WebAppDataModuleActivate(web::TWebModule& Sender);

private:
    friend class TkvPageDispatcher;
    // Once per container: its own reference to the provider; once per process: the
    // prefix, the data folder and the report folder.
    void FirstDispatchSetUp(const web::TWebRequest& Request);
};

// The container of the module set that serves the calling thread's request; none
// outside a request.
TkvShellDataContainer* CurrentDataContainer();

// Writes the page frame of the contents, index and search pages as the response's
// content, in UTF-8: the head that names the character set, then Body.
void WriteFramedPage(web::TWebResponse& Response, std::u16string_view Body);

// The unit's start-up: the module's page templates, and the container's registration
// with the web request handler.
void kvShellDataModuleStartUp();

}  // namespace kv
