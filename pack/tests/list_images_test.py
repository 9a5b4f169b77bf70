"""tolvane-pack list --json and list -l describe BMP entries as Pillow reads the same files.

Run as: list_images_test.py TOLVANE_PACK
The files are packed twice, stored and compressed. Where the project's BMP reader does not
give the picture a file holds (compressed rows, depths below 8 bits), the listing must say so
with the reason Pillow's own reading confirms; everywhere else the two must agree.
"""
import io
import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest

from PIL import Image

PACK = None

# Pillow's raw modes for BMP rows, by the bits per pixel they stand for.
RAW_MODE_BITS = {"1": 1, "P;1": 1, "P;4": 4, "P": 8, "L": 8, "BGR;15": 16, "BGR;16": 16, "BGR": 24,
                 "BGRX": 32, "BGRA": 32, "XBGR": 32, "ABGR": 32, "RGBA": 32, "RGBX": 32}
COMPRESSION_NAMES = {1: "RLE8", 2: "RLE4"}


def header(width, height, bits, compression=0, colours=0, pixel_offset=None, palette=b"", extra=b"",
           pixels=b"", size=40):
    """A BMP whose information header is `size` bytes: a V4 one is 108, a V5 one 124."""
    v4 = b"\0" * (size - 40)
    offset = pixel_offset if pixel_offset is not None else 14 + size + len(extra) + len(palette)
    body = v4 + extra + palette
    body += b"\0" * (offset - 54 - len(body)) + pixels
    return (b"BM" + struct.pack("<IHHI", 54 + len(body), 0, 0, offset) +
            struct.pack("<IiiHHIIiiII", size, width, height, 1, bits, compression, len(pixels), 2835, 2835,
                        colours, 0) + body)


def stride(width, bits):
    return ((width * bits + 31) >> 3) & ~3


def pillow_file(mode, size, palette_colours=0):
    im = Image.new(mode, size)
    im.putdata([(i * 7) % 251 if mode == "P" else tuple((i * k) % 256 for k in (3, 5, 7, 11)[:len(mode)])
                for i in range(size[0] * size[1])])
    if palette_colours:
        im.putpalette([(i * 37 + 11) % 256 for i in range(3 * palette_colours)])
    out = io.BytesIO()
    im.save(out, "BMP")
    return out.getvalue()


