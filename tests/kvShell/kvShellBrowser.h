// Headless Chromium for the end-to-end tests: it loads a page that kvhost serves and
// answers the document it built, or takes a screenshot of it. A probe page, placed in a
// theme folder so that every site of the theme serves it from its own address (the
// site's origin, so its script may read the site's frames), drives the site as a reader
// would and writes what it saw into its element "result" as JSON.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "fixtures/kvTempDir.h"
#include "fixtures/kvToolRun.h"
#include "kvShell/kvShellSite.h"

namespace kvshelltest {

inline bool HaveChromium() { return kvtest::ToolExists("chromium"); }

inline constexpr char kNoChromium[] = "chromium is not installed (scripts/deps.sh installs it)";

// The address of Path below the extension on the host at Port.
inline std::string HostUrl(std::uint16_t port, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port) + Ext + path;
}

// Runs headless Chromium on the address with the action's switch ("--dump-dom",
// "--screenshot=<file>"); answers what it wrote on its standard output.
inline std::string Chromium(const std::string& action, const std::string& url) {
    kvtest::TempDir profile;
    const fs::path out = profile.path() / "stdout";
    std::vector<std::string> command{"timeout", "120", "chromium", "--headless", "--disable-gpu", "--disable-quic",
                                     "--no-first-run", "--disable-background-networking", "--disable-component-update",
                                     "--disable-sync", "--disable-extensions", "--hide-scrollbars",
                                     "--user-data-dir=" + (profile.path() / "profile").string(),
                                     "--window-size=1200,900", "--virtual-time-budget=30000", action, url};
    // Chromium refuses to start as root with its sandbox on.
    if (geteuid() == 0) command.insert(command.begin() + 4, "--no-sandbox");
    const int code = kvtest::RunTool(command, out);
    EXPECT_EQ(code, 0) << action << " " << url;
    return kvtest::ReadFileBytes(out);
}

// A screenshot of the address into File.
inline void Screenshot(const fs::path& file, const std::string& url) {
    fs::create_directories(file.parent_path());
    fs::remove(file);
    Chromium("--screenshot=" + file.string(), url);
    EXPECT_GT(fs::exists(file) ? fs::file_size(file) : 0, 1000u) << file;
    std::printf("screenshot: %s\n", file.c_str());
}

// A probe page: the site's main page in the frame "main", and Steps, the body of an
// async script function that fills the object "out". Steps may use:
//   until(test, what)   waits until test() answers a true value and answers it
//   frame(name)         the theme's frame of that name in the main page
//   docOf(name)         its document
//   ready(name, test)   waits until that frame holds a loaded page for which test(doc) holds
//   texts(doc)          the texts of the document's table cells and list items
//   click(doc, element) a reader's click
//   stop                the query's "stop" value; throwing "stopped" ends the steps quietly
inline std::string ProbePage(const std::string& steps) {
    return R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>probe</title>
<style>body { margin: 0; } iframe { border: 0; width: 1200px; height: 760px; display: block; }
pre { font: 11px monospace; white-space: pre-wrap; margin: 4px; }</style></head>
<body><iframe id="main" src="./"></iframe><pre id="result">running</pre>
<script>
(async function () {
  const out = {};
  const sleep = ms => new Promise(r => setTimeout(r, ms));
  async function until(test, what) {
    for (let i = 0; i < 400; ++i) {
      try { const v = test(); if (v) return v; } catch (e) { /* not there yet */ }
      await sleep(50);
    }
    throw new Error("timed out waiting for " + what);
  }
  const main = document.getElementById("main");
  const frame = name => main.contentDocument.querySelector('iframe[name="' + name + '"]');
  const docOf = name => frame(name).contentDocument;
  const ready = (name, test) => until(() => { const d = docOf(name);
    return d && d.readyState === "complete" && d.location.href !== "about:blank" && test(d) && d; }, name);
  const texts = d => Array.from(d.querySelectorAll("td, li")).map(e => e.textContent.trim()).filter(t => t);
  const stop = new URLSearchParams(location.search).get("stop");
  const click = (d, e) => e.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, view: d.defaultView }));
  try {
    await until(() => main.contentDocument && main.contentDocument.readyState === "complete" && frame("help-toc"), "main page");
)" + steps + R"(
  } catch (e) {
    if (e !== "stopped") out.error = String(e);
  }
  document.getElementById("result").textContent = JSON.stringify(out);
  document.title = "done";
})();
</script></body></html>
)";
}

// Places a probe page as File in the folder of theme Theme of the data folder: every site
// of that theme serves it as "<site>/<File>".
inline void PlaceProbe(const fs::path& data, const std::string& theme, const std::string& file,
                       const std::string& page) {
    fs::create_directories(data / ".themes" / theme);
    std::ofstream(data / ".themes" / theme / file, std::ios::binary) << page;
}

// What the probe page at the address saw, as JSON.
inline std::string ProbeResult(const std::string& url) {
    const std::string dom = Chromium("--dump-dom", url);
    static const std::regex result("<pre id=\"result\">([^<]*)</pre>");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(dom, m, result)) << dom;
    return m.size() > 1 ? m[1].str() : std::string();
}

}  // namespace kvshelltest
