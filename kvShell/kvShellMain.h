// The main page of kvShell: every request whose page segment names none of the four
// content pages. With a site in the first segment it serves the files of the site's
// theme ("index.html" when no file is named); without one it answers the query "about"
// with the list of all help sites, and redirects everything else to the main help site.
#pragma once

#include <string>

#include "Web/kvWebModules.h"

namespace kv {

// The version that the about page shows.
inline constexpr int kvVersionMajor = 1;
inline constexpr int kvVersionMinor = 0;

// The placeholders of the about-page template "kvAbout_html".
inline constexpr char kvAboutVersionPlaceholder[] = "<%746A7FEA-912B-45CF-9B2D-13684CFF17E9%>";
inline constexpr char kvAboutSitesPlaceholder[] = "<%7A20364D-A811-4B2D-AAA5-7677563B55A0%>";

class TkvMainPage : public web::TWebPageModule {
public:
    TkvMainPage(web::TWebModuleList& Owner, const web::TWebPageInfo& Info);

    // Answers the whole request; the page producer never runs.
    void WebPageModuleBeforeDispatchPage(web::TWebPageModule& Sender, const std::string& PageName, bool& Handled);
    // The about page as the response's content stream.
    void SendAboutPage();
    // "1.0 Beta".
    void VersionText(std::string& Text);
    // One table row per help site and locale, with a link to the site and the title of
    // its help file; one row "No help sites registered." when there is none.
    void SiteRows(std::string& Rows);

    // Whether a theme file's name stays inside the theme's folder: with every "/" read
    // as "\", it must not begin with "\", hold ":" or a NUL, or have a segment "..".
    static bool IsThemeFileNameAllowed(const std::string& FileName);

private:
    void SendThemeFile(const std::string& Segment, const std::string& Site, const std::string& Locale);
};

// The unit's start-up: the page's registration as the application's page.
void kvShellMainStartUp();

}  // namespace kv
