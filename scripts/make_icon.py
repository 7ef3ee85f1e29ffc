#!/usr/bin/python3
"""make_icon.py -- draws the program's icon (a white speech bubble on a blue rounded
square) and writes packaging/tovrak-lan.ico (for the Windows build) and web/icon.png
(the chat page's favicon). Standard library only; the output is committed, so this
runs only when the drawing changes:  python3 scripts/make_icon.py"""

import math
import os
import struct
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BLUE = (23, 105, 194)
WHITE = (255, 255, 255)


def roundedRect(x, y, x0, y0, x1, y1, r):
    """True when (x, y) lies in the rectangle with corners of radius r."""
    if not (x0 <= x <= x1 and y0 <= y <= y1):
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def inTriangle(x, y, a, b, c):
    def side(p, q):
        return (q[0] - p[0]) * (y - p[1]) - (q[1] - p[1]) * (x - p[0])
    s1, s2, s3 = side(a, b), side(b, c), side(c, a)
    return (s1 >= 0 and s2 >= 0 and s3 >= 0) or (s1 <= 0 and s2 <= 0 and s3 <= 0)


def colourAt(x, y):
    """The drawing on the unit square: (r, g, b, a) or None for transparent."""
    if not roundedRect(x, y, 0.02, 0.02, 0.98, 0.98, 0.2):
        return None
    bubble = roundedRect(x, y, 0.17, 0.2, 0.83, 0.68, 0.14) or \
        inTriangle(x, y, (0.3, 0.6), (0.48, 0.64), (0.26, 0.84))
    if bubble:
        for dx in (0.33, 0.5, 0.67):
            if (x - dx) ** 2 + (y - 0.44) ** 2 <= 0.055 ** 2:
                return BLUE
        return WHITE
    return BLUE


def render(size, samples=4):
    """RGBA rows, each pixel the average of samples x samples points."""
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            r = g = b = a = 0
            for sy in range(samples):
                for sx in range(samples):
                    c = colourAt((px + (sx + 0.5) / samples) / size, (py + (sy + 0.5) / samples) / size)
                    if c:
                        r, g, b, a = r + c[0], g + c[1], b + c[2], a + 1
            n = samples * samples
            row += bytes((r // a, g // a, b // a, round(255 * a / n))) if a else bytes(4)
        rows.append(bytes(row))
    return rows


def png(rows):
    size = len(rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    raw = b"".join(b"\0" + r for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(images):
    """An .ico holding PNG images (what Windows Vista and later read at every size)."""
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = len(head) + 16 * len(images)
    entries, data = b"", b""
    for size, blob in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(blob), offset + len(data))
        data += blob
    return head + entries + data


def main():
    images = [(s, png(render(s))) for s in (16, 24, 32, 48, 64, 256)]
    with open(os.path.join(ROOT, "packaging", "tovrak-lan.ico"), "wb") as f:
        f.write(ico(images))
    with open(os.path.join(ROOT, "web", "icon.png"), "wb") as f:
        f.write(dict(images)[64])


if __name__ == "__main__":
    main()
