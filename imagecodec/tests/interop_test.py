"""BMP files exchanged between the codec and independent BMP code: Pillow and ImageMagick.

Run as: interop_test.py BMP_TOOL CONVERT
With TOLVANE_RUNNER set (wine), BMP_TOOL is the Windows build of the tool, started through it.
"""
import os
import struct
import subprocess
import sys
import tempfile
import unittest

from PIL import Image

TOOL = None
CONVERT = None
RUNNER = os.environ.get("TOLVANE_RUNNER")

SWAP_RED_BLUE, FLIP_ROWS, PACKED_ROWS, REVERSE_BYTES = 2, 1, 4, 8
EXPAND_PALETTE = 0x10


def stride_of(width, bytes_per_pixel):
    return (width * bytes_per_pixel + 3) & ~3


class Loaded:
    def __init__(self, dump):
        (self.pixels_size, self.width, self.height, self.bytes_per_pixel, self.stride,
         self.palette_count) = struct.unpack_from("<6i", dump)
        rest = dump[24:]
        n = 4 * max(self.palette_count, 0)
        self.palette = [tuple(rest[i:i + 4]) for i in range(0, n, 4)]
        self.pixels = rest[n:]

    def rows(self, bytes_per_pixel):
        """The meaningful bytes of each row, bottom row first, without row padding."""
        return [self.pixels[y * self.stride:y * self.stride + self.width * bytes_per_pixel]
                for y in range(self.height)]


