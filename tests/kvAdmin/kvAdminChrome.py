"""Headless Chromium for the administration's browser tests (chromium-driver + selenium)."""
import json
import os
import sys
import time
import traceback

from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait


def start_chromium():
    options = webdriver.ChromeOptions()
    args = ["--headless", "--disable-gpu", "--window-size=1200,900", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync"]
    # Chromium refuses to start as root with its sandbox on.
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        args.append("--no-sandbox")
    for arg in args:
        options.add_argument(arg)
    # A browser that fails to come up on a busy machine is started again.
    for attempt in range(3):
        try:
            driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
            break
        except WebDriverException:
            if attempt == 2:
                raise
            time.sleep(1)
    driver.set_page_load_timeout(60)
    # A loaded machine may show an element later than the page's load event says.
    driver.implicitly_wait(15)
    return driver


def log_in_remembered(driver, user, password):
    """Fills the login page that is shown, with the automatic login chosen, and sends it."""
    driver.find_element(By.NAME, "UserName").send_keys(user)
    driver.find_element(By.NAME, "Password").send_keys(password)
    driver.find_element(By.CSS_SELECTOR, "input[value^='Save my user name and password']").click()
    submit_and_wait(driver, driver.find_element(By.CSS_SELECTOR, "button[value^='Login.']"))


def submit_and_wait(driver, button, seconds=60):
    """Clicks a button that sends its form and waits until the answer page has replaced
    the current one, so that what is read next is the new page."""
    page = driver.find_element(By.TAG_NAME, "html")
    button.click()
    wait_for_new_page(driver, page, seconds)


def wait_for_new_page(driver, page, seconds=60):
    """Waits until the element `page` of the old page is gone. Chromium may answer the
    question for an element of a page being replaced with an error of its own instead
    of "stale": that counts as gone too."""
    def gone(_):
        try:
            page.is_enabled()
            return False
        except WebDriverException:
            return True
    WebDriverWait(driver, seconds).until(gone)


# What is wrong with the page as shown: images without a natural width, captions in
# their background's colour, words broken across lines, buttons and inputs outside
# their box or the window, a page wider than the window, radio buttons away from their
# text.
LOOK = r"""
var problems = [];
var view = document.documentElement.clientWidth;
if (document.documentElement.scrollWidth > view + 0.5)
  problems.push('page wider than the window: ' + document.documentElement.scrollWidth + ' > ' + view);
document.querySelectorAll('img').forEach(function (i) {
  if (!i.complete || i.naturalWidth == 0) problems.push('image without width: ' + i.src);
});
function ground(e) {
  for (; e; e = e.parentElement) {
    var c = getComputedStyle(e).backgroundColor;
    if (c && c != 'rgba(0, 0, 0, 0)' && c != 'transparent') return c;
  }
  return 'rgb(255, 255, 255)';
}
function shown(e) { return e.getClientRects().length > 0 && getComputedStyle(e).visibility != 'hidden'; }
function lines(range) {
  var tops = [];
  Array.prototype.forEach.call(range.getClientRects(), function (r) {
    if (r.width > 0 && !tops.some(function (t) { return Math.abs(t - r.top) < 2; })) tops.push(r.top);
  });
  return tops.length;
}
document.querySelectorAll('button, label, a, h1, p, li, td, span, b, option').forEach(function (e) {
  var own = Array.prototype.filter.call(e.childNodes, function (n) { return n.nodeType == 3 && n.textContent.trim(); });
  if (!own.length || !shown(e)) return;
  var c = getComputedStyle(e).color;
  if (c == ground(e)) problems.push('caption unreadable: ' + e.tagName + ' "' + e.textContent.trim().slice(0, 30) + '" ' + c);
  if (e.tagName == 'OPTION') return;
  // A word (letters between blanks, hyphens and slashes) lies on one line.
  own.forEach(function (n) {
    var word = /[^\s\-\/]+/g, m;
    while ((m = word.exec(n.textContent))) {
      var range = document.createRange();
      range.setStart(n, m.index);
      range.setEnd(n, m.index + m[0].length);
      if (lines(range) > 1) problems.push('word broken across lines: "' + m[0] + '"');
    }
  });
});
document.querySelectorAll('button, input, select, textarea').forEach(function (b) {
  if (b.type == 'hidden' || !shown(b)) return;
  var r = b.getBoundingClientRect(), what = b.tagName.toLowerCase() + ' "' + (b.textContent.trim() || b.title || b.name) + '"';
  if (r.left < -0.5 || r.right > view + 0.5) problems.push(what + ' outside the window: ' + JSON.stringify([r.left, r.right, view]));
  var box = b.closest('.dialogBox') || b.form;
  if (!box) return;
  var o = box.getBoundingClientRect();
  if (r.left < o.left - 0.5 || r.right > o.right + 0.5 || r.top < o.top - 0.5 || r.bottom > o.bottom + 0.5)
    problems.push(what + ' outside its box: ' + JSON.stringify([r.left, r.right, o.left, o.right]));
});
// A radio button begins the line of its text: the text follows it on the same line.
document.querySelectorAll('input[type=radio]').forEach(function (b) {
  if (!shown(b)) return;
  var text = b.nextSibling;
  while (text && text.nodeType == 3 && !text.textContent.trim()) text = text.nextSibling;
  if (!text) return;
  var range = document.createRange();
  range.selectNodeContents(text);
  var t = range.getClientRects()[0], r = b.getBoundingClientRect();
  if (!t || t.top > r.bottom || t.bottom < r.top || t.left < r.right - 0.5 || t.left - r.right > 24)
    problems.push('radio button away from its text: "' + text.textContent.trim().slice(0, 30) + '"');
});
return problems;
"""


def look(driver, page, out, shot=None, shots=None):
    """Looks at the page 1280 and 800 pixels wide and adds what is wrong to out["problems"];
    the screenshot (when named) at 1280, and when its name ends in "!" a second one at
    800 with "-800" in its name."""
    out.setdefault("problems", [])
    for width in (1280, 800):
        driver.set_window_size(width, 1500)
        for problem in driver.execute_script(LOOK):
            out["problems"].append("%s at %d: %s" % (page, width, problem))
        if shot and (width == 1280 or shot.endswith("!")):
            name = shot.rstrip("!")
            if width == 800:
                name = name.replace(".png", "-800.png")
            driver.save_screenshot(os.path.join(shots, name))
    driver.set_window_size(1280, 1500)


def run(main):
    """Runs a script's main; a failure is printed on standard output (which the test
    shows) as a JSON object with the traceback, and ends the script with status 1."""
    try:
        main()
    except Exception:
        print(json.dumps({"error": traceback.format_exc()}))
        sys.exit(1)
