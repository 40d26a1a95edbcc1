"""Headless Chromium for the administration's browser tests (chromium-driver + selenium)."""
import os

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions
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
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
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
    WebDriverWait(driver, seconds).until(expected_conditions.staleness_of(page))
