#!/usr/bin/env python3
"""Draws the small icons of the built-in themes as GIF files.

Run once after changing a drawing: python3 Resources/tools/make_theme_images.py
The GIFs it writes are kept under Resources/themes/<id>/images/.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
THEMES = os.path.join(os.path.dirname(HERE), "themes")


def lzw_stream(indices):
    """LZW data of a GIF image with code size 8 that never grows its table:
    a clear code is sent often enough for every code to stay 9 bits wide."""
    clear, end = 256, 257
    codes = [clear]
    run = 0
    for i in indices:
        if run == 250:
            codes.append(clear)
            run = 0
        codes.append(i)
        run += 1
    codes.append(end)
    out = bytearray()
    acc = bits = 0
    for c in codes:
        acc |= c << bits
        bits += 9
        while bits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            bits -= 8
    if bits:
        out.append(acc & 0xFF)
    return bytes(out)


def write_gif(path, width, height, pixels, palette, transparent=0):
    """pixels: rows of palette indices; palette: list of (r, g, b); index
    `transparent` is transparent."""
    pal = list(palette) + [(0, 0, 0)] * (256 - len(palette))
    data = bytearray(b"GIF89a")
    data += struct.pack("<HHBBB", width, height, 0xF7, 0, 0)
    for r, g, b in pal:
        data += bytes((r, g, b))
    data += bytes((0x21, 0xF9, 4, 0x01, 0, 0, transparent, 0))
    data += b"," + struct.pack("<HHHHB", 0, 0, width, height, 0)
    data.append(8)
    stream = lzw_stream([i for row in pixels for i in row])
    for k in range(0, len(stream), 255):
        chunk = stream[k:k + 255]
        data.append(len(chunk))
        data += chunk
    data += b"\x00;"
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(bytes(data))


class Canvas:
    def __init__(self, w, h):
        self.w, self.h = w, h
        self.px = [[0] * w for _ in range(h)]

    def rect(self, x0, y0, x1, y1, c):
        for y in range(max(0, y0), min(self.h, y1 + 1)):
            for x in range(max(0, x0), min(self.w, x1 + 1)):
                self.px[y][x] = c

    def round_rect(self, x0, y0, x1, y1, r, c):
        for y in range(y0, y1 + 1):
            for x in range(x0, x1 + 1):
                cx = min(max(x, x0 + r), x1 - r)
                cy = min(max(y, y0 + r), y1 - r)
                if (x - cx) ** 2 + (y - cy) ** 2 <= r * r + r * 0.5:
                    if 0 <= x < self.w and 0 <= y < self.h:
                        self.px[y][x] = c

    def hline(self, x0, x1, y, c):
        self.rect(x0, y, x1, y, c)

    def vline(self, x, y0, y1, c):
        self.rect(x, y0, x, y1, c)


def logo(bg, page, ink, spine):
    """An open book on a rounded tile, 28 x 28."""
    cv = Canvas(28, 28)
    cv.round_rect(0, 0, 27, 27, 6, 1)
    # Two pages and the spine.
    cv.rect(5, 8, 13, 20, 2)
    cv.rect(14, 8, 22, 20, 2)
    cv.vline(13, 7, 21, 4)
    cv.vline(14, 7, 21, 4)
    cv.hline(5, 13, 21, 4)
    cv.hline(14, 22, 21, 4)
    for y in (11, 14, 17):
        cv.hline(7, 11, y, 3)
        cv.hline(16, 20, y, 3)
    return cv, [(255, 255, 255), bg, page, ink, spine]


def book(cover, edge, pages):
    """A closed book, 16 x 16."""
    cv = Canvas(16, 16)
    cv.rect(3, 2, 12, 13, 1)
    cv.vline(3, 2, 13, 2)
    cv.vline(4, 2, 13, 2)
    cv.rect(5, 12, 12, 13, 3)
    cv.hline(6, 10, 5, 3)
    cv.hline(6, 10, 7, 3)
    return cv, [(255, 255, 255), cover, edge, pages]


def page(paper, border, lines):
    """A document page with a folded corner, 16 x 16."""
    cv = Canvas(16, 16)
    cv.rect(3, 1, 12, 14, 2)
    cv.rect(4, 2, 11, 13, 1)
    cv.rect(10, 1, 12, 3, 0)
    cv.vline(9, 1, 4, 2)
    cv.hline(9, 12, 4, 2)
    cv.px[2][10] = 2
    cv.px[3][11] = 2
    for y in (6, 8, 10, 12):
        cv.hline(5, 10, y, 3)
    return cv, [(255, 255, 255), paper, border, lines]


def save(theme, name, drawing):
    cv, palette = drawing
    write_gif(os.path.join(THEMES, theme, "images", name), cv.w, cv.h, cv.px, palette)


if __name__ == "__main__":
    # Theme "0": blues on white.
    save("0", "logo.gif", logo((30, 95, 168), (255, 255, 255), (143, 184, 226), (18, 62, 115)))
    save("0", "book.gif", book((47, 134, 214), (22, 78, 140), (235, 242, 250)))
    save("0", "page.gif", page((255, 255, 255), (110, 138, 168), (160, 186, 214)))
    # Theme "1": the warm colours of a classic help viewer.
    save("1", "logo.gif", logo((112, 112, 112), (255, 252, 235), (150, 150, 150), (60, 60, 60)))
    save("1", "book.gif", book((214, 164, 38), (140, 98, 10), (250, 244, 220)))
    save("1", "page.gif", page((255, 255, 255), (96, 96, 96), (40, 80, 180)))
