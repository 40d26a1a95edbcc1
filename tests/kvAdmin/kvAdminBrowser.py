#!/usr/bin/env python3
"""Drives the administration in headless Chromium (chromium-driver + selenium):
logs in with the automatic login chosen, is remembered once the session is gone,
adds a user, and takes screenshots of the login, home and users pages. The login and
users pages are looked at 1280 and 800 pixels wide (see kvAdminChrome.look), with
screenshots at both widths.

Usage: kvAdminBrowser.py BASE_URL SCREENSHOT_DIR USER PASSWORD
Prints one JSON object with what it saw.
"""
import json
import os
import sys

from selenium.webdriver.common.by import By

from kvAdminChrome import log_in_remembered, look, start_chromium, submit_and_wait, run


def main():
    base, shots, user, password = sys.argv[1:5]
    driver = start_chromium()
    out = {"problems": []}
    try:
        driver.get(base + "/ManageUsers")
        out["loginTitle"] = driver.title
        look(driver, "login page", out, "kvAdmin-login.png!", shots)
        log_in_remembered(driver, user, password)
        out["afterLogin"] = driver.find_element(By.TAG_NAME, "h1").text
        out["cookieHttpOnly"] = all(c.get("httpOnly") for c in driver.get_cookies())
        # The session ends (the browser restarts); the login cookie remains.
        driver.delete_cookie("SessionID")
        driver.get(base + "/Home")
        out["remembered"] = driver.find_element(By.CSS_SELECTOR, ".topBar .user strong").text
        driver.save_screenshot(os.path.join(shots, "kvAdmin-home.png"))
        driver.get(base + "/ManageUsers")
        driver.find_element(By.ID, "newName").send_keys("carol <c>")
        driver.find_element(By.ID, "newEMail").send_keys("carol@example.org")
        driver.find_element(By.ID, "newPassword").send_keys("carol-pw")
        driver.find_element(By.ID, "newConfirm").send_keys("carol-pw")
        submit_and_wait(driver, driver.find_element(By.CSS_SELECTOR, "button[value^='ManageUsers.Adapter.AddUser']"))
        out["message"] = driver.find_element(By.CSS_SELECTOR, "[role=status]").text
        out["names"] = [e.text for e in driver.find_elements(By.CSS_SELECTOR, ".userName")]
        look(driver, "users page", out, "kvAdmin-users.png!", shots)
    finally:
        driver.quit()
    print(json.dumps(out))


if __name__ == "__main__":
    run(main)
