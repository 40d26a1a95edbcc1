// The help sites that the end-to-end tests of the contents, index and search pages
// read: one help file (PagesHelp) written in every format the fixtures can write, each
// published as a site named after its format, and kvhost serving them; helpers that
// take a framed page apart and follow the topic links in it.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Text/kvText.h"
#include "fixtures/kvSiteHelp.h"
#include "kvShell/kvShellSite.h"

namespace kvshellpages {

using namespace kvshelltest;

// The help file of the page tests (texts in windows-1252):
//   contents   Getting Started (0) > Install (1), First Steps (2)
//              A & B (3)
//              Reference > Commands (4) > x < y (5), say "hi" (6)
//                          Größe (7)
//              Plain heading
//   keywords   51, in index order: page 1 holds the groups border, colour, a keyword
//              with two and one with three topics, "operator<" and the group zone, which
//              goes on to page 2; page 3 holds one keyword.
//   topics     20; their texts hold the search words alpha (2, 5, 9, 17), Beta (5, 11),
//              beta (9), gamma (5, 12), delta (3), epsilon (4), zeta (6, 7).
inline const kvtest::SiteHelp& PagesHelp() {
    static const kvtest::SiteHelp help = [] {
        kvtest::SiteHelp h;
        h.title = "Pages & Tests";
        const std::vector<std::pair<int, std::string>> titles{
            {3, "A & B"}, {5, "x < y"}, {6, "say \"hi\""}, {7, "Gr\xF6\xDF" "e"}};
        const std::vector<std::pair<std::string, std::vector<int>>> words{
            {"alpha", {2, 5, 9, 17}}, {"Beta", {5, 11}}, {"beta", {9}},
            {"gamma", {5, 12}},       {"delta", {3}},    {"epsilon", {4}}, {"zeta", {6, 7}}};
        for (int i = 0; i < 20; ++i) {
            const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
            kvtest::SiteTopic t{"html/t" + n + ".htm", "Topic " + n, "Body of topic " + n + "."};
            for (const auto& [at, title] : titles)
                if (at == i) t.title = title;
            for (const auto& [word, topics] : words)
                for (int at : topics)
                    if (at == i) t.text += " " + word;
            h.topics.push_back(std::move(t));
        }
        h.contents = {
            {"Getting Started", 0, {{"Install", 1, {}}, {"First Steps", 2, {}}}},
            {"A & B", 3, {}},
            {"Reference", -1, {{"Commands", 4, {{"x < y", 5, {}}, {"say \"hi\"", 6, {}}}}, {"Gr\xF6\xDF" "e", 7, {}}}},
            {"Plain heading", -1, {}},
        };
        h.keywords = {{"border, width", {0}}, {"colour", {1}}, {"colour, fill", {2}}, {"colour, line", {3}},
                      {"colour, text", {4, 5}}};
        for (int i = 5; i <= 20; ++i) h.keywords.push_back({(i < 10 ? "filler 0" : "filler ") + std::to_string(i), {i % 20}});
        h.keywords.push_back({"operator<", {6}});
        h.keywords.push_back({"print", {7, 8, 9}});
        h.keywords.push_back({"zone, a", {10}});
        h.keywords.push_back({"zone, b", {11}});
        h.keywords.push_back({"zone, c", {12}});
        for (int i = 26; i <= 49; ++i) h.keywords.push_back({"zz " + std::to_string(i), {i % 20}});
        h.keywords.push_back({"zzz gr\xF6\xDF" "e", {13}});
        return h;
    }();
    return help;
}

// The same topics without contents and keywords.
inline kvtest::SiteHelp BareHelp() {
    kvtest::SiteHelp h = PagesHelp();
    h.contents.clear();
    h.keywords.clear();
    return h;
}

// The same topics with keywords that begin with a comma: their main part is empty.
inline kvtest::SiteHelp CommaHelp() {
    kvtest::SiteHelp h = BareHelp();
    h.keywords = {{", one", {0}}, {", two", {1}}, {"three", {2}}};
    return h;
}

// The names of the formats, the parameters of the tests.
inline std::vector<std::string> FormatNames() {
    std::vector<std::string> names;
    for (const kvtest::SiteHelpFormat& f : kvtest::SiteHelpFormats()) names.push_back(f.name);
    return names;
}

// A framed page around Body.
inline std::string Frame(const std::string& body) {
    return "<html>\r\n<head>\r\n    <meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">\r\n</head>\r\n" +
           body + "\r\n</html>\r\n";
}

// A help-file text as the pages write it: in UTF-8, with character references.
inline std::string Html(const std::string& text) { return kv::AnsiToUtf8(kvtest::HtmlReferences(text)); }

// The body of a framed page; a failure when the answer is not one.
inline std::string BodyOf(const kvtest::HttpResponse& r) {
    const std::string empty = Frame("");
    const std::size_t head = empty.find("</head>\r\n") + 9;
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "text/html");
    if (r.Body.size() < empty.size() || r.Body.compare(0, head, empty, 0, head) != 0 ||
        !r.Body.ends_with(empty.substr(head))) {
        ADD_FAILURE() << "not a framed page: " << r.Body;
        return {};
    }
    return r.Body.substr(head, r.Body.size() - empty.size());
}

