"""Archives, bitmaps and a running `tolvane-pack view` for the view's tests and benchmark."""
import os
import re
import struct
import subprocess
import zlib


def _records(entries, start=0):
    """The payloads of (name, contents, compressed) entries back to back from `start`, and
    their records. A name is a str, or bytes already in UTF-16LE (for names no str can hold)."""
    parts, records, at = [], [], start
    for name, contents, compressed in entries:
        units = name if isinstance(name, bytes) else name.encode('utf-16-le')
        data = zlib.compress(contents, 9) if compressed else contents
        if compressed and len(data) == len(contents):
            data += b'\0'
        records.append((at, len(data) if compressed else 0, len(contents), units))
        parts.append(data)
        at += len(data)
    return b''.join(parts), records


def _directory(records):
    table = b''.join(struct.pack('<IIII', offset, stored, unpacked, len(units) // 2) + units
                     for offset, stored, unpacked, units in records)
    return table + struct.pack('<II', len(records), len(table))


def pak(entries):
    """An archive of (name, contents, compressed) entries: payloads, then the table and the trailer."""
    payloads, records = _records(entries)
    return payloads + _directory(records)


def write_pak(path, entries, hole=None):
    """pak(entries) into `path`, with one more stored entry (name, size) of zeros last, whose
    bytes are a hole in the file rather than written."""
    payloads, records = _records(entries)
    with open(path, 'wb') as out:
        out.write(payloads)
        if hole:
            name, size = hole
            records.append((len(payloads), 0, size, name.encode('utf-16-le')))
            out.truncate(len(payloads) + size)
            out.seek(len(payloads) + size)
        out.write(_directory(records))


def bmp_24(width, height, pixel):
    """A bottom-up 24-bit BMP whose pixel (x, y), y from the top, is pixel(x, y) = (r, g, b)."""
    stride = (width * 3 + 3) & ~3
    rows = b''
    for y in reversed(range(height)):
        row = b''.join(bytes((b, g, r)) for r, g, b in (pixel(x, y) for x in range(width)))
        rows += row + b'\0' * (stride - len(row))
    return _bmp(width, height, 24, b'', rows)


def bmp_8_top_down(width, height, palette, index):
    """A top-down 8-bit BMP with `palette` [(r, g, b)] whose pixel (x, y) is index(x, y)."""
    stride = (width + 3) & ~3
    rows = b''.join(bytes(index(x, y) for x in range(width)) + b'\0' * (stride - width) for y in range(height))
    table = b''.join(bytes((b, g, r, 0)) for r, g, b in palette)
    return _bmp(width, -height, 8, table, rows, len(palette))


def _bmp(width, height, bits, palette, rows, colours=0):
    offset = 54 + len(palette)
    header = b'BM' + struct.pack('<IHHI', offset + len(rows), 0, 0, offset)
    info = struct.pack('<IiiHHIIiiII', 40, width, height, 1, bits, 0, len(rows), 2835, 2835, colours, 0)
    return header + info + palette + rows


def reader_pixels(bmp_tool, path, scratch):
    """(width, height, RGBA top row first) of the file as the project's BMP reader gives it,
    a palette expanded (bmp_tool load, flag expand_palette)."""
    dump = os.path.join(scratch, 'reader.dump')
    subprocess.run([bmp_tool, 'load', path, '16', dump], check=True)
    data = open(dump, 'rb').read()
    size, width, height, per_pixel, stride, palette_count = struct.unpack('<iiiiii', data[:24])
    pixels = data[24 + 4 * max(palette_count, 0):]
    assert per_pixel == 3, per_pixel
    out = bytearray()
    for y in reversed(range(height)):  # the reader gives the bottom row first
        row = pixels[y * stride:y * stride + width * 3]
        for x in range(width):
            b, g, r = row[3 * x:3 * x + 3]
            out += bytes((r, g, b, 255))
    return width, height, bytes(out)


class View:
    """`tolvane-pack view --no-browser ARCHIVE` while the object lives; `address` is what it printed."""

    def __init__(self, program, archive, runner=(), env=None, cwd=None, extra=(), preexec=None):
        self.process = subprocess.Popen(list(runner) + [program, 'view', '--no-browser', *extra, archive],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, cwd=cwd,
                                        preexec_fn=preexec)
        self.first_line = self.process.stdout.readline().decode('utf-8', 'replace')
        found = re.search(r'(http://127\.0\.0\.1:(\d+)/)\?token=([0-9a-f]{32})', self.first_line)
        if not found:
            self.process.kill()
            raise RuntimeError('no address in %r; stderr %r' % (self.first_line, self.process.stderr.read()))
        self.base, self.port, self.token = found.group(1), int(found.group(2)), found.group(3)
        self.address = self.base + '?token=' + self.token
        self.cookie = 'tolvane_view_%d=%s' % (self.port, self.token)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        self.process.stderr.close()
        return self.process.returncode


def chromium_driver(download_dir=None, width=1280, height=800):
    """Headless Chromium through chromedriver, with a fresh profile; None when either is missing.
    TOLVANE_CHROMIUM and TOLVANE_CHROMEDRIVER name others than those on PATH."""
    import shutil
    import tempfile
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    browser = os.environ.get('TOLVANE_CHROMIUM') or shutil.which('chromium') or shutil.which('chromium-browser')
    driver_path = os.environ.get('TOLVANE_CHROMEDRIVER') or shutil.which('chromedriver')
    if not browser or not driver_path:
        return None
    options = webdriver.ChromeOptions()
    options.binary_location = browser
    profile = tempfile.mkdtemp(prefix='tolvane-view-profile-')
    for flag in ('--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
                 '--disable-component-update', '--disable-sync', '--user-data-dir=' + profile,
                 '--window-size=%d,%d' % (width, height), '--force-device-scale-factor=1'):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument('--no-sandbox')
    options.set_capability('goog:loggingPrefs', {'browser': 'ALL'})
    if download_dir:
        options.add_experimental_option('prefs', {'download.default_directory': download_dir,
                                                  'download.prompt_for_download': False})
    driver = webdriver.Chrome(service=Service(driver_path), options=options)
    driver.profile_directory = profile
    if download_dir:
        driver.execute_cdp_cmd('Page.setDownloadBehavior', {'behavior': 'allow', 'downloadPath': download_dir})
    return driver
