#!/usr/bin/env python3
"""Tab completion at vortan-host's prompt, typed through a pseudo-terminal
(Python's pty module) as a person would: each case types a few keys with
Tab and looks for what readline must then show, then clears the line
(Ctrl-U). Every wait is bounded; nothing is timed.

VORTAN_HOST is the program, VORTAN_EXAMPLE_CONFIG its configuration.
"""
import os
import pty
import re
import select
import sys
import tempfile
import unittest

HOST_PROGRAM = os.environ.get("VORTAN_HOST", "vortan-host")
CONFIG = os.environ.get("VORTAN_EXAMPLE_CONFIG", "examples/vortan.ini")
BOUND = 20  # seconds any one wait may take on a loaded machine
PROMPT = b"vortan> "

# (keys typed, pattern that the terminal must show after them); a Z typed
# after Tab shows where the cursor was, that is what Tab added (\x07: the
# bell readline rings when it adds nothing).
CASES = [
    ("re\t", rb"read "),                        # a command
    ("read A\t\t", rb"AI\s+AO"),                # both types that start with A
    ("write D\tZ", rb"write D\x07?Z"),          # DI and DO: nothing added yet ...
    ("write DO\t", rb"write DO "),              # ... until one is whole
    ("read AI 1\t\t", rb"10\s+11\s+12\s+13\s+14\s+15"),  # the card's AI addresses
    ("monitor o\t", rb"monitor off "),
    ("serve --log-level e\t", rb"errors "),
    ("watch AI 0 csv sample-w\t", rb"sample-watch\.csv"),  # a file name
    ("info sam\tZ", rb"info sam\x07?Z"),        # no file names where none is expected
]


class Terminal:
    def __init__(self, directory):
        env = dict(os.environ, HOME=directory, INPUTRC="/dev/null", TERM="dumb",
                   ASAN_OPTIONS="detect_leaks=0")
        pid, fd = pty.fork()
        if pid == 0:
            os.chdir(directory)
            os.execve(HOST_PROGRAM, [HOST_PROGRAM, "-f", CONFIG], env)
        self.pid, self.fd = pid, fd
        self.seen = b""

    def expect(self, pattern, since=0):
        """Reads until `pattern` appears after offset `since`; the match or None."""
        while True:
            m = re.search(pattern, self.seen[since:])
            if m:
                return m
            ready, _, _ = select.select([self.fd], [], [], BOUND)
            if not ready:
                return None
            try:
                chunk = os.read(self.fd, 4096)
            except OSError:
                return None
            if not chunk:
                return None
            self.seen += chunk

    def type(self, keys):
        os.write(self.fd, keys.encode())

    def close(self):
        try:
            self.type("\x15quit\n")
            self.expect(rb"\Z(?!x)")  # drain until the program ends (EOF)
        finally:
            _, status = os.waitpid(self.pid, 0)
            os.close(self.fd)
        return status


class CompletionTest(unittest.TestCase):
    def test_tab_completes_at_the_prompt(self):
        with tempfile.TemporaryDirectory() as directory:
            open(os.path.join(directory, "sample-watch.csv"), "w").close()
            term = Terminal(directory)
            try:
                self.assertIsNotNone(term.expect(re.escape(PROMPT)),
                                     "no prompt: %r" % term.seen)
                for keys, pattern in CASES:
                    with self.subTest(keys=keys):
                        since = len(term.seen)
                        term.type(keys)
                        m = term.expect(pattern, since)
                        self.assertIsNotNone(m, "after %r: %r" % (keys, term.seen[since:]))
                        term.type("\x15")  # Ctrl-U: the next case starts on an empty line
            finally:
                status = term.close()
            self.assertTrue(os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0,
                            "exit status %r; terminal: %r" % (status, term.seen[-400:]))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
