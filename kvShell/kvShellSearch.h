// The search page of kvShell: a full-text search over the whole help file of the
// site for the words of the query field "keywords", in the UTF-8 page frame. Every
// topic that holds all the words (kvCore splits the query and matches with regard to
// case) is listed as a link aimed at the frame "help-topic", in the order in which the
// help file's topics are walked; there is no limit and no paging. After each topic
// walked the request's thread pauses for a millisecond, so that a long search leaves
// the processor to the other requests.
//
// Searches are bounded, so that they cannot hold every request thread: at most a share
// of the request threads search at once, and at most a few searches wait for the walk
// of one help file (kvCore walks one file for one search at a time). A search beyond
// either bound is answered at once with 503, "Retry-After" and an empty body.
#pragma once

#include <cstdint>
#include <string>

#include "Text/kvText.h"
#include "Web/kvWebModules.h"

namespace kv {

class TkvShellSearchPage : public web::TWebPageModule {
public:
    TkvShellSearchPage(web::TWebModuleList& Owner, const web::TWebPageInfo& Info);

    // Writes the framed page with the body of BuildSearchBody, or the refusal.
    void WebPageModuleAfterDispatchPage(web::TWebPageModule& Sender, const std::string& PageName);
    // Empty for a site without a help file and for an empty query; a table of the hits
    // otherwise. False, with an empty body, when the search is beyond the bounds.
    bool BuildSearchBody(WideString& Body);
};

// The bounds of the searches of the process.
struct TkvSearchLimits {
    // Requests that search at once: half of the extension's request threads.
    std::int32_t MaxSearches = 12;
    // Searches that wait for the walk of one help file while another walks it.
    std::int32_t MaxWaiters = 4;
};
TkvSearchLimits SearchLimits();
// Values below 1 (searches) and 0 (waiters) are raised to them.
void SetSearchLimits(const TkvSearchLimits& Limits);
// The seconds that a refused search is told to wait.
inline constexpr int kvSearchRetryAfter = 5;

// The unit's start-up: the page's registration.
void kvShellSearchStartUp();

}  // namespace kv
