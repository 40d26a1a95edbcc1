// The theme pages in process, for the tests: a data folder whose built-in themes the
// themes page extracts, and helpers for the page's forms and tab links.
#pragma once

#include <regex>
#include <string>

#include "kvAdminSites.h"
#include "kvAdminSkinEditor.h"
#include "kvAdminSkinUpload.h"

namespace kvadmintest {

class AdminThemes : public AdminSites {
protected:
    std::filesystem::path Theme(const std::string& id) const { return dir.path() / ".themes" / id; }
    std::string PartBytes(const std::string& id, const std::string& part) const {
        return kvtest::ReadFileBytes(Theme(id) / part);
    }

    kvtest::DriverAnswer Themes(kvtest::WebDriver& d) {
        if (d.Cookies.empty()) return LogIn(d, "admin", "admin-pw", "/EditTheme");
        return d.Get("/EditTheme");
    }
    // A theme command ("New", "Edit", "Delete") on the chosen theme id.
    kvtest::DriverAnswer ThemeCommand(kvtest::WebDriver& d, const kvtest::DriverAnswer& page, const std::string& command,
                                      const std::string& id) {
        return PostWithFiles(d, page, "SkinsPageModule.SkinsAdapter." + command, {}, {{"SkinField", id}});
    }
    // "Apply" with the fields changed and the files.
    kvtest::DriverAnswer Apply(kvtest::WebDriver& d, const kvtest::DriverAnswer& page,
                               const std::vector<std::pair<std::string, std::string>>& changes,
                               const std::vector<kvtest::DriverFile>& files = {}) {
        return PostWithFiles(d, page, "SkinsPageModule.SkinAdapter.UploadPart", files, changes);
    }
    kvtest::DriverAnswer NewPart(kvtest::WebDriver& d, const kvtest::DriverAnswer& page, const std::string& name) {
        return PostWithFiles(d, page, "SkinsPageModule.SkinAdapter.CreateNewPart", {}, {{"NewPart", name}});
    }
    // The tab texts in order.
    static std::vector<std::string> Tabs(const std::string& body) {
        std::vector<std::string> tabs;
        static const std::regex tab(R"(<td class="tab[01]" role="tab"[^>]*><a [^>]*>([^<]*)</a>)");
        for (std::sregex_iterator i(body.begin(), body.end(), tab), e; i != e; ++i) tabs.push_back((*i)[1]);
        return tabs;
    }
    // The link of a tab's action ("Edit" or "Delete") for a part file name.
    static std::string TabLink(const std::string& body, const std::string& action, const std::string& part) {
        const std::regex link("<a href=\"([^\"]*)\" data-action=\"[^\"]*\" onclick=\"return SubmitTab\\(this\\);\" title=\"" +
                              action + " " + std::regex_replace(part, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + "\"");
        std::smatch m;
        if (!std::regex_search(body, m, link)) return {};
        return std::regex_replace(m[1].str(), std::regex("&amp;"), "&");
    }
};

}  // namespace kvadmintest
