// The theme art page through the request driver, every request on a module set of its
// own (and in the ".cached" runs all on one): "Design Art" then uploads and deletes, the
// sorted listing with its 64-bit total, hostile names and theme ids, the errors of
// Delete, a theme id with a non-ASCII letter, the page reached without choosing a
// theme, and two sessions alternating over one module set.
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
        DriverAnswer page = Themes(d);
        theme = kv::TkvCommonHelpers::NewCustomThemeId();
        page = ThemeCommand(d, page, "New", "0");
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

// The Delete buttons' forms of a page: the fields and the button of each row.
std::vector<kv::web::TWebFields> DeleteForms(const DriverAnswer& page) {
    std::vector<kv::web::TWebFields> forms;
    for (const kvtest::DriverForm& form : kvtest::ParseForms(page.Body)) {
        for (const auto& [n, v] : form.Buttons) {
            if (v.find("DeleteAction") == std::string::npos) continue;
            kv::web::TWebFields fields;
            for (const auto& [fn, fv] : form.Fields) fields.Add(fn, fv);
            fields.Add(n, v);
            forms.push_back(fields);
        }
    }
    return forms;
}

TEST_F(ArtPage, TheErrorsOfDeleteAreShown) {
    WebDriver d(handler);
    std::string theme;
    DriverAnswer art = OpenArt(d, theme);
    art = Upload(d, art, "UploadMore", {{"FileField", "a.gif", "image/gif", "GIF89a"}});
    std::vector<kv::web::TWebFields> forms = DeleteForms(art);
    ASSERT_FALSE(forms.empty()) << art.Body;
    const std::string action = forms.front().Values("__action");
    const struct {
        std::string from, to, message;
    } forgeries[] = {
        {kv::TFolderUploadPage::FileId("a.gif"), "zz", "'zz' is not a valid integer value"},
        {"recId%3D" + theme, "recId%3Dkv_missing", kv::HtmlEscape(kv::SThemeNotFound)},
    };
    for (const auto& f : forgeries) {
        std::string forged = action;
        const std::size_t at = forged.find(f.from);
        ASSERT_NE(at, std::string::npos) << f.from << " in " << action;
        forged.replace(at, f.from.size(), f.to);
        kv::web::TWebFields fields = forms.front();
        fields.SetValue("__action", forged);
        DriverAnswer refused = d.Post("/UploadTheme", fields);
        EXPECT_TRUE(Has(refused.Body, "<li>" + f.message + "</li>")) << action << "\n" << forged << "\n" << refused.Body;
        EXPECT_TRUE(fs::exists(Theme(theme) / "images" / "a.gif"));
    }
}

TEST_F(ArtPage, AThemeIdWithANonAsciiLetterTakesUploads) {
    WebDriver d(handler);
    DriverAnswer page = Themes(d);
    const std::string id = "kv_\xC3\x89t\xC3\xA9";  // "kv_Été", made by hand
    fs::create_directories(Theme(id));
    kvtest::RewriteFile(Theme(id) / "index.html", "<p>summer</p>");
    page = ThemeCommand(d, page, "Edit", id);
    DriverAnswer art = d.Follow(TabLink(page.Body, "Edit", "theme art files"));
    ASSERT_TRUE(Has(art.Body, "Specify Design Art File")) << art.Body;
    EXPECT_TRUE(Has(art.Body, "name=\"__key.\" value=\"IdField.8." + id + "\"")) << art.Body;
    DriverAnswer stored = Upload(d, art, "UploadMore", {{"FileField", "sun.gif", "image/gif", "GIF89a-sun"}});
    EXPECT_TRUE(Has(stored.Body, kv::SArtFileUploaded)) << stored.Body;
    EXPECT_EQ(kvtest::ReadFileBytes(Theme(id) / "images" / "sun.gif"), "GIF89a-sun");
}

// Two administrators whose requests alternate over one cached module set, each on the
// art of a theme of their own: each page shows its own theme, files and messages.
TEST_F(ArtPage, TwoSessionsAlternatingOverOneCachedModuleSet) {
    UseOneCachedModuleSet();
    WebDriver a(handler), b(handler);
    std::string themeA, themeB;
    DriverAnswer artA = OpenArt(a, themeA);
    DriverAnswer artB = OpenArt(b, themeB);
    ASSERT_NE(themeA, themeB);
    fs::remove_all(Theme(themeA) / "images");
    fs::remove_all(Theme(themeB) / "images");
    artA = Upload(a, artA, "UploadMore", {{"FileField", "only-a.gif", "image/gif", "a"}});
    EXPECT_TRUE(Has(artA.Body, kv::SArtFileUploaded));
    artB = b.Get("/UploadTheme");
    EXPECT_FALSE(Has(artB.Body, kv::SArtFileUploaded)) << artB.Body;
    EXPECT_FALSE(Has(artB.Body, "only-a.gif")) << artB.Body;
    EXPECT_TRUE(Has(artB.Body, "IdField." + std::to_string(themeB.size()) + "." + themeB)) << artB.Body;
    artB = Upload(b, artB, "UploadMore", {{"FileField", "only-b.gif", "image/gif", "b"}});
    // A's failed Delete shows in A's page only.
    std::vector<kv::web::TWebFields> forms = DeleteForms(artA);
    ASSERT_FALSE(forms.empty()) << artA.Body;
    std::string forged = forms.front().Values("__action");
    forged.replace(forged.find(kv::TFolderUploadPage::FileId("only-a.gif")), kv::TFolderUploadPage::FileId("only-a.gif").size(), "zz");
    forms.front().SetValue("__action", forged);
    DriverAnswer refused = a.Post("/UploadTheme", forms.front());
    EXPECT_TRUE(Has(refused.Body, "class=\"errorBox\"")) << refused.Body;
    artB = b.Get("/UploadTheme");
    EXPECT_FALSE(Has(artB.Body, "class=\"errorBox\"")) << artB.Body;
    EXPECT_TRUE(Has(artB.Body, ">only-b.gif<")) << artB.Body;
    EXPECT_FALSE(Has(artB.Body, ">only-a.gif<"));
    artA = a.Get("/UploadTheme");
    EXPECT_TRUE(Has(artA.Body, ">only-a.gif<")) << artA.Body;
    EXPECT_FALSE(Has(artA.Body, ">only-b.gif<"));
    EXPECT_FALSE(fs::exists(Theme(themeA) / "images" / "only-b.gif"));
    EXPECT_FALSE(fs::exists(Theme(themeB) / "images" / "only-a.gif"));
    EXPECT_EQ(handler.InactiveCount(), 1);
}

}  // namespace
