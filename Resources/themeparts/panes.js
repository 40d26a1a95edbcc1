/* The panes of a help site as a reader uses them, over the pages that the server sends
   into the frames of the theme's page (their links stay as they are sent; without
   script they work as they are):
   - contents: the name of a folder that names no topic opens the folder's level, as
     its icon does;
   - index: the row of page numbers of a large index gives way to a pager that fits the
     pane: first, previous, the pages around the current one, next, last, and a box to
     type a page number, all leading to the links the page sent;
   - search: the search runs in the background, the theme's status element (marked
     "data-kv-search-status") shows the words searched for with a moving sign until the
     answer comes, says so when the server is too busy to search (status 503, empty
     body) or the search failed, and the answer is shown in the results frame. */
(function () {
  "use strict";

  function frameNamed(name) { return document.querySelector('iframe[name="' + name + '"]'); }
  function documentOf(frame) {
    try { return frame.contentDocument; } catch (e) { return null; } /* not a page of this server */
  }
  // Runs work on the frame's page now and on every page the frame loads.
  function onEveryPage(frame, work) {
    if (!frame) return;
    var run = function () {
      var doc = documentOf(frame);
      if (doc && doc.body) work(doc);
    };
    frame.addEventListener("load", run);
    run();
  }
  function element(doc, tag, className, text) {
    var e = doc.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  // --- contents -----------------------------------------------------------------------

  // A row of a level is the marker cell and the name cell; a folder's marker links its
  // level, and a name without a link names no topic.
  function linkFolderNames(doc) {
    Array.prototype.forEach.call(doc.querySelectorAll("tr"), function (row) {
      if (row.cells.length !== 2) return;
      var marker = row.cells[0].querySelector('a[href*="cntTreeID="]'), name = row.cells[1];
      if (!marker || name.querySelector("a") || !name.textContent.trim()) return;
      var link = element(doc, "a", "kv-folder");
      link.setAttribute("href", marker.getAttribute("href"));
      while (name.firstChild) link.appendChild(name.firstChild);
      name.appendChild(link);
    });
  }

  // --- index --------------------------------------------------------------------------

  // From this many pages on, the row of numbers is replaced by the pager.
  var PAGER_FROM = 8;

  // The pager's table (after a line break, one cell a page: a link, or the current
  // page's number alone): the link of each page and the current page (0 when none is).
  function readPager(doc) {
    var tables = doc.querySelectorAll("body > br + table");
    var table = tables[tables.length - 1];
    if (!table) return null;
    var pager = { table: table, links: {}, count: 0, current: 0 };
    var cells = table.querySelectorAll("td");
    for (var i = 0; i < cells.length; ++i) {
      var number = Number(cells[i].textContent.trim()), link = cells[i].querySelector("a[href]");
      if (number !== pager.count + 1) return null; /* not a pager */
      pager.count = number;
      if (link) pager.links[number] = link.getAttribute("href");
      else pager.current = number;
    }
    return pager;
  }

  // A step of the pager: a link to the page; the current page's number, or a disabled
  // mark where the step would lead to the current page or beyond the ends.
  function step(doc, pager, page, text, label) {
    var to = page >= 1 && page <= pager.count ? pager.links[page] : undefined;
    var e = element(doc, to ? "a" : "span", label ? "kv-pager-step" : "kv-pager-page", text);
    if (to) e.setAttribute("href", to);
    else if (page === pager.current && !label) e.setAttribute("aria-current", "page");
    else e.setAttribute("aria-disabled", "true");
    if (label) { e.title = label; e.setAttribute("aria-label", label); }
    return e;
  }

  // The row with Around pages on either side of the current one (fewer at the ends,
  // where the window moves inward so that it keeps its width).
  function pagerRow(doc, pager, around) {
    var row = element(doc, "div", "kv-pager-row");
    var at = Math.max(pager.current, 1), width = 2 * around + 1;
    var first = Math.max(1, Math.min(at - around, pager.count - width + 1));
    var last = Math.min(pager.count, first + width - 1);
    row.appendChild(step(doc, pager, 1, "\u00AB", "First page"));
    row.appendChild(step(doc, pager, pager.current - 1, "\u2039", "Previous page"));
    for (var page = first; page <= last; ++page) row.appendChild(step(doc, pager, page, String(page)));
    row.appendChild(step(doc, pager, pager.current + 1, "\u203A", "Next page"));
    row.appendChild(step(doc, pager, pager.count, "\u00BB", "Last page"));
    return row;
  }

  // The box to type a page number into; it follows that page's link.
  function pagerBox(doc, pager) {
    var form = element(doc, "form", "kv-pager-go");
    var label = element(doc, "label", "", "Page ");
    var box = element(doc, "input");
    box.type = "number";
    box.min = "1";
    box.max = String(pager.count);
    box.required = true;
    box.value = pager.current ? String(pager.current) : "";
    box.setAttribute("aria-label", "Page number");
    label.appendChild(box);
    label.appendChild(doc.createTextNode(" of " + pager.count));
    form.appendChild(label);
    form.appendChild(element(doc, "button", "", "Go")).type = "submit";
    form.addEventListener("submit", function (e) {
      e.preventDefault();
      var page = Math.min(Math.max(Math.round(Number(box.value)), 1), pager.count);
      var to = pager.links[page];
      if (isNaN(page)) box.select();
      else if (to) doc.defaultView.location.href = new URL(to, doc.baseURI).href;
      else box.value = String(page);
    });
    return form;
  }

  function buildPager(doc) {
    var pager = readPager(doc);
    if (!pager || pager.count < PAGER_FROM) return;
    pager.table.hidden = true;
    var nav = element(doc, "nav", "kv-pager");
    nav.setAttribute("aria-label", "Index pages");
    pager.table.parentNode.insertBefore(nav, pager.table.nextSibling);
    nav.appendChild(pagerBox(doc, pager));
    var fit = function () {
      var old = nav.querySelector(".kv-pager-row");
      if (old) nav.removeChild(old);
      // The widest window that fits the pane; in a pane too narrow for the steps and
      // the current page alone, the row breaks into lines.
      for (var around = 2; around >= 0; --around) {
        var row = pagerRow(doc, pager, around);
        nav.insertBefore(row, nav.firstChild);
        if (row.scrollWidth <= row.clientWidth) break;
        if (around === 0) row.style.flexWrap = "wrap";
        else nav.removeChild(row);
      }
    };
    fit();
    // Again when the pane changes its width, and when a style sheet of the page comes
    // (the theme gives the page its look after it has loaded).
    doc.defaultView.addEventListener("resize", fit);
    doc.addEventListener("load", function (e) { if (e.target.localName === "link") fit(); }, true);
  }

  // --- search -------------------------------------------------------------------------

  var results = frameNamed("help-search");
  var status = document.querySelector("[data-kv-search-status]");
  var running = null; /* the search whose answer is awaited */

  function showStatus(kind, parts) {
    status.textContent = "";
    status.setAttribute("data-kv-state", kind);
    if (kind === "running") status.appendChild(element(document, "span", "kv-spinner")).setAttribute("aria-hidden", "true");
    var text = element(document, "span", "kv-search-text");
    parts.forEach(function (part) {
      text.appendChild(typeof part === "string" ? document.createTextNode(part) : element(document, "q", "", part.words));
    });
    status.appendChild(text);
    status.hidden = false;
    results.style.display = "none";
  }

  function showAnswer(url, html) {
    status.hidden = true;
    status.textContent = "";
    status.setAttribute("data-kv-state", "answered");
    results.style.display = "";
    var doc = documentOf(results);
    if (!doc) { results.src = url; return; }
    doc.open();
    doc.write(html);
    doc.close();
    // The results frame shows the answer at the address it came from.
    try { results.contentWindow.history.replaceState(null, "", url); } catch (e) { /* keeps the theme's address */ }
  }

  function search(form) {
    var words = form.elements.keywords ? form.elements.keywords.value : "";
    var url = new URL(form.getAttribute("action"), document.baseURI);
    url.search = new URLSearchParams(new FormData(form)).toString();
    if (running && running.abort) running.abort();
    var mine = typeof AbortController === "function" ? new AbortController() : {};
    running = mine;
    showStatus("running", ["Searching for ", { words: words }, "\u2026"]);
    window.fetch(url.href, { credentials: "same-origin", signal: mine.signal }).then(function (answer) {
      return answer.text().then(function (text) { return { code: answer.status, ok: answer.ok, text: text }; });
    }).then(function (answer) {
      if (running !== mine) return;
      running = null;
      if (answer.code === 503 || (answer.ok && !answer.text))
        showStatus("busy", ["The server is busy and cannot search for ", { words: words },
                            " now. Please try again in a few moments."]);
      else if (!answer.ok)
        showStatus("failed", ["The search for ", { words: words }, " failed (status " + answer.code + ")."]);
      else
        showAnswer(url.href, answer.text);
    }, function () {
      if (running !== mine) return; /* replaced by a newer search */
      running = null;
      showStatus("failed", ["The search for ", { words: words }, " could not reach the server."]);
    });
  }

  if (results && status && window.fetch && window.URLSearchParams && window.FormData) {
    Array.prototype.forEach.call(document.querySelectorAll('form[target="help-search"]'), function (form) {
      form.addEventListener("submit", function (e) {
        e.preventDefault();
        search(form);
      });
    });
  }

  onEveryPage(frameNamed("help-toc"), linkFolderNames);
  onEveryPage(frameNamed("help-index"), buildPager);
})();
