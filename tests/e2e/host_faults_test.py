"""End-to-end tests of vortan-host under faults: signals in every mode, a
card that does not answer at the stop, outputs nobody reads or that cannot
be written, one pipe shared by both streams, journald's priorities, the
card log, gnuplot that hangs or draws nothing, and the watch's samples.

Every wait has a generous deadline that only ends a test that went wrong;
the tests assert what is written and in which order, not how long it took.

Run: /usr/bin/python3 host_faults_test.py [unittest names]
with VORTAN_HOST (the program) and VORTAN_EXAMPLE_CONFIG in the environment.
"""

import errno
import fcntl
import json
import os
import pty
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from terminal import Terminal, end_left_running

HOST_PROGRAM = os.environ.get("VORTAN_HOST", "vortan-host")
EXAMPLE_CONFIG = os.environ.get("VORTAN_EXAMPLE_CONFIG", "examples/vortan.ini")
LOOPBACK = "127.0.0.1"
DEADLINE = 60.0
PROMPT = b"vortan> "
F_GETPIPE_SZ = 1032
F_SETPIPE_SZ = 1031
FIONREAD = 0x541B


def make_config(directory, overrides, name="vortan.ini"):
    """The example configuration with (section, key) -> value replaced or added."""
    with open(EXAMPLE_CONFIG) as f:
        lines = f.read().splitlines()
    for (section, key), value in overrides.items():
        current, done = None, False
        for i, line in enumerate(lines):
            if line.startswith("["):
                if current == section:
                    lines.insert(i, "%s = %s" % (key, value))
                    done = True
                    break
                current = line[1:line.index("]")]
            elif current == section and line.split("=")[0].strip() == key:
                lines[i] = "%s = %s" % (key, value)
                done = True
                break
        if not done:
            if current != section:
                lines.append("[%s]" % section)
            lines.append("%s = %s" % (key, value))
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def wait_until(condition, what, deadline=DEADLINE):
    end = time.monotonic() + deadline
    while not condition():
        if time.monotonic() > end:
            raise AssertionError("%s did not happen in time" % what)
        time.sleep(0.02)


def exchange(sock, tid, unit, pdu):
    sock.sendall(struct.pack(">HHHB", tid, 0, len(pdu) + 1, unit) + pdu)
    head = b""
    while len(head) < 7:
        chunk = sock.recv(7 - len(head))
        if not chunk:
            raise AssertionError("connection closed")
        head += chunk
    t, _, length, u = struct.unpack(">HHHB", head)
    body = b""
    while len(body) < length - 1:
        chunk = sock.recv(length - 1 - len(body))
        if not chunk:
            raise AssertionError("connection closed")
        body += chunk
    return t, u, body


def card_log(path):
    with open(path) as f:
        return f.read().splitlines()


def last_of(lines, prefix):
    values = [l for l in lines if l.startswith(prefix)]
    return values[-1] if values else None


class HostFaultsTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vortan-faults-")
        self.env = dict(os.environ, HOME=self.dir, TERM="dumb", ASAN_OPTIONS="detect_leaks=0")
        self.env.pop("JOURNAL_STREAM", None)
        self.config = make_config(self.dir, {("Host", "TimeUnit"): "1"})
        self.card_log = os.path.join(self.dir, "card.log")
        self.terminals = []
        self.processes = []

    def tearDown(self):
        end_left_running(self.terminals, self.processes)
        shutil.rmtree(self.dir, ignore_errors=True)

    def prompt(self, args=()):
        t = Terminal(["--config", self.config] + list(args), self.dir, self.env)
        self.terminals.append(t)
        return t

    def start(self, args, config=None, **kw):
        kw.setdefault("stdin", subprocess.DEVNULL)
        kw.setdefault("stdout", subprocess.PIPE)
        kw.setdefault("stderr", subprocess.PIPE)
        kw.setdefault("env", self.env)
        p = subprocess.Popen([HOST_PROGRAM, "--config", config or self.config] + args,
                             cwd=self.dir, **kw)
        self.processes.append(p)
        return p

    def serving_port(self, stream):
        """Reads text lines from `stream` until the start-up line; returns
        (port, lines read)."""
        lines = []
        while True:
            line = stream.readline()
            self.assertTrue(line, "vortan-host ended before serving: %r" % lines)
            lines.append(line)
            m = re.search(rb"serving Modbus TCP on [0-9.]+:(\d+)", line)
            if m:
                return int(m.group(1)), lines

    # --- Stopping: the self-test ---------------------------------------------

    def selftest_config(self):
        return make_config(self.dir, {("Host", "TimeUnit"): "1",
                                      ("SelfTest", "SettleTime"): "400"}, "selftest.ini")

    def check_outputs_left_at_zero(self, log):
        self.assertEqual(last_of(log, "DO "), "DO 0x0000", log[-10:])
        for ao in ("AO0 ", "AO1 "):
            if last_of(log, ao) is not None:
                self.assertEqual(last_of(log, ao), ao + "0", log[-10:])

    def test_ctrl_c_stops_a_selftest_and_nothing_of_it_runs_later(self):
        self.config = self.selftest_config()
        t = self.prompt(["--card-log", self.card_log])
        at = t.expect(PROMPT)
        t.type("selftest\r")
        at = t.expect(re.compile(rb"DI with only DO2 on +expected"), at)
        t.type(b"\x03")
        at = t.expect(re.compile(rb"selftest: stopped by Ctrl-C after \d+ steps .*nothing more "
                                 rb"was sent, outputs set back to 0"), at)
        at = t.expect(PROMPT, at)
        stopped_log = card_log(self.card_log)
        self.check_outputs_left_at_zero(stopped_log)
        t.type("read DI\r")
        at_read = t.expect(b"read DI0  status 0", at)
        t.expect(PROMPT, at_read)
        t.type("sleep 300\r")
        t.expect(PROMPT, t.expect(b"sleep 300", at_read))
        t.type("quit\r")
        status = t.wait()
        self.assertTrue(os.WIFEXITED(status), t.text())
        after = t.text()[len(t.seen[:at].decode(errors="replace").replace("\r\n", "\n")):]
        # The next command shows only its own read: no leftover of the test.
        self.assertNotIn("write ", after)
        self.assertNotRegex(after, r"(?m)FAIL$")
        self.assertEqual(after.count("read DI0  status"), 1, after)
        # Nothing the self-test queued reached the card after it stopped.
        self.assertEqual(card_log(self.card_log), stopped_log)

    def test_sigint_stops_a_selftest_run_with_c_leaving_the_outputs_at_zero(self):
        config = self.selftest_config()
        p = self.start(["--card-log", self.card_log, "-c", "selftest; read DI"], config=config)
        seen = b""
        while b"DI with only DO2 on" not in seen:
            line = p.stdout.readline()
            self.assertTrue(line, seen.decode(errors="replace"))
            seen += line
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=DEADLINE)
        out = (seen + out).decode()
        self.assertEqual(p.returncode, -signal.SIGINT, out + err.decode())
        self.assertRegex(out, r"selftest: stopped by Ctrl-C after \d+ steps")
        self.assertNotRegex(out, r"(?m)FAIL$")  # no step failed for the stop
        self.assertNotIn("read DI0", out)
        self.assertIn("channel CH1 closed", out)
        self.assertIn("ended by Ctrl-C after 1 commands", err.decode())
        self.check_outputs_left_at_zero(card_log(self.card_log))

    # --- Stopping: signals while serving -------------------------------------

    def test_sighup_ends_serving_cleanly_in_every_mode(self):
        for args, after in ((["serve", "--listen", "%s:0" % LOOPBACK], None),
                            (["-c", "serve --listen %s:0; read DI" % LOOPBACK], "read DI0")):
            with self.subTest(args=args):
                p = self.start(args)
                port, _ = self.serving_port(p.stdout)
                with socket.create_connection((LOOPBACK, port), timeout=10) as sock:
                    self.assertEqual(exchange(sock, 1, 1, struct.pack(">BHH", 2, 0, 16))[2][:2],
                                     bytes([2, 2]))
                p.send_signal(signal.SIGHUP)
                out, err = p.communicate(timeout=DEADLINE)
                out = out.decode()
                self.assertEqual(p.returncode, 0, out + err.decode())
                self.assertIn("serving ended by SIGHUP: 1 Modbus requests", out)
                self.assertIn("channel CH1 closed", out)
                if after:
                    self.assertNotIn(after, out)  # SIGHUP ends the program, not only serving

    def test_terminal_that_hangs_up_under_serve_leaves_no_server(self):
        t = self.prompt()
        at = t.expect(PROMPT)
        t.type("serve --listen %s:0\r" % LOOPBACK)
        at = t.expect(re.compile(rb"serving Modbus TCP on [0-9.]+:(\d+)"), at)
        port = int(re.search(rb"serving Modbus TCP on [0-9.]+:(\d+)", t.seen).group(1))
        # The terminal goes away (tmux killed): its master side closes.
        os.close(t.fd)
        end = time.monotonic() + DEADLINE
        status = None
        while status is None and time.monotonic() < end:
            pid, st = os.waitpid(t.pid, os.WNOHANG)
            if pid:
                status = st
            else:
                time.sleep(0.05)
        t.status = status if status is not None else -1
        if status is None:
            os.kill(t.pid, signal.SIGKILL)
            os.waitpid(t.pid, 0)
            self.fail("vortan-host kept serving after its terminal hung up")
        # The port is free again: the next serve can take it.
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection((LOOPBACK, port), timeout=10).close()

    def dead_converter_config(self, time_unit=100):
        # The A/D converter never ends a conversion; every transmission waits
        # ReplyWait time units of 100 ms, so that the module holds an analog
        # read for many seconds before it gives it up.
        return make_config(self.dir, {("Host", "TimeUnit"): str(time_unit),
                                      ("VirtualCard", "ConversionPolls"): "1000",
                                      ("Modbus", "ResponseTimeout"): "600000"}, "dead.ini")

    def start_stuck_read(self, args):
        p = self.start(["--json"] + args, config=self.dead_converter_config())
        port = None
        while port is None:
            line = p.stdout.readline()
            self.assertTrue(line, "vortan-host ended before serving")
            event = json.loads(line)
            if event.get("event") == "serve":
                port = event["port"]
        sock = socket.create_connection((LOOPBACK, port), timeout=DEADLINE)
        sock.sendall(struct.pack(">HHHB", 7, 0, 6, 1) + struct.pack(">BHH", 4, 0, 1))
        # The module has the read: its frame is sent and a reply awaited.
        time.sleep(0.5)
        return p, sock

    def test_stop_with_a_card_that_does_not_answer_is_bounded(self):
        p, sock = self.start_stuck_read(["serve", "--listen", "%s:0" % LOOPBACK])
        with sock:
            p.send_signal(signal.SIGTERM)
            # The unit's stop timeout is 15 s; serving must end well inside it.
            out, err = p.communicate(timeout=10)
            answer = sock.recv(64)
        events = [json.loads(l) for l in out.splitlines()]
        self.assertEqual(p.returncode, 0, err.decode())
        # The read in progress was taken back and answered 0x0B.
        self.assertEqual(answer, struct.pack(">HHHB", 7, 0, 3, 1) + bytes([0x84, 0x0B]))
        end = [e for e in events if e.get("event") == "serve-end"][0]
        self.assertEqual(end["signal"], "SIGTERM")
        self.assertEqual(end["moduleSubmitted"], end["moduleCompleted"] + end["moduleTakenBack"])
        self.assertEqual(end["moduleTakenBack"], 1)
        self.assertIn("close", [e.get("event") for e in events])

    def test_a_second_ctrl_c_while_serving_ends_ends_at_once(self):
        p, sock = self.start_stuck_read(["serve", "--listen", "%s:0" % LOOPBACK])
        with sock:
            p.send_signal(signal.SIGINT)
            time.sleep(0.2)  # two signals, not one merged
            p.send_signal(signal.SIGINT)
            p.communicate(timeout=DEADLINE)
        self.assertEqual(p.returncode, -signal.SIGINT)

    # --- Signals the caller ignored ------------------------------------------

    def test_signals_the_caller_ignored_stay_ignored_and_the_stop_names_its_signal(self):
        cases = [
            # nohup: SIGHUP ignored
            (signal.SIGHUP, ["-c", "sleep 86400000"], "sleep: stopped by SIGTERM after"),
            # a background job of a shell without job control: SIGINT ignored
            (signal.SIGINT, ["-c", "sleep 86400000"], "sleep: stopped by SIGTERM after"),
            (signal.SIGHUP, ["serve", "--listen", "%s:0" % LOOPBACK], "serving ended by SIGTERM"),
        ]
        for ignored, args, said in cases:
            with self.subTest(ignored=ignored, args=args):
                def ignore(sig=ignored):
                    signal.signal(sig, signal.SIG_IGN)
                p = self.start(args, preexec_fn=ignore)
                first = p.stdout.readline()  # the program runs its command
                self.assertTrue(first)
                if args[0] == "serve":
                    while b"serving Modbus" not in first:
                        first = p.stdout.readline()
                        self.assertTrue(first)
                p.send_signal(ignored)
                time.sleep(0.3)
                self.assertIsNone(p.poll(), "the ignored signal ended the program")
                p.send_signal(signal.SIGTERM)
                out, err = p.communicate(timeout=DEADLINE)
                text = (first + out).decode()
                self.assertIn(said, text)
                if args[0] == "serve":
                    self.assertEqual(p.returncode, 0, err.decode())
                else:
                    self.assertEqual(p.returncode, -signal.SIGTERM, err.decode())
                    self.assertIn("ended by SIGTERM after 1 commands", err.decode())
                    self.assertNotIn("Ctrl-C", text + err.decode())

    # --- Outputs that block, fail or are shared -------------------------------

    def fill_then_signal(self, args):
        """Starts the program with standard output a pipe that is not read
        until it is full, sends SIGTERM, and returns (process, everything it
        wrote, standard error)."""
        r, w = os.pipe()
        p = self.start(args, stdout=w)
        os.close(w)
        def pending():
            return struct.unpack("i", fcntl.ioctl(r, FIONREAD, b"\0\0\0\0"))[0]
        # The pipe is full when what it holds no longer grows: the program
        # is held in its write.
        seen = [-1]

        def full():
            now = pending()
            stable = now == seen[0] and now >= 16384
            seen[0] = now
            time.sleep(0.3)
            return stable
        wait_until(full, "a full pipe")
        p.send_signal(signal.SIGTERM)
        data = b""
        while True:
            chunk = os.read(r, 65536)
            if not chunk:
                break
            data += chunk
        os.close(r)
        p.wait(timeout=DEADLINE)
        return p, data, p.stderr.read().decode()

    def test_a_signal_during_a_blocked_write_loses_no_line(self):
        watch = "watch AI 0 16 every 1 for 86400000 csv w.csv"
        p, data, err = self.fill_then_signal(["--json", "-c", watch])
        lines = data.decode().splitlines()
        events = [json.loads(l) for l in lines]  # every line whole
        self.assertEqual(p.returncode, -signal.SIGTERM, err)
        names = [e["event"] for e in events]
        self.assertEqual(names[-3:], ["watch", "close", "end"], names[-5:])
        self.assertTrue(events[-3]["stopped"])
        self.assertEqual(events[-3]["samples"], names.count("completion") - 1)
        with open(os.path.join(self.dir, "w.csv")) as f:
            self.assertEqual(len(f.read().splitlines()) - 1, 16 * events[-3]["samples"])
        self.assertIn("ended by SIGTERM", err)
        # Text: no line cut, the stopped watch said.
        p, data, err = self.fill_then_signal(["-c", watch])
        text = data.decode()
        self.assertTrue(text.endswith("channel CH1 closed\n"), text[-300:])
        self.assertRegex(text, r"watch: \d+ samples written to w\.csv \(stopped by SIGTERM\)")
        for line in text.splitlines():
            self.assertRegex(line, r"^(driver: |card |channel |init unit |read AI0 |  AI\d+ +\d+ counts|watch: )")

    def test_closed_standard_input_is_an_empty_script(self):
        p = subprocess.Popen([HOST_PROGRAM, "--config", self.config], cwd=self.dir, env=self.env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             preexec_fn=lambda: os.close(0))
        self.processes.append(p)
        out, err = p.communicate(timeout=DEADLINE)
        self.assertEqual(p.returncode, 0, err.decode())
        self.assertIn(b"channel CH1 closed", out)

    def test_closed_standard_output_and_error_write_into_no_file(self):
        """With standard output and standard error closed (`>&- 2>&-`), the
        files the program opens (the card log, a watch's CSV) must not take
        their descriptors and get its lines."""
        def close_output():
            os.close(1)
            os.close(2)
        p = subprocess.Popen([HOST_PROGRAM, "--config", self.config, "--card-log", self.card_log,
                              "-c", "watch AI 0 every 10 for 30 csv w.csv; read AI 9; write DO 3 on"],
                             cwd=self.dir, env=self.env, stdin=subprocess.DEVNULL,
                             preexec_fn=close_output)
        self.processes.append(p)
        self.assertEqual(p.wait(timeout=DEADLINE), 0)
        with open(os.path.join(self.dir, "w.csv")) as f:
            rows = f.read().splitlines()
        self.assertEqual(rows[0], "time_ms,point,raw,volts")
        self.assertEqual(len(rows), 5, rows)
        for row in rows[1:]:
            self.assertRegex(row, r"^[0-9.]+,AI0,\d+,-?[0-9.]+$")
        log = card_log(self.card_log)
        self.assertTrue(log)
        for line in log:
            self.assertNotRegex(line, r"read AI|channel CH1|driver:|watch:")
        self.assertEqual(last_of(log, "DO "), "DO 0x0008")

    def test_lines_stay_whole_when_both_streams_share_one_socket_or_pipe(self):
        """Standard output and standard error are one socket (journald's way)
        or one pipe; every request logs a line on standard output and the
        host library reports its driver error on standard error; the reader
        pauses now and then. Every line read is one of the two kinds, whole."""
        for kind in ("socket", "pipe"):
            with self.subTest(kind=kind):
                if kind == "socket":
                    r, w = socket.socketpair()
                    for sock, opt in ((r, socket.SO_RCVBUF), (w, socket.SO_SNDBUF)):
                        sock.setsockopt(socket.SOL_SOCKET, opt, 4096)
                    reader, wfd = os.fdopen(r.detach(), "rb"), w.detach()
                else:
                    rfd, wfd = os.pipe()
                    fcntl.fcntl(rfd, F_SETPIPE_SZ, 4096)
                    reader = os.fdopen(rfd, "rb")
                p = self.start(["--json", "-c",
                                "close; serve --listen %s:0 --log-level requests" % LOOPBACK],
                               stdout=wfd, stderr=wfd)
                os.close(wfd)  # the program holds the only writing end
                with reader:
                    self.check_whole_lines(p, reader)

    def check_whole_lines(self, p, reader):
        port, _ = self.serving_port(reader)
        data = []
        pause = threading.Event()

        def read_rest():
            while True:
                if pause.is_set():
                    time.sleep(0.3)
                    pause.clear()
                chunk = reader.read1(300)
                if not chunk:
                    return
                data.append(chunk)
        t = threading.Thread(target=read_rest)
        t.start()
        with socket.create_connection((LOOPBACK, port), timeout=DEADLINE) as sock:
            for tid in range(3000):
                if tid % 200 == 0:
                    pause.set()
                self.assertEqual(exchange(sock, tid, 1, struct.pack(">BHH", 2, 0, 16))[2],
                                 bytes([0x82, 0x04]))
        p.send_signal(signal.SIGINT)
        p.wait(timeout=DEADLINE)
        t.join(timeout=DEADLINE)
        lines = b"".join(data).decode().splitlines()
        report = re.compile(r"^host: request command \d+ channel \d+ unit \d+ ended with driver "
                            r"error \d+$")
        reports = 0
        for line in lines:
            if line.startswith("{"):
                json.loads(line)
            else:
                self.assertRegex(line, report)
                reports += 1
        self.assertGreater(reports, 0)
        self.assertIn('"serve-end"', "\n".join(lines))

    def test_standard_output_that_cannot_be_written_is_told(self):
        with open("/dev/full", "wb") as full:
            for args in (["-c", "read DI"], ["serve", "--listen", "%s:0" % LOOPBACK]):
                with self.subTest(args=args):
                    p = self.start(args, stdout=full)
                    if args[0] == "serve":
                        port = []

                        def listening():
                            for l in open("/proc/net/tcp").readlines()[1:]:
                                if l.split()[3] == "0A" and self._owned(p.pid, l):
                                    port.append(int(l.split()[1].split(":")[1], 16))
                            return bool(port)
                        wait_until(listening, "the server listening")
                        # Serving has begun once a request is answered.
                        with socket.create_connection((LOOPBACK, port[0]), timeout=DEADLINE) as s:
                            exchange(s, 1, 1, struct.pack(">BHH", 2, 0, 16))
                        p.send_signal(signal.SIGTERM)
                    _, err = p.communicate(timeout=DEADLINE)
                    self.assertNotEqual(p.returncode, 0)
                    self.assertIn(b"standard output could not be written: No space left on device",
                                  err)

    @staticmethod
    def _owned(pid, tcp_line):
        inode = tcp_line.split()[9]
        try:
            return any(os.readlink("/proc/%d/fd/%s" % (pid, fd)) == "socket:[%s]" % inode
                       for fd in os.listdir("/proc/%d/fd" % pid))
        except OSError:
            return False

    # --- journald -------------------------------------------------------------

    def journal_env(self, fd):
        st = os.fstat(fd)
        return dict(self.env, JOURNAL_STREAM="%d:%d" % (st.st_dev, st.st_ino))

    def run_with_journal(self, args, config=None):
        """Runs the program with standard error a pipe journald would read;
        returns (exit code, standard output, standard error lines)."""
        r, w = os.pipe()
        p = self.start(args, config=config, stderr=w, env=self.journal_env(w))
        os.close(w)
        with os.fdopen(r, "rb") as err:
            errors = err.read().decode().splitlines()
        out = p.stdout.read().decode()
        p.wait(timeout=DEADLINE)
        return p.returncode, out, errors

    def test_every_error_line_carries_its_priority_for_the_journal(self):
        broken = os.path.join(self.dir, "broken.ini")
        with open(broken, "w") as f:
            f.write("[Host]\nTimeUnit = x\n")
        rc, _, errors = self.run_with_journal([], config=broken)
        self.assertEqual(rc, 2)
        self.assertTrue(errors and all(l.startswith("<3>vortan-host: ") for l in errors), errors)

        # An option refused by the command line's parser (a service's
        # options come from its NAME.env): before, CLI11's lines had neither
        # the priority nor the program's name, and the journal kept them at
        # info.
        for args in (["serve", "--log-level", "verbose"], ["serve", "--bogus"], ["--nothing"]):
            rc, _, errors = self.run_with_journal(args)
            self.assertEqual(rc, 2, errors)
            self.assertTrue(errors and all(l.startswith("<3>vortan-host: ") for l in errors),
                            (args, errors))

        # A card the host library refuses: start-up fails.
        no_card = make_config(self.dir, {("Host", "TimeUnit"): "1", ("VirtualCard", "RefuseLoad"): "1"},
                              "start.ini")
        rc, _, errors = self.run_with_journal(["-c", "read DI"], config=no_card)
        self.assertEqual(rc, 3)
        self.assertIn("<3>vortan-host: start-up failed; no command was run", errors)

        # A driver error reported by the host library, then the failed command.
        rc, _, errors = self.run_with_journal(["-c", "read DI; read AI 0"],
                                              config=self.dead_converter_config(time_unit=1))
        self.assertEqual(rc, 1, errors)
        self.assertTrue(any(re.match(r"<3>host: request command \d+ .* ended with driver error", l)
                            for l in errors), errors)
        self.assertTrue(any(l.startswith("<3>error: -c:2: driver error 21") for l in errors), errors)
        self.assertTrue(any(l.startswith("<3>vortan-host: 1 of 2 commands failed") for l in errors),
                        errors)
        for line in errors:
            self.assertRegex(line, r"^<[3-6]>")

    def test_two_processes_cannot_drive_one_card(self):
        # The card's lock in /run/lock, taken by the virtual card when its
        # configuration asks, as the real card always takes it; an address
        # of its own so that no other test's card shares it.
        config = make_config(self.dir, {("Host", "TimeUnit"): "1", ("Board", "IoAddress"): "0x3E6",
                                        ("VirtualCard", "Lock"): "yes"}, "locked.ini")
        lock = "/run/lock/vortan-0x3e6.lock"
        holder = self.start(["-c", "sleep 86400000"], config=config)
        holder.stdout.readline()  # the driver is up: the lock is held
        for args in (["-c", "info"], ["serve", "--listen", "127.0.0.1:0"]):
            rc, out, errors = self.run_with_journal(args, config=config)
            self.assertEqual(rc, 3, errors)
            self.assertIn("<3>error: start-up: the card at I/O address 0x3E6 is in use by process "
                          "%d (%s --config %s -c sleep 86400000), which holds its lock %s"
                          % (holder.pid, HOST_PROGRAM, config, lock), errors)
            self.assertIn("<3>vortan-host: start-up failed; no command was run", errors)
            self.assertEqual(out, "")  # the driver was never started
        with open(lock) as f:
            self.assertEqual(f.read(), "%d\n" % holder.pid)
        holder.send_signal(signal.SIGTERM)
        holder.communicate(timeout=DEADLINE)
        # The lock goes with its holder; the file stays.
        rc, out, errors = self.run_with_journal(["-c", "info"], config=config)
        self.assertEqual(rc, 0, errors)

    def test_a_fifo_planted_as_the_cards_lock_never_holds_the_start(self):
        # /run/lock is writable by every user: one may put a FIFO where a
        # card's lock goes. A user who cannot open it for writing opens it
        # for reading; that open must not wait for a writer, and what is
        # not a plain file is refused.
        setpriv = shutil.which("setpriv")
        if os.geteuid() != 0 or setpriv is None:
            self.skipTest("it needs root and setpriv to run the program as another user")
        public = tempfile.mkdtemp(prefix="vortan-fifo-lock-")
        self.addCleanup(shutil.rmtree, public, True)
        os.chmod(public, 0o755)
        config = make_config(public, {("Board", "IoAddress"): "0x3E4", ("VirtualCard", "Lock"): "yes"},
                             "fifo.ini")
        os.chmod(config, 0o644)
        lock = "/run/lock/vortan-0x3e4.lock"
        if os.path.lexists(lock):
            os.unlink(lock)
        os.mkfifo(lock, 0o644)
        self.addCleanup(os.unlink, lock)
        p = subprocess.Popen([setpriv, "--reuid=65534", "--regid=65534", "--clear-groups",
                              HOST_PROGRAM, "--config", config, "-c", "info"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, cwd=public)
        try:
            out, err = p.communicate(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            p.kill()
            p.communicate()
            self.fail("the program waited in the open of a FIFO planted as the card's lock")
        self.assertEqual(p.returncode, 3, err)
        self.assertIn("the card's lock %s is not a plain file" % lock, err.decode())
        self.assertEqual(out.decode(), "")

    def test_an_ended_run_says_so_at_notice_priority(self):
        r, w = os.pipe()
        p = self.start(["-c", "sleep 86400000"], stderr=w, env=self.journal_env(w))
        os.close(w)
        p.stdout.readline()
        p.send_signal(signal.SIGTERM)
        with os.fdopen(r, "rb") as err:
            errors = err.read().decode().splitlines()
        p.wait(timeout=DEADLINE)
        self.assertIn("<5>vortan-host: ended by SIGTERM after 1 commands", errors)

    def test_host_library_reports_come_after_the_lines_before_them(self):
        # Both streams one pipe: every line comes in the order it was written.
        p = self.start(["-c", "read DI; read AI 0; read DO"],
                       config=self.dead_converter_config(time_unit=1), stderr=subprocess.STDOUT)
        out, _ = p.communicate(timeout=DEADLINE)
        lines = out.decode().splitlines()
        order = [next(i for i, l in enumerate(lines) if l.startswith(prefix))
                 for prefix in ("driver: ", "read DI0 ", "host: request command 4 ", "read AI0 ",
                                "error: -c:2:", "read DO0 ", "channel CH1 closed")]
        self.assertEqual(order, sorted(order), lines)

    # --- The card log ---------------------------------------------------------

    def test_a_card_log_that_cannot_be_written_fails_the_run(self):
        p = self.start(["--card-log", "/dev/full", "-c", "write DO 1 on"])
        out, err = p.communicate(timeout=DEADLINE)
        self.assertEqual(p.returncode, 1, err.decode())
        self.assertIn(b"the card log '/dev/full' could not be written: No space left on device",
                      err)

    def test_a_card_log_fifo_whose_reader_stops_never_holds_the_gateway(self):
        fifo = os.path.join(self.dir, "card.fifo")
        os.mkfifo(fifo)
        got = []

        def reader():
            fd = os.open(fifo, os.O_RDONLY)
            fcntl.fcntl(fd, F_SETPIPE_SZ, 4096)
            got.append(os.read(fd, 100))  # reads a little, then stops
            stop.wait(DEADLINE * 2)
            os.close(fd)
        stop = threading.Event()
        t = threading.Thread(target=reader)
        t.start()
        try:
            p = self.start(["--card-log", fifo, "serve", "--listen", "%s:0" % LOOPBACK])
            port, _ = self.serving_port(p.stdout)
            with socket.create_connection((LOOPBACK, port), timeout=10) as sock:
                for tid in range(2000):
                    value = 0xFF00 if tid % 2 == 0 else 0
                    pdu = struct.pack(">BHH", 5, 3, value)
                    self.assertEqual(exchange(sock, tid, 1, pdu)[2], pdu, "request %d" % tid)
            p.send_signal(signal.SIGINT)
            out, err = p.communicate(timeout=DEADLINE)
        finally:
            stop.set()
            t.join()
        self.assertEqual(p.returncode, 1, err.decode())
        self.assertRegex(err.decode(), r"the card log '.*card\.fifo' \d+ lines dropped because "
                                       r"its reader did not keep up")

    # --- Plots and watches ----------------------------------------------------

    def fake_gnuplot(self, body):
        bin_dir = os.path.join(self.dir, "bin")
        os.makedirs(bin_dir, exist_ok=True)
        path = os.path.join(bin_dir, "gnuplot")
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body + "\n")
        os.chmod(path, 0o755)
        self.env = dict(self.env, PATH=bin_dir + ":" + self.env.get("PATH", "/usr/bin:/bin"))

    def test_ctrl_c_ends_a_gnuplot_that_never_finishes(self):
        self.fake_gnuplot("trap '' INT TERM\nwhile :; do sleep 1; done")
        t = self.prompt()
        at = t.expect(PROMPT)
        t.type("watch AI 0 every 5 for 20 csv p.csv plot p.png\r")
        at = t.expect(b"read AI0", at)
        time.sleep(1)  # the five samples are taken; gnuplot runs
        t.type(b"\x03")
        at = t.expect(b"plot: stopped by Ctrl-C; no plot drawn", at)
        at = t.expect(PROMPT, at)
        t.type("quit\r")
        t.wait()
        self.assertFalse(os.path.exists(os.path.join(self.dir, "p.png")))
        self.assertEqual(len(card_log(os.path.join(self.dir, "p.csv"))), 6)

    def test_a_plot_that_was_not_drawn_keeps_the_earlier_picture(self):
        old = os.path.join(self.dir, "p.png")
        with open(old, "wb") as f:
            f.write(b"earlier picture")
        cases = [("exit 0", "gnuplot wrote nothing"),
                 ("printf 'GIF89a'; exit 0", "is not a whole PNG picture")]
        for body, said in cases:
            with self.subTest(gnuplot=body):
                self.fake_gnuplot(body)
                p = self.start(["-c", "watch AI 0 every 5 for 10 plot p.png"])
                out, err = p.communicate(timeout=DEADLINE)
                self.assertEqual(p.returncode, 1, out + err)
                self.assertIn(said.encode(), err)
                self.assertIn(b"the earlier file is kept", err)
                self.assertNotIn(b"plotted", out)
                with open(old, "rb") as f:
                    self.assertEqual(f.read(), b"earlier picture")
                self.assertEqual([n for n in os.listdir(self.dir) if n.startswith(".vortan-plot")],
                                 [])

    def test_a_plot_on_a_full_file_system_keeps_the_earlier_picture(self):
        if shutil.which("gnuplot") is None:
            self.skipTest("gnuplot is not installed")
        mnt = os.path.join(self.dir, "small")
        os.mkdir(mnt)
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", mnt],
                           capture_output=True)
        if r.returncode != 0:
            self.skipTest("cannot mount a small file system here: %s" % r.stderr.decode().strip())
        try:
            old = os.path.join(mnt, "p.png")
            with open(old, "wb") as f:
                f.write(b"earlier picture")
            fd = os.open(os.path.join(mnt, "filler"), os.O_WRONLY | os.O_CREAT)
            try:
                while True:
                    os.write(fd, b"\0" * 512)
            except OSError as e:
                self.assertEqual(e.errno, errno.ENOSPC)
            finally:
                os.close(fd)
            p = self.start(["-c", "watch AI 0 every 5 for 10 plot %s" % old])
            out, err = p.communicate(timeout=DEADLINE)
            self.assertEqual(p.returncode, 1, out + err)
            self.assertNotIn(b"plotted", out)
            self.assertRegex(err.decode(), r"No space left on device|not a whole PNG|wrote nothing")
            with open(old, "rb") as f:
                self.assertEqual(f.read(), b"earlier picture")
        finally:
            subprocess.run(["umount", mnt])

    def test_a_plot_that_cannot_be_drawn_is_found_before_sampling(self):
        keep = os.path.join(self.dir, "keep.csv")
        no_gnuplot = os.path.join(self.dir, "empty-bin")
        os.mkdir(no_gnuplot)
        os.mkdir(os.path.join(self.dir, "locked"))
        os.chmod(os.path.join(self.dir, "locked"), 0o500)
        cases = [(dict(self.env, PATH=no_gnuplot), "keep.csv plot p.png", "gnuplot is not installed"),
                 (self.env, "keep.csv plot locked/p.png", "cannot write locked/p.png")]
        for env, tail, said in cases:
            with self.subTest(said=said):
                if said.startswith("cannot write") and os.geteuid() == 0:
                    self.skipTest("root writes into any folder")
                with open(keep, "w") as f:
                    f.write("kept\n")
                p = self.start(["--card-log", self.card_log, "-c",
                                "monitor 0; watch AI 0 every 5 for 86400000 csv " + tail], env=env)
                out, err = p.communicate(timeout=DEADLINE)
                self.assertEqual(p.returncode, 1, out + err)
                self.assertIn(said.encode(), err)
                self.assertNotIn(b"monitor \"", out)  # no frame went to the card
                with open(keep) as f:
                    self.assertEqual(f.read(), "kept\n")

    def test_a_watch_samples_only_its_own_reads(self):
        p = self.start(["-c", "read AI 5 &; read DI &; watch AI 0 every 10 for 30 csv w.csv"])
        out, err = p.communicate(timeout=DEADLINE)
        self.assertEqual(p.returncode, 0, out + err)
        with open(os.path.join(self.dir, "w.csv")) as f:
            rows = f.read().splitlines()[1:]
        self.assertEqual([r.split(",")[1] for r in rows], ["AI0"] * 4)
        # The requests pending before are still reported, on their own.
        self.assertIn(b"read AI5", out)
        self.assertIn(b"read DI0", out)

    def test_a_watch_keyword_given_twice_is_refused(self):
        p = self.start(["-c", "watch AI 0 for 10 csv a.csv csv b.csv"])
        out, err = p.communicate(timeout=DEADLINE)
        self.assertEqual(p.returncode, 1)
        self.assertIn(b"'csv' is given twice", err)
        self.assertEqual([n for n in os.listdir(self.dir) if n.endswith(".csv")], [])

    def test_a_script_and_serve_together_are_refused(self):
        script = os.path.join(self.dir, "s.vh")
        with open(script, "w") as f:
            f.write("write DO 1 on\n")
        p = self.start([script, "serve", "--listen", "%s:0" % LOOPBACK])
        out, err = p.communicate(timeout=DEADLINE)
        self.assertEqual(p.returncode, 2)
        self.assertIn(b"a script and serve cannot be given together", err)
        self.assertNotIn(b"serving", out)

    # --- The prompt -----------------------------------------------------------

    def test_a_pasted_block_runs_line_by_line(self):
        """Three lines pasted at once run as if typed one after the other. A
        terminal wraps a paste in ESC[200~ ... ESC[201~ when the program
        asked for bracketed paste (ESC[?2004h); this one does so too."""
        self.env = dict(self.env, TERM="xterm")
        t = self.prompt()
        at = t.expect(PROMPT)
        block = b"read DI\rwrite DO 3 on\rread DO\r"
        if b"\x1b[?2004h" in t.seen:
            block = b"\x1b[200~" + block + b"\x1b[201~"
        t.type(block)
        at = t.expect(b"read DI0  status 0", at)
        at = t.expect(b"write DO3 <- 1  status 0", at)
        at = t.expect(b"read DO0  status 0", at)
        t.expect(PROMPT, at)
        t.type("quit\r")
        t.wait()
        self.assertNotIn("unknown command", t.text())

    def test_the_history_is_bounded_and_a_failed_save_is_said(self):
        history = os.path.join(self.dir, ".vortan_host_history")
        with open(history, "w") as f:
            f.write("".join("read DI %d\n" % n for n in range(1500)))
        t = self.prompt()
        t.expect(PROMPT)
        t.type("read DO\r")
        t.expect(b"read DO0  status 0")
        t.type("quit\r")
        t.wait()
        with open(history) as f:
            lines = f.read().splitlines()
        self.assertLessEqual(len(lines), 1000)
        self.assertEqual(lines[-2:], ["read DO", "quit"])
        # A history that cannot be saved (its name is a folder) is said.
        os.remove(history)
        os.mkdir(history)
        t = self.prompt()
        t.expect(PROMPT)
        t.type("quit\r")
        t.wait()
        self.assertRegex(t.text(), r"cannot save the history to '.*\.vortan_host_history': Is a "
                                   r"directory")

    def test_ctrl_z_and_fg_at_the_prompt_give_the_terminal_back_and_take_it_again(self):
        """A job-control shell in miniature leads the terminal's session and
        runs the program as its foreground job. Ctrl-Z while a line is typed:
        the program stops with the terminal in the shell's mode (canonical,
        echoing); at fg the program takes the terminal again, redraws the
        line, and the line typed so far is edited on."""
        import termios
        master, slave = os.openpty()
        slave_name = os.ttyname(slave)
        report_r, report_w = os.pipe()
        shell = os.fork()
        if shell == 0:
            try:
                os.close(master)
                os.close(report_r)
                os.setsid()
                # The session's terminal is opened before the inherited
                # descriptor is closed: while no descriptor holds the
                # terminal, the test's reads of the master end as at a
                # hang-up.
                tty = os.open(slave_name, os.O_RDWR)
                os.close(slave)
                signal.signal(signal.SIGTTOU, signal.SIG_IGN)
                job = os.fork()
                if job == 0:
                    os.setpgid(0, 0)
                    os.tcsetpgrp(tty, os.getpid())
                    signal.signal(signal.SIGTTOU, signal.SIG_DFL)
                    for fd in (0, 1, 2):
                        os.dup2(tty, fd)
                    os.chdir(self.dir)
                    os.execve(HOST_PROGRAM, [HOST_PROGRAM, "--config", self.config], self.env)
                os.setpgid(job, job)
                os.tcsetpgrp(tty, job)
                while True:
                    _, status = os.waitpid(job, os.WUNTRACED)
                    if not os.WIFSTOPPED(status):
                        os.write(report_w, b"ended\n")
                        break
                    os.tcsetpgrp(tty, os.getpid())
                    lflag = termios.tcgetattr(tty)[3]
                    os.write(report_w, b"stopped %d\n" % lflag)
                    os.tcsetpgrp(tty, job)  # fg
                    os.killpg(job, signal.SIGCONT)
            finally:
                os._exit(0)
        os.close(slave)
        os.close(report_w)
        t = Terminal.__new__(Terminal)
        t.pid, t.fd, t.seen, t.status = shell, master, b"", None
        self.terminals.append(t)
        at = t.expect(PROMPT)
        t.type("read D")
        at = t.expect(b"read D", at)
        t.type(b"\x1a")
        ready, _, _ = select.select([report_r], [], [], DEADLINE)
        self.assertTrue(ready, "the program did not stop at Ctrl-Z")
        report = os.read(report_r, 100).split()
        self.assertEqual(report[0], b"stopped")
        lflag = int(report[1])
        self.assertTrue(lflag & termios.ICANON and lflag & termios.ECHO,
                        "the terminal was left in the program's mode while it was stopped")
        # Continued: the program takes the terminal again and redraws the line.
        at = t.expect(b"read D", at)
        wait_until(lambda: not termios.tcgetattr(master)[3] & termios.ICANON,
                   "the program taking the terminal again")
        t.type("I\r")
        at = t.expect(b"read DI0  status 0", at)
        t.expect(PROMPT, at)
        t.type("quit\r")
        ready, _, _ = select.select([report_r], [], [], DEADLINE)
        self.assertTrue(ready and os.read(report_r, 100).startswith(b"ended"))
        os.close(report_r)
        t.wait()

    def test_at_the_prompt_lines_reach_a_pipe_as_they_come(self):
        """`vortan-host | tee log`: the prompt on a terminal, standard output
        a pipe. A watch's samples reach the pipe while it runs, not at its end."""
        master, slave = os.openpty()
        p = self.start([], stdin=slave, stdout=subprocess.PIPE, stderr=slave)
        os.close(slave)
        try:
            seen = b""
            end = time.monotonic() + DEADLINE
            os.write(master, b"watch AI 0 every 5 for 86400000\r")
            while seen.count(b"read AI0") < 500:
                left = end - time.monotonic()
                self.assertGreater(left, 0, "the watch's lines did not come: %r" % seen[-500:])
                ready, _, _ = select.select([p.stdout, master], [], [], left)
                if p.stdout in ready:
                    chunk = os.read(p.stdout.fileno(), 65536)
                    self.assertTrue(chunk, "the program ended")
                    # Once the watch runs its lines are written one by one:
                    # the pipe has whole lines, not a buffer's worth cut
                    # anywhere. (Before, readline echoes the keys there.)
                    if b"read AI0" in seen:
                        self.assertTrue(chunk.endswith(b"\n"), chunk[-200:])
                    seen += chunk
                if master in ready:
                    os.read(master, 65536)  # what the terminal shows: the prompt
            # The terminal is not the program's controlling one here: Ctrl-C
            # comes as the shell's Ctrl-C reaches a pipeline, by signal.
            p.send_signal(signal.SIGINT)
            while b"stopped by Ctrl-C" not in seen:
                ready, _, _ = select.select([p.stdout, master], [], [], DEADLINE)
                self.assertTrue(ready)
                if p.stdout in ready:
                    seen += os.read(p.stdout.fileno(), 65536)
                if master in ready:
                    os.read(master, 65536)
            os.write(master, b"quit\r")
            out, _ = p.communicate(timeout=DEADLINE)
        finally:
            os.close(master)
        self.assertEqual(p.returncode, 0)
        self.assertIn(b"channel CH1 closed", seen + out)

    def test_a_message_box_after_ctrl_c_waits_again(self):
        """With Debug = 1 the module shows a box at each step of `open`, and
        at the prompt each waits for Enter. Ctrl-C during one wait ends it;
        the next box waits again, so the line typed next answers that box
        and never reaches the prompt as a command."""
        self.config = make_config(self.dir, {("Host", "TimeUnit"): "1", ("VORTAN", "Debug"): "1"},
                                  "debug.ini")
        t = self.prompt()
        ok = b"[OK: press Enter] "
        at = 0
        while True:  # the boxes of the start-up
            box = t.seen.find(ok, at)
            prompt = t.seen.find(PROMPT, at)
            if prompt >= 0 and (box < 0 or prompt < box):
                at = prompt + len(PROMPT)
                break
            if box >= 0:
                at = box + len(ok)
                t.type("\r")
                continue
            t.expect(re.compile(re.escape(ok) + b"|" + re.escape(PROMPT)), at)
        t.type("close\r")
        at = t.expect(PROMPT, t.expect(b"channel CH1 closed", at))
        t.type("open\r")
        at = t.expect(ok, at)
        t.type(b"\x03")
        at = t.expect(b"^C", at)
        time.sleep(0.3)  # the program takes the signal before the next keys
        t.type("x\r")  # for the next box, which must wait for it
        while True:
            at_box = t.seen.find(ok, at)
            at_prompt = t.seen.find(PROMPT, at)
            if at_prompt >= 0 and (at_box < 0 or at_prompt < at_box):
                break
            if at_box >= 0:
                at = at_box + len(ok)
                t.type("\r")
                continue
            t.expect(re.compile(re.escape(ok) + b"|" + re.escape(PROMPT)), at)
        t.type("quit\r")
        t.wait()
        self.assertNotIn("unknown command", t.text())

    # --- The warning for a server reachable from the network -----------------

    def test_the_warning_names_the_port_the_system_chose(self):
        """In a network namespace of its own with a documentation address on
        its loopback device, `serve --listen ADDRESS:0` warns with the port it
        got, the one the start-up line names."""
        if shutil.which("ip") is None or shutil.which("unshare") is None:
            self.skipTest("ip (iproute2) or unshare (util-linux) is not installed")
        probe = subprocess.run(["unshare", "-n", "true"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("cannot make a network namespace here: %s" % probe.stderr.decode().strip())
        script = ("ip link set lo up && ip addr add 192.0.2.7/32 dev lo && exec \"$0\" "
                  "--config \"$1\" serve --listen 192.0.2.7:0")
        # Standard error is a pipe journald would read: the warning carries
        # the warning priority.
        r, w = os.pipe()
        p = subprocess.Popen(["unshare", "-n", "sh", "-c", script, HOST_PROGRAM, self.config],
                             cwd=self.dir, env=self.journal_env(w), stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=w)
        os.close(w)
        self.processes.append(p)
        port, _ = self.serving_port(p.stdout)
        p.send_signal(signal.SIGTERM)
        with os.fdopen(r, "rb") as err_pipe:
            err = err_pipe.read()
        p.communicate(timeout=DEADLINE)
        self.assertIn(("<4>WARNING: Modbus TCP has no authentication: every machine that reaches "
                       "192.0.2.7 port %d can read" % port).encode(), err)


if __name__ == "__main__":
    unittest.main()
