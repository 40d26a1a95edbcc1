// The help site pages in process, for the tests: the administration app with a nodes
// file of the test's own, its site folders, and helpers to follow a site's Edit link,
// find a grid row and upload files through the upload form.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "kvAdminApp.h"

namespace kvadmintest {

class AdminSites : public AdminApp {
protected:
    void TearDown() override {
        AdminApp::TearDown();
        kv::ProductCommonShutDown();
    }
    void SetUp() override {
        // The lookups of the format links stay on the data folder they were made for.
        kv::ProductCommonShutDown();
        AdminApp::SetUp();
        kvtest::RewriteFile(dir.path() / "kvSettings.xml", kvtest::SettingsXml({{"MainHelpSite", ""}}));
    }
    void WriteNodes(const std::vector<kvtest::NodeRecord>& nodes) {
        kvtest::RewriteFile(dir.path() / "kvNodes.xml", kvtest::NodesXml(nodes));
    }
    std::string NodesFile() const { return kvtest::ReadFileBytes(dir.path() / "kvNodes.xml"); }
    std::string SettingsFile() const { return kvtest::ReadFileBytes(dir.path() / "kvSettings.xml"); }
    std::filesystem::path Folder(const std::string& folder) const { return dir.path() / folder; }
    void WriteSiteFile(const std::string& folder, const std::string& name, const std::string& bytes) {
        std::filesystem::create_directories(Folder(folder));
        kvtest::RewriteFile(Folder(folder) / name, bytes);
    }

    // The sites page, logging in first when the driver has no session yet.
    kvtest::DriverAnswer Sites(kvtest::WebDriver& d) {
        if (d.Cookies.empty()) return LogIn(d, "admin", "admin-pw", "/ManageHelp");
        return d.Get("/ManageHelp");
    }

    // The first link of the page that holds all the parts.
    static std::string LinkWith(const kvtest::DriverAnswer& page, const std::vector<std::string>& parts) {
        for (const std::string& href : kvtest::ParseLinks(page.Body)) {
            bool all = true;
            for (const std::string& p : parts) all = all && Has(href, p);
            if (all) return href;
        }
        return {};
    }
    // Follows the Edit link of the row whose keys hold that name and locale.
    kvtest::DriverAnswer Edit(kvtest::WebDriver& d, const kvtest::DriverAnswer& page, const std::string& name,
                              const std::string& locale) {
        const std::string key = "name." + std::to_string(name.size()) + "." + name;
        const std::string localeKey = "locale." + std::to_string(locale.size()) + "." + locale;
        std::string href = LinkWith(page, {"EditRow", kv::web::HTTPEncode(key), kv::web::HTTPEncode(localeKey)});
        EXPECT_FALSE(href.empty()) << "no Edit link for " << name << " " << locale;
        return d.Follow(href);
    }
    // Posts the first form of the page that has the button, with the fields changed
    // and the files added.
    kvtest::DriverAnswer PostWithFiles(kvtest::WebDriver& d, const kvtest::DriverAnswer& page, const std::string& button,
                                       const std::vector<kvtest::DriverFile>& files,
                                       const std::vector<std::pair<std::string, std::string>>& changes = {}) {
        for (const kvtest::DriverForm& form : kvtest::ParseForms(page.Body)) {
            const std::pair<std::string, std::string>* b = nullptr;
            for (const auto& x : form.Buttons)
                if (!b && x.second.rfind(button, 0) == 0) b = &x;
            if (!b) continue;
            kv::web::TWebFields fields;
            for (const auto& [n, v] : form.Fields) {
                bool changed = false;
                for (const auto& c : changes) changed = changed || c.first == n;
                if (!changed) fields.Add(n, v);
            }
            for (const auto& [n, v] : changes) fields.Add(n, v);
            fields.Add(b->first, b->second);
            return d.Post(form.Action.substr(d.ScriptName().size()), fields, files);
        }
        ADD_FAILURE() << "no form with the button " << button;
        return {};
    }
};

// A page fixture run twice: every request on a module set of its own, and every
// request on one cached module set, as the server runs, so that state carried from one
// request to the next shows.
template <class Base>
class OverModuleSets : public Base, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        Base::SetUp();
        this->handler.SetCacheConnections(GetParam());
    }
};

inline std::string ModuleSetsName(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "OneCachedSet" : "SetPerRequest";
}

}  // namespace kvadmintest
