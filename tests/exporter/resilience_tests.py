#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""ravelto-exporter against what could stall or fool it: a name server that
never answers, reloads by the dozen, two names for one address, replies after
the timeout.

    resilience_tests.py PATH_TO_RAVELTO_EXPORTER [unittest names...]

The tests that need a name server of their own or many local addresses run in
a network namespace of their own (root only, skipped otherwise): its loopback
holds all of 127.0.0.0/8, and "ip netns exec" gives the exporter the
namespace's resolv.conf. Every process is killed and reaped, every loop ends.
"""
import os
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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import exporter_tests  # noqa: E402  (the shared peer, process and scrape helpers)
import namespaces  # noqa: E402
from exporter_tests import WAIT, Exporter, Peer, free_port, samples, value  # noqa: E402

SO_TIMESTAMPNS = 35
SO_RCVBUFFORCE = 33
IP_PKTINFO = 8


class BlackHole(threading.Thread):
    """A name server that reads every query and answers none."""

    def __init__(self, sock):
        super().__init__(daemon=True)
        self.sock, self.queries = sock, 0
        self.sock.settimeout(0.1)
        self.stopping = threading.Event()
        self.start()

    def run(self):
        while not self.stopping.is_set():
            try:
                self.sock.recvfrom(4096)
                self.queries += 1
            except socket.timeout:
                pass
        self.sock.close()

    def stop(self):
        self.stopping.set()
        self.join(WAIT)


class Listener(threading.Thread):
    """Every datagram to any address of 127.0.0.0/8 on one port, with the
    kernel's arrival stamp and the address it was sent to."""

    def __init__(self, sock):
        super().__init__(daemon=True)
        self.sock = sock
        self.sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 64 << 20)
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.sock.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
        self.sock.settimeout(0.1)
        self.arrivals = {}  # destination address -> [seconds]
        self.stopping = threading.Event()
        self.start()

    def run(self):
        space = socket.CMSG_SPACE(16) + socket.CMSG_SPACE(12)
        while not self.stopping.is_set():
            try:
                _, ancillary, _, _ = self.sock.recvmsg(16, space)
            except socket.timeout:
                continue
            stamp = to = None
            for level, kind, data in ancillary:
                if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                    seconds, nanoseconds = struct.unpack("qq", data[:16])
                    stamp = seconds + nanoseconds * 1e-9
                elif level == socket.IPPROTO_IP and kind == IP_PKTINFO:
                    to = data[8:12]
            if stamp is not None and to is not None:
                self.arrivals.setdefault(to, []).append(stamp)
        self.sock.close()

    def stop(self):
        self.stopping.set()
        self.join(WAIT)


def addresses(count):
    """127.0.0.2 onwards, one per target."""
    return [socket.inet_ntoa(struct.pack("!I", 0x7F000002 + n)) for n in range(count)]


def need_root(test):
    if os.geteuid() != 0 or shutil.which("ip") is None:
        test.skipTest("needs root and ip for a network namespace")


