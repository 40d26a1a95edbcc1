// The tag scanner of the sitemap files of an HTML Help file: the contents ("*.hhc") and
// the index ("*.hhk"). It is no general HTML parser. Tags are told apart by their first
// letters (UL, LI, OBJ, PAR), without regard to case; an attribute is found by its name
// without regard to case, as a whole name (a blank or the tag's start before it),
// followed by an equals sign and a double quote, and its value runs to the next double
// quote (to the end of the tag when there is none).
//
// The scanner reports what it meets to a handler: lists that open and close, items, and
// each object of type "text/sitemap" with its parameters in file order. Parameters of
// other objects are passed over.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kv {

struct TkvSitemapParam {
    std::u16string_view Name;
    std::u16string_view Value;
};

class TkvSitemapHandler {
public:
    virtual void ListOpened() = 0;
    virtual void ListClosed() = 0;
    virtual void ItemOpened() = 0;
    // An object of type "text/sitemap" with its parameters; the views point into the
    // scanned text.
    virtual void SitemapObject(const std::vector<TkvSitemapParam>& Params) = 0;

protected:
    ~TkvSitemapHandler() = default;
};

void ScanSitemap(std::u16string_view Text, TkvSitemapHandler& Handler);

// One keyword of a sitemap index file: an object's first "Name" is its keyword (an
// object within the list of another is a sub-keyword, "main, sub"), each of its
// "Local" values a topic, titled by the "Name" that comes between it and the "Local"
// before it (empty when none does).
struct TkvSitemapKeyword {
    std::u16string Keyword;
    struct TTopic {
        std::u16string Title;
        std::u16string Local;
    };
    std::vector<TTopic> Topics;
};

// The keywords of a sitemap index file, in file order.
std::vector<TkvSitemapKeyword> ScanSitemapIndex(std::u16string_view Text);

// True when A equals the ASCII text B without regard to case.
bool SitemapSameText(std::u16string_view A, std::string_view B);

}  // namespace kv
