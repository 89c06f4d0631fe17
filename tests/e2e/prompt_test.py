"""End-to-end tests of vortan-host's prompt and of Ctrl-C.

The prompt runs on a pseudo-terminal (the pty module), so that Ctrl-C and
Ctrl-D are typed as a person types them: the terminal turns Ctrl-C into
SIGINT for the program and Ctrl-D into the end of the input. The script and
-c modes get SIGINT with kill, as a shell's Ctrl-C reaches them.

Each wait has a generous deadline that only ends a test that went wrong;
nothing here measures time.

Run: /usr/bin/python3 prompt_test.py [unittest names]
with VORTAN_HOST (the program) and VORTAN_EXAMPLE_CONFIG in the environment.
"""

import os
import pty
import re
import select
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from terminal import Terminal, end_left_running

HOST_PROGRAM = os.environ.get("VORTAN_HOST", "vortan-host")
EXAMPLE_CONFIG = os.environ.get("VORTAN_EXAMPLE_CONFIG", "examples/vortan.ini")
DEADLINE = 60.0
PROMPT = b"vortan> "
# Long enough that only Ctrl-C ends it.
ENDLESS_WATCH = "watch AI 0 every 5 for 86400000 csv %s"


def read_until(p, seen, done):
    """Reads the program's standard output until done(seen) or its end; the
    deadline only ends a test that went wrong."""
    end = time.monotonic() + DEADLINE
    while not done(seen):
        left = end - time.monotonic()
        if left <= 0:
            p.kill()
            raise AssertionError("not shown in time:\n%s" % seen[-3000:].decode(errors="replace"))
        ready, _, _ = select.select([p.stdout], [], [], left)
        if ready:
            chunk = p.stdout.read1(65536)
            if not chunk:
                break
            seen += chunk
    return seen


def csv_rows(path):
    with open(path) as f:
        lines = f.read().splitlines()
    assert lines[0] == "time_ms,point,raw,volts", lines[:1]
    return lines[1:]


class PromptTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vortan-prompt-")
        with open(EXAMPLE_CONFIG) as f:
            config = f.read()
        config = re.sub(r"(?m)^TimeUnit = .*$", "TimeUnit = 1", config)
        self.config = os.path.join(self.dir, "vortan.ini")
        with open(self.config, "w") as f:
            f.write(config)
        self.env = dict(os.environ, HOME=self.dir, TERM="dumb", ASAN_OPTIONS="detect_leaks=0")
        self.terminals = []
        self.processes = []

    def tearDown(self):
        # A test that failed half-way leaves no program running.
        end_left_running(self.terminals, self.processes)
        shutil.rmtree(self.dir, ignore_errors=True)

    def prompt(self):
        t = Terminal(["--config", self.config], self.dir, self.env)
        self.terminals.append(t)
        return t

    def start(self, args, stdin=subprocess.DEVNULL):
        p = subprocess.Popen([HOST_PROGRAM, "--config", self.config] + args, cwd=self.dir,
                             env=self.env, stdin=stdin, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        self.processes.append(p)
        return p

    def test_ctrl_c_stops_a_watch_which_keeps_every_row(self):
        t = self.prompt()
        at = t.expect(PROMPT)
        t.type(ENDLESS_WATCH % "long.csv" + "\r")
        # Some samples are shown before Ctrl-C.
        for _ in range(30):
            at = t.expect(b"read AI0", at)
        t.type(b"\x03")
        end = t.expect(re.compile(rb"watch: (\d+) samples written to long\.csv \(stopped by Ctrl-C\)"),
                       at)
        samples = int(re.search(rb"watch: (\d+) samples", t.seen[at:end]).group(1))
        at = t.expect(PROMPT, end)
        # The program is still there and answers.
        t.type("read DI\r")
        at = t.expect(b"read DI0  status 0", at)
        t.type("quit\r")
        status = t.wait()
        self.assertTrue(os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, t.text())
        self.assertIn("channel CH1 closed", t.text())
        rows = csv_rows(os.path.join(self.dir, "long.csv"))
        shown = t.text().count("read AI0 ")
        self.assertGreaterEqual(samples, 30)
        self.assertEqual(len(rows), samples)
        self.assertEqual(shown, samples)
        self.assertTrue(all(",AI0," in row for row in rows), rows[:3])
        with open(os.path.join(self.dir, ".vortan_host_history")) as f:
            self.assertIn("watch AI 0 every 5", f.read())

    def test_ctrl_c_discards_a_half_typed_line_and_ctrl_d_leaves(self):
        t = self.prompt()
        at = t.expect(PROMPT)
        t.type("read DI 99")
        at = t.expect(b"read DI 99", at)
        t.type(b"\x03")
        at = t.expect(PROMPT, at)
        t.type("read DO\r")
        at = t.expect(b"read DO0  status 0", at)
        at = t.expect(PROMPT, at)
        t.type(b"\x04")
        status = t.wait()
        self.assertTrue(os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, t.text())
        text = t.text()
        self.assertNotIn("DI99", text)  # the discarded line never ran
        self.assertIn("channel CH1 closed", text)
        with open(os.path.join(self.dir, ".vortan_host_history")) as f:
            self.assertEqual(f.read().split(), ["read", "DO"])

    def test_ctrl_c_stops_sleep_at_the_prompt(self):
        t = self.prompt()
        at = t.expect(PROMPT)
        t.type("sleep 86400000\r")
        # Readline ends the line it accepted before the command starts.
        at = t.expect(b"sleep 86400000\r\n", at)
        t.type(b"\x03")
        at = t.expect(b"sleep: stopped by Ctrl-C after", at)
        at = t.expect(PROMPT, at)
        t.type("quit\r")
        status = t.wait()
        self.assertTrue(os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, t.text())
        self.assertIn("channel CH1 closed", t.text())

    def run_interrupted(self, args, stdin=subprocess.DEVNULL):
        """Starts the program with pipes, waits for 30 samples of the watch
        and sends SIGINT. Returns (process, stdout, stderr)."""
        p = self.start(args, stdin)
        seen = read_until(p, b"", lambda seen: seen.count(b"read AI0") >= 30)
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=DEADLINE)
        return p, (seen + out).decode(), err.decode()

    def check_ended_by_sigint(self, p, out, err, csv):
        self.assertEqual(p.returncode, -signal.SIGINT, out + err)
        m = re.search(r"watch: (\d+) samples written to %s \(stopped by Ctrl-C\)" % csv, out)
        self.assertTrue(m, out[-2000:])
        self.assertEqual(len(csv_rows(os.path.join(self.dir, csv))), int(m.group(1)))
        self.assertIn("channel CH1 closed", out)
        self.assertNotIn("read DI0", out)  # the command after the watch never ran
        self.assertIn("vortan-host: ended by Ctrl-C", err)

    def test_sigint_ends_a_command_run_closing_the_channel_and_the_csv(self):
        p, out, err = self.run_interrupted(["-c", ENDLESS_WATCH % "c.csv" + "; read DI"])
        self.check_ended_by_sigint(p, out, err, "c.csv")

    def test_sigint_ends_a_script_closing_the_channel_and_the_csv(self):
        script = os.path.join(self.dir, "long.vh")
        with open(script, "w") as f:
            f.write(ENDLESS_WATCH % "s.csv" + "\nread DI\n")
        p, out, err = self.run_interrupted([script])
        self.check_ended_by_sigint(p, out, err, "s.csv")

    def test_sigint_ends_a_script_waiting_for_its_next_line(self):
        # Standard input is a pipe that stays open: after its first line the
        # program waits for the next one when SIGINT comes.
        r, w = os.pipe()
        os.write(w, b"watch AI 0 every 5 for 20 csv in.csv\n")
        p = self.start(["-"], stdin=r)
        os.close(r)
        # What a command printed is written out before the program waits
        # for the next line.
        seen = read_until(p, b"", lambda seen: b"watch: 5 samples written to in.csv" in seen)
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=DEADLINE)
        os.close(w)
        out = (seen + out).decode()
        self.assertEqual(p.returncode, -signal.SIGINT, out + err.decode())
        self.assertEqual(len(csv_rows(os.path.join(self.dir, "in.csv"))), 5)
        self.assertIn("channel CH1 closed", out)
        self.assertIn("vortan-host: ended by Ctrl-C after 1 commands", err.decode())


if __name__ == "__main__":
    unittest.main()
