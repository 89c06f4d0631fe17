"""End-to-end tests of `vortan-host serve` with Debian's pymodbus client.

Each test starts vortan-host on the virtual card, serving on a free loopback
port (--listen 127.0.0.1:0, the port is read from the start-up event), talks
to it with pymodbus or a raw socket on 127.0.0.1 only, ends it with SIGINT
and reads what it printed (--json) and the virtual card's log (--card-log).

Run: /usr/bin/python3 modbus_gateway_test.py [unittest names]
with VORTAN_HOST (the program) and VORTAN_EXAMPLE_CONFIG in the environment.
"""

import json
import math
import os
import resource
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from pymodbus.client import ModbusTcpClient

HOST_PROGRAM = os.environ.get("VORTAN_HOST", "vortan-host")
EXAMPLE_CONFIG = os.environ.get("VORTAN_EXAMPLE_CONFIG", "examples/vortan.ini")
LOOPBACK = "127.0.0.1"
START_TIMEOUT = 30.0
STOP_TIMEOUT = 30.0

# The analog inputs of the test card: fixed voltages, so that every count is
# known. AI2 is D/A 0 looped back.
INPUT_PATTERN = 0xA5C3
AI_SIGNALS = {ch: "constant %.2f" % (-2.9 + 0.37 * ch) for ch in range(16)}
AI_SIGNALS[2] = "da0"
GAINS = {0: 0, 1: 1, 2: 0, 3: 2}  # as the example configuration sets them
RANGES = [5.0, 2.5, 1.25, 0.625, 0.3125]


def expected_counts(channel, ao0=0):
    """The virtual card's conversion: bipolar 12 bits over the gain's range."""
    r = RANGES[GAINS.get(channel, 0)]
    signal_text = AI_SIGNALS[channel]
    volts = ao0 * 5.0 / 4095.0 if signal_text == "da0" else float(signal_text.split()[1])
    code = math.floor((volts + r) / (2 * r) * 4096.0)
    return max(0, min(4095, code))


def bits_of(word, count=16):
    return [bool(word >> i & 1) for i in range(count)]


def word_of(bits):
    return sum(1 << i for i, b in enumerate(bits[:16]) if b)


def make_config(directory, overrides):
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
    path = os.path.join(directory, "vortan.ini")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def test_card_overrides():
    o = {("Host", "TimeUnit"): "1", ("VirtualCard", "CounterClock"): "0",
         ("VirtualCard", "DigitalInputs"): "fixed",
         ("VirtualCard", "InputPattern"): hex(INPUT_PATTERN)}
    for ch, text in AI_SIGNALS.items():
        o[("VirtualCard", "AI%d" % ch)] = text
    return o


def dead_converter_overrides(**more):
    """The test card with an A/D converter that never ends a conversion: the
    module gives every analog input read up after its retries, while the
    digital inputs, the outputs and the counter answer."""
    o = test_card_overrides()
    o[("VirtualCard", "ConversionPolls")] = "1000"
    o.update(more)
    return o


def listening_port(pid):
    """The TCP port a process listens on, from /proc (its sockets' inodes
    against the listening entries of /proc/net/tcp), or None."""
    inodes = set()
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
        with open("/proc/net/tcp") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] == "0A" and fields[9] in inodes:
                    return int(fields[1].split(":")[1], 16)
    except OSError:
        pass
    return None