def files():
    colourful = bytes((i * 53 + 7) % 256 for i in range(4 * 256))
    rgb24 = pillow_file("RGB", (64, 48))
    rle8 = bytes([2, 1, 2, 0, 0, 0, 2, 1, 2, 0, 0, 1])  # two rows of two, then the end
    rle4 = bytes([2, 0x12, 0, 0, 2, 0x21, 0, 1])
    return {
        "p8_16.bmp": pillow_file("P", (5, 3), 16),
        "p8_256.bmp": pillow_file("P", (7, 4), 256),
        "rgb24.bmp": rgb24,
        "rgba32.bmp": pillow_file("RGBA", (9, 5)),
        "top_down24.bmp": header(3, -4, 24, pixels=b"\x10" * stride(3, 24) * 4),
        "rgb16.bmp": header(6, 2, 16, pixels=b"\x21" * stride(6, 16) * 2),
        "bit_fields16.bmp": header(6, 2, 16, 3, extra=struct.pack("<III", 0xF800, 0x07E0, 0x001F),
                                   pixels=b"\x42" * stride(6, 16) * 2),
        "bit_fields32.bmp": header(2, 2, 32, 3, extra=struct.pack("<III", 0xFF0000, 0xFF00, 0xFF),
                                   pixels=b"\x33" * 16),
        "palette_short.bmp": header(4, 4, 8, colours=2, palette=colourful[:8], pixels=b"\x01" * 16),
        "palette_v4.bmp": header(4, 4, 8, colours=2, palette=colourful[:8], pixels=b"\x01" * 16, size=108),
        "palette_v5.bmp": header(4, 4, 8, colours=4, palette=colourful[:16], pixels=b"\x01" * 16, size=124),
        "rgb24_v5.bmp": header(3, 2, 24, pixels=b"\x10" * stride(3, 24) * 2, size=124),
        "rle8.bmp": header(2, 2, 8, 1, colours=2, palette=colourful[:8], pixels=rle8),
        "rle4.bmp": header(2, 2, 4, 2, colours=3, palette=colourful[:12], pixels=rle4),
        "four_bits.bmp": header(8, 2, 4, colours=16, palette=colourful[:64], pixels=b"\x12" * 8),
        "truncated24.bmp": rgb24[:len(rgb24) // 2],
        "short.bmp": b"BM" + b"\0" * 30,
        "huge.bmp": header(0x7FFFFFFF, 0x7FFFFFFF, 24),
        "plain.txt": b"not a picture, " * 20,
    }


def pillow_view(data):
    """What Pillow makes of a file: None for no bitmap, ('error', reason) or ('ok', fields)."""
    if not data.startswith(b"BM"):
        return None
    try:
        im = Image.open(io.BytesIO(data))
        decoder, _, _, arguments = im.tile[0]
        raw_mode = arguments[0] if isinstance(arguments, tuple) else arguments
        bits = RAW_MODE_BITS[raw_mode]
        compression = im.info.get("compression", 0)
        if bits < 8:
            return ("error", "unsupported color depth (%d-bit)" % bits)
        if compression in COMPRESSION_NAMES:
            return ("error", "compressed pixel data (%s)" % COMPRESSION_NAMES[compression])
        palette = len(im.getpalette()) // 3 if im.mode == "P" else 0
        im.load()
    except Exception as e:  # Pillow refuses it one way or another
        return ("error", type(e).__name__)
    return ("ok", {"width": im.size[0], "height": im.size[1], "bits_per_pixel": bits, "palette_count": palette})


class ListImages(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.tree = os.path.join(self.dir.name, "tree")
        os.mkdir(self.tree)
        self.files = files()
        for name, data in self.files.items():
            with open(os.path.join(self.tree, name), "wb") as f:
                f.write(data)

    def pack(self, *arguments):
        return subprocess.run([PACK, *arguments], cwd=self.dir.name, capture_output=True, check=True).stdout

    def check(self, archive):
        listing = json.loads(self.pack("list", "--json", archive))
        long_lines = self.pack("list", "-l", archive).decode().splitlines()[1:]
        self.assertEqual(len(listing["entries"]), len(self.files))
        for entry, line in zip(listing["entries"], long_lines):
            name = entry["name"]
            with self.subTest(archive=archive, name=name):
                ours, theirs = entry.get("image"), pillow_view(self.files[name])
                column = line.split()[3]
                if theirs is None:
                    self.assertIsNone(ours)
                    self.assertEqual(column, "-")
                elif theirs[0] == "ok" and "error" in ours:
                    # Pillow finds the palette after a longer header; the reader takes it from 54.
                    self.assertTrue(ours["error"].startswith("its palette follows a"), ours)
                    self.assertGreater(struct.unpack_from("<I", self.files[name], 14)[0], 40)
                    self.assertGreater(theirs[1]["palette_count"], 0)
                    self.assertEqual(column, "?")
                elif theirs[0] == "ok":
                    self.assertEqual(ours, theirs[1])
                    self.assertEqual(column, "%(width)dx%(height)dx%(bits_per_pixel)d" % ours)
                else:
                    self.assertIn("(image: %s" % ours["error"], line)
                    if "width" in ours:  # no pixels, but the header's dimensions
                        self.assertEqual(sorted(ours), ["bits_per_pixel", "error", "height", "width"])
                        self.assertEqual(column, "%(width)dx%(height)dx%(bits_per_pixel)d" % ours)
                        width, height = struct.unpack_from("<ii", self.files[name], 18)
                        self.assertEqual((ours["width"], ours["height"]), (width, abs(height)))
                    else:
                        self.assertEqual(list(ours), ["error"])
                        self.assertEqual(column, "?")
                    if not theirs[1][0].isupper():  # a reason of our own, which Pillow confirms
                        self.assertTrue(ours["error"].startswith(theirs[1]), ours["error"])

    def test_stored_and_compressed_entries_as_pillow_reads_them(self):
        self.pack("create", "--store", "*", "stored.pak", "tree")
        self.pack("create", "--level", "9", "compressed.pak", "tree")
        methods = [e["compressed"] for e in json.loads(self.pack("list", "--json", "compressed.pak"))["entries"]]
        self.assertGreater(sum(methods), len(methods) // 2)
        self.check("stored.pak")
        self.check("compressed.pak")

    def test_reasons_are_the_readers(self):
        self.pack("create", "a.pak", "tree")
        reasons = {e["name"]: e["image"].get("error") for e in json.loads(self.pack("list", "--json", "a.pak"))["entries"]
                   if "image" in e}
        self.assertEqual(reasons["truncated24.bmp"], "truncated bitmap (the file ends inside its pixel data)")
        self.assertEqual(reasons["short.bmp"], "not a bitmap file (shorter than its 54 header bytes)")
        self.assertEqual(reasons["huge.bmp"], "unsupported bitmap size")
        self.assertEqual(reasons["rle8.bmp"], "compressed pixel data (RLE8), which the reader does not decode")
        self.assertEqual(reasons["four_bits.bmp"], "unsupported color depth (4-bit)")
        self.assertIsNone(reasons["top_down24.bmp"])
        self.assertIsNone(reasons["rgb24_v5.bmp"])
        self.assertEqual(reasons["palette_v4.bmp"],
                         "its palette follows a 108-byte information header, and the reader takes it from byte 54")


if __name__ == "__main__":
    PACK = os.path.abspath(sys.argv.pop(1))
    unittest.main()
