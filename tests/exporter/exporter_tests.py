#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""ravelto-exporter as a process: against scripted peers, scraped by a real Prometheus.

    exporter_tests.py PATH_TO_RAVELTO_EXPORTER [unittest names...]

Everything stays on loopback. Every process is killed and reaped, every wait
and every loop has a deadline. Exits 77 (skipped) when the program was not
built, or when a test needs Prometheus and it is not installed.
"""
import heapq
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import namespaces  # noqa: E402
import program_tests  # noqa: E402
from program_tests import REPLY, REQUEST, WAIT, free_port  # noqa: E402
from prometheus import Prometheus  # noqa: E402

EXPORTER = ""
PROJECT_VERSION = os.environ.get("RAVELTO_PROJECT_VERSION", "")


def fetch(url, timeout=WAIT):
    with urllib.request.urlopen(url, timeout=timeout) as response:
        return response.status, response.headers.get("Content-Type", ""), response.read().decode()


def samples(text):
    """The scrape's samples as {(name, frozenset(labels)): value}."""
    found = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        series, value = line.rsplit(" ", 1)
        name, _, labels = series.partition("{")
        pairs = frozenset(tuple(p.split("=", 1)) for p in labels.rstrip("}").split(",") if p)
        found[(name, frozenset((k, v.strip('"')) for k, v in pairs))] = float(value)
    return found


def value(scrape, name, **labels):
    return scrape.get((name, frozenset(labels.items())))


class Peer(threading.Thread):
    """A scripted peer on 127.0.0.1: answers requests after a delay, or drops
    the ones its rule picks, and counts what it did. Stops by itself. On a
    bound socket of its own, or one given (from a network namespace)."""

    def __init__(self, delay=0.0, drop=lambda number: False, lifetime=60.0, sock=None):
        super().__init__(daemon=True)
        self.sock = sock if sock is not None else program_tests.udp_socket()
        self.port = self.sock.getsockname()[1]
        self.delay, self.drop, self.lifetime = delay, drop, lifetime
        self.first = None  # when the first request came, on the monotonic clock
        self.requests = 0
        self.dropped = 0
        self.stopping = threading.Event()
        self.start()

    def run(self):
        pending = []  # (due, data, source)
        end = time.monotonic() + self.lifetime
        while not self.stopping.is_set() and time.monotonic() < end:
            timeout = 0.05
            if pending:
                timeout = max(0.0, min(timeout, pending[0][0] - time.monotonic()))
            ready, _, _ = select.select([self.sock], [], [], timeout)
            if ready:
                data, source = self.sock.recvfrom(64)
                if len(data) == 5 and data[0] == REQUEST:
                    if self.first is None:
                        self.first = time.monotonic()
                    self.requests += 1
                    if self.drop(self.requests):
                        self.dropped += 1
                    else:
                        heapq.heappush(pending, (time.monotonic() + self.delay, data, source))
            while pending and pending[0][0] <= time.monotonic():
                _, data, source = heapq.heappop(pending)
                self.sock.sendto(bytes([REPLY]) + data[1:], source)
        self.sock.close()

    def stop(self):
        self.stopping.set()
        self.join(WAIT)


class Exporter(program_tests.Process):
    """One ravelto-exporter process on loopback, killed and reaped whatever happens."""

    def __init__(self, *args, listen_port=None, path="/metrics"):
        self.path = path
        self.listen_port = listen_port or free_port(socket.SOCK_STREAM)
        self.url = "http://127.0.0.1:%d" % self.listen_port
        super().__init__(EXPORTER, "--web.listen-address", "127.0.0.1:%d" % self.listen_port,
                         "--web.telemetry-path", path, *args)

    def scrape(self, path=None):
        path = path or self.path
        deadline = time.monotonic() + WAIT
        while True:
            try:
                return fetch(self.url + path)[2]
            except OSError:
                if time.monotonic() > deadline or self.process.poll() is not None:
                    raise
                time.sleep(0.05)

    def wait_for(self, predicate, limit=15.0):
        """Scrapes until predicate(samples) holds; returns the last samples."""
        deadline = time.monotonic() + limit
        while True:
            found = samples(self.scrape())
            if predicate(found) or time.monotonic() > deadline:
                return found
            time.sleep(0.2)

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        out, err = self.process.communicate(timeout=WAIT)
        return self.process.returncode, out, err


