#!/usr/bin/python3
"""The hicolor icons the build draws for the nimbra-host package, read back
by a decoder of our own on top of Python's zlib: every chunk's CRC, the
Adler-32 of the image data, the size each folder promises, and the picture
(cut corners clear, the orange dot where the tray icon has it).

  icons_test.py ICON_DIR     (ICON_DIR holds {N}x{N}/apps/nimbra-host.png)
"""
import os
import struct
import sys
import unittest
import zlib

ICON_SIZES = [16, 22, 24, 32, 48, 64, 128, 256]
ICON_DIR = None


def read_png(path):
    """(width, height, RGBA rows) of an 8-bit RGBA PNG, every CRC checked."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise AssertionError("%s: no PNG signature" % path)
    at, chunks = 8, []
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        (crc,) = struct.unpack(">I", data[at + 8 + length:at + 12 + length])
        if zlib.crc32(kind + body) != crc:
            raise AssertionError("%s: bad CRC on %r" % (path, kind))
        chunks.append((kind, body))
        at += 12 + length
    if [k for k, _ in chunks][0] != b"IHDR" or chunks[-1][0] != b"IEND":
        raise AssertionError("%s: chunks out of order" % path)
    width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", chunks[0][1])
    if (depth, colour, interlace) != (8, 6, 0):
        raise AssertionError("%s: not 8-bit RGBA" % path)
    raw = zlib.decompress(b"".join(b for k, b in chunks if k == b"IDAT"))  # checks the Adler-32 too
    stride = width * 4 + 1
    if len(raw) != height * stride or any(raw[y * stride] != 0 for y in range(height)):
        raise AssertionError("%s: image data does not fit the header" % path)
    return width, height, [raw[y * stride + 1:(y + 1) * stride] for y in range(height)]


def check_icon(case, path, side):
    width, height, rows = read_png(path)
    case.assertEqual((width, height), (side, side))
    case.assertEqual(rows[0][3], 0, "the cut corner is transparent")
    # The orange dot at (13.5, 16) of the 32-pixel drawing.
    x, y = int(13.5 * side / 32), int(16 * side / 32)
    r, g, b, a = rows[y][x * 4:x * 4 + 4]
    case.assertEqual(a, 255)
    case.assertGreater(r, 230)
    case.assertLess(b, 70)


class BuiltIcons(unittest.TestCase):
    def test_every_size_decodes_to_the_picture(self):
        for side in ICON_SIZES:
            with self.subTest(side=side):
                check_icon(self, os.path.join(ICON_DIR, "%dx%d" % (side, side), "apps", "nimbra-host.png"), side)

    def test_a_damaged_file_is_refused(self):
        path = os.path.join(ICON_DIR, "48x48", "apps", "nimbra-host.png")
        with open(path, "rb") as f:
            data = bytearray(f.read())
        data[len(data) // 2] ^= 0x01
        damaged = os.path.join(os.environ.get("TMPDIR", "/tmp"), "nimbra-icons-test-%d.png" % os.getpid())
        with open(damaged, "wb") as f:
            f.write(data)
        try:
            with self.assertRaises((AssertionError, zlib.error)):
                read_png(damaged)
        finally:
            os.unlink(damaged)


if __name__ == "__main__":
    ICON_DIR = sys.argv.pop(1)
    unittest.main(verbosity=2)
