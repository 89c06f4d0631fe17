#!/usr/bin/env python3
"""vortan-host as a systemd service, without systemd: the test holds the
notification socket (NOTIFY_SOCKET, a datagram socket) and the journal's
stream (JOURNAL_STREAM) itself.

- serve sends READY=1 first, and only once its port accepts connections;
  then WATCHDOG=1 (WATCHDOG_USEC asks for it); STOPPING=1 on SIGTERM, and
  the program ends with exit code 0.
- serve that cannot listen sends no READY=1 and ends with exit code 2.
- Under journald each line carries its priority: <6> for what goes well on
  standard output, <3> for an error on standard error; a descriptor that
  JOURNAL_STREAM does not name gets no prefix. A Modbus request answered
  with an exception is a warning (<4>) in text output too, one answered
  normally <6>.
- On the virtual card the start-up lines, STATUS= and info say so: its
  signals are simulated.

The program is VORTAN_HOST, the configuration VORTAN_EXAMPLE_CONFIG. Every
wait is bounded; nothing is timed.
"""
import json
import os
import queue
import signal
import re
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import unittest

HOST_PROGRAM = os.environ.get("VORTAN_HOST", "vortan-host")
CONFIG = os.environ.get("VORTAN_EXAMPLE_CONFIG", "examples/vortan.ini")
BOUND = 60  # seconds any one step may take on a loaded machine
LOOPBACK = "127.0.0.1"


class NotifySocket:
    """The service manager's end: a datagram socket in a scratch folder."""

    def __init__(self, directory):
        self.path = os.path.join(directory, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)

    def next(self, timeout=BOUND):
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(4096).decode()
        except socket.timeout:
            return None

    def pending(self):
        """Every message already sent, without waiting."""
        out = []
        self.sock.setblocking(False)
        try:
            while True:
                out.append(self.sock.recv(4096).decode())
        except BlockingIOError:
            pass
        return out

    def wait_for(self, field):
        """Messages up to the first with the line `field`; None if none came."""
        seen = []
        while True:
            m = self.next()
            if m is None:
                return None, seen
            seen.append(m)
            if field in m.split("\n"):
                return m, seen

    def close(self):
        self.sock.close()


def start(args, env_extra, **kwargs):
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    env.pop("NOTIFY_SOCKET", None)
    env.pop("WATCHDOG_USEC", None)
    env.pop("WATCHDOG_PID", None)
    env.pop("JOURNAL_STREAM", None)
    env.update(env_extra)
    return subprocess.Popen([HOST_PROGRAM, "-f", CONFIG] + args, env=env, **kwargs)


def stream_id(path):
    st = os.stat(path)
    return "%d:%d" % (st.st_dev, st.st_ino)


class ServiceTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.notify = NotifySocket(self.dir.name)

    def tearDown(self):
        self.notify.close()
        self.dir.cleanup()

    def test_ready_after_listening_then_watchdog_then_stopping(self):
        proc = start(["--json", "serve", "--listen", LOOPBACK + ":0"],
                     {"NOTIFY_SOCKET": self.notify.path, "WATCHDOG_USEC": "200000"},
                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(l) for l in proc.stdout],
                         daemon=True).start()
        try:
            first = self.notify.next()
            self.assertIsNotNone(first, "no notification at all")
            self.assertIn("READY=1", first.split("\n"), "the first notification: " + first)
            # The start-up line is written before READY=1: it names the port.
            port = None
            while port is None:
                event = json.loads(lines.get(timeout=BOUND))
                if event.get("event") == "serve":
                    port = event["port"]
            with socket.create_connection((LOOPBACK, port), timeout=BOUND):
                pass
            watchdog, seen = self.notify.wait_for("WATCHDOG=1")
            self.assertIsNotNone(watchdog, "no WATCHDOG=1 after READY=1: %r" % seen)
            proc.send_signal(signal.SIGTERM)
            stopping, seen = self.notify.wait_for("STOPPING=1")
            self.assertIsNotNone(stopping, "no STOPPING=1 after SIGTERM: %r" % seen)
            self.assertEqual(proc.wait(timeout=BOUND), 0)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()

    def test_no_ready_when_the_port_cannot_be_taken(self):
        with socket.socket() as taken:
            taken.bind((LOOPBACK, 0))
            taken.listen(1)
            port = taken.getsockname()[1]
            proc = start(["serve", "--listen", "%s:%d" % (LOOPBACK, port)],
                         {"NOTIFY_SOCKET": self.notify.path, "WATCHDOG_USEC": "200000"},
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.assertEqual(proc.wait(timeout=BOUND), 2)
        sent = self.notify.pending()
        self.assertFalse([m for m in sent if "READY=1" in m.split("\n")], sent)

    def test_journal_priorities(self):
        # (descriptor JOURNAL_STREAM names, what its file must hold, what the other must not)
        cases = [
            ("stdout", "<6>", "<"),
            ("stderr", "<3>error: -c:2: ", "<"),
        ]
        for named, expected, other_prefix in cases:
            with self.subTest(named=named):
                out_path = os.path.join(self.dir.name, "out-" + named)
                err_path = os.path.join(self.dir.name, "err-" + named)
                with open(out_path, "w") as out, open(err_path, "w") as err:
                    stream = stream_id(out_path if named == "stdout" else err_path)
                    proc = start(["-c", "read AI 0; read AI 99"], {"JOURNAL_STREAM": stream},
                                 stdout=out, stderr=err)
                    self.assertEqual(proc.wait(timeout=BOUND), 1)
                with open(out_path) as f:
                    out_lines = f.read().splitlines()
                with open(err_path) as f:
                    err_lines = f.read().splitlines()
                mine, theirs = (out_lines, err_lines) if named == "stdout" else (err_lines, out_lines)
                self.assertTrue([l for l in mine if l.startswith(expected)],
                                "no line starting %r in %r" % (expected, mine))
                self.assertFalse([l for l in theirs if l.startswith(other_prefix)], theirs)

    def test_exceptions_are_warnings_and_the_virtual_card_is_named(self):
        out_path = os.path.join(self.dir.name, "out")
        with open(out_path, "w") as out:
            proc = start(["serve", "--listen", LOOPBACK + ":0", "--log-level", "requests"],
                         {"NOTIFY_SOCKET": self.notify.path, "JOURNAL_STREAM": stream_id(out_path)},
                         stdout=out, stderr=subprocess.DEVNULL)
            try:
                ready, seen = self.notify.wait_for("READY=1")
                self.assertIsNotNone(ready, "no READY=1: %r" % seen)
                self.assertIn("virtual card", ready)
                with open(out_path) as f:
                    started = [l for l in f.read().splitlines() if "serving Modbus TCP on" in l]
                self.assertTrue(started, "no start-up line before READY=1")
                self.assertIn("virtual card", started[0])
                port = int(re.search(r"127\.0\.0\.1:(\d+)", started[0]).group(1))
                with socket.create_connection((LOOPBACK, port), timeout=BOUND) as c:
                    # Read coils: 0..15 exist, 16 does not (exception 0x02).
                    for tid, address, reply_function in ((1, 0, 0x01), (2, 16, 0x81)):
                        c.sendall(struct.pack(">HHHBBHH", tid, 0, 6, 1, 1, address, 1))
                        head = b""
                        while len(head) < 8:
                            chunk = c.recv(8 - len(head))
                            self.assertTrue(chunk, "the server closed the connection")
                            head += chunk
                        self.assertEqual(head[0:2], struct.pack(">H", tid))
                        self.assertEqual(head[7], reply_function)
                        rest = struct.unpack(">H", head[4:6])[0] - 2
                        while rest > 0:
                            rest -= len(c.recv(rest))
                proc.send_signal(signal.SIGTERM)
                self.assertEqual(proc.wait(timeout=BOUND), 0)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
        with open(out_path) as f:
            lines = f.read().splitlines()
        requests = [l for l in lines if re.match(r"<\d>modbus #", l) and " fc 1 " in l]
        self.assertEqual(len(requests), 2, lines)
        self.assertTrue(requests[0].startswith("<6>") and " ok " in requests[0], requests[0])
        self.assertTrue(requests[1].startswith("<4>") and "exception 0x02" in requests[1],
                        requests[1])

    def test_info_and_start_up_name_the_virtual_card(self):
        # (output option, what the card lines must hold)
        for args, check in (([], lambda l: "virtual card" in l and "simulated" in l),
                            (["--json"], lambda l: json.loads(l).get("virtualCard") is True)):
            with self.subTest(args=args):
                proc = start(args + ["-c", "info"], {}, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
                out, err = proc.communicate(timeout=BOUND)
                self.assertEqual(proc.returncode, 0, err)
                cards = [l for l in out.splitlines()
                         if l.startswith("card ") or '"event":"card"' in l.replace(" ", "")]
                # The start-up line and the one of info.
                self.assertEqual(len(cards), 2, out)
                self.assertTrue(all(check(l) for l in cards), cards)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