// A body with the targets of its topic links (absolute links into the extension)
// replaced by "@", and the targets in the order in which they came.
struct TopicLinks {
    std::string body;
    std::vector<std::string> links;
};
inline TopicLinks TakeTopicLinks(const std::string& body) {
    TopicLinks out;
    const std::string start = "href=\"" + Ext + "/";
    std::size_t from = 0;
    for (std::size_t at; (at = body.find(start, from)) != std::string::npos;) {
        const std::size_t value = at + 6;
        const std::size_t end = body.find('"', value);
        out.body += body.substr(from, value - from) + "@";
        out.links.push_back(body.substr(value, end - value));
        from = end;
    }
    out.body += body.substr(from);
    return out;
}

// The topic link of a body: "<a href=\"@\" target=\"help-topic\">" and the text.
inline std::string TopicLink(const std::string& text) { return "<a href=\"@\" target=\"help-topic\">" + Html(text) + "</a>"; }

// The installation and the host of a test suite: made by its SetUpTestSuite, ended by
// its TearDownTestSuite.
struct SuiteHost {
    std::unique_ptr<ShellInstall> install;
    std::unique_ptr<kvtest::KvHostProcess> host;

    bool Started() const { return host && host->Started(); }
    void End() {
        if (host) ExpectCleanStop(*host);
        host.reset();
        install.reset();
    }
};

// Every site of PagesHelp: "<format>" (locale en-us), "bare<format>" (BareHelp) and
// "comma<format>" (CommaHelp) for each format,
// "nofile" (a site without a help file) and "broken" (a file that no reader opens).
class PageSites : public ::testing::TestWithParam<std::string> {
protected:
    static void SetUpTestSuite() {
        suite_.install = std::make_unique<ShellInstall>();
        const fs::path data = suite_.install->DefaultData();
        std::vector<kvtest::NodeRecord> nodes;
        for (const kvtest::SiteHelpFormat& f : kvtest::SiteHelpFormats()) {
            const std::string file = "help" + f.extension;
            held_[f.name] = f.write(PagesHelp(), data / f.name / "en-us" / file);
            nodes.push_back({f.name, "en-us", "TRUE", f.name + "\\en-us", file, "0"});
            for (const auto& [prefix, help] : {std::pair{"bare", BareHelp()}, std::pair{"comma", CommaHelp()}}) {
                f.write(help, data / (prefix + f.name) / file);
                nodes.push_back({prefix + f.name, "", "TRUE", prefix + f.name, file, "0"});
            }
        }
        kvtest::RewriteFile(data / "broken" / "broken.chm", "This is not a help file.");
        nodes.push_back({"nofile", "en-us", "TRUE", "nofile", "", "0"});
        nodes.push_back({"broken", "", "TRUE", "broken", "broken.chm", "0"});
        ShellInstall::WriteNodes(data, nodes);
        suite_.host = suite_.install->Start();
    }
    static void TearDownTestSuite() { suite_.End(); }
    void SetUp() override { ASSERT_TRUE(suite_.Started()); }

    static kvtest::HttpResponse Get(const std::string& target) { return kvtest::HttpGet(Port(), target); }
    // The body of the framed page at Ext + Path.
    static std::string Body(const std::string& path) {
        kvtest::HttpResponse r = Get(Ext + path);
        SCOPED_TRACE(path);
        return BodyOf(r);
    }
    // Follows a topic link and expects the topic's page.
    static void ExpectTopic(const std::string& link, int topic) {
        kvtest::HttpResponse r = Get(link);
        EXPECT_EQ(r.Status, 200) << link;
        const std::string& text = PagesHelp().topics.at(static_cast<std::size_t>(topic)).text;
        EXPECT_NE(r.Body.find(text), std::string::npos) << link << " is not topic " << topic << ": " << r.Body;
    }
    static void ExpectTopics(const std::vector<std::string>& links, const std::vector<int>& topics) {
        ASSERT_EQ(links.size(), topics.size());
        for (std::size_t i = 0; i < links.size(); ++i) ExpectTopic(links[i], topics[i]);
    }
    static std::uint16_t Port() { return suite_.host->Port(); }
    // PagesHelp as the format of the test holds it.
    const kvtest::SiteHelp& Held() const { return held_.at(GetParam()); }

private:
    static inline SuiteHost suite_;
    static inline std::map<std::string, kvtest::SiteHelp> held_;
};

inline std::string FormatName(const ::testing::TestParamInfo<std::string>& info) { return info.param; }

}  // namespace kvshellpages
