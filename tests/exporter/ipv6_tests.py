#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""ravelto-exporter over IPv6: [V6]:PORT targets from the command line and a
targets file, requests of both families answered on the one receive port, and
the metrics served on [::1].

    ipv6_tests.py PATH_TO_RAVELTO_EXPORTER [unittest names...]

Every process has a timeout and is reaped; every socket wait has a timeout.
"""
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import exporter_tests
import program_tests  # exporter_tests puts tests/support on the path
from exporter_tests import Exporter, Peer, fetch, samples, value
from program_tests import REPLY, REQUEST, WAIT


class Peer6(Peer):
    """The scripted peer of the exporter tests, on ::1."""

    def __init__(self, **options):
        self.sock6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        self.sock6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        self.sock6.bind(("::1", 0))
        super().__init__(**options)

    def run(self):
        # The base class's loop, on the IPv6 socket.
        self.sock.close()
        self.sock = self.sock6
        self.port = self.sock.getsockname()[1]
        super().run()


def wait_port(peer):
    """The port of a peer whose thread may not have swapped its socket in yet."""
    return peer.sock6.getsockname()[1]


def ok_replies(found, target):
    return value(found, "ravelto_replies_total", target=target, kind="ok") or 0


class Ipv6Tests(unittest.TestCase):
    def test_ipv6_targets_from_arguments_and_the_targets_file(self):
        """[V6]:PORT and NAME=[V6]:PORT, given as arguments and in a targets file, are measured
        over IPv6 beside an IPv4 target, each with ok replies of its own."""
        argument, named, listed, four = Peer6(), Peer6(), Peer6(), Peer()
        folder = tempfile.mkdtemp(prefix="ravelto-exporter-")
        path = os.path.join(folder, "targets")
        try:
            with open(path, "w") as f:
                f.write("listed=[::1]:%d\n[::1]:%d  # by its text\n"
                        % (wait_port(listed), wait_port(named)))
            unnamed = "[::1]:%d" % wait_port(named)
            with Exporter("[::1]:%d" % wait_port(argument), "four=127.0.0.1:%d" % four.port,
                          "--targets-file", path) as e:
                names = ["[::1]:%d" % wait_port(argument), "four", "listed", unnamed]
                found = e.wait_for(lambda s: all(ok_replies(s, n) >= 2 for n in names))
                for name in names:
                    with self.subTest(target=name):
                        self.assertGreaterEqual(ok_replies(found, name), 2)
                        self.assertEqual(value(found, "ravelto_send_errors_total", target=name), 0)
                        self.assertEqual(value(found, "ravelto_target_resolved", target=name), 1)
                status, _, err = e.stop()
            self.assertEqual(status, 0, err)
            for peer in (argument, named, listed):
                self.assertGreaterEqual(peer.requests, 2)
        finally:
            for peer in (argument, named, listed, four):
                peer.stop()
            shutil.rmtree(folder, ignore_errors=True)

    def test_requests_of_both_families_are_answered_from_where_they_arrived(self):
        """Another instance's requests over IPv4 and IPv6 reach the one receive port; each is
        answered once, from the address it was sent to."""
        with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as probe:
            probe.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            probe.bind(("::", 0))
            port = probe.getsockname()[1]
        target = Peer()
        with Exporter("-r", port, "127.0.0.1:%d" % target.port) as e:
            e.scrape()   # running
            cases = [(socket.AF_INET, "127.0.0.1", "127.0.0.1"),
                     (socket.AF_INET, "127.0.0.7", "127.0.0.1"),
                     (socket.AF_INET6, "::1", "::1")]
            for stamp, (family, destination, bind) in enumerate(cases):
                with self.subTest(destination=destination), \
                        socket.socket(family, socket.SOCK_DGRAM) as peer:
                    peer.bind((bind, 0))
                    peer.settimeout(WAIT)
                    peer.sendto(struct.pack("<BI", REQUEST, stamp), (destination, port))
                    data, source = peer.recvfrom(64)
                    self.assertEqual(data, struct.pack("<BI", REPLY, stamp))
                    self.assertEqual(source[:2], (destination, port))
            status, _, err = e.stop()
        target.stop()
        self.assertEqual(status, 0, err)

    def test_metrics_on_ipv6_loopback_with_targets_of_both_families(self):
        """--web.listen-address=[::1]:HPORT six=[::1]:PORT four=127.0.0.1:PORT against one
        ravelto-cli responder: /metrics is served on [::1], with ok replies for both."""
        cli = os.path.join(os.path.dirname(os.path.dirname(exporter_tests.EXPORTER)), "cli",
                           "ravelto-cli")
        if not os.access(cli, os.X_OK):
            self.skipTest("ravelto-cli was not built")
        with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as probe:
            probe.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            probe.bind(("::", 0))
            port = probe.getsockname()[1]
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as probe:
            probe.bind(("::1", 0))
            http = probe.getsockname()[1]
        responder = subprocess.Popen([cli, "--respond-only", "-r", str(port), "-q"],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        exporter = subprocess.Popen(
            [exporter_tests.EXPORTER, "--web.listen-address=[::1]:%d" % http,
             "six=[::1]:%d" % port, "four=127.0.0.1:%d" % port],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            self.assertIn("receive port", responder.stdout.readline())
            deadline = time.monotonic() + 15
            found = {}
            while time.monotonic() < deadline and exporter.poll() is None:
                try:
                    status, _, text = fetch("http://[::1]:%d/metrics" % http)
                    self.assertEqual(status, 200)
                    found = samples(text)
                    if ok_replies(found, "six") >= 2 and ok_replies(found, "four") >= 2:
                        break
                except OSError:
                    pass
                time.sleep(0.2)
            self.assertGreaterEqual(ok_replies(found, "six"), 2, exporter.stderr.read()
                                    if exporter.poll() is not None else found)
            self.assertGreaterEqual(ok_replies(found, "four"), 2)
        finally:
            for process in (exporter, responder):
                if process.poll() is None:
                    process.terminate()
                try:
                    process.communicate(timeout=WAIT)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.communicate(timeout=WAIT)

    def test_listen_addresses_of_each_family(self):
        """--web.listen-address takes [::]:PORT, [::1]:PORT, 0.0.0.0:PORT and :PORT, and each
        serves /metrics on the loopback address of the family it names."""
        target = Peer()
        cases = [("[::]", {"::1"}), ("[::1]", {"::1"}), ("0.0.0.0", {"127.0.0.1"}),
                 ("", {"::1", "127.0.0.1"})]
        unreachable = {"[::1]": "127.0.0.1", "0.0.0.0": "::1"}
        try:
            for host, served in cases:
                with self.subTest(listen=host):
                    with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as probe:
                        probe.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
                        probe.bind(("::", 0))
                        http = probe.getsockname()[1]
                    process = subprocess.Popen(
                        [exporter_tests.EXPORTER, "--web.listen-address=%s:%d" % (host, http),
                         "127.0.0.1:%d" % target.port],
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                    try:
                        for address in served:
                            url = "http://%s:%d/metrics" % (
                                "[%s]" % address if ":" in address else address, http)
                            deadline = time.monotonic() + WAIT
                            while True:
                                try:
                                    self.assertEqual(fetch(url)[0], 200)
                                    break
                                except OSError:
                                    if time.monotonic() > deadline or process.poll() is not None:
                                        raise
                                    time.sleep(0.05)
                        if host in unreachable:
                            other = unreachable[host]
                            with self.assertRaises(OSError):
                                fetch("http://%s:%d/metrics" % (
                                    "[%s]" % other if ":" in other else other, http), timeout=1)
                    finally:
                        process.terminate()
                        process.communicate(timeout=WAIT)
        finally:
            target.stop()


if __name__ == "__main__":
    exporter_tests.EXPORTER = program_tests.program(sys.argv)
    program_tests.run(sys.argv)
