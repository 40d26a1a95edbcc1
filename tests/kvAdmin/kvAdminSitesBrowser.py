#!/usr/bin/env python3
"""Drives the help site pages in headless Chromium (chromium-driver + selenium): logs
in, creates a site (the bullets of its guidance inside their box), uploads a help file
through the file input, goes back to the properties and the sites page, makes the site
the main help site through the select box, and opens its preview link; screenshots of
the sites, properties and upload pages.

Usage: kvAdminSitesBrowser.py BASE_URL SCREENSHOT_DIR USER PASSWORD HELP_FILE
Prints one JSON object with what it saw.
"""
import json
import os
import sys

from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions
from selenium.webdriver.support.ui import Select, WebDriverWait

from kvAdminChrome import start_chromium, submit_and_wait, run

# True when each list item of a message box leaves its bullet room inside the box.
BULLETS_INSIDE = r"""
return Array.prototype.every.call(document.querySelectorAll('.infoBox > li, .errorBox > li'), function (li) {
  return li.getBoundingClientRect().left - li.parentElement.getBoundingClientRect().left >= 24;
});
"""


def main():
    base, shots, user, password, help_file = sys.argv[1:6]
    driver = start_chromium()
    out = {}
    try:
        driver.get(base + "/ManageHelp")
        driver.find_element(By.NAME, "UserName").send_keys(user)
        driver.find_element(By.NAME, "Password").send_keys(password)
        submit_and_wait(driver, driver.find_element(By.CSS_SELECTOR, "button[value^='Login.']"))
        out["sitesTitle"] = driver.title
        submit_and_wait(driver, driver.find_element(By.CSS_SELECTOR, "button[value^='SitesPageModule.NodesAdapter.NewRow']"))
        out["newSiteGuidance"] = driver.find_element(By.CSS_SELECTOR, ".infoBox").text
        out["bulletsInside"] = driver.execute_script(BULLETS_INSIDE)
        name = driver.find_element(By.ID, "siteName")
        name.clear()
        name.send_keys("browserguide")
        submit_and_wait(driver, driver.find_element(By.CSS_SELECTOR, "button[value^='SitesPageModule.NodesAdapter.ApplyAndUpload']"))
        driver.find_element(By.ID, "helpFile").send_keys(help_file)
        submit_and_wait(driver, driver.find_element(By.CSS_SELECTOR, "button[value^='UploadHelp.UploadAdapter.UploadMore']"))
        out["uploadMessage"] = driver.find_element(By.CSS_SELECTOR, ".infoBox").text
        out["files"] = [e.text for e in driver.find_elements(By.CSS_SELECTOR, ".fileName")]
        driver.save_screenshot(os.path.join(shots, "kvAdmin-uploadhelp.png"))
        submit_and_wait(driver, driver.find_element(By.CSS_SELECTOR, "button[value^='UploadHelp.UploadAdapter.OK']"))
        out["primary"] = Select(driver.find_element(By.ID, "sitePrimary")).first_selected_option.text
        out["format"] = driver.find_element(By.CSS_SELECTOR, ".format").text
        driver.save_screenshot(os.path.join(shots, "kvAdmin-edithelp.png"))
        # Clearing the default-locale box is carried by the hidden input.
        driver.find_element(By.ID, "siteDefault").click()
        out["hiddenDefault"] = driver.find_element(By.ID, "isDefault").get_attribute("value")
        driver.find_element(By.ID, "siteDefault").click()
        submit_and_wait(driver, driver.find_element(By.CSS_SELECTOR, "button[value^='SitesPageModule.NodesAdapter.Apply?']"))
        # The select box submits its form by itself: wait for the page it answers.
        main = driver.find_element(By.ID, "MainPage")
        Select(main).select_by_value("browserguide")
        WebDriverWait(driver, 60).until(expected_conditions.staleness_of(main))
        out["mainSite"] = Select(driver.find_element(By.ID, "MainPage")).first_selected_option.text
        out["sizes"] = [e.text for e in driver.find_elements(By.CSS_SELECTOR, ".size")]
        driver.save_screenshot(os.path.join(shots, "kvAdmin-managehelp.png"))
        preview = driver.find_element(By.CSS_SELECTOR, ".siteName a").get_attribute("href")
        out["preview"] = preview
        driver.get(preview)
        out["previewTitle"] = driver.title
    finally:
        driver.quit()
    print(json.dumps(out))


if __name__ == "__main__":
    run(main)
