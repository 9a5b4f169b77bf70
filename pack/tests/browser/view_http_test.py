"""tolvane-pack view over its sockets, with a plain HTTP client.

    view_http_test.py TOLVANE_PACK

The Wine tests run it against tolvane-pack.exe: TOLVANE_PACK_PROGRAM names the program and
TOLVANE_RUNNER the command that runs it (wine); the tests that need signals or /proc are then
left out.
"""
import http.client
import json
import os
import shutil
import signal
import socket
import sys
import tempfile
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import view_fixtures as vf  # noqa: E402

PROGRAM = os.environ.get('TOLVANE_PACK_PROGRAM') or sys.argv[1]
RUNNER = os.environ.get('TOLVANE_RUNNER', '').split()
ON_WINE = bool(RUNNER)

NAMES = ['readme.txt', 'データ\\テキスト\\挨拶.txt', 'データ/画像/背景_001.bmp', 'Ünïcödé/çà.txt', '한국어/파일.txt',
         'emoji/\U0001F600.txt']
BIG = 96 << 20  # a stored entry streamed in pieces


def make_archive(folder, name='アーカイブ.pak'):
    entries = [(n, ('contents of %s\n' % n).encode('utf-8') * 3, i % 2 == 1) for i, n in enumerate(NAMES)]
    path = os.path.join(folder, name)
    vf.write_pak(path, entries, hole=('big/zeros.bin', BIG))
    return path


class Client:
    def __init__(self, view, host=None):
        self.view = view
        self.connection = http.client.HTTPConnection('127.0.0.1', view.port, timeout=60)
        self.host = host or '127.0.0.1:%d' % view.port

    def request(self, method, target, headers=None, cookie=True):
        fields = {'Host': self.host}
        if cookie:
            fields['Cookie'] = self.view.cookie
        fields.update(headers or {})
        self.connection.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
        for key, value in fields.items():
            self.connection.putheader(key, value)
        self.connection.endheaders()
        return self.connection.getresponse()

    def get(self, target, **kwargs):
        response = self.request('GET', target, **kwargs)
        return response.status, dict(response.getheaders()), response.read()

    def close(self):
        self.connection.close()