class Interop(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def run_tool(self, *arguments):
        """Runs the tool in the test's directory; every file it is given is named relative to it,
        which a Windows program under the runner reads the same way."""
        command = [TOOL, *(os.path.relpath(a, self.dir.name) if os.path.isabs(a) else a for a in arguments)]
        subprocess.run([RUNNER, *command] if RUNNER else command, cwd=self.dir.name, check=True)

    def save(self, name, raw, width, height, bytes_per_pixel, flags, palette_count=0, palette=None):
        raw_path = self.path(name + ".raw")
        with open(raw_path, "wb") as f:
            f.write(raw)
        palette_path = "-"
        if palette is not None:
            palette_path = self.path(name + ".pal")
            with open(palette_path, "wb") as f:
                f.write(palette)
        out = self.path(name)
        self.run_tool("save", out, raw_path, str(width), str(height), str(bytes_per_pixel), str(palette_count),
                      palette_path, str(flags))
        return out

    def load(self, bmp_path, flags=0):
        dump = self.path("dump")
        self.run_tool("load", bmp_path, str(flags), dump)
        with open(dump, "rb") as f:
            return Loaded(f.read())

    def magick(self, image, name, output_format, *options):
        """Has ImageMagick convert `image` into a BMP file of the given coder ("BMP3", "BMP")."""
        png = self.path(name + ".png")
        image.save(png)
        out = self.path(name)
        # No run-length encoding: the reader takes every pixel block as plain rows.
        subprocess.run([CONVERT, png, *options, "-compress", "none", output_format + ":" + out], check=True)
        return out

    def assert_bit_count(self, bmp_path, bits):
        with open(bmp_path, "rb") as f:
            header = f.read(54)
        self.assertEqual(struct.unpack_from("<H", header, 28)[0], bits)

    # ---- files written by save_bitmap, opened by Pillow ----

    def test_saved_24_bit_top_first_red_first_opens_upright(self):
        width, height = 3, 2
        picture = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (10, 20, 30), (40, 50, 60), (70, 80, 90)]
        stride = stride_of(width, 3)
        raw = b"".join(bytes(c for p in picture[y * width:(y + 1) * width] for c in p).ljust(stride, b"\0")
                       for y in range(height))
        for flags, source in ((SWAP_RED_BLUE | FLIP_ROWS, raw),
                              (SWAP_RED_BLUE | FLIP_ROWS | PACKED_ROWS, bytes(c for p in picture for c in p))):
            with self.subTest(flags=flags):
                with Image.open(self.save("rgb.bmp", source, width, height, 3, flags)) as im:
                    self.assertEqual(im.size, (width, height))
                    self.assertEqual(list(im.convert("RGB").getdata()), picture)

    def test_saved_32_bit_bottom_up(self):
        # Stored blue, green, red, fourth byte; Pillow reads an uncompressed 32-bit file as RGB.
        raw = bytes([1, 2, 3, 99, 4, 5, 6, 99, 7, 8, 9, 99, 10, 11, 12, 99])
        with Image.open(self.save("bgra.bmp", raw, 2, 2, 4, 0)) as im:
            self.assertEqual(list(im.convert("RGB").getdata()), [(9, 8, 7), (12, 11, 10), (3, 2, 1), (6, 5, 4)])

    def test_saved_32_bit_reversed_from_alpha_red_green_blue(self):
        raw = bytes([0xFF, 200, 100, 50])
        with Image.open(self.save("argb.bmp", raw, 1, 1, 4, REVERSE_BYTES)) as im:
            self.assertEqual(im.convert("RGB").getpixel((0, 0)), (200, 100, 50))

    def test_saved_8_bit_with_palette(self):
        palette = bytes([30, 20, 10, 0, 60, 50, 40, 0, 90, 80, 70, 0])  # blue, green, red, reserved
        rows = bytes([0, 1, 2, 0, 2, 2, 1, 0])  # 3 wide, bottom row first
        with Image.open(self.save("p.bmp", rows, 3, 2, 1, 0, 3, palette)) as im:
            self.assertEqual(im.mode, "P")
            self.assertEqual(list(im.getdata()), [2, 2, 1, 0, 1, 2])
            self.assertEqual(list(im.convert("RGB").getdata()),
                             [(70, 80, 90), (70, 80, 90), (40, 50, 60), (10, 20, 30), (40, 50, 60), (70, 80, 90)])

    def test_saved_8_bit_default_grey_ramp(self):
        rows = bytes([0, 128, 255, 0])
        with Image.open(self.save("grey.bmp", rows, 3, 1, 1, 0)) as im:
            self.assertEqual(list(im.convert("RGB").getdata()), [(0, 0, 0), (128, 128, 128), (255, 255, 255)])

    # ---- files written by Pillow, read by load_bitmap ----

    def test_pillow_palette_file(self):
        im = Image.new("P", (5, 3))
        im.putpalette([10, 20, 30, 40, 50, 60, 70, 80, 90])
        indices = [0, 1, 2, 1, 0, 2, 2, 1, 0, 0, 1, 1, 1, 2, 2]
        im.putdata(indices)
        path = self.path("pillow_p.bmp")
        im.save(path)
        bottom_first = [bytes(indices[y * 5:(y + 1) * 5]) for y in (2, 1, 0)]
        colours = [(30, 20, 10), (60, 50, 40), (90, 80, 70)]

        plain = self.load(path)
        self.assertEqual((plain.width, plain.height, plain.bytes_per_pixel, plain.stride, plain.pixels_size),
                         (5, 3, 1, 8, 24))
        self.assertEqual(plain.rows(1), bottom_first)
        self.assertGreaterEqual(plain.palette_count, 3)
        self.assertEqual([e[:3] for e in plain.palette[:3]], colours)

        expanded = self.load(path, EXPAND_PALETTE)
        self.assertEqual((expanded.bytes_per_pixel, expanded.stride, expanded.pixels_size, expanded.palette_count),
                         (3, 15, 45, -1))
        self.assertEqual(expanded.pixels, b"".join(bytes(c for i in row for c in colours[i]) for row in bottom_first))

    def test_pillow_grey_file_has_256_entries(self):
        im = Image.new("L", (3, 2))
        im.putdata([0, 50, 100, 150, 200, 250])
        path = self.path("pillow_l.bmp")
        im.save(path)
        loaded = self.load(path)
        self.assertEqual(loaded.palette_count, 256)
        self.assertEqual(loaded.palette[77][:3], (77, 77, 77))
        self.assertEqual(loaded.rows(1), [bytes([150, 200, 250]), bytes([0, 50, 100])])

    def test_pillow_24_and_32_bit_files(self):
        picture = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (1, 2, 3), (4, 5, 6), (7, 8, 9)]
        for mode, bytes_per_pixel in (("RGB", 3), ("RGBA", 4)):
            with self.subTest(mode=mode):
                im = Image.new(mode, (3, 2))
                im.putdata([p + (200,) if mode == "RGBA" else p for p in picture])
                path = self.path("pillow.bmp")
                im.save(path)
                self.assert_bit_count(path, 8 * bytes_per_pixel)
                loaded = self.load(path)
                self.assertEqual((loaded.bytes_per_pixel, loaded.stride), (bytes_per_pixel, stride_of(3, bytes_per_pixel)))
                extra = (200,) if mode == "RGBA" else ()
                expected = [bytes(c for (r, g, b) in picture[y * 3:(y + 1) * 3] for c in (b, g, r) + extra)
                            for y in (1, 0)]
                self.assertEqual(loaded.rows(bytes_per_pixel), expected)

    def test_pillow_1_bit_file_gives_an_empty_buffer(self):
        path = self.path("pillow_1.bmp")
        Image.new("1", (9, 2), 1).save(path)
        loaded = self.load(path)
        self.assertEqual((loaded.bytes_per_pixel, loaded.stride, loaded.pixels_size, loaded.palette_count),
                         (0, 0, 0, -1))

    def test_top_down_file_reads_as_pillow_sees_it(self):
        # Neither Pillow nor ImageMagick writes top-down files; this one is a Pillow file with
        # its height negated and its rows put in the other order, which Pillow then decodes.
        im = Image.new("RGB", (2, 3))
        im.putdata([(1, 2, 3), (4, 5, 6), (7, 8, 9), (10, 11, 12), (13, 14, 15), (16, 17, 18)])
        path = self.path("bottom_up.bmp")
        im.save(path)
        with open(path, "rb") as f:
            data = bytearray(f.read())
        offset = struct.unpack_from("<I", data, 10)[0]
        stride = stride_of(2, 3)
        rows = [data[offset + y * stride:offset + (y + 1) * stride] for y in range(3)]
        struct.pack_into("<i", data, 22, -3)
        data[offset:offset + 3 * stride] = b"".join(reversed(rows))
        top_down = self.path("top_down.bmp")
        with open(top_down, "wb") as f:
            f.write(data)
        with Image.open(top_down) as check:
            self.assertEqual(list(check.getdata()), list(im.getdata()))
        loaded = self.load(top_down)
        self.assertEqual(loaded.height, 3)
        self.assertEqual(loaded.pixels, b"".join(rows))

    # ---- files written by ImageMagick, read by load_bitmap ----

    def test_magick_palette_file(self):
        # More than 16 colours, so that ImageMagick writes 8 bits per pixel rather than 4.
        picture = [(10 * i, 255 - 10 * i, (37 * i) % 256) for i in range(20)] + [(0, 0, 0)] * 4
        im = Image.new("RGB", (6, 4))
        im.putdata(picture)
        path = self.magick(im, "magick_p.bmp", "BMP3", "-type", "palette")
        self.assert_bit_count(path, 8)
        bottom_first = [picture[y * 6:(y + 1) * 6] for y in (3, 2, 1, 0)]
        expanded = self.load(path, EXPAND_PALETTE)
        self.assertEqual(expanded.rows(3), [bytes(c for (r, g, b) in row for c in (b, g, r)) for row in bottom_first])
        plain = self.load(path)
        self.assertEqual([[plain.palette[i][:3] for i in row] for row in plain.rows(1)],
                         [[(b, g, r) for (r, g, b) in row] for row in bottom_first])

    def test_magick_24_bit_file(self):
        picture = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (1, 2, 3), (4, 5, 6), (7, 8, 9)]
        im = Image.new("RGB", (3, 2))
        im.putdata(picture)
        path = self.magick(im, "magick_24.bmp", "BMP3", "-type", "truecolor")
        self.assert_bit_count(path, 24)
        loaded = self.load(path)
        self.assertEqual(loaded.stride, 12)
        self.assertEqual(loaded.rows(3), [bytes(c for (r, g, b) in picture[y * 3:y * 3 + 3] for c in (b, g, r))
                                          for y in (1, 0)])

    def test_magick_32_bit_file(self):
        picture = [(255, 0, 0, 255), (0, 255, 0, 128), (0, 0, 255, 0), (1, 2, 3, 4)]
        im = Image.new("RGBA", (2, 2))
        im.putdata(picture)
        path = self.magick(im, "magick_32.bmp", "BMP")
        self.assert_bit_count(path, 32)
        loaded = self.load(path)
        self.assertEqual((loaded.bytes_per_pixel, loaded.stride), (4, 8))
        self.assertEqual(loaded.rows(4), [bytes(c for (r, g, b, a) in picture[y * 2:y * 2 + 2] for c in (b, g, r, a))
                                          for y in (1, 0)])


if __name__ == "__main__":
    TOOL, CONVERT = os.path.abspath(sys.argv[1]), sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
