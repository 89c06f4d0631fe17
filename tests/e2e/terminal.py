"""vortan-host on a pseudo-terminal, for the end-to-end tests that type at
its prompt and send it signals as a terminal would (prompt_test.py,
host_faults_test.py). Every wait is bounded by DEADLINE, which only ends a
test that went wrong; nothing is timed.

VORTAN_HOST names the program.
"""

import os
import pty
import re
import select
import signal
import time

HOST_PROGRAM = os.environ.get("VORTAN_HOST", "vortan-host")
DEADLINE = 60.0


class Terminal:
    """vortan-host on a pseudo-terminal that is its controlling terminal; the
    program leads its own session, as under a terminal emulator."""

    def __init__(self, args, cwd, env):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                os.chdir(cwd)
                os.execve(HOST_PROGRAM, [HOST_PROGRAM] + args, env)
            finally:
                os._exit(127)
        self.seen = b""
        self.status = None

    def type(self, text):
        os.write(self.fd, text if isinstance(text, bytes) else text.encode())

    def expect(self, pattern, after=0):
        """Reads until `pattern` (bytes or a compiled regex) shows after offset
        `after`; returns the offset just past it."""
        end = time.monotonic() + DEADLINE
        while True:
            if isinstance(pattern, bytes):
                at = self.seen.find(pattern, after)
                if at >= 0:
                    return at + len(pattern)
            else:
                m = pattern.search(self.seen, after)
                if m:
                    return m.end()
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError("%r did not show; the terminal shows:\n%s"
                                     % (pattern, self.seen[-3000:].decode(errors="replace")))
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                try:
                    chunk = os.read(self.fd, 65536)
                except OSError:  # the program ended and closed the terminal
                    chunk = b""
                if not chunk:
                    raise AssertionError("the program ended before %r showed:\n%s"
                                         % (pattern, self.seen[-3000:].decode(errors="replace")))
                self.seen += chunk

    def wait(self):
        """Reads the rest and returns the exit status of the program."""
        end = time.monotonic() + DEADLINE
        reading = True
        while time.monotonic() < end:
            if reading:
                ready, _, _ = select.select([self.fd], [], [], 0.2)
                if ready:
                    try:
                        chunk = os.read(self.fd, 65536)
                    except OSError:  # the program ended and closed the terminal
                        chunk = b""
                    reading = bool(chunk)
                    self.seen += chunk
            else:
                time.sleep(0.05)
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = status
                break
        if self.status is None:
            os.kill(self.pid, signal.SIGKILL)
            _, self.status = os.waitpid(self.pid, 0)
            os.close(self.fd)
            raise AssertionError("the program did not end:\n%s"
                                 % self.seen[-3000:].decode(errors="replace"))
        os.close(self.fd)
        return self.status

    def text(self):
        return self.seen.decode(errors="replace").replace("\r\n", "\n")


def end_left_running(terminals, processes):
    """Ends what a test that failed half-way left running: the programs on
    its pseudo-terminals and its subprocesses (their pipes drained)."""
    for t in terminals:
        if t.status is None:
            os.kill(t.pid, signal.SIGKILL)
            os.waitpid(t.pid, 0)
            os.close(t.fd)
    for p in processes:
        if p.poll() is None:
            p.kill()
            p.communicate()
