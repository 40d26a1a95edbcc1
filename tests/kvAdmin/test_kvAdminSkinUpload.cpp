// The theme art page through the request driver, every request on a module set of its
// own: "Design Art" then uploads and deletes, the sorted listing with its 64-bit total,
// hostile names and theme ids, and the page reached without choosing a theme.
#include "kvAdminThemes.h"

namespace {

using namespace kvadmintest;
using kvtest::DriverAnswer;
using kvtest::WebDriver;
namespace fs = std::filesystem;

class ArtPage : public AdminThemes {
protected:
    // Logs in, makes a custom theme from "0" and opens its art page through "Design Art".
    DriverAnswer OpenArt(WebDriver& d, std::string& theme) {
        DriverAnswer page = ThemeCommand(d, Themes(d), "New", "0");
        for (const auto& entry : fs::directory_iterator(dir.path() / ".themes"))
            if (entry.path().filename().string().rfind("kv_", 0) == 0) theme = entry.path().filename().string();
        DriverAnswer art = d.Follow(TabLink(page.Body, "Edit", "theme art files"));
        EXPECT_TRUE(Has(art.Body, "Specify Design Art File")) << art.Body;
        return art;
    }
    DriverAnswer Upload(WebDriver& d, const DriverAnswer& page, const std::string& button,
                        const std::vector<kvtest::DriverFile>& files,
                        const std::vector<std::pair<std::string, std::string>>& changes = {}) {
        return PostWithFiles(d, page, "UploadTheme.UploadAdapter." + button, files, changes);
    }
};

TEST_F(ArtPage, UploadListAndDelete) {
    WebDriver d(handler);
    std::string theme;
    DriverAnswer art = OpenArt(d, theme);
    fs::remove_all(Theme(theme) / "images");  // the copy of "0" brought its art

    DriverAnswer back = Upload(d, art, "OK", {{"FileField", "Logo.GIF", "image/gif", "GIF89a-logo"}});
    EXPECT_TRUE(Has(back.Body, "Edit the 'index.html' content")) << back.Body;  // the themes page
    EXPECT_EQ(kvtest::ReadFileBytes(Theme(theme) / "images" / "logo.gif"), "GIF89a-logo");

    DriverAnswer again = d.Get("/UploadTheme");  // a reload: the session's theme
    DriverAnswer more = Upload(d, again, "UploadMore",
                               {{"FileField", "b.png", "image/png", std::string(3000, 'b')},
                                {"FileField", "..\\..\\kvUsers.xml", "text/xml", "evil"},
                                {"FileField", ".hidden", "text/plain", "x"},
                                {"FileField", std::string("a\x01.gif"), "image/gif", "x"}});
    EXPECT_TRUE(Has(more.Body, kv::SArtFileUploaded)) << more.Body;
    EXPECT_TRUE(Has(more.Body, "Specify Design Art File"));
    EXPECT_EQ(kvtest::ReadFileBytes(Theme(theme) / "images" / "kvusers.xml"), "evil");
    EXPECT_FALSE(fs::exists(Theme(theme) / "images" / ".hidden"));
    EXPECT_NE(UsersFile(), "evil");
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(Theme(theme) / "images")) ++files;
    EXPECT_EQ(files, 3u);
    // Sorted by name, with the total.
    const std::size_t b = more.Body.find(">b.png<"), k = more.Body.find(">kvusers.xml<"), l = more.Body.find(">logo.gif<");
    ASSERT_NE(b, std::string::npos) << more.Body;
    EXPECT_LT(b, k);
    EXPECT_LT(k, l);
    EXPECT_TRUE(Has(more.Body, "(total " + kv::TkvFileHelpers::SizeText(3000 + 4 + 11) + ") :")) << more.Body;

    // Only skipped names: no success message.
    DriverAnswer none = Upload(d, more, "UploadMore", {{"FileField", "..", "text/plain", "x"}});
    EXPECT_FALSE(Has(none.Body, kv::SArtFileUploaded)) << none.Body;

    // Delete by the row's button; a stale id deletes nothing.
    for (const kvtest::DriverForm& form : kvtest::ParseForms(more.Body)) {
        for (const auto& [n, v] : form.Buttons) {
            if (v.find("DeleteAction") == std::string::npos || v.find(kv::TFolderUploadPage::FileId("b.png")) == std::string::npos)
                continue;
            kv::web::TWebFields fields;
            for (const auto& [fn, fv] : form.Fields) fields.Add(fn, fv);
            std::string gone = v;
            gone.replace(gone.find(kv::TFolderUploadPage::FileId("b.png")), kv::TFolderUploadPage::FileId("b.png").size(),
                         kv::TFolderUploadPage::FileId("c.png"));
            kv::web::TWebFields staleFields = fields;
            staleFields.Add(n, gone);
            d.Post("/UploadTheme", staleFields);
            EXPECT_TRUE(fs::exists(Theme(theme) / "images" / "b.png"));
            fields.Add(n, v);
            d.Post("/UploadTheme", fields);
            EXPECT_FALSE(fs::exists(Theme(theme) / "images" / "b.png"));
        }
    }
    EXPECT_FALSE(fs::exists(Theme(theme) / "images" / "b.png"));
    EXPECT_TRUE(fs::exists(Theme(theme) / "images" / "logo.gif"));
}

TEST_F(ArtPage, ThemeIdsFromTheRequestMustBeListed) {
    WebDriver d(handler);
    std::string theme;
    DriverAnswer art = OpenArt(d, theme);
    for (const std::string& id : std::vector<std::string>{"../0", "kv_missing", "0/../1", ".."}) {
        const std::string key = "IdField." + std::to_string(id.size()) + "." + id;
        DriverAnswer refused = Upload(d, art, "OK", {{"FileField", "x.gif", "image/gif", "x"}}, {{"__key.", key}});
        EXPECT_TRUE(Has(refused.Body, kv::HtmlEscape(kv::SThemeNotFound))) << id << refused.Body;
    }
    std::size_t found = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
        found += entry.path().filename() == "x.gif";
    EXPECT_EQ(found, 0u);
}

TEST_F(ArtPage, WithoutADesignArtChoiceTheThemesPageAnswers) {
    WebDriver d(handler);
    DriverAnswer page = LogIn(d, "admin", "admin-pw", "/UploadTheme");
    EXPECT_TRUE(Has(page.Body, "Edit the 'index.html' content")) << page.Body;
    EXPECT_FALSE(Has(page.Body, "Specify Design Art File"));
}

TEST_F(ArtPage, TotalAboveFourGigabytes) {
    WebDriver d(handler);
    std::string theme;
    DriverAnswer art = OpenArt(d, theme);
    fs::create_directories(Theme(theme) / "images");
    kvtest::RewriteFile(Theme(theme) / "images" / "big.bin", "");
    fs::resize_file(Theme(theme) / "images" / "big.bin", 5ull << 30);  // sparse
    kvtest::RewriteFile(Theme(theme) / "images" / "small.gif", "x");
    DriverAnswer listed = d.Get("/UploadTheme");
    EXPECT_TRUE(Has(listed.Body, "(total " + kv::TkvFileHelpers::SizeText((5ll << 30) + 1) + ") :")) << listed.Body;
    EXPECT_TRUE(Has(listed.Body, "GB"));
}

}  // namespace
