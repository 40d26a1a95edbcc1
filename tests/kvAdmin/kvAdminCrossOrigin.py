#!/usr/bin/env python3
"""Headless Chromium (chromium-driver + selenium): an administrator logs in (remembered),
then opens a help topic whose script, served by the help sites' listener, tries to read
an administration page, plants a session cookie and posts the add-user form (with every
field but the anti-forgery token) to the administration's port. Afterwards the
administrator's own view of the users page is read again.

Usage: kvAdminCrossOrigin.py ADMIN_BASE TOPIC_URL USER PASSWORD
Prints one JSON object with what it saw.
"""
import json
import sys
import urllib.parse

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from kvAdminChrome import log_in_remembered, start_chromium, run


def main():
    admin, topic, user, password = sys.argv[1:5]
    driver = start_chromium()
    out = {}
    try:
        driver.get(admin + "/ManageUsers")
        log_in_remembered(driver, user, password)
        # The add form as the administrator sees it: a script of a help file knows its
        # layout, only the token is out of its reach.
        form = driver.find_element(By.ID, "newName").find_element(By.XPATH, "./ancestor::form")
        values = {"newName": "mallory", "newEMail": "m@example.org", "newPassword": "m-pw", "newConfirm": "m-pw"}
        fields = []
        for e in form.find_elements(By.CSS_SELECTOR, "input, button"):
            name = e.get_attribute("name")
            if not name or name == "__token":
                continue
            fields.append([name, values.get(e.get_attribute("id"), e.get_attribute("value") or "")])
        out["fieldCount"] = len(fields)
        out["sessionBefore"] = driver.get_cookie("SessionID")["value"]
        plan = json.dumps({"admin": admin, "fields": fields})
        driver.get(topic + "#" + urllib.parse.quote(plan))
        WebDriverWait(driver, 60).until(lambda d: d.title == "done")
        out["attack"] = json.loads(driver.find_element(By.ID, "result").text)
        driver.get(admin + "/ManageUsers")
        out["user"] = driver.find_element(By.CSS_SELECTOR, ".topBar .user strong").text
        out["names"] = [e.text for e in driver.find_elements(By.CSS_SELECTOR, ".userName")]
        out["sessions"] = [c["value"] for c in driver.get_cookies() if c["name"] == "SessionID"]
    finally:
        driver.quit()
    print(json.dumps(out))


if __name__ == "__main__":
    run(main)
