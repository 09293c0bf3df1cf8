#!/usr/bin/env python3
"""Draws the built-in theme images of this folder (run it again after changing a drawing)."""
import math
import struct
import zlib


def write_png(path, width, height, pixel):
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            rows.extend(bytes(pixel(x, y)))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
                  + chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b""))


def inside_rounded(x, y, w, h, r):
    cx = min(max(x, r), w - 1 - r)
    cy = min(max(y, r), h - 1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def logo(background, glyph):
    w, h = 160, 48

    def pixel(x, y):
        if not inside_rounded(x, y, w, h, 10):
            return (0, 0, 0, 0)
        if glyph(x, y):
            return (255, 255, 255, 255)
        return background + (255,)
    return w, h, pixel


def tavlo_glyph(x, y):
    # A "T": a bar across the top and a stem, then three dots for the rest of the name.
    if 12 <= y <= 18 and 16 <= x <= 44:
        return True
    if 12 <= y <= 36 and 27 <= x <= 33:
        return True
    return any((x - cx) ** 2 + (y - 30) ** 2 <= 16 for cx in (62, 82, 102))


def summit_glyph(x, y):
    # Two peaks, the right one taller, over a base line.
    left = y >= 36 - (14 - abs(x - 34)) and abs(x - 34) <= 14 and y <= 36
    right = y >= 36 - (22 - abs(x - 56)) and abs(x - 56) <= 22 and y <= 36
    base = 37 <= y <= 39 and 16 <= x <= 144
    return left or right or base


def pause(x, y):
    if 16 <= y <= 48 and (18 <= x <= 27 or 37 <= x <= 46):
        return (255, 255, 255, 255)
    return (0, 0, 0, 0)


def resume_pixel(x, y):
    # Apex at (48, 32), base from (20, 16) to (20, 48).
    if 20 <= x <= 48 and abs(y - 32) <= (48 - x) * 16 / 28:
        return (255, 255, 255, 255)
    return (0, 0, 0, 0)


def ocean(x, y):
    w, h = 480, 270
    t = y / (h - 1)
    top, bottom = (0xb9, 0x81, 0xd1), (0x00, 0x82, 0xcc)
    colour = [round(a + (b - a) * t) for a, b in zip(top, bottom)]
    for k, level in enumerate((150, 190, 230)):
        wave = level + 8 * math.sin(2 * math.pi * (x / w * (2 + k) + k * 0.3))
        if y >= wave:
            colour = [round(c * 0.9) for c in colour]
    return tuple(colour) + (255,)


if __name__ == "__main__":
    write_png("tavlo_LeftTop.png", *logo((0x2d, 0x6c, 0xdf), tavlo_glyph))
    write_png("tavlosummit_LeftTop.png", *logo((0x1f, 0x1c, 0x51), summit_glyph))
    write_png("capture_pause.png", 64, 64, pause)
    write_png("capture_resume.png", 64, 64, resume_pixel)
    write_png("peaceful-ocean-background.png", 480, 270, ocean)