class ExporterTests(unittest.TestCase):
    def test_bad_input(self):
        """Each bad input: one line on standard error, status 2, nothing started."""
        held_tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        held_tcp.bind(("127.0.0.1", 0))
        held_tcp.listen()
        held_udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        held_udp.bind(("0.0.0.0", 0))
        folder = tempfile.mkdtemp(prefix="ravelto-exporter-")
        bad_file = os.path.join(folder, "bad")
        with open(bad_file, "w") as f:
            f.write("# fine\n127.0.0.1:7\nnot a target\n")
        free = "127.0.0.1:%d" % free_port(socket.SOCK_STREAM)
        cases = [
            ("not HOST:PORT", ["127.0.0.1"], "not HOST:PORT"),
            ("name but no port", ["a=127.0.0.1"], "not HOST:PORT"),
            ("port out of range", ["127.0.0.1:65536"], "not a number from 1 to 65535"),
            ("port zero", ["127.0.0.1:0"], "not a number from 1 to 65535"),
            ("port not a number", ["127.0.0.1:x7"], "not a number from 1 to 65535"),
            ("same name twice", ["a=127.0.0.1:7", "a=127.0.0.1:8"], "given twice"),
            ("no targets", [], "no targets"),
            ("missing targets file", ["--targets-file", os.path.join(folder, "none")],
             "No such file"),
            ("targets file is a folder", ["--targets-file", folder], "Is a directory"),
            ("bad line in targets file", ["--targets-file", bad_file], "line 3"),
            ("listen port held", ["--web.listen-address",
                                  "127.0.0.1:%d" % held_tcp.getsockname()[1], "127.0.0.1:7"],
             "cannot listen"),
            ("listen address without port", ["--web.listen-address", "127.0.0.1", "127.0.0.1:7"],
             "listen address"),
            ("receive port held", ["--web.listen-address", free, "-r", held_udp.getsockname()[1],
                                   "127.0.0.1:7"], "cannot bind UDP port"),
            ("timeout out of range", ["--timeout", "0", "127.0.0.1:7"], "--timeout"),
            ("buckets not increasing", ["--histogram.buckets", "0.1,0.01", "127.0.0.1:7"],
             "increase"),
            ("telemetry path", ["--web.telemetry-path", "metrics", "127.0.0.1:7"], "must start"),
            # The command line's grammar: no group, broadcast or unspecified address, and a
            # text whose last part is all digits is an address or nothing.
            ("multicast", ["224.0.0.1:7000"], "a multicast group"),
            ("multicast, widest", ["239.255.0.1:7000"], "a multicast group"),
            ("broadcast", ["255.255.255.255:7000"], "a broadcast address"),
            ("unspecified", ["0.0.0.0:7000"], "0.0.0.0, which cannot be sent to"),
            ("IPv6 unspecified", ["[::]:7000"], "::, which cannot be sent to"),
            ("IPv6 multicast", ["[ff02::1]:7000"], "a multicast group"),
            ("three parts", ["1.2.3:7000"], '"1.2.3", that is neither'),
            ("part above 255", ["256.1.1.1:7000"], "that is neither"),
            ("five parts", ["1.2.3.4.5:7000"], "that is neither"),
            ("hexadecimal part", ["0x7f.0.0.1:7000"], "that is neither"),
            ("two parts", ["127.4:7000"], "that is neither"),
            ("newline in a target", ["peer\n--- forged ---:7000"], '"peer\\n--- forged ---:7000"'),
            ("IPv6 without brackets", ["::1:7000"], "brackets"),
            # One rule for every number, as the command-line program has it.
            ("timeout in hexadecimal", ["--timeout", "0x2", "127.0.0.1:7"], 'got "0x2"'),
            ("timeout with a blank", ["--timeout", " 2", "127.0.0.1:7"], 'got " 2"'),
            ("timeout with an exponent", ["--timeout", "2e0", "127.0.0.1:7"], 'got "2e0"'),
        ]
        try:
            for name, args, text in cases:
                with self.subTest(name):
                    started = time.monotonic()
                    process = subprocess.run([EXPORTER, *map(str, args)], capture_output=True,
                                             text=True, timeout=WAIT)
                    self.assertEqual(process.returncode, 2)
                    self.assertEqual(process.stdout, "")
                    self.assertEqual(len(process.stderr.splitlines()), 1, process.stderr)
                    # The command line's errors name the program; once it runs, its log
                    # says why it cannot start.
                    self.assertTrue(process.stderr.startswith("ravelto-exporter: ") or
                                    re.match(r"ts=\S+ level=error msg=", process.stderr),
                                    process.stderr)
                    self.assertIn(text, process.stderr)
                    self.assertLess(time.monotonic() - started, WAIT)
        finally:
            held_tcp.close()
            held_udp.close()
            shutil.rmtree(folder, ignore_errors=True)

    def test_lost_output(self):
        """Help or version that cannot be written is an error, as for the command-line program."""
        for args in (["--help"], ["--version"]):
            with self.subTest(args=args), open("/dev/full", "w") as full:
                result = subprocess.run([EXPORTER, *args], stdout=full, stderr=subprocess.PIPE,
                                        text=True, timeout=WAIT)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stderr,
                                 "ravelto-exporter: standard output could not be written\n")

    def test_leading_zeros_are_decimal(self):
        """0127.000.000.001 is 127.0.0.1, as for the command-line program, never octal 87.0.0.1."""
        peer = Peer()
        try:
            with Exporter("p=0127.000.000.001:%d" % peer.port) as e:
                found = e.wait_for(lambda s: (value(s, "ravelto_replies_total", target="p",
                                                    kind="ok") or 0) >= 1)
                self.assertGreaterEqual(value(found, "ravelto_replies_total", target="p",
                                              kind="ok"), 1)
                status, _, err = e.stop()
            self.assertEqual(status, 0)
            # Nothing to say but the log's start and stop.
            self.assertEqual([line for line in err.splitlines() if " level=info " not in line],
                             [], err)
        finally:
            peer.stop()

    def test_fan_out_targets(self):
        """A local network's broadcast address is refused at the start, as the command-line
        program refuses it; in a network namespace of its own, so nothing could leave."""
        if os.geteuid() != 0:
            self.skipTest("needs root for a network namespace")
        folder = tempfile.mkdtemp(prefix="ravelto-exporter-")
        path = os.path.join(folder, "targets")
        with open(path, "w") as f:
            f.write("127.0.0.1:7\nnet=10.77.0.255:7\n")
        try:
            for args in (["10.77.0.255:7"], ["--targets-file", path]):
                with self.subTest(args=args):
                    result = subprocess.run(
                        namespaces.alone(namespaces.LOCAL_NETWORK, EXPORTER,
                                         "--web.listen-address",
                                         "127.0.0.1:%d" % free_port(socket.SOCK_STREAM), *args),
                        capture_output=True, text=True, timeout=WAIT)
                    self.assertEqual(result.returncode, 2, result)
                    self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                    # On the command line a usage line, from the file a log line that
                    # quotes the reason.
                    self.assertIn('"10.77.0.255", that is a broadcast address',
                                  result.stderr.replace('\\"', '"'))
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def test_answers_only_requests_sent_to_this_host(self):
        """Requests to a local network's broadcast address, the limited broadcast and the
        all-hosts group draw no answer; one to the exporter's own address does. In a network
        namespace of its own with one local network, so nothing could leave."""
        if os.geteuid() != 0:
            self.skipTest("needs root for a network namespace")
        script = r"""
import socket, struct, subprocess, sys, time
exporter = subprocess.Popen([sys.argv[1], "--web.listen-address", "127.0.0.1:%s" % sys.argv[2],
                             "-r", sys.argv[3], "127.0.0.1:9"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
try:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("10.77.0.1"))
    s.bind(("10.77.0.1", 0))
    s.settimeout(0.2)
    port = int(sys.argv[3])
    answered = {}
    # Until the exporter is up, the request to its own address goes unanswered too.
    for attempt in range(50):
        s.sendto(struct.pack("<BI", 0, 1), ("10.77.0.1", port))
        try:
            if s.recv(64) == struct.pack("<BI", 1, 1):
                break
        except socket.timeout:
            pass
    for stamp, to in ((2, "10.77.0.255"), (3, "255.255.255.255"), (4, "224.0.0.1"),
                      (5, "10.77.0.1")):
        s.sendto(struct.pack("<BI", 0, stamp), (to, port))
    end = time.monotonic() + 1.5
    while time.monotonic() < end:
        try:
            data = s.recv(64)
        except socket.timeout:
            continue
        kind, stamp = struct.unpack("<BI", data)
        if stamp != 1:  # the start's requests may draw late answers
            answered[stamp] = answered.get(stamp, 0) + 1
    print(" ".join("%d:%d" % item for item in sorted(answered.items())))
finally:
    exporter.kill()
    exporter.wait(timeout=5)
"""
        result = subprocess.run(
            namespaces.alone(namespaces.LOCAL_NETWORK, sys.executable, "-c", script, EXPORTER,
                             free_port(socket.SOCK_STREAM), free_port()),
            capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)
        # Only the request to its own address, once.
        self.assertEqual(result.stdout.strip(), "5:1", result.stdout)

    def test_help_and_version(self):
        """-h names the Prometheus flags; --version is the project's version."""
        process = subprocess.run([EXPORTER, "-h"], capture_output=True, text=True, timeout=WAIT)
        self.assertEqual((process.returncode, process.stderr), (0, ""))
        for flag in ("--web.listen-address", "--web.telemetry-path", "--targets-file",
                     "--timeout", "--histogram.buckets", ":10190"):
            self.assertIn(flag, process.stdout)
        process = subprocess.run([EXPORTER, "--version"], capture_output=True, text=True,
                                 timeout=WAIT)
        self.assertTrue(PROJECT_VERSION, "RAVELTO_PROJECT_VERSION is not set")
        self.assertEqual((process.returncode, process.stdout), (0, PROJECT_VERSION + "\n"))

    def test_landing_page_and_metrics_that_promtool_accepts(self):
        """/ links to the metrics; the metrics pass promtool check metrics."""
        peer = Peer()
        try:
            with Exporter("p=127.0.0.1:%d" % peer.port, path="/probe") as e:
                e.scrape()  # up
                status, kind, page = fetch(e.url + "/")
                self.assertEqual(status, 200)
                self.assertIn("text/html", kind)
                self.assertIn('href="/probe"', page)
                found = e.wait_for(lambda s: (value(s, "ravelto_replies_total", target="p",
                                                    kind="ok") or 0) >= 1)
                self.assertGreaterEqual(value(found, "ravelto_replies_total", target="p", kind="ok"), 1)
                self.assertEqual([v for (name, labels), v in found.items()
                                  if name == "ravelto_build_info" and
                                  ("version", PROJECT_VERSION) in labels], [1])
                self.assertEqual(value(found, "ravelto_target_resolved", target="p"), 1)
                check = subprocess.run(["promtool", "check", "metrics"], input=e.scrape("/probe"),
                                       capture_output=True, text=True, timeout=30)
                self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
                self.assertEqual(check.stdout + check.stderr, "")
                status, _, _ = e.stop()
                self.assertEqual(status, 0)
        finally:
            peer.stop()

    def test_unresolvable_target_is_reported_and_the_others_go_on(self):
        """A name that does not resolve: one line on standard error, a 0 in the metric, retried."""
        peer = Peer()
        try:
            with Exporter("ghost=no-such-host.invalid:7", "good=127.0.0.1:%d" % peer.port) as e:
                found = e.wait_for(lambda s: (value(s, "ravelto_replies_total", target="good",
                                                    kind="ok") or 0) >= 2)
                self.assertGreaterEqual(value(found, "ravelto_replies_total", target="good",
                                              kind="ok"), 2)
                self.assertEqual(value(found, "ravelto_target_resolved", target="ghost"), 0)
                self.assertEqual(value(found, "ravelto_requests_sent_total", target="ghost"), 0)
                status, _, err = e.stop()
            self.assertEqual(status, 0)
            lines = [line for line in err.splitlines() if " level=info " not in line]
            self.assertEqual(len(lines), 1, err)
            self.assertIn(' level=warn msg="target \\"ghost\\": no-such-host.invalid does not '
                          'resolve', lines[0])
        finally:
            peer.stop()

    def test_sighup_rereads_the_targets_file(self):
        """New targets start, removed ones stop and their series go, kept ones keep counting."""
        kept, removed, added = Peer(), Peer(), Peer()
        folder = tempfile.mkdtemp(prefix="ravelto-exporter-")
        path = os.path.join(folder, "targets")
        try:
            with open(path, "w") as f:
                f.write("# two to begin with\nkept=127.0.0.1:%d\nremoved=127.0.0.1:%d  # goes\n"
                        % (kept.port, removed.port))
            with Exporter("--targets-file", path) as e:
                before = e.wait_for(lambda s: (value(s, "ravelto_requests_sent_total",
                                                     target="kept") or 0) >= 2)
                kept_before = value(before, "ravelto_requests_sent_total", target="kept")
                self.assertIsNotNone(value(before, "ravelto_requests_sent_total", target="removed"))
                with open(path, "w") as f:
                    f.write("kept=127.0.0.1:%d\nadded=127.0.0.1:%d\n" % (kept.port, added.port))
                e.process.send_signal(signal.SIGHUP)
                after = e.wait_for(lambda s: (value(s, "ravelto_replies_total", target="added",
                                                    kind="ok") or 0) >= 1)
                self.assertGreaterEqual(value(after, "ravelto_replies_total", target="added",
                                              kind="ok"), 1)
                # Not started again from 0, and still counting.
                self.assertGreaterEqual(value(after, "ravelto_requests_sent_total", target="kept"),
                                        kept_before)
                later = e.wait_for(lambda s: value(s, "ravelto_requests_sent_total",
                                                   target="kept") > kept_before)
                self.assertGreater(value(later, "ravelto_requests_sent_total", target="kept"),
                                   kept_before)
                self.assertFalse([k for k in after if ("target", "removed") in k[1]])
                removed_requests = removed.requests
                time.sleep(1.5)
                self.assertEqual(removed.requests, removed_requests)
                # A file that no longer reads leaves the list as it was.
                with open(path, "w") as f:
                    f.write("kept=127.0.0.1:%d\nbroken\n" % kept.port)
                e.process.send_signal(signal.SIGHUP)
                time.sleep(1.0)
                still = samples(e.scrape())
                self.assertIsNotNone(value(still, "ravelto_requests_sent_total", target="added"))
                status, _, err = e.stop()
            self.assertEqual(status, 0)
            self.assertIn("line 2", err)
            self.assertIn("the targets stay as they were", err)
        finally:
            for peer in (kept, removed, added):
                peer.stop()
            shutil.rmtree(folder, ignore_errors=True)

    def test_prometheus_reads_sent_loss_and_round_trips(self):
        """A real Prometheus scraping every second sees one request a second per target, the
        loss a peer scripted, and the median round trip of a peer that answers 50 ms late."""
        if shutil.which("prometheus") is None:
            self.skipTest("prometheus is not installed")
        dropped_numbers = {2, 4, 5, 7}
        good = Peer()
        dropper = Peer(drop=lambda number: number in dropped_numbers)
        slow = Peer(delay=0.050)
        try:
            with Exporter("--timeout", "1", "good=127.0.0.1:%d" % good.port,
                          "dropper=127.0.0.1:%d" % dropper.port,
                          "slow=127.0.0.1:%d" % slow.port) as e, \
                    Prometheus(["127.0.0.1:%d" % e.listen_port]) as p:
                p.wait_for('ravelto_requests_sent_total', lambda r: len(r) == 3 and
                           min(r.values()) >= 1)
                start = time.time()
                time.sleep(8)
                # Five seconds of counting, ending a scrape ago.
                end = time.time() - 1.5
                first = p.query("ravelto_requests_sent_total", at=end - 5)
                last = p.query("ravelto_requests_sent_total", at=end)
                for target in ("good", "dropper", "slow"):
                    rate = (last[target] - first[target]) / 5
                    self.assertGreaterEqual(rate, 0.6, (target, first, last))
                    self.assertLessEqual(rate, 1.4, (target, first, last))
                # Lost once the timeout has passed for the dropped requests.
                p.wait_for('ravelto_requests_lost_total{target="dropper"}',
                           lambda r: r.get("dropper") == len(dropped_numbers))
                self.assertEqual(dropper.dropped, len(dropped_numbers))
                lost = p.query("ravelto_requests_lost_total")
                self.assertEqual((lost["good"], lost["slow"]), (0, 0))
                median = p.query('histogram_quantile(0.5, sum by (target, le) '
                                 '(ravelto_round_trip_seconds_bucket{target="slow"}))')["slow"]
                # 50 ms lies in the bucket from 40 to 56 ms.
                self.assertGreater(median, 0.04)
                self.assertLessEqual(median, 0.056)
                fast = p.query('histogram_quantile(0.5, sum by (target, le) '
                               '(ravelto_round_trip_seconds_bucket{target="good"}))')["good"]
                self.assertLess(fast, 0.04096)
                self.assertGreater(time.time() - start, 8)
        finally:
            for peer in (good, dropper, slow):
                peer.stop()


if __name__ == "__main__":
    EXPORTER = program_tests.program(sys.argv)
    program_tests.run(sys.argv)
