"""End-to-end tests of the browser panel's web side under clients that
misbehave and stops that come at a bad moment: a write the module is slow
with, headers and bodies that drip or grow, a stop with clients holding
connections, two panels on one port, a taken panel port under serve.

Every wait has a generous deadline that only ends a test that went wrong;
a stop's bound is asserted far above what the program promises (0.1 s for
`panel`), never as a benchmark.

Run: /usr/bin/python3 panel_faults_test.py [unittest names]
with VORTAN_HOST (the program) and VORTAN_EXAMPLE_CONFIG in the environment.
"""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

from host_faults_test import make_config, wait_until, card_log
import terminal
from terminal import Terminal, end_left_running

HOST_PROGRAM = os.environ.get("VORTAN_HOST", "vortan-host")
terminal.HOST_PROGRAM = HOST_PROGRAM
LOOPBACK = "127.0.0.1"
# A stop the program promises within 0.1 s (or well inside the service's
# 15 s) is asserted within this: slow machines pass, a stop that waits on a
# client does not.
STOP_BOUND = 2.0


def free_port():
    with socket.socket() as s:
        s.bind((LOOPBACK, 0))
        return s.getsockname()[1]


class PanelFaultsTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vortan-panel-")
        self.env = dict(os.environ, HOME=self.dir, TERM="dumb", ASAN_OPTIONS="detect_leaks=0")
        self.env.pop("JOURNAL_STREAM", None)
        self.env.pop("INVOCATION_ID", None)
        self.card_log = os.path.join(self.dir, "card.log")
        self.processes = []
        self.terminals = []
        self.sockets = []

    def tearDown(self):
        for s in self.sockets:
            s.close()
        end_left_running(self.terminals, self.processes)
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self, args, overrides=None):
        config = make_config(self.dir, overrides or {("Host", "TimeUnit"): "1"})
        p = subprocess.Popen([HOST_PROGRAM, "--config", config, "--card-log", self.card_log] + args,
                             cwd=self.dir, env=self.env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.processes.append(p)
        return p

    def panel(self, args=(), overrides=None, serve=False):
        """Starts `panel` (or `serve --panel`) and returns (process, base URL, token)."""
        port = free_port()
        if serve:
            p = self.start(["serve", "--listen", "127.0.0.1:0", "--panel-listen",
                            "127.0.0.1:%d" % port] + list(args), overrides)
        else:
            p = self.start(list(args) + ["panel", "--listen", "127.0.0.1:%d" % port], overrides)
        while True:
            line = p.stdout.readline()
            if not line:
                self.fail("vortan-host ended before the panel: %r" % p.stderr.read())
            if b"panel on http://" in line:
                break
        base = "http://127.0.0.1:%d" % port
        page = urllib.request.urlopen(base + "/", timeout=10).read().decode()
        token = re.search(r'name="vortan-token" content="([0-9a-f]+)"', page).group(1)
        return p, base, token

    def post(self, base, token, path, body, timeout=60):
        try:
            return self.post_or_raise(base, token, path, body, timeout)
        except (ConnectionError, OSError) as e:
            return None, {"error": str(e)}

    def post_or_raise(self, base, token, path, body, timeout=60):
        req = urllib.request.Request(base + path, data=json.dumps(body).encode(), method="POST",
                                     headers={"X-Vortan-Token": token,
                                              "Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return r.status, json.loads(r.read())
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read())

    def drip(self, base, count, what=b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n"):
        """`count` connections that send a header and never end it, one byte
        a second on a thread of the test."""
        port = int(base.rsplit(":", 1)[1])
        socks = []
        for _ in range(count):
            s = socket.create_connection((LOOPBACK, port))
            s.sendall(what)
            socks.append(s)
        self.sockets.extend(socks)
        stop = threading.Event()

        def keep_dripping():
            while not stop.wait(1.0):
                for s in socks:
                    try:
                        s.sendall(b"X")
                    except OSError:
                        pass
        t = threading.Thread(target=keep_dripping, daemon=True)
        t.start()
        self.addCleanup(stop.set)
        return socks

    def stop_time(self, p, sig=signal.SIGTERM):
        start = time.monotonic()
        p.send_signal(sig)
        try:
            out, err = p.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            p.kill()
            out, err = p.communicate()
        return time.monotonic() - start, out.decode(), err.decode()

    # --- A write answered "not carried out" never reaches the card later -----

    def test_a_write_the_module_is_slow_with_is_taken_back_before_its_answer(self):
        # Three reads left pending at the prompt on a slow converter hold the
        # channel longer than a write's answer may wait: the panel's write
        # behind them is answered only once the module gave it back, so the
        # card never sees it after the viewer was told it was not carried out.
        config = make_config(self.dir, {("Host", "TimeUnit"): "10",
                                        ("VirtualCard", "ConversionPolls"): "1000"})
        t = Terminal(["--config", config, "--card-log", self.card_log], self.dir, self.env)
        self.terminals.append(t)
        at = t.expect(b"vortan> ")
        for _ in range(3):
            t.type("read AI 0 16 &\n")
            at = t.expect(b"vortan> ", at)
        port = free_port()
        t.type("panel --listen 127.0.0.1:%d\n" % port)
        t.expect(b"panel on http://", at)
        base = "http://127.0.0.1:%d" % port
        page = urllib.request.urlopen(base + "/", timeout=10).read().decode()
        token = re.search(r'name="vortan-token" content="([0-9a-f]+)"', page).group(1)
        start = time.monotonic()
        status, answer = self.post(base, token, "/api/write", {"type": "DO", "address": 5, "value": 1},
                                   timeout=120)
        answered = [l for l in card_log(self.card_log) if l.startswith("DO ")]
        if status == 200:
            self.assertIn("DO 0x0020", answered)
        else:
            self.assertNotIn("self-test", answer["error"])
            self.assertIn("not carried out", answer["error"])
            # Long enough for the reads ahead of it to have ended.
            time.sleep(max(0.0, 12 - (time.monotonic() - start)))
            self.assertEqual([l for l in card_log(self.card_log) if l.startswith("DO ")], answered)
        t.type(b"\x03")
        t.expect(b"panel ended:")
        if status != 200:
            self.assertNotIn(b"write DO5 <- 1 from 127.0.0.1: ok", t.seen)
        t.type("quit\n")
        t.wait()

    # --- A stop no client holds ------------------------------------------------

    def test_a_stop_is_not_held_by_dripping_headers_or_a_write_in_flight(self):
        for serve in (False, True):
            with self.subTest(serve=serve):
                # A slow card: a write is still with the module at the stop.
                p, base, token = self.panel(
                    [], {("Host", "TimeUnit"): "100", ("VirtualCard", "ConversionPolls"): "1000"},
                    serve=serve)
                self.drip(base, 10)
                answers = []
                t = threading.Thread(target=lambda: answers.append(
                    self.post(base, token, "/api/write", {"type": "DO", "address": 1, "value": 1})))
                t.start()
                time.sleep(1.0)
                elapsed, out, err = self.stop_time(p)
                t.join(30)
                self.assertLess(elapsed, STOP_BOUND, out + err)
                self.assertIn("panel ended:", out)
                self.assertIn("channel CH1 closed", out)
                if answers and answers[0][0] not in (None, 200):
                    self.assertNotIn("self-test", answers[0][1]["error"])

    def test_a_second_signal_during_the_panels_stop_ends_serve_at_once(self):
        p, base, token = self.panel(
            [], {("Host", "TimeUnit"): "100", ("VirtualCard", "ConversionPolls"): "1000"}, serve=True)
        t = threading.Thread(target=lambda: self.post(base, token, "/api/write",
                                                      {"type": "DO", "address": 1, "value": 1}))
        t.start()
        time.sleep(1.0)
        start = time.monotonic()
        p.send_signal(signal.SIGTERM)
        time.sleep(0.05)
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
        try:
            p.wait(timeout=60)
        except subprocess.TimeoutExpired:
            p.kill()
        self.assertLess(time.monotonic() - start, STOP_BOUND)
        # Ended by the first (the panel's part was over before the second
        # came: serve's normal end) or at once by the second.
        self.assertIn(p.returncode, (0, -signal.SIGTERM))
        t.join(30)

    # --- What each client may hold -------------------------------------------

    def test_unfinished_headers_neither_freeze_the_panel_nor_stay(self):
        # A table of (dripping connections, viewers beside them).
        for drips, viewers in ((40, 0), (8, 32)):
            with self.subTest(drips=drips, viewers=viewers):
                p, base, token = self.panel()
                port = int(base.rsplit(":", 1)[1])
                streams = []
                for _ in range(viewers):
                    s = socket.create_connection((LOOPBACK, port))
                    s.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)
                    streams.append(s)
                self.sockets.extend(streams)
                socks = self.drip(base, drips)
                start = time.monotonic()
                state = json.loads(urllib.request.urlopen(base + "/api/state", timeout=30).read())
                self.assertLess(time.monotonic() - start, STOP_BOUND)
                self.assertIn("points", state)
                # The dripping connections are closed once their request is
                # late: each ends (reads end of file) well before a minute.
                for s in socks:
                    s.settimeout(60)
                    try:
                        while s.recv(4096):
                            pass
                    except OSError:
                        pass
                elapsed, out, err = self.stop_time(p)
                self.assertLess(elapsed, STOP_BOUND)

    def test_a_chunked_body_past_the_limit_is_refused_and_not_carried_out(self):
        p, base, token = self.panel()
        port = int(base.rsplit(":", 1)[1])
        write = json.dumps({"type": "DO", "address": 6, "value": 1, "pad": "x" * 20000}).encode()
        cases = {
            "chunked write past 16 KiB": (b"Transfer-Encoding: chunked\r\n", [write]),
            "200 MiB chunked": (b"Transfer-Encoding: chunked\r\n", [b"y" * 65536] * 3200),
        }
        rss_before = self.rss(p.pid)
        for name, (header, chunks) in cases.items():
            with self.subTest(name):
                s = socket.create_connection((LOOPBACK, port))
                self.sockets.append(s)
                s.sendall(b"POST /api/write HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Vortan-Token: %s\r\n"
                          b"Content-Type: application/json\r\n%s\r\n" % (port, token.encode(), header))
                try:
                    for c in chunks:
                        s.sendall(b"%x\r\n%s\r\n" % (len(c), c))
                    s.sendall(b"0\r\n\r\n")
                except OSError:
                    pass  # closed by the panel: the body was refused
                s.settimeout(30)
                try:
                    reply = s.recv(4096)
                except OSError:
                    reply = b""
                self.assertNotIn(b"200 OK", reply)
        self.assertLess(self.rss(p.pid) - rss_before, 32 * 1024)  # KiB
        time.sleep(0.5)
        self.assertFalse([l for l in card_log(self.card_log) if l == "DO 0x0040"])
        self.stop_time(p)

    @staticmethod
    def rss(pid):
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    # --- One panel per port ------------------------------------------------------

    def test_a_panel_port_in_use_is_a_configuration_error_naming_the_panel(self):
        first, base, token = self.panel()
        port = int(base.rsplit(":", 1)[1])
        for args in (["panel", "--listen", "127.0.0.1:%d" % port],
                     ["serve", "--listen", "127.0.0.1:0", "--panel-listen", "127.0.0.1:%d" % port]):
            with self.subTest(args=args):
                p = self.start(args)
                out, err = p.communicate(timeout=60)
                self.assertEqual(p.returncode, 2, err)
                self.assertIn(b"the panel cannot listen on 127.0.0.1:%d" % port, err)
                self.assertIn(b"Address already in use", err)
        # The first panel answers every page load still.
        for _ in range(10):
            self.assertEqual(urllib.request.urlopen(base + "/", timeout=10).status, 200)
        self.stop_time(first)


    # --- The start-up line ------------------------------------------------------

    def test_the_start_line_names_what_opens_it(self):
        # (listen address, environment added, what the line must say)
        cases = [
            ("0.0.0.0:0", {}, "http://%s:" % socket.gethostname()),
            ("127.0.0.1:0", {"INVOCATION_ID": "0123"}, "; the service's stop ends"),
            ("127.0.0.1:0", {}, "; Ctrl-C ends"),
        ]
        for listen, env, said in cases:
            with self.subTest(listen=listen, env=env):
                config = make_config(self.dir, {("Host", "TimeUnit"): "1"})
                p = subprocess.Popen([HOST_PROGRAM, "--config", config, "panel", "--listen", listen],
                                     cwd=self.dir, env=dict(self.env, **env), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                self.processes.append(p)
                line = b""
                while b"panel on " not in line:
                    line = p.stdout.readline()
                    if not line:
                        self.fail(p.stderr.read())
                self.assertIn(said, line.decode())
                self.assertNotIn("0.0.0.0", line.decode())
                self.stop_time(p)


if __name__ == "__main__":
    unittest.main()