class ViewOverHTTP(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix='tolvane-view-http-')
        cls.archive = make_archive(cls.scratch)
        cls.view = vf.View(PROGRAM, os.path.basename(cls.archive), runner=RUNNER, cwd=cls.scratch)

    @classmethod
    def tearDownClass(cls):
        status = cls.view.stop()
        shutil.rmtree(cls.scratch, ignore_errors=True)
        # A termination request ends the server as Ctrl-C does; a sanitizer's report would not.
        if not ON_WINE and status != 0:
            raise AssertionError('the server ended with status %s' % status)

    def setUp(self):
        self.client = Client(self.view)

    def tearDown(self):
        self.client.close()

    def get_json(self, target):
        status, _, body = self.client.get(target)
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def test_every_address_answers_with_its_type(self):
        rows = [('/', 'text/html; charset=utf-8'), ('/app.js', 'text/javascript; charset=utf-8'),
                ('/app.css', 'text/css; charset=utf-8'), ('/favicon.svg', 'image/svg+xml'),
                ('/api/summary', 'application/json'), ('/api/status', 'application/json'),
                ('/api/list?g=1', 'application/json'), ('/api/entry?g=1&i=0', 'application/json'),
                ('/api/head?g=1&i=1', 'application/octet-stream'),
                ('/api/download?g=1&i=1', 'application/octet-stream')]
        for target, kind in rows:
            with self.subTest(target=target):
                status, headers, body = self.client.get(target)
                self.assertEqual((status, headers['Content-Type']), (200, kind))
                self.assertEqual(int(headers['Content-Length']), len(body))
                self.assertIn("script-src 'self'", headers['Content-Security-Policy'])
                self.assertEqual(headers['X-Content-Type-Options'], 'nosniff')
                self.assertFalse([h for h in headers if h.lower().startswith('access-control-')])
        response = self.client.request('HEAD', '/api/download?g=1&i=0')
        self.assertEqual((response.status, response.read()), (200, b''))
        self.assertEqual(int(response.getheader('Content-Length')), len(b'contents of readme.txt\n' * 3))

    def test_names_come_out_exactly(self):
        self.assertEqual(self.get_json('/api/summary')['archive'], 'アーカイブ.pak')
        listed = self.get_json('/api/list?g=1&q=*')
        self.assertEqual([row['name'] for row in listed['rows']], NAMES + ['big/zeros.bin'])
        for index, name in enumerate(NAMES):
            _, headers, body = self.client.get('/api/download?g=1&i=%d' % index)
            self.assertEqual(body, ('contents of %s\n' % name).encode('utf-8') * 3)
            leaf = name.replace('\\', '/').split('/')[-1]
            quoted = headers['Content-Disposition'].split("filename*=UTF-8''")[1]
            self.assertEqual(urllib.parse.unquote(quoted), leaf)

    def test_refused_without_the_token_or_at_another_host(self):
        rows = [({'cookie': False}, 403), ({'host': 'evil.example:%d' % self.view.port}, 403),
                ({'host': 'localhost:%d' % self.view.port}, 200), ({'headers': {'Origin': 'http://evil.example'}}, 403)]
        for options, expected in rows:
            with self.subTest(options=options):
                client = Client(self.view, options.get('host'))
                status, _, _ = client.get('/api/summary', cookie=options.get('cookie', True),
                                          headers=options.get('headers'))
                client.close()
                self.assertEqual(status, expected)
        status, headers, _ = self.client.get('/?token=' + self.view.token, cookie=False)
        self.assertEqual((status, headers['Location']), (303, '/'))
        self.assertIn('HttpOnly; SameSite=Strict', headers['Set-Cookie'])

    def test_ranges_and_keep_alive(self):
        target = '/api/download?g=1&i=0'
        status, headers, body = self.client.get(target, headers={'Range': 'bytes=3-7'})
        self.assertEqual((status, headers['Content-Range'], body), (206, 'bytes 3-7/69', b'tents'))
        status, headers, _ = self.client.get(target, headers={'Range': 'bytes=500-'})
        self.assertEqual((status, headers['Content-Range']), (416, 'bytes */69'))
        status, _, body = self.client.get('/api/download?g=1&i=%d' % len(NAMES), headers={'Range': 'bytes=-5'})
        self.assertEqual((status, body), (206, b'\0' * 5))

    def test_bad_indices(self):
        for target, expected in [('/api/entry?g=1&i=%d' % (len(NAMES) + 1), 404), ('/api/entry?g=1&i=x', 400),
                                 ('/api/download?g=1', 400), ('/api/head?g=9&i=0', 409)]:
            with self.subTest(target=target):
                self.assertEqual(self.client.get(target)[0], expected)

    def test_a_client_that_goes_mid_download_leaves_the_server_serving(self):
        raw = socket.create_connection(('127.0.0.1', self.view.port), timeout=30)
        raw.sendall(b'GET /api/download?g=1&i=%d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nCookie: %s\r\n\r\n'
                    % (len(NAMES), self.view.port, self.view.cookie.encode()))
        got = b''
        while len(got) < 1 << 20:
            got += raw.recv(1 << 16)
        self.assertTrue(got.startswith(b'HTTP/1.1 200'))
        raw.close()
        client = Client(self.view)
        self.assertEqual(client.get('/api/summary')[0], 200)
        client.close()

    def peak_memory(self):
        with open('/proc/%d/status' % self.view.process.pid) as status:
            return [int(line.split()[1]) for line in status if line.startswith('VmHWM:')][0] << 10

    def test_large_entry_streamed_whole(self):
        before = 0 if ON_WINE else self.peak_memory()
        response = self.client.request('GET', '/api/download?g=1&i=%d' % len(NAMES))
        got = 0
        while True:
            piece = response.read(4 << 20)
            if not piece:
                break
            self.assertEqual(piece.count(0), len(piece))
            got += len(piece)
        self.assertEqual(got, BIG)
        if not ON_WINE:
            self.assertLess(self.peak_memory() - before, BIG // 4, 'the entry was held in memory')


@unittest.skipIf(ON_WINE, 'signals and killing are the host\'s')
class ViewEndings(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix='tolvane-view-end-')
        self.archive = make_archive(self.scratch)

    def tearDown(self):
        shutil.rmtree(self.scratch, ignore_errors=True)

    def test_ctrl_c_ends_it_cleanly_even_mid_download(self):
        view = vf.View(PROGRAM, self.archive)
        client = Client(view)
        response = client.request('GET', '/api/download?g=1&i=%d' % len(NAMES))
        response.read(1 << 20)
        view.process.send_signal(signal.SIGINT)
        self.assertEqual(view.process.wait(timeout=20), 0)
        self.assertEqual(view.process.stderr.read(), b'')
        client.close()
        with self.assertRaises(OSError):
            socket.create_connection(('127.0.0.1', view.port), timeout=5).close()
        view.stop()

    def test_a_server_killed_mid_download_gives_an_incomplete_body(self):
        view = vf.View(PROGRAM, self.archive)
        client = Client(view)
        response = client.request('GET', '/api/download?g=1&i=%d' % len(NAMES))
        response.read(1 << 20)
        view.process.kill()
        view.process.wait()
        with self.assertRaises(http.client.IncompleteRead):
            response.read()
        client.close()
        view.stop()

    def test_failures_before_serving(self):
        busy = socket.socket()
        busy.bind(('127.0.0.1', 0))
        busy.listen()
        rows = [(['view', '--no-browser', 'missing.pak'], 1, b'tolvane-pack: cannot open missing.pak'),
                (['view', '--no-browser', '--port', str(busy.getsockname()[1]), self.archive], 1,
                 b'tolvane-pack: cannot listen on 127.0.0.1:%d' % busy.getsockname()[1]),
                (['view', '--port', 'x', self.archive], 2, b'--port takes a number from 1 to 65535'),
                (['view'], 2, b'view takes one archive')]
        import subprocess
        for args, status, message in rows:
            with self.subTest(args=args):
                done = subprocess.run([PROGRAM] + args, cwd=self.scratch, capture_output=True, timeout=30)
                self.assertEqual(done.returncode, status)
                self.assertIn(message, done.stderr)
        busy.close()

    def test_serves_again_once_descriptors_run_out_and_come_back(self):
        import resource

        def few_descriptors():
            resource.setrlimit(resource.RLIMIT_NOFILE, (32, 32))

        view = vf.View(PROGRAM, self.archive, preexec=few_descriptors)
        try:
            idle = [socket.create_connection(('127.0.0.1', view.port), timeout=5) for _ in range(100)]
            time.sleep(0.5)
            for connection in idle:
                connection.close()
            client = Client(view)
            self.assertEqual(client.get('/api/summary')[0], 200)
            client.close()
        finally:
            self.assertEqual(view.stop(), 0)

    def test_ipv6_loopback_too(self):
        view = vf.View(PROGRAM, self.archive)
        try:
            try:
                connection = socket.create_connection(('::1', view.port), timeout=5)
            except OSError:
                self.skipTest('no ::1 here')
            connection.sendall(b'GET /api/summary HTTP/1.1\r\nHost: [::1]:%d\r\nCookie: %s\r\n\r\n'
                               % (view.port, view.cookie.encode()))
            self.assertTrue(connection.recv(100).startswith(b'HTTP/1.1 200'))
            connection.close()
        finally:
            view.stop()


if __name__ == '__main__':
    unittest.main(argv=sys.argv[:1], verbosity=2)
