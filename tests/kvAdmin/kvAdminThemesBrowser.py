#!/usr/bin/env python3
"""Drives the themes pages in headless Chromium (chromium-driver + selenium): logs in,
makes a theme with New, renames it (a site uses it), adds a frame with New Frame,
uploads a part through the file input, is refused the theme's deletion, edits a
built-in theme and the new one again with Edit, opens Design Art, uploads an art file
and deletes it. Every page visited is looked at 1280 and 800
pixels wide: each image has a natural width, each caption a colour that differs from
its background's, each button lies inside its box. Screenshots of the themes page (both
widths), the refused delete and the art page.

Usage: kvAdminThemesBrowser.py BASE_URL SCREENSHOT_DIR USER PASSWORD PART_FILE ART_FILE
Prints one JSON object with what it saw.
"""
import json
import os
import sys

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

from kvAdminChrome import look, start_chromium, submit_and_wait, wait_for_new_page, run

def button(driver, prefix):
    return driver.find_element(By.CSS_SELECTOR, "button[value^='%s']" % prefix)


def main():
    base, shots, user, password, part_file, art_file = sys.argv[1:7]
    driver = start_chromium()
    out = {"problems": []}
    try:
        driver.get(base + "/EditTheme")
        driver.find_element(By.NAME, "UserName").send_keys(user)
        driver.find_element(By.NAME, "Password").send_keys(password)
        submit_and_wait(driver, button(driver, "Login."))
        out["themesTitle"] = driver.title
        look(driver, "built-in theme", out)

        Select(driver.find_element(By.ID, "SkinField")).select_by_value("0")
        submit_and_wait(driver, button(driver, "SkinsPageModule.SkinsAdapter.New"))
        out["newName"] = driver.find_element(By.ID, "SkinName").get_attribute("value")

        name = driver.find_element(By.ID, "SkinName")
        name.clear()
        name.send_keys("Brand Blue")
        submit_and_wait(driver, button(driver, "SkinsPageModule.SkinAdapter.UploadPart"))
        out["renamed"] = driver.find_element(By.ID, "SkinName").get_attribute("value")
        out["chosen"] = Select(driver.find_element(By.ID, "SkinField")).first_selected_option.text

        frame = driver.find_element(By.ID, "NewPart")
        frame.clear()
        frame.send_keys("header")
        submit_and_wait(driver, button(driver, "SkinsPageModule.SkinAdapter.CreateNewPart"))
        out["tabs"] = [e.text for e in driver.find_elements(By.CSS_SELECTOR, "td[role=tab] a")]
        out["activeTab"] = driver.find_element(By.CSS_SELECTOR, "td[aria-selected=true] a").text

        driver.find_element(By.ID, "HtmlFile").send_keys(part_file)
        submit_and_wait(driver, button(driver, "SkinsPageModule.SkinAdapter.UploadPart"))
        out["content"] = driver.find_element(By.CSS_SELECTOR, "textarea.partContent").get_attribute("value")
        look(driver, "custom theme", out, "kvAdmin-themes.png!", shots)

        Select(driver.find_element(By.ID, "SkinField")).select_by_visible_text("Brand Blue")
        submit_and_wait(driver, button(driver, "SkinsPageModule.SkinsAdapter.Delete"))
        out["deleteRefused"] = driver.find_element(By.CSS_SELECTOR, ".errorBox").text
        look(driver, "refused delete", out, "kvAdmin-themes-inuse.png", shots)

        # Edit goes to the chosen theme: a built-in one (its name is text only), then back.
        Select(driver.find_element(By.ID, "SkinField")).select_by_value("0")
        submit_and_wait(driver, button(driver, "SkinsPageModule.SkinsAdapter.Edit"))
        out["editedBuiltIn"] = driver.find_element(By.ID, "SkinName").text
        look(driver, "built-in theme after Edit", out)
        Select(driver.find_element(By.ID, "SkinField")).select_by_visible_text("Brand Blue")
        submit_and_wait(driver, button(driver, "SkinsPageModule.SkinsAdapter.Edit"))
        out["editedCustom"] = driver.find_element(By.ID, "SkinName").get_attribute("value")

        art = driver.find_element(By.XPATH, "//td[@role='tab']/a[text()='Design Art']")
        page = driver.find_element(By.TAG_NAME, "html")
        art.click()
        wait_for_new_page(driver, page)
        out["artCaption"] = driver.find_element(By.CSS_SELECTOR, ".dialogCaptionText").text
        driver.find_element(By.ID, "artFile").send_keys(art_file)
        submit_and_wait(driver, button(driver, "UploadTheme.UploadAdapter.UploadMore"))
        out["artMessage"] = driver.find_element(By.CSS_SELECTOR, ".infoBox").text
        out["artFiles"] = [e.text for e in driver.find_elements(By.CSS_SELECTOR, ".fileName")]
        look(driver, "art page", out, "kvAdmin-art.png", shots)
        row = driver.find_element(By.XPATH, "//form[.//span[@class='fileName' and text()='logo.gif']]")
        submit_and_wait(driver, row.find_element(By.CSS_SELECTOR, "button[value^='UploadTheme.FilesAdapter.DeleteAction']"))
        out["artFilesAfterDelete"] = [e.text for e in driver.find_elements(By.CSS_SELECTOR, ".fileName")]
        look(driver, "art page after delete", out)
    finally:
        driver.quit()
    print(json.dumps(out))


if __name__ == "__main__":
    run(main)
