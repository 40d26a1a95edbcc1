#!/usr/bin/env python3
"""Draws the images of the administration pages as GIF files.

Run once after changing a drawing: python3 Resources/tools/make_admin_images.py
The GIFs it writes are kept under Resources/items/images/ (served as
resources/?images/<name>).
"""
import os

from make_theme_images import Canvas, write_gif

HERE = os.path.dirname(os.path.abspath(__file__))
IMAGES = os.path.join(os.path.dirname(HERE), "items", "images")

WHITE = (255, 255, 255)
BLUE = (29, 95, 168)
LIGHT = (143, 184, 226)
GREEN = (30, 132, 73)
RED = (192, 40, 40)
GREY = (96, 110, 125)
YELLOW = (240, 180, 41)
BROWN = (150, 100, 20)


def disc(cv, cx, cy, r, c):
    for y in range(cv.h):
        for x in range(cv.w):
            if (x - cx) ** 2 + (y - cy) ** 2 <= r * r + r * 0.5:
                cv.px[y][x] = c


def line(cv, x0, y0, x1, y1, c, width=2):
    steps = max(abs(x1 - x0), abs(y1 - y0), 1)
    for i in range(steps + 1):
        x = x0 + (x1 - x0) * i / steps
        y = y0 + (y1 - y0) * i / steps
        cv.rect(int(round(x)), int(round(y)), int(round(x)) + width - 1, int(round(y)) + width - 1, c)


def ok():
    cv = Canvas(16, 16)
    disc(cv, 7.5, 7.5, 7, 1)
    line(cv, 4, 8, 6, 10, 2)
    line(cv, 6, 10, 11, 4, 2)
    return cv, [WHITE, GREEN, WHITE]


def delete():
    cv = Canvas(16, 16)
    disc(cv, 7.5, 7.5, 7, 1)
    line(cv, 4, 4, 10, 10, 2)
    line(cv, 10, 4, 4, 10, 2)
    return cv, [WHITE, RED, WHITE]


def add():
    cv = Canvas(16, 16)
    disc(cv, 7.5, 7.5, 7, 1)
    cv.rect(4, 7, 11, 8, 2)
    cv.rect(7, 4, 8, 11, 2)
    return cv, [WHITE, BLUE, WHITE]


def edit():
    cv = Canvas(16, 16)
    line(cv, 3, 12, 11, 4, 1, 3)
    cv.rect(2, 12, 4, 14, 2)
    cv.rect(11, 2, 13, 4, 3)
    return cv, [WHITE, YELLOW, GREY, RED]


def folder():
    cv = Canvas(16, 16)
    cv.rect(1, 3, 6, 5, 2)
    cv.rect(1, 5, 14, 13, 1)
    cv.hline(1, 14, 13, 2)
    return cv, [WHITE, YELLOW, BROWN]


def preview():
    cv = Canvas(16, 16)
    disc(cv, 6.5, 6.5, 5, 1)
    disc(cv, 6.5, 6.5, 3, 0)
    line(cv, 10, 10, 14, 14, 2)
    return cv, [WHITE, BLUE, GREY]


def help_icon():
    cv = Canvas(16, 16)
    disc(cv, 7.5, 7.5, 7, 1)
    cv.rect(5, 3, 10, 4, 2)
    cv.rect(9, 4, 10, 7, 2)
    cv.rect(7, 7, 9, 8, 2)
    cv.rect(7, 9, 8, 9, 2)
    cv.rect(7, 11, 8, 12, 2)
    return cv, [WHITE, BLUE, WHITE]


def art():
    cv = Canvas(16, 16)
    disc(cv, 7.5, 7.5, 7, 1)
    disc(cv, 5, 5, 1.5, 2)
    disc(cv, 10, 5, 1.5, 3)
    disc(cv, 5, 10, 1.5, 4)
    disc(cv, 10.5, 10.5, 2, 0)
    return cv, [WHITE, (250, 236, 200), RED, BLUE, GREEN]


def header(symbol):
    """A caption picture, 48 x 40, drawn at the right of a dialog caption."""
    cv = Canvas(48, 40)
    if symbol == "key":
        disc(cv, 14, 20, 8, 1)
        disc(cv, 14, 20, 3, 0)
        cv.rect(20, 18, 42, 22, 1)
        cv.rect(34, 22, 36, 27, 1)
        cv.rect(39, 22, 41, 29, 1)
    elif symbol == "book":
        cv.round_rect(10, 6, 38, 33, 3, 1)
        cv.vline(24, 6, 33, 0)
        for y in (13, 18, 23):
            cv.hline(14, 21, y, 0)
            cv.hline(27, 34, y, 0)
    elif symbol == "upload":
        cv.rect(10, 28, 38, 32, 1)
        cv.rect(21, 12, 27, 27, 1)
        for i in range(8):
            cv.hline(24 - i - 1, 24 + i, 5 + i, 1)
    return cv, [BLUE, LIGHT]


def save(name, drawing):
    cv, palette = drawing
    write_gif(os.path.join(IMAGES, name), cv.w, cv.h, cv.px, palette)


if __name__ == "__main__":
    save("ok.gif", ok())
    save("delete.gif", delete())
    save("add.gif", add())
    save("edit.gif", edit())
    save("folder.gif", folder())
    save("preview.gif", preview())
    save("help.gif", help_icon())
    save("art.gif", art())
    save("login-header.gif", header("key"))
    save("helpsite-header.gif", header("book"))
    save("upload-header.gif", header("upload"))
