"""Headless Chromium for the administration's browser tests (chromium-driver + selenium)."""
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By


def start_chromium():
    options = webdriver.ChromeOptions()
    for arg in ("--headless", "--no-sandbox", "--disable-gpu", "--window-size=1200,900", "--no-first-run"):
        options.add_argument(arg)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_page_load_timeout(60)
    return driver


def log_in_remembered(driver, user, password):
    """Fills the login page that is shown, with the automatic login chosen, and sends it."""
    driver.find_element(By.NAME, "UserName").send_keys(user)
    driver.find_element(By.NAME, "Password").send_keys(password)
    driver.find_element(By.CSS_SELECTOR, "input[value^='Save my user name and password']").click()
    driver.find_element(By.CSS_SELECTOR, "button[value^='Login.']").click()