def wait_for_listening_port(pid, timeout):
    """listening_port(pid) once the process listens, or None after timeout
    seconds: for a server whose start-up line cannot be read."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        port = listening_port(pid)
        if port is not None:
            return port
        time.sleep(0.05)
    return None


class Server:
    """vortan-host serving on a free loopback port; stopped with SIGINT."""

    def __init__(self, directory, overrides=None, before="", after="stats", args=None):
        self.directory = directory
        self.config = make_config(directory, overrides or test_card_overrides())
        self.card_log = os.path.join(directory, "card.log")
        commands = "%sserve --listen %s:0; %s" % (before, LOOPBACK, after)
        cmd = [HOST_PROGRAM, "--json", "-f", self.config, "--card-log", self.card_log]
        cmd += args if args is not None else ["-c", commands]
        env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, env=env)
        self.events = []
        self.stderr = ""
        self._lock = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self._err_reader = threading.Thread(target=self._read_err, daemon=True)
        self._err_reader.start()
        self.port = None
        serve = self.wait_for("serve", START_TIMEOUT)
        if serve is None:
            self.stop()
            raise AssertionError("vortan-host did not start serving:\n" + self.output())
        self.port = serve["port"]

    def _read(self):
        for line in self.proc.stdout:
            try:
                event = json.loads(line)
            except ValueError:
                event = {"event": "unparsed", "text": line}
            with self._lock:
                self.events.append(event)
                self._lock.notify_all()

    def _read_err(self):
        self.stderr = self.proc.stderr.read()

    def wait_for(self, name, timeout):
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                for e in self.events:
                    if e.get("event") == name:
                        return e
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None and not self._reader.is_alive():
                    return None
                self._lock.wait(min(left, 0.2))

    def of(self, name):
        with self._lock:
            return [e for e in self.events if e.get("event") == name]

    def stop(self):
        """Ctrl-C; the commands after serve run and the program ends. Returns its exit code."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        try:
            rc = self.proc.wait(timeout=STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rc = self.proc.wait()
        self._reader.join(timeout=10)
        self._err_reader.join(timeout=10)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return rc

    def output(self):
        with self._lock:
            return "\n".join(json.dumps(e) for e in self.events) + "\n" + self.stderr

    def card_lines(self):
        with open(self.card_log) as f:
            return f.read().splitlines()

    def last_card(self, prefix):
        """The last value the card's log shows for DO, AO0, AO1 or CN."""
        values = [l.split()[1] for l in self.card_lines() if l.split()[0] == prefix]
        return int(values[-1], 0) if values else None

    def client(self):
        c = ModbusTcpClient(LOOPBACK, port=self.port, timeout=10)
        if not c.connect():
            raise AssertionError("cannot connect to the server")
        return c


class GatewayTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="vortan-modbus-")
        self.servers = []
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()
        for s in self.servers:
            s.stop()
        self.tmp.cleanup()

    def start(self, **kwargs):
        directory = tempfile.mkdtemp(dir=self.tmp.name)
        s = Server(directory, **kwargs)
        self.servers.append(s)
        return s

    def connect(self, server):
        c = server.client()
        self.clients.append(c)
        return c

    def finish(self, server):
        """Stops the server; checks that it ended well and lost no module request."""
        rc = server.stop()
        self.servers.remove(server)
        self.assertEqual(rc, 0, server.output())
        end = server.of("serve-end")
        self.assertEqual(len(end), 1, server.output())
        self.assertEqual(end[0]["moduleSubmitted"],
                         end[0]["moduleCompleted"] + end[0].get("moduleTakenBack", 0),
                         server.output())
        return end[0]

    def ok(self, response):
        self.assertFalse(response.isError(), str(response))
        return response

    def exception_code(self, response):
        self.assertTrue(response.isError(), str(response))
        return getattr(response, "exception_code", None)

    def test_every_table_reads_the_card(self):
        s = self.start(before="monitor 0; ")
        c = self.connect(s)
        di = self.ok(c.read_discrete_inputs(0, 16, slave=1)).bits[:16]
        self.assertEqual(di, bits_of(INPUT_PATTERN))
        self.assertEqual(self.ok(c.read_discrete_inputs(4, 5, slave=1)).bits[:5],
                         bits_of(INPUT_PATTERN)[4:9])
        self.assertEqual(self.ok(c.read_coils(0, 16, slave=1)).bits[:16], [False] * 16)
        ai = self.ok(c.read_input_registers(0, 16, slave=1)).registers
        self.assertEqual(ai, [expected_counts(ch) for ch in range(16)])
        self.assertEqual(self.ok(c.read_input_registers(3, 4, slave=1)).registers,
                         [expected_counts(ch) for ch in range(3, 7)])
        self.assertEqual(self.ok(c.read_holding_registers(0, 2, slave=1)).registers, [0, 0])
        # The unit's start-up loads the counter with 0x7FFF; the test card's
        # counter clock is stopped.
        self.assertEqual(self.ok(c.read_holding_registers(16, 1, slave=1)).registers, [0x7FFF])
        c.close()
        self.finish(s)
        log = s.of("modbus")
        # One module request per table read, one per holding register.
        self.assertEqual([(e["function"], e["moduleRequests"]) for e in log],
                         [(2, 1), (2, 1), (1, 1), (4, 1), (4, 1), (3, 2), (3, 1)])
        self.assertTrue(all(e["result"] == "ok" and e["answered"] for e in log), s.output())
        self.assertEqual(s.of("stats")[0]["counters"][0]["value"], 0)
        # The monitor traced every module request the clients caused.
        labels = [e["label"] for e in s.of("monitor") if e["label"] != "Receive"]
        self.assertEqual(labels, ["DIGITAL INPUT Read Request "] * 2 +
                         ["DIGITAL OUTPUT Read Request "] + ["ANALOG INPUT Read Request "] * 2 +
                         ["ANALOG OUTPUT Read Request "] * 2 + ["COUNTER Read Request "])

    def test_writes_reach_the_card_and_read_back(self):
        s = self.start()
        c = self.connect(s)
        self.ok(c.write_coil(3, True, slave=1))
        self.ok(c.write_coils(8, [True, False, True, True], slave=1))
        self.ok(c.write_coil(9, True, slave=1))
        self.ok(c.write_coil(3, False, slave=1))
        expected_do = (1 << 8) | (1 << 9) | (1 << 10) | (1 << 11)
        self.assertEqual(word_of(self.ok(c.read_coils(0, 16, slave=1)).bits), expected_do)
        self.assertEqual(self.ok(c.read_coils(8, 4, slave=1)).bits[:4], [True] * 4)

        self.ok(c.write_register(0, 2048, slave=1))
        self.ok(c.write_registers(0, [100, 4095], slave=1))
        self.ok(c.write_register(16, 1000, slave=1))
        self.assertEqual(self.ok(c.read_holding_registers(0, 2, slave=1)).registers, [100, 4095])
        self.assertEqual(self.ok(c.read_holding_registers(16, 1, slave=1)).registers, [1000])
        self.ok(c.write_registers(16, [54321], slave=1))
        self.assertEqual(self.ok(c.read_holding_registers(16, 1, slave=1)).registers, [54321])
        # AI2 is D/A 0 looped back on the card.
        self.assertEqual(self.ok(c.read_input_registers(2, 1, slave=1)).registers,
                         [expected_counts(2, ao0=100)])
        c.close()
        end = self.finish(s)
        # What the card received, by its own log.
        self.assertEqual(s.last_card("DO"), expected_do)
        self.assertEqual(s.last_card("AO0"), 100)
        self.assertEqual(s.last_card("AO1"), 4095)
        self.assertEqual(s.last_card("CN"), 54321)
        self.assertIn("AO0 2048", s.card_lines())
        self.assertIn("CN 1000", s.card_lines())
        # One module write per coil and per register written.
        writes = [(e["function"], e["moduleRequests"]) for e in s.of("modbus")
                  if e["function"] in (5, 6, 15, 16)]
        self.assertEqual(writes, [(5, 1), (15, 4), (5, 1), (5, 1), (6, 1), (16, 2), (6, 1), (16, 1)])
        self.assertEqual(end["exceptions"], 0)

    def test_refused_requests_get_their_exception_and_write_nothing(self):
        s = self.start()
        c = self.connect(s)
        self.ok(c.write_register(0, 1234, slave=1))
        self.ok(c.write_coil(1, True, slave=1))
        card_before = s.card_lines()
        cases = [
            ("coil beyond the map", lambda: c.read_coils(16, 1, slave=1), 0x02),
            ("coils past the end", lambda: c.read_coils(0, 17, slave=1), 0x02),
            ("discrete inputs past the end", lambda: c.read_discrete_inputs(10, 7, slave=1), 0x02),
            ("input registers past the end", lambda: c.read_input_registers(15, 2, slave=1), 0x02),
            ("holding register hole", lambda: c.read_holding_registers(2, 1, slave=1), 0x02),
            ("holding span into the hole", lambda: c.read_holding_registers(1, 2, slave=1), 0x02),
            ("holding span past the counter", lambda: c.read_holding_registers(16, 2, slave=1), 0x02),
            ("write coil beyond the map", lambda: c.write_coil(16, True, slave=1), 0x02),
            ("write coils past the end", lambda: c.write_coils(14, [True] * 3, slave=1), 0x02),
            ("write register in the hole", lambda: c.write_register(5, 1, slave=1), 0x02),
            ("write registers into the hole", lambda: c.write_registers(1, [1, 2], slave=1), 0x02),
            ("AO above 4095", lambda: c.write_register(1, 4096, slave=1), 0x03),
            ("AO above 4095 after a good one", lambda: c.write_registers(0, [7, 5000], slave=1), 0x03),
            ("zero count", lambda: c.read_input_registers(0, 0, slave=1), 0x03),
            ("read exception status", lambda: c.read_exception_status(slave=1), 0x01),
            ("mask write register", lambda: c.mask_write_register(
                address=0, and_mask=0xFFFF, or_mask=0, unit=1), 0x01),
            ("read/write registers", lambda: c.readwrite_registers(
                read_address=0, read_count=1, write_address=0, write_registers=[1], unit=1), 0x01),
            ("another unit id", lambda: c.read_coils(0, 1, slave=2), 0x0B),
            ("another unit id, a write", lambda: c.write_register(0, 1, slave=7), 0x0B),
        ]
        for name, call, code in cases:
            with self.subTest(name):
                self.assertEqual(self.exception_code(call()), code)
        # Nothing reached the card, and the old values are still there.
        self.assertEqual(s.card_lines(), card_before)
        self.assertEqual(self.ok(c.read_holding_registers(0, 2, slave=1)).registers, [1234, 0])
        self.assertEqual(word_of(self.ok(c.read_coils(0, 16, slave=1)).bits), 1 << 1)
        c.close()
        end = self.finish(s)
        refused = [e for e in s.of("modbus") if e["result"] == "exception"]
        self.assertEqual(len(refused), len(cases))
        self.assertTrue(all(e["moduleRequests"] == 0 for e in refused), s.output())
        self.assertEqual(end["exceptions"], len(cases))

    def test_driver_error_gives_exception_4(self):
        # With the channel closed the module completes every request with
        # driver error 18.
        s = self.start(before="close; ", after="")
        c = self.connect(s)
        self.assertEqual(self.exception_code(c.read_coils(0, 1, slave=1)), 0x04)
        self.assertEqual(self.exception_code(c.write_register(0, 1, slave=1)), 0x04)
        # A multi-coil write stops at the first coil the module fails.
        self.assertEqual(self.exception_code(c.write_coils(0, [True] * 4, slave=1)), 0x04)
        c.close()
        self.finish(s)
        log = s.of("modbus")
        self.assertEqual([(e["exception"], e["driverError"], e["moduleRequests"]) for e in log],
                         [(4, 18, 1), (4, 18, 1), (4, 18, 1)])
        self.assertEqual([l for l in s.card_lines() if l.startswith("AO")], ["AO0 0", "AO1 0"])

    def test_given_up_request_gives_exception_0B(self):
        # An A/D converter that never ends a conversion: every analog input
        # read is retried and given up with driver error 21 (3 x 60 ms,
        # well within ResponseTimeout); the rest of the card answers.
        s = self.start(overrides=dead_converter_overrides())
        c = self.connect(s)
        self.assertEqual(self.exception_code(c.read_input_registers(0, 16, slave=1)), 0x0B)
        self.assertEqual(self.ok(c.read_discrete_inputs(0, 16, slave=1)).bits[:16],
                         bits_of(INPUT_PATTERN))
        self.assertEqual(self.exception_code(c.read_input_registers(3, 1, slave=1)), 0x0B)
        c.close()
        self.finish(s)
        log = s.of("modbus")
        self.assertEqual([(e["exception"], e["driverError"], e["moduleRequests"]) for e in log],
                         [(0x0B, 21, 1), (0, 0, 1), (0x0B, 21, 1)])
        self.assertEqual(s.of("modbus-late"), [])
        given_up = s.of("stats")[0]["counters"][0]["value"]
        self.assertEqual(given_up, 2)

    def test_two_clients_interleave(self):
        s = self.start()
        a, b = self.connect(s), self.connect(s)
        self.ok(a.write_register(0, 111, slave=1))
        self.assertEqual(self.ok(b.read_holding_registers(0, 1, slave=1)).registers, [111])
        self.ok(b.write_coil(5, True, slave=1))
        self.assertEqual(word_of(self.ok(a.read_coils(0, 16, slave=1)).bits), 1 << 5)
        self.ok(b.write_register(1, 222, slave=1))
        self.ok(a.write_coil(6, True, slave=1))
        self.assertEqual(self.ok(a.read_holding_registers(0, 2, slave=1)).registers, [111, 222])
        self.assertEqual(word_of(self.ok(b.read_coils(0, 16, slave=1)).bits), 1 << 5 | 1 << 6)
        self.assertEqual(self.exception_code(a.write_register(0, 9999, slave=1)), 0x03)
        self.assertEqual(self.ok(b.read_holding_registers(0, 1, slave=1)).registers, [111])
        a.close()
        b.close()
        self.finish(s)
        ids = [e["clientId"] for e in s.of("modbus")]
        self.assertEqual(len(set(ids)), 2)
        self.assertEqual(ids, [ids[0], ids[1], ids[1], ids[0], ids[1], ids[0], ids[0], ids[1],
                               ids[0], ids[1]])

    def raw_request(self, port, adu, wait_before_close=0.0):
        """Sends one request on a raw socket and closes without reading the answer."""
        with socket.create_connection((LOOPBACK, port), timeout=10) as sock:
            sock.sendall(adu)
            if wait_before_close:
                time.sleep(wait_before_close)

    def test_client_closing_mid_request_loses_nothing(self):
        s = self.start()
        # Write 16 coils (16 module requests) and hang up at once: the
        # request arrived whole, so it is carried out and its answer dropped.
        pattern = 0xBEEF
        pdu = struct.pack(">BHHB", 15, 0, 16, 2) + struct.pack("<H", pattern)
        self.raw_request(s.port, struct.pack(">HHHB", 1, 0, len(pdu) + 1, 1) + pdu)
        c = self.connect(s)
        self.assertEqual(word_of(self.ok(c.read_coils(0, 16, slave=1)).bits), pattern)
        c.close()
        self.finish(s)
        log = s.of("modbus")
        self.assertEqual([(e["function"], e["moduleRequests"], e["result"]) for e in log],
                         [(15, 16, "ok"), (1, 1, "ok")])
        self.assertEqual(s.last_card("DO"), pattern)

    def test_client_closing_during_a_slow_request(self):
        # With an A/D converter that never ends, an analog read takes its
        # retries (3 x 60 ms); the client leaves while the module works on it.
        s = self.start(overrides=dead_converter_overrides())
        adu = struct.pack(">HHHBBHH", 7, 0, 6, 1, 4, 0, 4)  # read input registers
        self.raw_request(s.port, adu, wait_before_close=0.05)
        c = self.connect(s)
        self.assertEqual(self.exception_code(c.read_input_registers(0, 1, slave=1)), 0x0B)
        c.close()
        end = self.finish(s)
        log = s.of("modbus")
        # A client that closed its side still gets its answer sent: a
        # half-close and a close look alike to the server.
        self.assertEqual([(e["function"], e["answered"]) for e in log], [(4, True), (4, True)])
        self.assertEqual(end["dropped"], 0)
        self.assertEqual(end["moduleCompleted"], 2)

    @staticmethod
    def read_answer(sock):
        """One Modbus TCP answer: (transaction id, unit, pdu), or None when closed."""
        def exactly(n):
            data = b""
            while len(data) < n:
                chunk = sock.recv(n - len(data))
                if not chunk:
                    return None
                data += chunk
            return data
        header = exactly(7)
        if header is None:
            return None
        tid, _, length, unit = struct.unpack(">HHHB", header)
        pdu = exactly(length - 1)
        return None if pdu is None else (tid, unit, pdu)

    def test_pipelining_malformed_frames_and_the_client_limit(self):
        s = self.start()
        socks = []
        try:
            for n in range(8):
                sock = socket.create_connection((LOOPBACK, s.port), timeout=10)
                socks.append(sock)
                sock.sendall(struct.pack(">HHHBBHH", n, 0, 6, 1, 2, 0, 16))
                self.assertEqual(self.read_answer(sock),
                                 (n, 1, struct.pack("<BBH", 2, 2, INPUT_PATTERN)))
            # A ninth client is closed at once.
            with socket.create_connection((LOOPBACK, s.port), timeout=10) as extra:
                self.assertEqual(extra.recv(16), b"")
            # Three requests in one packet: three answers, in order.
            socks[0].sendall(b"".join(struct.pack(">HHHBBHH", 100 + i, 0, 6, 1, 3, 16, 1)
                                      for i in range(3)))
            for i in range(3):
                self.assertEqual(self.read_answer(socks[0]),
                                 (100 + i, 1, struct.pack(">BBH", 3, 2, 0x7FFF)))
            # A request cut short is refused with 0x03; a frame that is not
            # Modbus TCP (protocol id 1) ends that connection only.
            socks[1].sendall(struct.pack(">HHHBBH", 9, 0, 4, 1, 3, 0))
            self.assertEqual(self.read_answer(socks[1]), (9, 1, bytes([0x83, 0x03])))
            socks[2].sendall(struct.pack(">HHHBBHH", 10, 1, 6, 1, 2, 0, 16))
            self.assertIsNone(self.read_answer(socks[2]))
            socks[3].sendall(struct.pack(">HHHBBHH", 11, 0, 6, 1, 1, 0, 16))
            self.assertEqual(self.read_answer(socks[3]), (11, 1, bytes([1, 2, 0, 0])))
            # A function code with the exception bit set is refused as such,
            # not answered as function code 1 (0x81 + 0x80 wrapped).
            socks[3].sendall(struct.pack(">HHHBBHH", 12, 0, 6, 1, 0x81, 0, 16))
            self.assertEqual(self.read_answer(socks[3]), (12, 1, bytes([0x81, 0x01])))
        finally:
            for sock in socks:
                sock.close()
        end = self.finish(s)
        self.assertEqual(end["requests"], 8 + 3 + 1 + 2)
        states = [e["state"] for e in s.of("modbus-client")]
        self.assertEqual(states.count("refused"), 1)
        self.assertEqual(len([e for e in s.of("modbus-client") if "not Modbus TCP" in e["text"]]), 1)

    def test_random_requests_are_answered_or_refused(self):
        """Random requests, well formed or not: each gets its own answer, or an
        exception of the table; the card ends where the answers say."""
        import random
        rng = random.Random(20261216)
        s = self.start()
        functions = [1, 2, 3, 4, 5, 6, 15, 16, 7, 8, 17, 22, 23, 43, 0x81, 0]
        with socket.create_connection((LOOPBACK, s.port), timeout=10) as sock:
            for tid in range(1500):
                fc = rng.choice(functions)
                unit = 1 if rng.random() < 0.9 else rng.randrange(256)
                address = rng.choice([0, 1, 2, 15, 16, 17, rng.randrange(65536)])
                count = rng.choice([0, 1, 2, 3, 16, 17, rng.randrange(65536)])
                if fc in (15, 16) and rng.random() < 0.7:
                    count = rng.randrange(1, 18)
                    data = bytes(rng.randrange(256) for _ in range(
                        (count + 7) // 8 if fc == 15 else 2 * count))
                    pdu = struct.pack(">BHHB", fc, address, count, len(data)) + data
                elif rng.random() < 0.8:
                    pdu = struct.pack(">BHH", fc, address, count)
                else:
                    pdu = bytes([fc]) + bytes(rng.randrange(256)
                                              for _ in range(rng.randrange(0, 40)))
                sock.sendall(struct.pack(">HHHB", tid, 0, len(pdu) + 1, unit) + pdu)
                answer = self.read_answer(sock)
                self.assertIsNotNone(answer, "closed at request %d" % tid)
                self.assertEqual(answer[:2], (tid, unit))
                if answer[2][0] & 0x80:
                    self.assertEqual(answer[2][0], fc | 0x80)
                    self.assertIn(answer[2][1], (1, 2, 3, 0x0B), pdu.hex())
                else:
                    self.assertEqual(answer[2][0], fc, pdu.hex())
                    self.assertEqual(unit, 1)
            sock.sendall(struct.pack(">HHHBBHH", 9999, 0, 6, 1, 1, 0, 16))
            coils = self.read_answer(sock)
            sock.sendall(struct.pack(">HHHBBHH", 9998, 0, 6, 1, 3, 0, 2))
            holding = self.read_answer(sock)
        self.finish(s)
        self.assertEqual(struct.unpack("<H", coils[2][2:4])[0], s.last_card("DO"))
        ao = struct.unpack(">HH", holding[2][2:6])
        self.assertEqual((ao[0], ao[1]), (s.last_card("AO0"), s.last_card("AO1")))

    def test_load_four_clients(self):
        clients, rounds = 4, 500
        s = self.start()
        failures = []
        module_requests = [0] * clients

        def work(n):
            try:
                c = s.client()
                try:
                    mine = 4 + n  # each client owns one coil
                    state = False
                    for i in range(rounds):
                        step = i % 5
                        if step == 0:
                            state = not state
                            r = c.write_coil(mine, state, slave=1)
                            ok = not r.isError()
                        elif step == 1:
                            r = c.read_coils(0, 16, slave=1)
                            ok = not r.isError() and r.bits[mine] == state
                        elif step == 2:
                            r = c.read_discrete_inputs(0, 16, slave=1)
                            ok = not r.isError() and r.bits[:16] == bits_of(INPUT_PATTERN)
                        elif step == 3:
                            r = c.read_input_registers(n, 3, slave=1)
                            ok = not r.isError() and r.registers == [
                                expected_counts(ch) for ch in range(n, n + 3)]
                        else:
                            r = c.read_holding_registers(16, 1, slave=1)
                            ok = not r.isError() and r.registers == [0x7FFF]
                        module_requests[n] += 1
                        if not ok:
                            failures.append((n, i, str(r)))
                            return
                finally:
                    c.close()
            except Exception as e:  # pylint: disable=broad-except
                failures.append((n, -1, repr(e)))

        threads = [threading.Thread(target=work, args=(n,)) for n in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=90)
        self.assertFalse(any(t.is_alive() for t in threads), "the load did not end")
        self.assertEqual(failures, [])
        end = self.finish(s)
        total = clients * rounds
        self.assertEqual(end["requests"], total)
        self.assertEqual(end["exceptions"], 0)
        self.assertEqual(end["dropped"], 0)
        self.assertEqual(end["moduleSubmitted"], sum(module_requests))
        self.assertEqual(end["moduleCompleted"], sum(module_requests))
        counters = {c["index"]: c["value"] for c in s.of("stats")[0]["counters"]}
        self.assertEqual((counters[0], counters[1], counters[2]), (0, 0, 0))

    def test_serve_command_info_and_listen_rules(self):
        # `vortan-host serve` itself, on the address the configuration names.
        overrides = test_card_overrides()
        overrides[("Modbus", "Port")] = "0"
        overrides[("Modbus", "UnitId")] = "17"
        s = self.start(overrides=overrides, args=["serve"])
        serve = s.of("serve")[0]
        self.assertEqual((serve["address"], serve["unitId"], serve["loopback"]),
                         ("127.0.0.1", 17, True))
        c = self.connect(s)
        self.ok(c.read_coils(0, 1, slave=17))
        self.assertEqual(self.exception_code(c.read_coils(0, 1, slave=1)), 0x0B)
        c.close()
        self.finish(s)

        env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
        directory = tempfile.mkdtemp(dir=self.tmp.name)
        config = make_config(directory, test_card_overrides())
        info = subprocess.run([HOST_PROGRAM, "--json", "-f", config, "-c", "info"], env=env,
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(info.returncode, 0, info.stderr)
        maps = [json.loads(l) for l in info.stdout.splitlines()
                if json.loads(l).get("event") == "modbus-map"]
        self.assertEqual([m["table"] for m in maps[0]["map"]],
                         ["discrete inputs", "coils", "input registers", "holding registers"])

        # The configuration may name a loopback address only.
        for address, accepted in [("0.0.0.0", False), ("::", False), ("10.1.2.3", False),
                                  ("::ffff:10.0.0.1", False), ("bad_name!", False),
                                  ("localhost", True), ("127.0.0.2", True), ("::1", True),
                                  ("::ffff:127.0.0.1", True)]:
            with self.subTest(address=address):
                overrides = test_card_overrides()
                overrides[("Modbus", "Address")] = address
                config = make_config(directory, overrides)
                r = subprocess.run([HOST_PROGRAM, "-f", config, "-c", "info"], env=env,
                                   capture_output=True, text=True, timeout=60)
                self.assertEqual(r.returncode, 0 if accepted else 2, r.stderr)
                if accepted:
                    self.assertIn("serve on %s:1502" % address, r.stdout)
                elif address == "bad_name!":
                    self.assertIn("is not an IP address or a host name", r.stderr)
                else:
                    self.assertIn("[Modbus] Address: '%s' is not a loopback address" % address,
                                  r.stderr)

        # Another address named by --listen is warned about before anything
        # listens. One this machine does not have (a documentation address,
        # so nothing is opened to the network) is listened on all the same,
        # with a warning: a gateway started at boot before the plant
        # network's address is up serves once it is. (Before, that ended
        # the program with exit code 2, and the service stayed failed.)
        config = make_config(directory, test_card_overrides())
        p = subprocess.Popen([HOST_PROGRAM, "-f", config, "serve", "--listen", "192.0.2.1:0"],
                             env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            warnings = [p.stderr.readline(), p.stderr.readline()]
            self.assertIn("WARNING: Modbus TCP has no authentication", warnings[0])
            self.assertRegex(warnings[1], r"^WARNING: 192\.0\.2\.1:\d+ is not an address of this "
                                          r"machine \(yet\): listening on it all the same")
            for line in p.stdout:
                if line.startswith("serving Modbus TCP on 192.0.2.1:"):
                    break
            else:
                self.fail("no start-up line")
        finally:
            p.send_signal(signal.SIGTERM)
            p.communicate(timeout=60)
        self.assertEqual(p.returncode, 0)
        r = subprocess.run([HOST_PROGRAM, "-f", config, "serve", "--listen", "localhost"],
                           env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 2)
        self.assertIn("is not ADDRESS:PORT", r.stderr)
        self.assertNotIn("driver:", r.stdout)

    def exchange(self, sock, tid, unit, pdu):
        """Sends one request on a raw socket and returns (transaction id, unit, pdu)."""
        sock.sendall(struct.pack(">HHHB", tid, 0, len(pdu) + 1, unit) + pdu)
        return self.read_answer(sock)

    def test_unit_ids_every_client_sends(self):
        """The configured unit id, 0xFF and 0 are served; any other gets 0x0B,
        whatever its PDU holds; StrictUnitId serves the configured one only."""
        read_di = struct.pack(">BHH", 2, 0, 16)
        good = struct.pack("<BBH", 2, 2, INPUT_PATTERN)
        gateway = lambda fc: bytes([fc | 0x80, 0x0B])
        cases = {
            # (UnitId, StrictUnitId): [(unit, pdu, answer)]
            (1, "no"): [
                (0xFF, read_di, good), (0, read_di, good), (1, read_di, good),
                (2, read_di, gateway(2)),
                # Another unit's malformed PDUs: 0x0B, not the PDU's own exception.
                (2, struct.pack(">BHH", 3, 0, 0), gateway(3)),           # count 0
                (2, struct.pack(">BH", 4, 0), gateway(4)),               # cut short
                (2, struct.pack(">BHH", 5, 99, 0x1234), gateway(5)),     # bad value and address
                (2, struct.pack(">BHH", 43, 0, 0), gateway(43)),         # function not served
                (1, struct.pack(">BHH", 3, 0, 0), bytes([0x83, 0x03])),  # the same, served unit
            ],
            (17, "yes"): [
                (17, read_di, good), (0xFF, read_di, gateway(2)), (0, read_di, gateway(2)),
                (1, read_di, gateway(2)),
            ],
            (255, "no"): [
                (0xFF, read_di, good), (0, read_di, good), (1, read_di, gateway(2)),
            ],
        }
        for (unit_id, strict), table in cases.items():
            with self.subTest(unit_id=unit_id, strict=strict):
                overrides = test_card_overrides()
                overrides[("Modbus", "UnitId")] = str(unit_id)
                overrides[("Modbus", "StrictUnitId")] = strict
                s = self.start(overrides=overrides)
                with socket.create_connection((LOOPBACK, s.port), timeout=10) as sock:
                    for tid, (unit, pdu, expected) in enumerate(table):
                        self.assertEqual(self.exchange(sock, tid, unit, pdu),
                                         (tid, unit, expected), "unit %d pdu %s" % (unit, pdu.hex()))
                self.finish(s)
                serve = s.of("serve")[0]
                self.assertEqual(serve["strictUnitId"], strict == "yes")
                log = s.of("modbus")
                self.assertEqual([e["unit"] for e in log], [c[0] for c in table])
                for e in log:
                    # Times in the log are rounded to the microsecond.
                    self.assertEqual(e["timeMs"], round(e["timeMs"], 3))
                    if e["exception"] == 0x0B:
                        self.assertEqual(e["reason"], "unit id %d is not served" % e["unit"])
                        self.assertEqual(e["moduleRequests"], 0)

    def test_check_order_within_a_request(self):
        """A request with two faults gets the code of the check that comes
        first: quantity and value (0x03) before the address (0x02); the
        register's own range (AO above 4095) after the address."""
        s = self.start()
        card_before = None
        cases = [
            ("fc 5 bad value, bad address", struct.pack(">BHH", 5, 99, 0x1234), 0x03),
            ("fc 5 bad value, good address", struct.pack(">BHH", 5, 3, 0x1234), 0x03),
            ("fc 5 good value, bad address", struct.pack(">BHH", 5, 99, 0xFF00), 0x02),
            ("fc 1 count 0, bad address", struct.pack(">BHH", 1, 500, 0), 0x03),
            ("fc 2 count 2001, bad address", struct.pack(">BHH", 2, 500, 2001), 0x03),
            ("fc 3 count 126, in the hole", struct.pack(">BHH", 3, 5, 126), 0x03),
            ("fc 4 count 1, bad address", struct.pack(">BHH", 4, 16, 1), 0x02),
            ("fc 6 in the hole, above 4095", struct.pack(">BHH", 6, 5, 5000), 0x02),
            ("fc 6 AO, above 4095", struct.pack(">BHH", 6, 1, 5000), 0x03),
            ("fc 15 byte count wrong, bad address",
             struct.pack(">BHHB", 15, 100, 3, 2) + b"\x07\x00", 0x03),
            ("fc 15 count 0, bad address", struct.pack(">BHHB", 15, 100, 0, 0), 0x03),
            ("fc 16 byte count wrong, in the hole",
             struct.pack(">BHHBH", 16, 5, 2, 2, 1), 0x03),
            ("fc 16 in the hole, above 4095", struct.pack(">BHHBHH", 16, 1, 2, 4, 9000, 9000), 0x02),
            ("fc 16 AO, second above 4095", struct.pack(">BHHBHH", 16, 0, 2, 4, 7, 9000), 0x03),
            ("fc 8 count 0, bad address", struct.pack(">BHH", 8, 500, 0), 0x01),
        ]
        with socket.create_connection((LOOPBACK, s.port), timeout=10) as sock:
            card_before = s.card_lines()
            for tid, (name, pdu, code) in enumerate(cases):
                with self.subTest(name):
                    self.assertEqual(self.exchange(sock, tid, 1, pdu),
                                     (tid, 1, bytes([pdu[0] | 0x80, code])))
        self.finish(s)
        self.assertEqual(s.card_lines(), card_before)
        self.assertTrue(all(e["moduleRequests"] == 0 and e["reason"] for e in s.of("modbus")))

    def test_idle_clients_are_closed(self):
        """Eight clients that send nothing hold every slot until IdleTimeout
        closes them; then a ninth is served, and a client that keeps asking
        stays connected however long it stays."""
        overrides = test_card_overrides()
        overrides[("Modbus", "IdleTimeout")] = "1"
        s = self.start(overrides=overrides)
        silent = [socket.create_connection((LOOPBACK, s.port), timeout=10) for _ in range(8)]
        try:
            started = time.monotonic()
            # While they are connected, a ninth is refused.
            with socket.create_connection((LOOPBACK, s.port), timeout=10) as extra:
                self.assertEqual(extra.recv(16), b"")
            for sock in silent:
                self.assertEqual(sock.recv(16), b"")  # closed by the server
            waited = time.monotonic() - started
            self.assertGreaterEqual(waited, 0.9)
            self.assertLess(waited, 10)
        finally:
            for sock in silent:
                sock.close()
        c = self.connect(s)
        deadline = time.monotonic() + 2.5
        reads = 0
        while time.monotonic() < deadline:
            self.assertEqual(self.ok(c.read_holding_registers(16, 1, slave=1)).registers, [0x7FFF])
            reads += 1
            time.sleep(0.4)
        c.close()
        end = self.finish(s)
        self.assertEqual(end["idleClosed"], 8)
        closed = [e for e in s.of("modbus-client") if e["state"] == "closed"]
        self.assertEqual([e["reason"] for e in closed if e["reason"] != "disconnected"],
                         ["closed: idle for 1 s"] * 8)
        refused = [e for e in s.of("modbus-client") if e["state"] == "refused"]
        self.assertEqual([e["reason"] for e in refused], ["8 clients are connected"])
        self.assertEqual(end["requests"], reads)

    def test_card_that_does_not_answer_fails_fast(self):
        """Four clients at once against an analog input that never answers
        (the module gives it up after 3 x 600 ms): the analog read gets 0x0B
        within ResponseTimeout + 0.5 s and is taken back from the module,
        whose channel then goes on at once: the three writes queued behind
        it, each sent 20 ms after the one before, are carried out and
        answered within their own ResponseTimeout, and only the analog read
        has a late line."""
        overrides = dead_converter_overrides()
        overrides[("Host", "TimeUnit")] = "10"
        overrides[("Modbus", "ResponseTimeout")] = "500"
        s = self.start(overrides=overrides, before="monitor 0; ")
        first = struct.pack(">BHH", 4, 0, 2)                       # read AI0-AI1
        queued = [struct.pack(">BHH", 6, 0, 111),                  # AO0 <- 111
                  struct.pack(">BHH", 6, 1, 222),                  # AO1 <- 222
                  struct.pack(">BHH", 5, 7, 0xFF00)]               # DO7 on
        socks = [socket.create_connection((LOOPBACK, s.port), timeout=10) for _ in range(4)]
        results = [None] * 4
        try:
            def ask(n, pdu):
                sent = time.monotonic()
                answer = self.exchange(socks[n], n, 1, pdu)
                results[n] = (answer, time.monotonic() - sent)

            threads = []
            for n, pdu in enumerate([first] + queued):
                threads.append(threading.Thread(target=ask, args=(n, pdu)))
                threads[-1].start()
                time.sleep(0.02)  # in this order into the server's queue
            for t in threads:
                t.join(timeout=30)
        finally:
            for sock in socks:
                sock.close()
        answer, seconds = results[0]
        self.assertEqual(answer, (0, 1, bytes([0x84, 0x0B])))
        self.assertLess(seconds, 0.5 + 0.5)
        self.assertGreater(seconds, 0.45, "answered before ResponseTimeout")
        for n, pdu in enumerate(queued, start=1):
            answer, seconds = results[n]
            self.assertEqual(answer, (n, 1, pdu), "client %d" % n)
            self.assertLess(seconds, 0.5, "client %d" % n)
        self.assertIsNotNone(s.wait_for("modbus-late", 10), s.output())
        end = self.finish(s)
        late = s.of("modbus-late")
        self.assertEqual([(e["clientId"], e["exception"], e["driverError"], e["takenBack"],
                           e["transmissions"], e["outcome"]) for e in late],
                         [(1, 0x0B, 0, True, 1, "unknown")])
        self.assertLess(late[0]["timeMs"], 1000)
        log = s.of("modbus")
        self.assertEqual([(e["function"], e["exception"], e["started"], e["moduleRequests"])
                          for e in log],
                         [(4, 0x0B, True, 1), (6, 0, True, 1), (6, 0, True, 1), (5, 0, True, 1)])
        self.assertEqual((end["timedOut"], end["late"], end["moduleTakenBack"]), (1, 1, 1))
        # Each queued write reached the card once, with its own value.
        self.assertEqual([l for l in s.card_lines() if l.startswith("AO")],
                         ["AO0 0", "AO1 0", "AO0 111", "AO1 222"])
        self.assertEqual(s.last_card("DO"), 1 << 7)
        writes = [e for e in s.of("monitor") if e["label"].startswith(("ANALOG OUTPUT", "DIGITAL OUTPUT"))]
        self.assertEqual([(e["label"], e.get("value")) for e in writes],
                         [("ANALOG OUTPUT: Write Request", 111), ("ANALOG OUTPUT: Write Request", 222),
                          ("DIGITAL OUTPUT: Write Request ", 1)])

    def test_a_read_sent_right_after_a_stuck_poll_gets_its_data(self):
        """With the example's timing (ResponseTimeout 1000 ms, reply wait
        600 ms), one client polls an analog input whose converter never
        ends and another sends a digital read 100 ms later: the analog poll
        is answered 0x0B at 1 s, and the digital read, queued behind it, is
        answered with its data within its own ResponseTimeout."""
        overrides = dead_converter_overrides()
        overrides[("Host", "TimeUnit")] = "10"
        s = self.start(overrides=overrides)
        with socket.create_connection((LOOPBACK, s.port), timeout=10) as a, \
                socket.create_connection((LOOPBACK, s.port), timeout=10) as b:
            a.sendall(struct.pack(">HHHB", 1, 0, 6, 1) + struct.pack(">BHH", 4, 0, 1))
            time.sleep(0.1)
            sent = time.monotonic()
            self.assertEqual(self.exchange(b, 2, 1, struct.pack(">BHH", 2, 0, 16)),
                             (2, 1, struct.pack("<BBH", 2, 2, INPUT_PATTERN)))
            self.assertLess(time.monotonic() - sent, 1.0)
            self.assertEqual(self.read_answer(a), (1, 1, bytes([0x84, 0x0B])))
        end = self.finish(s)
        self.assertEqual((end["timedOut"], end["moduleTakenBack"]), (1, 1))

    def start_unread(self):
        """vortan-host serving with its standard output a pipe (read only as
        far as the test chooses) and its standard error collected."""
        directory = tempfile.mkdtemp(dir=self.tmp.name)
        config = make_config(directory, test_card_overrides())
        env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
        proc = subprocess.Popen([HOST_PROGRAM, "--json", "-f", config, "serve", "--listen",
                                 "%s:0" % LOOPBACK], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=env)
        errors = []
        err_reader = threading.Thread(target=lambda: errors.append(proc.stderr.read()))
        err_reader.start()
        return proc, errors, err_reader

    @staticmethod
    def end_unread(proc, err_reader):
        """Whatever the test did, no process is left and the pipes are closed."""
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        err_reader.join(timeout=10)
        proc.stdout.close()
        proc.stderr.close()

    def serving_port(self, proc):
        while True:
            line = proc.stdout.readline()
            self.assertTrue(line, "vortan-host ended before serving")
            event = json.loads(line)
            if event["event"] == "serve":
                return event["port"]

    def test_log_never_stalls_serving(self):
        """Standard output a pipe that nobody reads: 2000 requests are all
        answered; the log drops lines rather than wait, and counts them."""
        proc, errors, err_reader = self.start_unread()
        try:
            port = self.serving_port(proc)
            # From here on nobody reads standard output.
            total = 2000
            with socket.create_connection((LOOPBACK, port), timeout=10) as sock:
                for tid in range(total):
                    if tid % 2 == 0:
                        expected = (tid, 1, struct.pack(">BBH", 3, 2, 0x7FFF))
                        answer = self.exchange(sock, tid, 1, struct.pack(">BHH", 3, 16, 1))
                    else:
                        value = tid % 4096
                        pdu = struct.pack(">BHH", 6, 0, value)
                        expected = (tid, 1, pdu)
                        answer = self.exchange(sock, tid, 1, pdu)
                    self.assertEqual(answer, expected, "request %d" % tid)
                # Read back while the client is still connected: serving
                # ends with it connected, so every log line is accounted for.
                rest = []
                reader = threading.Thread(target=lambda: rest.extend(proc.stdout.readlines()))
                reader.start()
                proc.send_signal(signal.SIGINT)
                rc = proc.wait(timeout=STOP_TIMEOUT)
                reader.join(timeout=10)
        finally:
            self.end_unread(proc, err_reader)
        self.assertEqual(rc, 0, errors)
        events = [json.loads(l) for l in rest]
        names = [e["event"] for e in events]
        self.assertIn("serve-end", names, names[-5:])
        end = events[names.index("serve-end")]
        logged = events[:names.index("serve-end")]
        self.assertEqual(end["requests"], total)
        self.assertGreater(end["logDropped"], 0)
        # Every line was written or counted as dropped: the connection and
        # one line per request.
        self.assertEqual(len(logged) + end["logDropped"], 1 + total)
        # The oldest lines are the ones dropped: the last request is there.
        self.assertEqual(logged[-1]["event"], "modbus")
        self.assertEqual(logged[-1]["function"], 6)

    def test_a_serve_command_opens_its_own_listener(self):
        # The sockets opened before start-up belong to the program's own
        # serve; a serve among the -c commands listens where the
        # configuration says.
        overrides = test_card_overrides()
        overrides[("Modbus", "Address")] = "localhost"
        overrides[("Modbus", "Port")] = "0"
        s = self.start(overrides=overrides,
                       args=["-c", "serve", "serve", "--listen", "%s:0" % LOOPBACK])
        self.assertEqual(s.of("serve")[0]["address"], "localhost")
        s.proc.send_signal(signal.SIGINT)
        deadline = time.monotonic() + START_TIMEOUT
        while len(s.of("serve")) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        serves = s.of("serve")
        self.assertEqual([e["address"] for e in serves], ["localhost", LOOPBACK], s.output())
        self.finish_all(s)

    def finish_all(self, server):
        rc = server.stop()
        self.servers.remove(server)
        self.assertEqual(rc, 0, server.output())
        self.assertEqual(len(server.of("serve-end")), 2, server.output())

    def test_ctrl_c_ends_serving_nobody_reads(self):
        """Standard output a pipe that nobody reads, ever: Ctrl-C still ends
        the program, within the two seconds the log waits for a reader and
        the two the end line waits, and it says so on standard error."""
        proc, errors, err_reader = self.start_unread()
        try:
            port = self.serving_port(proc)
            total = 3000
            with socket.create_connection((LOOPBACK, port), timeout=10) as sock:
                for tid in range(total):
                    answer = self.exchange(sock, tid, 1, struct.pack(">BHH", 3, 16, 1))
                    self.assertEqual(answer, (tid, 1, struct.pack(">BBH", 3, 2, 0x7FFF)))
                started = time.monotonic()
                proc.send_signal(signal.SIGINT)
                rc = proc.wait(timeout=STOP_TIMEOUT)
                took = time.monotonic() - started
        finally:
            self.end_unread(proc, err_reader)
        self.assertEqual(rc, 0, errors)
        self.assertLess(took, 10.0)
        self.assertIn(b"standard output is not read; serving ended after %d Modbus requests"
                      % total, errors[0])

    def test_start_up(self):
        env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
        directory = tempfile.mkdtemp(dir=self.tmp.name)
        card_log = os.path.join(directory, "card.log")

        def run(overrides, *args):
            config = make_config(directory, overrides)
            return subprocess.run([HOST_PROGRAM, "--json", "-f", config, "--card-log", card_log]
                                  + list(args), env=env, capture_output=True, text=True,
                                  timeout=60)

        # A port already taken: exit 2 at once, the driver never started.
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
            taken.bind((LOOPBACK, 0))
            taken.listen(1)
            port = taken.getsockname()[1]
            overrides = test_card_overrides()
            overrides[("Modbus", "Port")] = str(port)
            for how, args in [("--listen", ["serve", "--listen", "%s:%d" % (LOOPBACK, port)]),
                              ("[Modbus] Port", ["serve"])]:
                with self.subTest(how):
                    r = run(overrides, *args)
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertIn("cannot listen on 127.0.0.1:%d: Address already in use" % port,
                                  r.stderr)
                    events = [json.loads(l)["event"] for l in r.stdout.splitlines()]
                    self.assertEqual(events, ["error"])  # no driver, no card, no serve
                    with open(card_log) as f:
                        self.assertEqual(f.read(), "")

        # A card the host library refuses is not served: the program ends at
        # start-up with exit code 3, nothing was answered. (An odd I/O
        # address, which the module refuses, is a configuration error.)
        overrides = test_card_overrides()
        overrides[("VirtualCard", "RefuseLoad")] = "1"
        for args in (["serve", "--listen", "%s:0" % LOOPBACK],
                     ["-c", "serve --listen %s:0" % LOOPBACK]):
            with self.subTest(args=args):
                r = run(overrides, *args)
                self.assertEqual(r.returncode, 3, r.stdout + r.stderr)
                events = [json.loads(l) for l in r.stdout.splitlines()]
                self.assertNotIn("serve", [e["event"] for e in events])
                error = [e for e in events if e["event"] == "error"][0]
                self.assertEqual(error["where"], "start-up")
                self.assertIn("start-up failed", r.stderr)

        # Configuration errors are listed in the order of their lines.
        with open(os.path.join(directory, "bad.ini"), "w") as f:
            f.write("[Modbus]\nIdleTimeout = soon\n[Host]\nTimeUnit = 0\n"
                    "[Modbus]\nLog = loud\nResponseTimeout = 5\n")
        r = subprocess.run([HOST_PROGRAM, "-f", os.path.join(directory, "bad.ini"), "-c", "info"],
                           env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 2)
        numbers = [int(l.split("bad.ini:")[1].split(":")[0]) for l in r.stderr.splitlines()
                   if "bad.ini:" in l]
        # IdleTimeout, TimeUnit, the second [Modbus], Log, ResponseTimeout:
        # not section by section.
        self.assertEqual(numbers, [2, 4, 5, 6, 7], r.stderr)

        # --listen with a host name: every address it gives is loopback.
        s = self.start(args=["serve", "--listen", "localhost:0"])
        serve = s.of("serve")[0]
        self.assertEqual(serve["address"], "localhost")
        self.assertTrue(serve["loopback"])
        self.assertTrue(serve["addresses"])
        self.assertTrue(all(a.startswith(("127.", "[::1]")) for a in serve["addresses"]))
        c = self.connect(s)
        self.assertEqual(self.ok(c.read_discrete_inputs(0, 16, slave=1)).bits[:16],
                         bits_of(INPUT_PATTERN))
        c.close()
        self.finish(s)

    def test_libmodbus_client_with_its_default_unit_id(self):
        client = os.environ.get("VORTAN_LIBMODBUS_CLIENT")
        if not client:
            self.skipTest("VORTAN_LIBMODBUS_CLIENT is not set")
        s = self.start()
        r = subprocess.run([client, str(s.port)], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(r.stdout.splitlines(), [
            "unit 255",
            "discrete inputs 0x%04X" % INPUT_PATTERN,
            "input registers " + " ".join(str(expected_counts(ch)) for ch in range(4)),
            "counter %d" % 0x7FFF,
            "holding registers 1234 0",
            "coils 0x0020",
        ])
        self.finish(s)
        self.assertEqual(s.last_card("AO0"), 1234)
        self.assertEqual(s.last_card("DO"), 0x0020)
        self.assertTrue(all(e["unit"] == 255 and e["result"] == "ok" for e in s.of("modbus")))

    def test_log_levels(self):
        """[Modbus] Log and --log-level choose the lines; the start-up and end
        lines are always written, and the counts do not depend on the level."""
        cases = [
            ("errors", [], ["modbus"], [0x02]),
            ("requests", ["--log-level", "none"], [], []),
            ("requests", ["--log-level", "connections"],
             ["modbus-client", "modbus", "modbus-client"], [0x02]),
            # Given twice (the gateway's unit and the administrator's
            # options): the last one wins.
            ("requests", ["--log-level", "none", "--log-level", "connections"],
             ["modbus-client", "modbus", "modbus-client"], [0x02]),
            ("none", ["--log-level", "requests"], ["modbus-client", "modbus", "modbus",
                                                   "modbus-client"], [0, 0x02]),
        ]
        for level, args, events, exceptions in cases:
            with self.subTest(level=level, args=args):
                overrides = test_card_overrides()
                overrides[("Modbus", "Log")] = level
                s = self.start(overrides=overrides,
                               args=["serve", "--listen", "%s:0" % LOOPBACK] + args)
                self.assertEqual(s.of("serve")[0]["log"], args[-1] if args else level)
                c = self.connect(s)
                self.ok(c.read_coils(0, 16, slave=1))
                self.assertEqual(self.exception_code(c.read_coils(16, 1, slave=1)), 0x02)
                c.close()
                time.sleep(0.3)  # the server sees the client go
                end = self.finish(s)
                names = [e["event"] for e in s.events]
                served = names[names.index("serve") + 1:names.index("serve-end")]
                self.assertEqual(served, events)
                self.assertEqual([e["exception"] for e in s.of("modbus")], exceptions)
                self.assertEqual((end["requests"], end["exceptions"]), (2, 1))


    # --- Outputs that block or vanish ---------------------------------------

    def start_with_streams(self, stdout, stderr, args, overrides=None, text=False):
        """vortan-host with the given standard output and error (PIPE, a file
        object, ...) on the test card."""
        directory = tempfile.mkdtemp(dir=self.tmp.name)
        config = make_config(directory, overrides or test_card_overrides())
        env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
        return subprocess.Popen([HOST_PROGRAM, "-f", config] + args, stdout=stdout,
                                stderr=stderr, env=env, text=text)

    def test_standard_error_nobody_reads(self):
        """Standard error a pipe that nobody reads, and every request a driver
        error that the host library reports there (the channel is closed
        before serving): 3,000 requests are all answered 0x04; the lines for
        standard error are dropped and counted, not waited for."""
        proc = self.start_with_streams(subprocess.PIPE, subprocess.PIPE,
                                       ["--json", "-c", "close; serve --listen %s:0" % LOOPBACK])
        rest = []
        try:
            port = self.serving_port(proc)
            # Standard output is read all along; standard error never.
            reader = threading.Thread(target=lambda: rest.extend(proc.stdout.readlines()))
            reader.start()
            total = 3000
            with socket.create_connection((LOOPBACK, port), timeout=10) as sock:
                for tid in range(total):
                    answer = self.exchange(sock, tid % 65536, 1, struct.pack(">BHH", 2, 0, 16))
                    self.assertEqual(answer, (tid % 65536, 1, bytes([0x82, 0x04])),
                                     "request %d" % tid)
            proc.send_signal(signal.SIGINT)
            rc = proc.wait(timeout=STOP_TIMEOUT)
            reader.join(timeout=10)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stdout.close()
            proc.stderr.close()
        self.assertEqual(rc, 0)
        end = [json.loads(l) for l in rest if b'"serve-end"' in l][0]
        self.assertEqual((end["requests"], end["exceptions"]), (total, total))
        self.assertGreater(end["errorLinesDropped"], 0)
        self.assertEqual(end["logDropped"], 0)

    def test_terminal_on_hold(self):
        """Standard output and error a terminal that shows nothing (Ctrl-S,
        here a pseudo-terminal whose other side is never read), every
        request a driver error reported on standard error: 3,000 requests
        are all answered, and Ctrl-C still ends the program."""
        master, slave = os.openpty()
        try:
            proc = self.start_with_streams(slave, slave,
                                           ["-c", "close; serve --listen %s:0" % LOOPBACK])
            os.close(slave)
            slave = None
            try:
                port = wait_for_listening_port(proc.pid, START_TIMEOUT)
                self.assertIsNotNone(port, "vortan-host did not start serving")
                total = 3000
                with socket.create_connection((LOOPBACK, port), timeout=10) as sock:
                    for tid in range(total):
                        answer = self.exchange(sock, tid % 65536, 1,
                                               struct.pack(">BHH", 2, 0, 16))
                        self.assertEqual(answer, (tid % 65536, 1, bytes([0x82, 0x04])),
                                         "request %d" % tid)
                proc.send_signal(signal.SIGINT)
                rc = proc.wait(timeout=STOP_TIMEOUT)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
        finally:
            if slave is not None:
                os.close(slave)
            os.close(master)
        self.assertEqual(rc, 0)

    def test_message_boxes_are_square(self):
        """With Debug set the module shows a box at every start-up step: on
        standard error every line of a box is as wide as its borders."""
        overrides = test_card_overrides()
        overrides[("VORTAN", "Debug")] = "1"
        proc = self.start_with_streams(subprocess.PIPE, subprocess.PIPE,
                                       ["serve", "--listen", "%s:0" % LOOPBACK],
                                       overrides=overrides)
        try:
            for line in proc.stdout:
                if line.startswith(b"serving Modbus"):
                    break
            proc.send_signal(signal.SIGINT)
            _, errors = proc.communicate(timeout=STOP_TIMEOUT)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        boxes, box = [], None
        for line in errors.decode().splitlines():
            if line.startswith("+-- VORTAN"):
                box = [line]
            elif box is not None:
                box.append(line)
                if line.startswith("+-"):
                    boxes.append(box)
                    box = None
        self.assertIn("| OpenChannel   ok", "\n".join(sum(boxes, [])))
        for box in boxes:
            self.assertEqual({len(l) for l in box}, {len(box[-1])}, "\n".join(box))

    def test_standard_output_a_file_keeps_every_line(self):
        """Standard output a plain file, four clients with 16 requests always
        outstanding for three seconds: a file always takes its lines, so
        there is one log line for every request and none is counted as
        dropped."""
        out_path = os.path.join(self.tmp.name, "serve.log")
        with open(out_path, "w") as out:
            # Text: the cheapest lines to make, the most to write.
            proc = self.start_with_streams(out, subprocess.DEVNULL,
                                           ["serve", "--listen", "%s:0" % LOOPBACK])
        try:
            port = None
            deadline = time.monotonic() + START_TIMEOUT
            while port is None and time.monotonic() < deadline:
                with open(out_path) as f:
                    for line in f:
                        if line.startswith("serving Modbus TCP on 127.0.0.1:"):
                            port = int(line.split(" (")[0].rsplit(":", 1)[1])
                time.sleep(0.05)
            self.assertIsNotNone(port, "vortan-host did not start serving")
            sent = [0] * 4
            pdu = struct.pack(">BHH", 2, 0, 16)

            def load(n):
                depth, answered = 16, 0
                frame = lambda tid: struct.pack(">HHHB", tid % 65536, 0, len(pdu) + 1, 1) + pdu
                with socket.create_connection((LOOPBACK, port), timeout=10) as sock:
                    sock.sendall(b"".join(frame(t) for t in range(depth)))
                    sent[n] = depth
                    stop_at = time.monotonic() + 3.0
                    while answered < sent[n]:
                        if self.read_answer(sock) is None:
                            return
                        answered += 1
                        if time.monotonic() < stop_at:
                            sock.sendall(frame(sent[n]))
                            sent[n] += 1

            threads = [threading.Thread(target=load, args=(n,)) for n in range(4)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(timeout=60)
            time.sleep(0.3)  # the server sees the clients go
            proc.send_signal(signal.SIGINT)
            rc = proc.wait(timeout=STOP_TIMEOUT)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.assertEqual(rc, 0)
        with open(out_path) as f:
            lines = f.read().splitlines()
        end = [l for l in lines if l.startswith("serving ended by Ctrl-C: ")]
        self.assertEqual(len(end), 1, lines[-3:])
        self.assertTrue(end[0].startswith("serving ended by Ctrl-C: %d Modbus requests" % sum(sent)), end)
        self.assertIn("; 0 log lines dropped", end[0])
        self.assertEqual(len([l for l in lines if l.startswith("modbus #")]), sum(sent))

    def test_output_that_cannot_be_written_says_why(self):
        """Standard output /dev/full: every write fails (no space left). The
        requests are answered, and the end, on standard error, says the
        output could not be written, not that nobody read it."""
        with open("/dev/full", "w") as full:
            proc = self.start_with_streams(full, subprocess.PIPE,
                                           ["-c", "serve --listen %s:0" % LOOPBACK])
        try:
            # The start-up line is lost too: the port is found from outside.
            port = wait_for_listening_port(proc.pid, START_TIMEOUT)
            self.assertIsNotNone(port, "vortan-host did not start serving")
            with socket.create_connection((LOOPBACK, port), timeout=10) as sock:
                for tid in range(50):
                    self.assertEqual(self.exchange(sock, tid, 1, struct.pack(">BHH", 3, 16, 1)),
                                     (tid, 1, struct.pack(">BBH", 3, 2, 0x7FFF)))
            proc.send_signal(signal.SIGINT)
            _, errors = proc.communicate(timeout=STOP_TIMEOUT)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.assertIn(b"standard output could not be written: No space left on device; "
                      b"serving ended after 50 Modbus requests", errors)

    def test_reader_of_the_output_gone(self):
        """A script learns the port as `serve | grep -m1 "serving Modbus"`
        does and stops reading; one request, SIGTERM: serving ends as usual
        (exit 0, not killed by SIGPIPE) and standard error gives the end."""
        proc = self.start_with_streams(subprocess.PIPE, subprocess.PIPE,
                                       ["serve", "--listen", "%s:0" % LOOPBACK])
        try:
            port = None
            while port is None:
                line = proc.stdout.readline()
                self.assertTrue(line, "vortan-host ended before serving")
                if line.startswith(b"serving Modbus"):
                    port = int(line.split(b" (")[0].rsplit(b":", 1)[1])
            proc.stdout.close()  # as grep -m1 does after its line
            with socket.create_connection((LOOPBACK, port), timeout=10) as sock:
                self.assertEqual(self.exchange(sock, 1, 1, struct.pack(">BHH", 3, 16, 1)),
                                 (1, 1, struct.pack(">BBH", 3, 2, 0x7FFF)))
            proc.send_signal(signal.SIGTERM)
            _, errors = proc.communicate(timeout=STOP_TIMEOUT)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.assertEqual(proc.returncode, 0, errors)
        self.assertIn(b"reader has gone; serving ended after 1 Modbus requests", errors)

    # --- A stuck point ---------------------------------------------------------

    def test_stuck_point_does_not_fail_the_others(self):
        """The A/D converter never ends (each attempt 600 ms, given up after
        1.8 s): an analog read is answered 0x0B at ResponseTimeout and taken
        back from the module, so that a digital read and a coil write sent
        right after that answer get their data within their own limit."""
        overrides = dead_converter_overrides()
        overrides[("Host", "TimeUnit")] = "10"
        overrides[("Modbus", "ResponseTimeout")] = "700"
        s = self.start(overrides=overrides)
        with socket.create_connection((LOOPBACK, s.port), timeout=10) as sock:
            self.assertEqual(self.exchange(sock, 1, 1, struct.pack(">BHH", 4, 0, 1)),
                             (1, 1, bytes([0x84, 0x0B])))
            sent = time.monotonic()
            self.assertEqual(self.exchange(sock, 2, 1, struct.pack(">BHH", 2, 0, 16)),
                             (2, 1, struct.pack("<BBH", 2, 2, INPUT_PATTERN)))
            self.assertLess(time.monotonic() - sent, 0.7)
            self.assertEqual(self.exchange(sock, 3, 1, struct.pack(">BHH", 5, 4, 0xFF00)),
                             (3, 1, struct.pack(">BHH", 5, 4, 0xFF00)))
        end = self.finish(s)
        late = s.of("modbus-late")
        self.assertEqual([(e["function"], e["takenBack"], e["transmissions"], e["outcome"])
                          for e in late], [(4, True, 2, "unknown")])
        self.assertEqual(end["moduleTakenBack"], 1)
        self.assertEqual(s.last_card("DO"), 1 << 4)

    def test_late_line_tells_how_a_write_ended(self):
        """Two analog reads left pending by the prompt hold the module (3.6 s
        with the converter stuck); a coil write queued behind them is
        answered 0x0B at ResponseTimeout and taken back before it was sent:
        the late line says it was not carried out, and the card never gets it."""
        overrides = dead_converter_overrides()
        overrides[("Host", "TimeUnit")] = "10"
        s = self.start(overrides=overrides, before="read AI 0 &; read AI 1 &; ")
        started = time.monotonic()
        with socket.create_connection((LOOPBACK, s.port), timeout=10) as sock:
            self.assertEqual(self.exchange(sock, 1, 1, struct.pack(">BHH", 5, 3, 0xFF00)),
                             (1, 1, bytes([0x85, 0x0B])))
            late = s.wait_for("modbus-late", 10)
            self.assertIsNotNone(late, s.output())
            # Once the prompt's reads were given up, the coil reads back off.
            time.sleep(max(0.0, 4.2 - (time.monotonic() - started)))
            self.assertEqual(self.exchange(sock, 2, 1, struct.pack(">BHH", 1, 3, 1)),
                             (2, 1, bytes([1, 1, 0])))
        # The prompt's two reads failed: exit code 1.
        self.assertEqual(s.stop(), 1, s.output())
        self.servers.remove(s)
        self.assertEqual((late["takenBack"], late["transmissions"], late["outcome"],
                          late["driverError"]), (True, 0, "not carried out", 0))
        self.assertFalse([l for l in s.card_lines() if l.startswith("DO") and int(l.split()[1], 0)])

    # --- Clients that misbehave ------------------------------------------------

    def test_half_closed_client_gets_its_answer(self):
        """Requests sent and then the sending side closed (shutdown(SHUT_WR),
        as nc -N does) while the first is slow (the converter is stuck, given
        up after 180 ms): both answers still go out, then the server closes."""
        s = self.start(overrides=dead_converter_overrides())
        with socket.create_connection((LOOPBACK, s.port), timeout=10) as sock:
            sock.sendall(struct.pack(">HHHBBHH", 8, 0, 6, 1, 4, 0, 1) +
                         struct.pack(">HHHBBHH", 9, 0, 6, 1, 3, 16, 1))
            sock.shutdown(socket.SHUT_WR)
            self.assertEqual(self.read_answer(sock), (8, 1, bytes([0x84, 0x0B])))
            self.assertEqual(self.read_answer(sock), (9, 1, struct.pack(">BBH", 3, 2, 0x7FFF)))
            self.assertEqual(sock.recv(16), b"")
        end = self.finish(s)
        self.assertEqual((end["requests"], end["dropped"]), (2, 0))

    def test_trickling_client_is_idle(self):
        """A client that sends one byte now and then but never a whole request
        is idle: it is closed after IdleTimeout like a silent one."""
        overrides = test_card_overrides()
        overrides[("Modbus", "IdleTimeout")] = "1"
        s = self.start(overrides=overrides)
        with socket.create_connection((LOOPBACK, s.port), timeout=10) as sock:
            started = time.monotonic()
            closed = False
            header = struct.pack(">HHHBBHH", 1, 0, 6, 1, 3, 16, 1)
            for byte in header[:5]:
                try:
                    sock.sendall(bytes([byte]))
                except OSError:
                    closed = True
                    break
                sock.settimeout(0.4)
                try:
                    if sock.recv(16) == b"":
                        closed = True
                        break
                except socket.timeout:
                    pass
            self.assertTrue(closed, "a trickling client kept its place")
            self.assertLess(time.monotonic() - started, 2.0)
        end = self.finish(s)
        self.assertEqual(end["idleClosed"], 1)

    def test_client_gone_with_requests_queued(self):
        """A client sends 16 slow requests (the converter is stuck) and resets
        the connection: the first answer cannot be sent, and the log says how
        many of its requests are really still carried out (the other 15), in
        libmodbus's words when libmodbus reports the failure."""
        s = self.start(overrides=dead_converter_overrides())
        sock = socket.create_connection((LOOPBACK, s.port), timeout=10)
        pdu = struct.pack(">BHH", 4, 0, 1)
        sock.sendall(b"".join(struct.pack(">HHHB", t, 0, len(pdu) + 1, 1) + pdu
                              for t in range(16)))
        time.sleep(0.05)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.close()  # a reset
        deadline = time.monotonic() + 20
        while len(s.of("modbus")) < 16 and time.monotonic() < deadline:
            time.sleep(0.1)
        self.finish(s)
        closed = [e for e in s.of("modbus-client") if e["state"] == "closed"]
        self.assertEqual(len(closed), 1, s.output())
        self.assertEqual(closed[0]["pending"], 15, closed[0])
        self.assertNotIn("Unknown error", closed[0]["reason"])

    def test_out_of_descriptors(self):
        """The process's descriptor limit lowered so that one client fits:
        a second connection cannot be accepted and waits in the backlog;
        the loop backs off instead of spinning (its CPU over one second
        stays low), says so once, and serves the waiting client as soon as
        the first has gone."""
        s = self.start()
        pid = s.proc.pid
        # The log writer opens its descriptors just after the start-up line.
        c = self.connect(s)
        self.ok(c.read_holding_registers(16, 1, slave=1))
        c.close()
        time.sleep(0.3)  # the server sees the client go
        used = len(os.listdir("/proc/%d/fd" % pid))
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (used + 1, used + 1))

        def cpu_seconds():
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

        first = socket.create_connection((LOOPBACK, s.port), timeout=10)
        second = socket.create_connection((LOOPBACK, s.port), timeout=10)
        try:
            self.assertEqual(self.exchange(first, 1, 1, struct.pack(">BHH", 3, 16, 1)),
                             (1, 1, struct.pack(">BBH", 3, 2, 0x7FFF)))
            before = cpu_seconds()
            time.sleep(1.0)
            self.assertLess(cpu_seconds() - before, 0.3, "the loop spins")
            first.close()
            self.assertEqual(self.exchange(second, 2, 1, struct.pack(">BHH", 3, 16, 1)),
                             (2, 1, struct.pack(">BBH", 3, 2, 0x7FFF)))
        finally:
            first.close()
            second.close()
        self.finish(s)
        warnings = [e["text"] for e in s.of("modbus-warning")]
        self.assertEqual(warnings, ["cannot accept a connection: Too many open files; "
                                    "new connections wait until a descriptor is free"])

    def test_client_that_never_reads(self):
        """A client that keeps sending and never reads its answers fills the
        connection; it is closed with libmodbus's reason in words, however
        the last answer was cut."""
        overrides = test_card_overrides()
        s = self.start(overrides=overrides)
        pdu = struct.pack(">BHH", 4, 0, 16)  # the longest answer of the map
        frame = struct.pack(">HHHB", 1, 0, len(pdu) + 1, 1) + pdu
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.connect((LOOPBACK, s.port))
        sock.setblocking(False)
        deadline = time.monotonic() + 20
        try:
            while time.monotonic() < deadline and not [
                    e for e in s.of("modbus-client") if e["state"] == "closed"]:
                try:
                    sock.send(frame * 64)
                except BlockingIOError:
                    time.sleep(0.01)
                except OSError:
                    break
        finally:
            sock.close()
        self.finish(s)
        closed = [e for e in s.of("modbus-client") if e["state"] == "closed"]
        self.assertEqual(len(closed), 1, s.output())
        self.assertTrue(closed[0]["reason"].startswith("lost while answering: "), closed[0])
        self.assertNotIn("Unknown error", closed[0]["reason"])

if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
