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
    args = ["--headless", "--disable-gpu", "--window-size=1200,900", "--no-first-run",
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


def run(main):
    """Runs a script's main; a failure is printed on standard output (which the test
    shows) as a JSON object with the traceback, and ends the script with status 1."""
    try:
        main()
    except Exception:
        print(json.dumps({"error": traceback.format_exc()}))
        sys.exit(1)