class ResilienceTests(unittest.TestCase):
    def test_names_that_never_resolve_hold_up_neither_measuring_nor_sigterm(self):
        """Three names whose look-ups never return, and a targets URL whose host never
        resolves: a dotted quad's first request leaves within 2 s, SIGTERM ends the
        exporter within 3 s."""
        need_root(self)
        spaces = namespaces.Spaces(namespaces.unique("ravelto-x"))
        hole = peer = None
        try:
            space = spaces.add(resolv_conf="nameserver 127.0.0.1\noptions timeout:30 attempts:5\n")
            hole = BlackHole(spaces.socket(space, socket.SOCK_DGRAM, ("127.0.0.1", 53)))
            peer = Peer(sock=spaces.socket(space, socket.SOCK_DGRAM, ("127.0.0.1", 0)))
            started = time.monotonic()
            exporter = spaces.popen(
                space, ["env", "-u", "RES_OPTIONS", exporter_tests.EXPORTER, "--web.listen-address",
                        "127.0.0.1:%d" % spaces.free_port(space, socket.SOCK_STREAM),
                        "slow1=never-one.example:7", "slow2=never-two.example:7",
                        "slow3=never-three.example:7", "good=127.0.0.1:%d" % peer.port,
                        "--targets-url", "http://never-four.example/sd",
                        "--targets-url.refresh-interval", "1s"],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                deadline = started + 10
                while peer.first is None and time.monotonic() < deadline:
                    time.sleep(0.01)
                self.assertIsNotNone(peer.first, "no request in 10 s")
                self.assertLess(peer.first - started, 2.0)
                time.sleep(1.0)
                self.assertGreaterEqual(hole.queries, 4, "the names never reached the name server")
                stopping = time.monotonic()
                exporter.send_signal(signal.SIGTERM)
                exporter.wait(timeout=10)
                self.assertLess(time.monotonic() - stopping, 3.0)
                self.assertEqual(exporter.returncode, 0)
            finally:
                if exporter.poll() is None:
                    exporter.kill()
                exporter.communicate(timeout=WAIT)
        finally:
            for part in (peer, hole):
                if part is not None:
                    part.stop()
            spaces.close(grace=0)

    def check_grid(self, targets, reloads, apart, shortest, longest):
        """Sends to every target arrive on their one-second grid while the
        targets file is reread: every other reread adds one more target."""
        need_root(self)
        spaces = namespaces.Spaces(namespaces.unique("ravelto-x"))
        folder = tempfile.mkdtemp(prefix="ravelto-exporter-")
        listener = None
        try:
            space = spaces.add()
            listener = Listener(spaces.socket(space, socket.SOCK_DGRAM, ("0.0.0.0", 0)))
            port = listener.sock.getsockname()[1]
            hosts = addresses(targets)
            plain = "".join("t%d=%s:%d\n" % (n, host, port) for n, host in enumerate(hosts))
            path = os.path.join(folder, "targets")
            with open(path, "w") as f:
                f.write(plain)
            exporter = spaces.popen(
                space, [exporter_tests.EXPORTER, "--web.listen-address",
                        "127.0.0.1:%d" % spaces.free_port(space, socket.SOCK_STREAM),
                        "--targets-file", path],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                deadline = time.monotonic() + 30
                while len(listener.arrivals) < targets and time.monotonic() < deadline:
                    time.sleep(0.1)
                self.assertEqual(len(listener.arrivals), targets, "not every target was sent to")
                time.sleep(1.0)
                for number in range(reloads):
                    with open(path + ".new", "w") as f:
                        f.write(plain + ("extra=127.0.0.1:%d\n" % port if number % 2 == 0 else ""))
                    os.rename(path + ".new", path)
                    exporter.send_signal(signal.SIGHUP)
                    time.sleep(apart)
                time.sleep(1.5)
                exporter.send_signal(signal.SIGTERM)
                exporter.wait(timeout=10)
                self.assertEqual(exporter.returncode, 0)
            finally:
                if exporter.poll() is None:
                    exporter.kill()
                _, err = exporter.communicate(timeout=WAIT)
            listener.stop()
            # Nothing to say but the log's start, reloads and stop.
            self.assertEqual([line for line in err.splitlines() if " level=info " not in line],
                             [], err)
            gaps = []
            for host in hosts:
                stamps = listener.arrivals[socket.inet_aton(host)]
                self.assertGreaterEqual(len(stamps), 3, host)
                gaps += [later - earlier for earlier, later in zip(stamps, stamps[1:])]
            outside = [gap for gap in gaps if not shortest <= gap <= longest]
            self.assertEqual(len(outside), 0, "%d of %d gaps outside, from %.3f to %.3f s" % (
                len(outside), len(gaps), min(gaps), max(gaps)))
        finally:
            if listener is not None:
                listener.stop()
            spaces.close(grace=0)
            shutil.rmtree(folder, ignore_errors=True)

    def test_ten_reloads_keep_300_targets_on_their_grid(self):
        self.check_grid(300, 10, 0.7, 0.9, 1.1)

    def test_one_reload_keeps_20000_targets_on_their_grid(self):
        self.check_grid(20000, 1, 2.0, 0.7, 1.3)

    def test_one_address_under_two_names(self):
        """Refused at the start with both names, status 2; said on a reload."""
        port = free_port()
        process = subprocess.run(
            [exporter_tests.EXPORTER, "--web.listen-address",
             "127.0.0.1:%d" % free_port(socket.SOCK_STREAM), "a=127.0.0.1:%d" % port,
             "b=localhost:%d" % port], capture_output=True, text=True, timeout=10)
        self.assertEqual(process.returncode, 2)
        errors = [line for line in process.stderr.splitlines() if " level=info " not in line]
        self.assertEqual(len(errors), 1, process.stderr)
        self.assertIn(" level=error ", errors[0])
        self.assertIn('targets "a" and "b" are both 127.0.0.1:%d' % port,
                      errors[0].replace('\\"', '"'))

        folder = tempfile.mkdtemp(prefix="ravelto-exporter-")
        path = os.path.join(folder, "targets")
        peer = Peer()
        try:
            with open(path, "w") as f:
                f.write("a=127.0.0.1:%d\n" % peer.port)
            with Exporter("--targets-file", path) as e:
                e.wait_for(lambda s: (value(s, "ravelto_requests_sent_total", target="a") or 0) >= 1)
                with open(path, "w") as f:
                    f.write("a=127.0.0.1:%d\nb=localhost:%d\n" % (peer.port, peer.port))
                e.process.send_signal(signal.SIGHUP)
                e.wait_for(lambda s: value(s, "ravelto_target_resolved", target="b") == 1)
                time.sleep(1.5)
                found = samples(e.scrape())
                self.assertEqual(value(found, "ravelto_requests_sent_total", target="b"), 0)
                self.assertGreater(value(found, "ravelto_requests_sent_total", target="a"), 1)
                status, _, err = e.stop()
            self.assertEqual(status, 0)
            self.assertIn('targets "a" and "b" are both 127.0.0.1:%d' % peer.port,
                          err.replace('\\"', '"'))
        finally:
            peer.stop()
            shutil.rmtree(folder, ignore_errors=True)

    def test_a_name_that_is_not_utf8_never_reaches_the_exposition(self):
        """Refused at the start with its line and byte; on a reload the targets stay
        and the scrape stays valid for promtool."""
        folder = tempfile.mkdtemp(prefix="ravelto-exporter-")
        path = os.path.join(folder, "targets")
        bad = b"good=127.0.0.1:%d\n\xff\xfe=127.0.0.3:7000\n"
        peer = Peer()
        try:
            with open(path, "wb") as f:
                f.write(bad % peer.port)
            process = subprocess.run(
                [exporter_tests.EXPORTER, "--web.listen-address",
                 "127.0.0.1:%d" % free_port(socket.SOCK_STREAM), "--targets-file", path],
                capture_output=True, timeout=10)
            self.assertEqual(process.returncode, 2)
            self.assertIn(b"line 2, byte 1: not UTF-8", process.stderr)
            self.assertEqual(len(process.stderr.splitlines()), 1, process.stderr)
            with open(path, "wb") as f:
                f.write(b"good=127.0.0.1:%d\n" % peer.port)
            with Exporter("--targets-file", path) as e:
                e.wait_for(lambda s: (value(s, "ravelto_replies_total", target="good",
                                            kind="ok") or 0) >= 1)
                with open(path, "wb") as f:
                    f.write(bad % peer.port)
                e.process.send_signal(signal.SIGHUP)
                time.sleep(1.0)
                scrape = e.scrape()
                self.assertGreaterEqual(value(samples(scrape), "ravelto_replies_total",
                                              target="good", kind="ok"), 1)
                if shutil.which("promtool"):
                    check = subprocess.run(["promtool", "check", "metrics"], input=scrape,
                                           capture_output=True, text=True, timeout=30)
                    self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
                status, _, err = e.stop()
            self.assertEqual(status, 0)
            self.assertIn("line 2, byte 1: not UTF-8", err)
        finally:
            peer.stop()
            shutil.rmtree(folder, ignore_errors=True)

    def test_a_reply_after_a_short_timeout_is_never_ok(self):
        """--timeout 0.1 against a peer answering after 0.3 s: lost and unknown, no ok."""
        peer = Peer(delay=0.3)
        try:
            with Exporter("--timeout", "0.1", "slow=127.0.0.1:%d" % peer.port) as e:
                found = e.wait_for(lambda s: (value(s, "ravelto_replies_unknown_total",
                                                    target="slow") or 0) >= 3)
                self.assertGreaterEqual(value(found, "ravelto_replies_unknown_total",
                                              target="slow"), 3)
                self.assertGreaterEqual(value(found, "ravelto_requests_lost_total",
                                              target="slow"), 3)
                self.assertEqual(value(found, "ravelto_replies_total", target="slow", kind="ok"), 0)
                self.assertEqual(value(found, "ravelto_replies_total", target="slow", kind="late"),
                                 0)
                e.stop()
        finally:
            peer.stop()


if __name__ == "__main__":
    exporter_tests.EXPORTER = exporter_tests.program_tests.program(sys.argv)
    exporter_tests.program_tests.run(sys.argv)
