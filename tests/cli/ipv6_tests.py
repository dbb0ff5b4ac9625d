#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""ravelto-cli over IPv6: against itself on ::1 and 127.0.0.1 at once, the
families that -4 and -6 leave, and in network namespaces with addresses of
their own.

    ipv6_tests.py PATH_TO_RAVELTO_CLI [unittest names...]

Every process has a timeout and is reaped; every socket wait has a timeout.
"""
import ipaddress
import json
import os
import socket
import subprocess
import sys
import unittest

import peer_tests
import namespaces  # peer_tests puts tests/support on the path
import program_tests
from peer_tests import Program, objects
from program_tests import REPLY, REQUEST, WAIT, datagram, udp_socket


def udp6_socket(address="::1", port=0):
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    s.bind((address, port))
    s.settimeout(WAIT)
    return s


def free_port_both():
    """A port free in both families a moment ago."""
    for _ in range(50):
        with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as s:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            s.bind(("::", 0))
            return s.getsockname()[1]
    raise RuntimeError("no free port")


def ask(peer, address, port, stamp, timeout):
    """Sends one request; the answer and where it came from, or (None, None)."""
    peer.sendto(datagram(REQUEST, stamp), (address, port))
    peer.settimeout(timeout)
    try:
        data, source = peer.recvfrom(64)
    except (socket.timeout, ConnectionRefusedError):
        return None, None
    return data, source[:2]


class Ipv6Tests(unittest.TestCase):
    def test_one_responder_answers_both_families(self):
        """One responder on one port: a pinger to ::1 and one to 127.0.0.1 both get replies."""
        port = free_port_both()
        with Program("--respond-only", "-r", port, "-q") as responder:
            self.assertIn("receive port %d" % port, responder.line())
            for destination in ("::1", "127.0.0.1"):
                with self.subTest(destination=destination):
                    pinger = subprocess.run([peer_tests.CLI, "-w", "3.5", "-q", "--json",
                                             destination, str(port)],
                                            capture_output=True, text=True, timeout=3 * WAIT)
                    self.assertEqual((pinger.returncode, pinger.stderr), (0, ""))
                    start, summary = objects(pinger.stdout)
                    self.assertEqual((start["address"], start["port"]), (destination, port))
                    self.assertGreaterEqual(summary["received"], 3)
                    self.assertEqual(summary["received"], summary["sent"])
                    self.assertEqual(summary["foreign"], 0)

    def test_each_reply_line_names_its_ipv6_source(self):
        """The reply lines name the IPv6 peer as it is written, with its port."""
        with udp6_socket() as peer, Program("--json", "-c", 2, "::1",
                                            peer.getsockname()[1]) as cli:
            port = peer.getsockname()[1]
            for _ in range(2):
                data, source = peer.recvfrom(64)
                self.assertEqual(len(data), 5)   # the same datagram as over IPv4
                self.assertEqual(data[0], REQUEST)
                peer.sendto(bytes([REPLY]) + data[1:], source)
            status, out, err = cli.finish()
        self.assertEqual((status, err), (0, ""))
        lines = objects(out)
        replies = [line for line in lines if line["type"] == "reply"]
        self.assertEqual([(r["from"], r["port"], r["status"]) for r in replies],
                         [("::1", port, "ok")] * 2)

        with udp6_socket() as peer, Program("-c", 1, "::1", peer.getsockname()[1]) as cli:
            port = peer.getsockname()[1]
            data, source = peer.recvfrom(64)
            peer.sendto(bytes([REPLY]) + data[1:], source)
            status, out, err = cli.finish()
        self.assertEqual(status, 0, err)
        self.assertIn("reply from [::1]:%d: req=1 time=" % port, out)

    def test_family_flags_limit_the_responder(self):
        """-4 answers IPv4 alone, -6 IPv6 alone, neither flag both."""
        cases = [((), {"127.0.0.1", "::1"}), (("-4",), {"127.0.0.1"}), (("-6",), {"::1"})]
        for flags, answered in cases:
            with self.subTest(flags=flags):
                port = free_port_both()
                with Program("--respond-only", *flags, "-r", port, "--json") as responder, \
                        udp_socket() as four, udp6_socket() as six:
                    json.loads(responder.line())
                    got = set()
                    for stamp, (peer, address) in enumerate([(four, "127.0.0.1"), (six, "::1")]):
                        # A family the responder does not take leaves nothing to wait for.
                        data, source = ask(peer, address, port, stamp,
                                           WAIT if address in answered else 0.5)
                        if data is not None:
                            self.assertEqual((data, source), (datagram(REPLY, stamp), (address, port)))
                            got.add(address)
                    self.assertEqual(got, answered)

    def test_family_flags_choose_a_names_address(self):
        """localhost is IPv4 here: -6 finds no address of it and says so; an address of the
        other family than the flag asks for is refused at once."""
        cases = [(("-6", "localhost"), 'destination "localhost" does not resolve to an IPv6 address'),
                 (("-4", "::1"), 'destination "::1" is an IPv6 address, but -4 asks for IPv4'),
                 (("-6", "127.0.0.1"), 'destination "127.0.0.1" is an IPv4 address, but -6 asks for IPv6'),
                 (("-4", "-6", "::1"), "-4 and -6 do not go together"),
                 (("ff02::1",), 'destination "ff02::1" is'),
                 (("::",), 'destination "::" is')]
        for args, message in cases:
            with self.subTest(args=args):
                result = subprocess.run([peer_tests.CLI, "-w", "1", *args, "7"],
                                        capture_output=True, text=True, timeout=WAIT,
                                        env=dict(os.environ, RES_OPTIONS="timeout:1 attempts:1"))
                self.assertEqual(result.returncode, 2, result)
                self.assertEqual(result.stdout, "")
                self.assertTrue(result.stderr.startswith("ravelto-cli: " + message), result.stderr)
                self.assertEqual(result.stderr.count("\n"), 1)

    def test_namespaces_answer_from_the_arrival_address_and_never_a_group(self):
        """Two namespaces on a veth pair with fd00::/8 addresses of their own: the responder
        answers each of its two addresses from that address, and ignores requests to the
        all-nodes group ff02::1 (a plain responder would answer every one)."""
        if os.geteuid() != 0:
            self.skipTest("needs root for network namespaces")
        base = ipaddress.IPv6Address("fd00::") + ((os.getpid() & 0xFFFFFFFF) << 64)
        here, there, second = (str(base + n) for n in (1, 2, 3))
        port = 7000 + os.getpid() % 20000   # a fresh namespace holds no port at all

        with namespaces.Spaces(namespaces.unique("r6")) as spaces:
            pair = spaces.pair((here + "/64", second + "/64"), (there + "/64",), neighbours=False)
            responder = spaces.popen(
                pair.a, [peer_tests.CLI, "--respond-only", "-r", str(port), "--json", "-w", "8"],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                json.loads(responder.stdout.readline())
                script = PEER_SCRIPT % {"port": port, "dev": pair.link_b,
                                        "targets": [here, second, "ff02::1"], "wait": WAIT}
                peer = spaces.run(pair.b, sys.executable, "-c", script, check=False,
                                  timeout=6 * WAIT)
                self.assertEqual(peer.returncode, 0, peer.stderr)
                answers = json.loads(peer.stdout)
                self.assertEqual(answers[here], [here, port])
                self.assertEqual(answers[second], [second, port])
                self.assertIsNone(answers["ff02::1"])
                responder.terminate()
                out, err = responder.communicate(timeout=WAIT)
            finally:
                if responder.poll() is None:
                    responder.kill()
                    responder.communicate(timeout=WAIT)
            self.assertEqual(err, "")
            summary = objects(out)[-1]
            self.assertEqual(summary["answered"], 2)


# Run inside the peer's namespace: one request to each target, the answer's
# source for each (None when nothing came within a second).
PEER_SCRIPT = r"""
import json, socket, struct
out = {}
for stamp, target in enumerate(%(targets)r):
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    s.settimeout(%(wait)r if not target.startswith("ff") else 1.0)
    s.sendto(struct.pack("<BI", 0, stamp), (target, %(port)d, 0, socket.if_nametoindex(%(dev)r)))
    try:
        data, source = s.recvfrom(64)
        assert data == struct.pack("<BI", 1, stamp), data
        out[target] = [source[0], source[1]]
    except socket.timeout:
        out[target] = None
    s.close()
print(json.dumps(out))
"""


if __name__ == "__main__":
    peer_tests.CLI = program_tests.program(sys.argv)
    program_tests.run(sys.argv)
