/* Soaring Blue: tabs, splitter, pane styling and titles of the help frame. */
(function () {
  "use strict";
  var base = document.baseURI;
  var $ = function (id) { return document.getElementById(id); };
  var store = {
    get: function (k) { try { return localStorage.getItem(k); } catch (e) { return null; } },
    set: function (k, v) { try { localStorage.setItem(k, v); } catch (e) { /* private mode */ } }
  };

  // The site's name is the first path segment, without its "_locale" part.
  var segments = location.pathname.split("/").filter(function (s) { return s; });
  if (/\.html$/i.test(segments[segments.length - 1] || "")) segments.pop();
  var site = decodeURIComponent(segments[segments.length - 1] || "Help").replace(/_[^_]*$/, "");
  $("sb-site").textContent = site;
  document.title = site;

  // The panes are plain pages of the server: give them this theme's look.
  function stylePane(frame) {
    var doc;
    try { doc = frame.contentDocument; } catch (e) { return; }
    if (!doc || !doc.documentElement || doc.getElementById("sb-pane-css")) return;
    var link = doc.createElement("link");
    link.id = "sb-pane-css";
    link.rel = "stylesheet";
    link.href = new URL("pane.css", base).href;
    (doc.head || doc.documentElement).appendChild(link);
  }
  ["help-toc", "help-index", "help-search"].forEach(function (name) {
    var frame = document.querySelector('iframe[name="' + name + '"]');
    frame.addEventListener("load", function () { stylePane(frame); });
    stylePane(frame);
  });

  // The topic's title follows the topic.
  var topic = $("help-topic");
  topic.addEventListener("load", function () {
    var title = "";
    try { title = topic.contentDocument.title || ""; } catch (e) { /* another origin */ }
    $("sb-topic").textContent = title;
    document.title = title ? site + " \u2013 " + title : site;
  });

  // Tabs: click or arrow keys; a pane's page loads the first time it is shown.
  var tabs = Array.prototype.slice.call(document.querySelectorAll(".sb-tabs [role=tab]"));
  function select(tab, focus) {
    tabs.forEach(function (t) {
      var on = t === tab;
      t.setAttribute("aria-selected", on ? "true" : "false");
      t.tabIndex = on ? 0 : -1;
      var pane = $(t.getAttribute("aria-controls"));
      pane.hidden = !on;
      var lazy = pane.querySelector("iframe[data-src]");
      if (on && lazy) { lazy.src = lazy.getAttribute("data-src"); lazy.removeAttribute("data-src"); }
    });
    if (focus) tab.focus();
    store.set("sb-tab", tab.id);
  }
  tabs.forEach(function (tab, i) {
    tab.addEventListener("click", function () { select(tab, false); });
    tab.addEventListener("keydown", function (e) {
      var step = e.key === "ArrowRight" ? 1 : e.key === "ArrowLeft" ? -1 : 0;
      if (step) { e.preventDefault(); select(tabs[(i + step + tabs.length) % tabs.length], true); }
    });
  });
  var saved = $(store.get("sb-tab") || "");
  if (saved && tabs.indexOf(saved) >= 0 && saved.id !== "tab-search") select(saved, false);

  // The header's search box fills the search pane.
  var quick = $("sb-quick"), search = $("sb-search");
  function searched(words) {
    search.elements.keywords.value = words;
    quick.elements.keywords.value = words;
    $("sb-hint").hidden = true;
    select($("tab-search"), false);
  }
  quick.addEventListener("submit", function () { searched(quick.elements.keywords.value); });
  search.addEventListener("submit", function () { searched(search.elements.keywords.value); });

  // The navigation can be hidden, and resized by its splitter.
  var side = $("sb-side"), menu = $("sb-menu"), splitter = $("sb-splitter");
  function showSide(on) {
    side.classList.toggle("sb-hidden", !on);
    menu.setAttribute("aria-expanded", on ? "true" : "false");
  }
  menu.addEventListener("click", function () { showSide(side.classList.contains("sb-hidden")); });
  if (window.matchMedia("(max-width: 720px)").matches) showSide(false);
  function setWidth(px) {
    var w = Math.max(180, Math.min(px, window.innerWidth - 240));
    document.documentElement.style.setProperty("--sb-side-width", w + "px");
    return w;
  }
  var width = parseInt(store.get("sb-width"), 10);
  if (width > 0) setWidth(width);
  splitter.addEventListener("pointerdown", function (e) {
    e.preventDefault();
    splitter.setPointerCapture(e.pointerId);
    splitter.classList.add("sb-dragging");
    document.body.classList.add("sb-resizing");
  });
  splitter.addEventListener("pointermove", function (e) {
    if (splitter.hasPointerCapture(e.pointerId)) setWidth(e.clientX - side.getBoundingClientRect().left);
  });
  splitter.addEventListener("pointerup", function (e) {
    splitter.releasePointerCapture(e.pointerId);
    splitter.classList.remove("sb-dragging");
    document.body.classList.remove("sb-resizing");
    store.set("sb-width", String(Math.round(side.getBoundingClientRect().width)));
  });
  splitter.addEventListener("keydown", function (e) {
    var step = e.key === "ArrowRight" ? 20 : e.key === "ArrowLeft" ? -20 : 0;
    if (step) {
      e.preventDefault();
      store.set("sb-width", String(setWidth(side.getBoundingClientRect().width + step)));
    }
  });
})();
