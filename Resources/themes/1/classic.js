/* Classic Layout: tabs, toolbar and pane styling of the help viewer. */
(function () {
  "use strict";
  var base = document.baseURI;
  var byId = function (id) { return document.getElementById(id); };
  var topic = byId("help-topic");
  var path = location.pathname.replace(/index\.html$/i, "").replace(/\/+$/, "");
  var site = decodeURIComponent(path.slice(path.lastIndexOf("/") + 1)).replace(/_[^_]*$/, "") || "Help";

  function caption(title) {
    var text = title ? title + " - " + site : site;
    byId("cl-caption").textContent = text;
    document.title = text;
  }
  caption("");

  // Pages of the server shown in the panes get the classic look.
  function dress(frame) {
    try {
      var doc = frame.contentDocument;
      if (!doc || !doc.documentElement || doc.querySelector("link[data-classic]")) return;
      var css = doc.createElement("link");
      css.rel = "stylesheet";
      css.href = new URL("pane.css", base).href;
      css.setAttribute("data-classic", "");
      (doc.head || doc.documentElement).appendChild(css);
    } catch (e) { /* not a page of this server */ }
  }
  document.querySelectorAll(".cl-page iframe").forEach(function (frame) {
    frame.addEventListener("load", function () { dress(frame); });
    dress(frame);
  });

  topic.addEventListener("load", function () {
    var title = "";
    try { title = topic.contentDocument.title; } catch (e) { /* another origin */ }
    caption(title);
  });

  // Tabs.
  var tabs = document.querySelectorAll(".cl-tabs a");
  function show(tab) {
    tabs.forEach(function (t) {
      var page = byId(t.hash.slice(1));
      var on = t === tab;
      t.setAttribute("aria-selected", String(on));
      page.hidden = !on;
      var frame = page.querySelector("iframe[data-src]");
      if (on && frame) { frame.src = frame.getAttribute("data-src"); frame.removeAttribute("data-src"); }
    });
  }
  tabs.forEach(function (tab) {
    tab.addEventListener("click", function (e) { e.preventDefault(); show(tab); });
  });
  byId("cl-search-form").addEventListener("submit", function () { byId("cl-words").select(); });

  // Toolbar.
  var nav = byId("cl-nav"), hide = byId("cl-hide");
  hide.addEventListener("click", function () {
    var hidden = nav.classList.toggle("cl-hidden");
    hide.lastChild.textContent = hidden ? "Show" : "Hide";
    hide.firstChild.innerHTML = hidden ? "&#9654;" : "&#9664;";
    hide.title = hidden ? "Show the navigation pane" : "Hide the navigation pane";
  });
  function topicWindow() { return topic.contentWindow; }
  byId("cl-back").addEventListener("click", function () { try { topicWindow().history.back(); } catch (e) { history.back(); } });
  byId("cl-forward").addEventListener("click", function () { try { topicWindow().history.forward(); } catch (e) { history.forward(); } });
  byId("cl-home").addEventListener("click", function () { topic.src = "__kvTopics/"; });
  byId("cl-print").addEventListener("click", function () {
    try { topicWindow().focus(); topicWindow().print(); } catch (e) { window.print(); }
  });
})();
