"""tolvane-pack view in a real browser: headless Chromium driven through chromedriver.

    view_browser_test.py TOLVANE_PACK BMP_TOOL [SCREENSHOT.png]

Exits 77 (skipped) where Chromium, chromedriver or Selenium cannot be had.
"""
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import view_fixtures as vf  # noqa: E402

try:
    from selenium.common.exceptions import NoAlertPresentException
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select, WebDriverWait
except ImportError:
    print('skipped: python3-selenium is not installed')
    sys.exit(77)

PROGRAM, BMP_TOOL = sys.argv[1], sys.argv[2]
SCREENSHOT = sys.argv[3] if len(sys.argv) > 3 else None

GREETING = 'こんにちは、世界。\r\nソースの「表示」を確かめます。\r\n― 第１章 ―\r\n'
HOSTILE = ['<img src=x onerror=alert(1)>.txt', '"><script>alert(2)</script>', '\u202etxt.exe', 'a' * 4091 + '.txt',
           'b' * 4096]
LONE_SURROGATE = 'bad'.encode('utf-16-le') + b'\x00\xd8' + '.txt'.encode('utf-16-le')


def colour(x, y):
    return (40 * x + 7, 255 - 50 * y, (31 * x * y + 90) % 256)


def make_archive(folder):
    palette = [(0, 0, 0), (255, 0, 0), (0, 200, 0), (10, 20, 250), (250, 250, 5)]
    files = {
        '画像/色.bmp': vf.bmp_24(7, 5, colour),
        '画像/パレット.bmp': vf.bmp_8_top_down(6, 4, palette, lambda x, y: (x + 2 * y) % 6),
    }
    entries = [('readme.txt', b'Browse me.\n', False),
               ('データ\\テキスト\\挨拶.txt', GREETING.encode('shift_jis') * 20, True),
               ('画像/色.bmp', files['画像/色.bmp'], True),
               ('画像/パレット.bmp', files['画像/パレット.bmp'], False),
               ('data/config/settings.ini', b'volume=80\nlanguage=ja\n' * 50, True),
               ('data/noise.bin', bytes((i * 73 + 11) % 256 for i in range(3000)), False),
               ('../escape.txt', b'outside\n', False)]
    entries += [(name, b'hostile\n', False) for name in HOSTILE]
    entries.append((LONE_SURROGATE, b'lone\n', False))
    path = os.path.join(folder, 'browse.pak')
    with open(path, 'wb') as out:
        out.write(vf.pak(entries))
    for name, data in files.items():
        with open(os.path.join(folder, os.path.basename(name)), 'wb') as out:
            out.write(data)
    return path


class ViewInBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix='tolvane-view-browser-')
        cls.downloads = os.path.join(cls.scratch, 'downloads')
        os.mkdir(cls.downloads)
        cls.archive = make_archive(cls.scratch)
        cls.view = vf.View(PROGRAM, os.path.basename(cls.archive), cwd=cls.scratch)
        cls.driver = vf.chromium_driver(cls.downloads)
        if cls.driver is None:
            cls.view.stop()
            raise unittest.SkipTest('chromium or chromedriver is not installed')

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        shutil.rmtree(cls.driver.profile_directory, ignore_errors=True)
        status = cls.view.stop()
        shutil.rmtree(cls.scratch, ignore_errors=True)
        if status != 0:
            raise AssertionError('the server ended with status %s' % status)

    def setUp(self):
        self.driver.get(self.view.address)
        self.wait_for(lambda: self.rows() and self.rows()[0] != '…')

    def wait_for(self, condition, timeout=30):
        return WebDriverWait(self.driver, timeout, poll_frequency=0.05).until(lambda _: condition())

    def rows(self):
        return self.driver.execute_script(
            'return [...document.querySelectorAll("#rows .row:not([hidden]) .name")].map(n => n.textContent)')

    def click_row(self, name):
        for row in self.driver.find_elements(By.CSS_SELECTOR, '#rows .row:not([hidden])'):
            if row.find_element(By.CSS_SELECTOR, '.name').text == name:
                row.click()
                return
        self.fail('no row %r among %r' % (name, self.rows()))

    def search(self, pattern):
        box = self.driver.find_element(By.ID, 'search')
        box.clear()
        box.send_keys(pattern)
        self.wait_for(lambda: self.driver.find_element(By.ID, 'count').text.endswith('"%s"' % pattern))

    def console_errors(self):
        return [entry for entry in self.driver.get_log('browser') if entry['level'] == 'SEVERE']

    def test_folders_walked_in_table_order(self):
        self.assertEqual(self.rows()[:5], ['データ', '画像', 'data', '..', '"><script>alert(2)<'])
        self.assertIn('readme.txt', self.rows())
        self.assertIn('would not be extracted', self.driver.find_element(By.ID, 'summary').text)
        self.click_row('データ')
        self.wait_for(lambda: self.rows() == ['テキスト'])
        self.click_row('テキスト')
        self.wait_for(lambda: self.rows() == ['挨拶.txt'])
        crumbs = self.driver.find_element(By.ID, 'crumbs').text
        self.assertEqual(crumbs, 'top / データ / テキスト')
        self.driver.find_element(By.XPATH, '//nav[@id="crumbs"]/button[1]').click()
        self.wait_for(lambda: self.rows()[:1] == ['データ'])

    def test_pattern_filters_with_extracts_matcher(self):
        self.search('*.bmp')
        self.wait_for(lambda: self.rows() == ['画像/色.bmp', '画像/パレット.bmp'])
        self.search('data')  # a directory's name takes everything below it
        self.wait_for(lambda: self.rows() == ['data/config/settings.ini', 'data/noise.bin'])

    def test_sorting_by_size_and_name(self):
        Select(self.driver.find_element(By.ID, 'sort')).select_by_value('name')
        by_name = ['"><script>alert(2)<', '..', 'data', 'データ', '画像']
        self.wait_for(lambda: self.rows()[:5] == by_name)
        self.driver.find_element(By.ID, 'order').click()
        self.wait_for(lambda: self.rows()[:5] == by_name[::-1])
        Select(self.driver.find_element(By.ID, 'sort')).select_by_value('size')
        self.driver.find_element(By.ID, 'order').click()
        self.click_row('data')
        self.wait_for(lambda: self.rows() == ['config', 'noise.bin'])

    def open_entry(self, pattern, name):
        self.search(pattern)
        self.wait_for(lambda: name in self.rows())
        self.click_row(name)
        self.wait_for(lambda: self.driver.find_element(By.ID, 'p-name').text == name)

    def test_bitmaps_drawn_as_the_reader_reads_them(self):
        for name in ['画像/色.bmp', '画像/パレット.bmp']:
            with self.subTest(name=name):
                self.open_entry(name, name)
                self.wait_for(lambda: self.driver.execute_script(
                    'const c = document.getElementById("p-canvas");'
                    'return !c.hidden && c.dataset.entry !== undefined && c.width > 0'))
                width, height, rgba = vf.reader_pixels(
                    BMP_TOOL, os.path.join(self.scratch, os.path.basename(name)), self.scratch)
                drawn = self.driver.execute_script(
                    'const c = document.getElementById("p-canvas");'
                    'return [c.width, c.height, Array.from(c.getContext("2d").getImageData(0, 0, c.width, c.height).data)]')
                self.assertEqual((drawn[0], drawn[1]), (width, height))
                self.assertEqual(bytes(drawn[2]), rgba)
        if SCREENSHOT:
            self.driver.get(self.view.address)
            self.wait_for(lambda: '画像' in self.rows())
            self.click_row('画像')
            self.wait_for(lambda: self.rows() == ['色.bmp', 'パレット.bmp'])
            self.click_row('色.bmp')
            self.wait_for(lambda: self.driver.find_element(By.ID, 'p-canvas').is_displayed())
            self.driver.save_screenshot(SCREENSHOT)

    def test_shift_jis_script_read_from_the_page(self):
        self.open_entry('*挨拶*', 'データ\\テキスト\\挨拶.txt')
        self.wait_for(lambda: self.driver.find_element(By.ID, 'p-text').is_displayed())
        self.assertEqual(Select(self.driver.find_element(By.ID, 'p-encoding')).first_selected_option.text, 'Shift_JIS')
        text = self.driver.execute_script('return document.getElementById("p-text").textContent')
        self.assertEqual(text, GREETING * 20)
        Select(self.driver.find_element(By.ID, 'p-encoding')).select_by_visible_text('Windows-1252')
        self.wait_for(lambda: self.driver.execute_script(
            'return document.getElementById("p-text").textContent') != GREETING * 20)

    def test_saved_entry_is_what_extract_O_writes(self):
        self.open_entry('data/config/*', 'data/config/settings.ini')
        self.driver.find_element(By.ID, 'p-save').click()
        saved = os.path.join(self.downloads, 'settings.ini')
        self.wait_for(lambda: os.path.exists(saved) and not os.path.exists(saved + '.crdownload'), timeout=60)
        expected = subprocess.run([PROGRAM, 'extract', '-O', self.archive, 'data/config/settings.ini'],
                                  stdout=subprocess.PIPE, check=True).stdout
        with open(saved, 'rb') as got:
            self.assertEqual(got.read(), expected)

    def test_hostile_names_are_text(self):
        self.search('*')
        self.wait_for(lambda: len(self.rows()) == 13)
        shown = self.rows()
        # A right-to-left override would show "\u202etxt.exe" as "exe.txt": it is shown as an escape.
        for name in HOSTILE[:2] + HOSTILE[3:] + ['\\u202Etxt.exe', 'bad\ufffd.txt', '../escape.txt']:
            self.assertIn(name, shown)
        self.open_entry('<img*', HOSTILE[0])
        self.open_entry('b*', HOSTILE[4])
        self.assertIn('more than 4095; tolvane skips it', self.driver.find_element(By.ID, 'p-verdict').text)
        with self.assertRaises(NoAlertPresentException):
            self.driver.switch_to.alert.text
        self.assertEqual(self.driver.execute_script('return document.querySelectorAll("img, script:not([src])").length'), 0)
        self.assertEqual(self.console_errors(), [])

    def generation(self):
        request = urllib.request.Request(self.view.base + 'api/summary', headers={'Cookie': self.view.cookie})
        with urllib.request.urlopen(request) as response:
            return json.load(response)['generation']

    def test_other_pages_are_refused(self):
        before = self.generation()
        # A page from another port of the same host: same-site, so a SameSite cookie alone would
        # not stop it.
        attempts = '''<!doctype html><script>
            const base = "%s";
            Promise.allSettled([
              fetch(base + "api/summary", {credentials: "include"}).then(r => r.status),
              fetch(base + "api/reload", {method: "POST", mode: "no-cors", credentials: "include"}),
            ]).then(r => { document.title = JSON.stringify(r.map(x => x.status)); });
            </script>''' % self.view.base

        class Page(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header('Content-Type', 'text/html')
                self.end_headers()
                self.wfile.write(attempts.encode())

            def log_message(self, *args):
                pass

        other = http.server.HTTPServer(('127.0.0.1', 0), Page)
        threading.Thread(target=other.serve_forever, daemon=True).start()
        try:
            self.driver.get('http://127.0.0.1:%d/' % other.server_port)
            self.wait_for(lambda: self.driver.title.startswith('['))
            # Neither is let through: what tells is that the archive was not opened again.
            self.assertEqual(self.driver.title, '["rejected","rejected"]')
        finally:
            other.shutdown()
        self.assertEqual(self.generation(), before)

    def test_a_list_taller_than_its_spacer_reaches_its_end(self):
        # 400,000 rows of 24 pixels are 9.6 million pixels, more than the spacer's 8 million: each
        # pixel of it stands for more than one of the list (browsers stop at 33.5 million).
        count = 400000
        path = os.path.join(self.scratch, 'tall.pak')
        vf.write_pak(path, [('all/%06d.txt' % k, b'', False) for k in range(count)])
        tall = vf.View(PROGRAM, path)
        try:
            self.driver.get(tall.address)
            self.wait_for(lambda: self.rows() == ['all'])
            self.click_row('all')
            self.wait_for(lambda: self.rows()[:1] == ['000000.txt'])
            for fraction, expected in [(1.0, '%06d.txt' % (count - 1)), (0.5, None)]:
                self.driver.execute_script(
                    'const l = document.getElementById("list"); l.scrollTop = (l.scrollHeight - l.clientHeight) * %s'
                    % fraction)
                if expected:
                    self.wait_for(lambda: self.rows()[-1:] == [expected])
                else:
                    self.wait_for(lambda: (lambda shown: shown[0] != '…' and 150000 < int(shown[0][:6]) < 250000)(
                        self.rows()))
        finally:
            self.assertEqual(tall.stop(), 0)

    def test_replaced_archive_noticed_and_reloaded(self):
        replacement = os.path.join(self.scratch, 'next.pak')
        with open(replacement, 'wb') as out:
            out.write(vf.pak([('only.txt', b'one\n', False)]))
        original = self.archive + '.kept'
        shutil.copy(self.archive, original)
        try:
            os.replace(replacement, self.archive)
            self.wait_for(lambda: self.driver.find_element(By.ID, "changed").is_displayed())
            self.driver.find_element(By.ID, 'reload').click()
            self.wait_for(lambda: self.rows() == ['only.txt'])
        finally:
            os.replace(original, self.archive)
            request = urllib.request.Request(self.view.base + 'api/reload', method='POST',
                                             headers={'Cookie': self.view.cookie})
            urllib.request.urlopen(request).close()


if __name__ == '__main__':
    unittest.main(argv=sys.argv[:1], verbosity=2)
