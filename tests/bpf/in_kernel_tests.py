#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""ravelto-cli --respond-only --in-kernel as a process in a network namespace of
its own, asked by sockets in a second namespace over a veth pair.

    in_kernel_tests.py PATH_TO_RAVELTO_CLI [unittest names...]

Root only (namespaces, XDP): skipped otherwise, and exits 77 when the program
was not built. Every process and every wait has a timeout.
"""
import contextlib
import json
import os
import select
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import namespaces  # noqa: E402

CLI = ""
WAIT = 5.0
PORT = 7300

# Run inside A: sends requests, prints each reply as "family stamp kind source port".
REQUESTER = r"""
import socket, struct, sys
for family, address in [(socket.AF_INET, sys.argv[1]), (socket.AF_INET6, sys.argv[2])]:
    if not address:
        continue
    s = socket.socket(family, socket.SOCK_DGRAM)
    s.settimeout(2.0)
    for stamp in range(int(sys.argv[4])):
        s.sendto(struct.pack("<BI", 0, 1000 + stamp), (address, int(sys.argv[3])))
        try:
            data, source = s.recvfrom(64)
        except socket.timeout:
            print(family, "none")
            continue
        kind, echoed = struct.unpack("<BI", data) if len(data) == 5 else (-1, -1)
        print(family, echoed, kind, source[0], source[1])
"""


def sh(*command, check=True):
    return subprocess.run(command, check=check, capture_output=True, text=True, timeout=WAIT)


class Namespaces:
    """A (the requester's side) and B (the responder's) on a veth pair: 10.99.0.1
    and .2/24, fd99::1 and ::2/64, each known to the other from the start."""

    def __init__(self):
        tag = namespaces.unique("")
        self.spaces = namespaces.Spaces("r" + tag)
        self.link_a, self.link_b = "va" + tag, "vb" + tag

    def __enter__(self):
        with contextlib.ExitStack() as undo:
            undo.callback(self.spaces.close)
            pair = self.spaces.pair(("10.99.0.1/24", "fd99::1/64"), ("10.99.0.2/24", "fd99::2/64"),
                                    link_a=self.link_a, link_b=self.link_b)
            self.a, self.b = pair.a, pair.b
            undo.pop_all()
        return self

    def __exit__(self, *exc):
        self.spaces.close()

    def xdp_on(self, link):
        """Whether an XDP program is attached to B's link."""
        return "xdp" in sh("ip", "-n", self.b, "-d", "link", "show", "dev", link).stdout

    def ask(self, v4="10.99.0.2", v6="fd99::2", count=3, ns=None):
        out = sh("ip", "netns", "exec", ns or self.a, sys.executable, "-c", REQUESTER, v4, v6,
                 str(PORT), str(count)).stdout
        return [line.split() for line in out.splitlines()]


class Responder:
    """ravelto-cli in B, killed and reaped whatever happens."""

    def __init__(self, ns, *args, prefix=()):
        self.args = [str(a) for a in args]
        self.process = subprocess.Popen(
            ["ip", "netns", "exec", ns.b, *prefix, CLI, "--respond-only", "-r", str(PORT),
             *map(str, args)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def started(self):
        return self.line_with("responding on receive port") != "" if "--json" not in self.args \
            else self.line_with('"type"') != ""

    def line_with(self, text):
        """The first line holding text within the wait, or the empty string. Reads
        the pipe itself: a buffered reader would hide what it took ahead from select."""
        deadline, seen = time.monotonic() + WAIT, ""
        fd = self.process.stdout.fileno()
        while time.monotonic() < deadline:
            for line in seen.splitlines(keepends=True):
                if text in line and line.endswith("\n"):
                    return line
            ready, _, _ = select.select([fd], [], [], max(0, deadline - time.monotonic()))
            chunk = os.read(fd, 4096).decode() if ready else ""
            if not chunk:
                break
            seen += chunk
        return ""

    def finish(self, sig=signal.SIGTERM):
        if self.process.poll() is None:
            self.process.send_signal(sig)
        out, err = self.process.communicate(timeout=WAIT)
        return self.process.returncode, out, err

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.kill()
        self.process.communicate(timeout=WAIT)


def kernel_line(out):
    for line in out.splitlines():
        if line.startswith("{") and json.loads(line).get("type") == "kernel_summary":
            return json.loads(line)
    return None


class InKernelTests(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root: network namespaces and XDP")

    def check_answers(self, replies, count):
        self.assertEqual(len(replies), 2 * count, replies)
        for family, *rest in replies:
            self.assertEqual(len(rest), 4, "no reply: %s" % rest)
            echoed, kind, source, port = rest
            self.assertEqual(kind, "1")
            self.assertIn(source, ("10.99.0.2", "fd99::2"))
            self.assertEqual(port, str(PORT))

    def test_answers_v4_and_v6_in_the_kernel_and_detaches_on_sigterm(self):
        with Namespaces() as ns, Responder(ns, "--in-kernel", ns.link_b, "--json") as cli:
            self.assertTrue(cli.started())
            self.assertTrue(ns.xdp_on(ns.link_b))
            self.check_answers(ns.ask(count=3), 3)
            status, out, err = cli.finish()
            self.assertEqual(status, 0, err)
            kernel = kernel_line(out)
            self.assertIsNotNone(kernel, out)
            self.assertEqual(kernel["answered"], 6)
            self.assertEqual(kernel["interfaces"], [ns.link_b])
            summary = [json.loads(l) for l in out.splitlines() if '"summary"' in l]
            self.assertEqual(summary[0]["answered"], 0, "the socket answered none of them")
            self.assertFalse(ns.xdp_on(ns.link_b), "left attached after SIGTERM")

    def test_sigquit_prints_the_counts_so_far_and_goes_on(self):
        with Namespaces() as ns, Responder(ns, "--in-kernel", ns.link_b) as cli:
            self.assertTrue(cli.started())
            self.check_answers(ns.ask(count=2), 2)
            cli.process.send_signal(signal.SIGQUIT)
            self.assertIn("in the kernel on %s: 4 answered" % ns.link_b, cli.line_with("kernel"))
            self.check_answers(ns.ask(count=1), 1)
            status, out, err = cli.finish(signal.SIGINT)
            self.assertEqual(status, 0, err)
            self.assertIn("in the kernel on %s: 6 answered" % ns.link_b, out)

    def test_socket_answers_what_arrives_elsewhere(self):
        # Attached to the veth only: a request over B's own lo reaches the socket.
        with Namespaces() as ns, Responder(ns, "--in-kernel", ns.link_b, "--json") as cli:
            self.assertTrue(cli.started())
            replies = ns.ask(v4="127.0.0.1", v6="", count=2, ns=ns.b)
            self.assertEqual([r[2] for r in replies], ["1", "1"], replies)
            status, out, err = cli.finish()
            summary = [json.loads(l) for l in out.splitlines() if '"summary"' in l]
            self.assertEqual(summary[0]["answered"], 2)
            self.assertEqual(kernel_line(out)["answered"], 0)

    def test_killed_instance_leaves_nothing_and_the_next_one_starts(self):
        with Namespaces() as ns:
            with Responder(ns, "--in-kernel", ns.link_b) as cli:
                self.assertTrue(cli.started())
                cli.finish(signal.SIGKILL)
            self.assertFalse(ns.xdp_on(ns.link_b), "a killed instance's program stayed")
            with Responder(ns, "--in-kernel", ns.link_b) as cli:
                self.assertTrue(cli.started())
                self.check_answers(ns.ask(count=1), 1)
                self.assertEqual(cli.finish()[0], 0)

    def test_second_instance_on_one_interface_is_refused(self):
        with Namespaces() as ns, Responder(ns, "--in-kernel", ns.link_b) as first:
            self.assertTrue(first.started())
            second = subprocess.run(
                ["ip", "netns", "exec", ns.b, CLI, "--respond-only", "-r", str(PORT + 1),
                 "--in-kernel", ns.link_b], capture_output=True, text=True, timeout=WAIT)
            self.assertEqual(second.returncode, 2)
            self.assertEqual(len(second.stderr.splitlines()), 1, second.stderr)
            self.assertIn("another instance already answers in the kernel on " + ns.link_b,
                          second.stderr)
            self.check_answers(ns.ask(count=1), 1)
            self.assertEqual(first.finish()[0], 0)

    def test_refusals_exit_2_with_one_line_and_leave_nothing(self):
        unprivileged = ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups")
        cases = [
            ("without privileges", unprivileged, lambda ns: ns.link_b, "CAP_BPF and CAP_NET_ADMIN"),
            ("no such interface", (), lambda ns: "nosuch0", "no interface named nosuch0"),
        ]
        with Namespaces() as ns:
            for name, prefix, link, says in cases:
                with self.subTest(name):
                    done = subprocess.run(
                        ["ip", "netns", "exec", ns.b, *prefix, CLI, "--respond-only", "-r",
                         str(PORT), "--in-kernel", link(ns)],
                        capture_output=True, text=True, timeout=WAIT)
                    self.assertEqual(done.returncode, 2, done.stderr)
                    self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                    self.assertIn(says, done.stderr)
                    self.assertEqual(done.stdout.count("responding"), done.stdout.count("\n"))
                    self.assertFalse(ns.xdp_on(ns.link_b))

    def test_auto_attaches_wherever_it_can_and_else_the_socket_answers_alone(self):
        with Namespaces() as ns:
            with Responder(ns, "--in-kernel=auto", "--json") as cli:
                self.assertTrue(cli.started())
                self.assertTrue(ns.xdp_on(ns.link_b))
                self.check_answers(ns.ask(count=3), 3)
                status, out, err = cli.finish()
                self.assertEqual(status, 0, err)
                self.assertEqual(err, "")
                kernel = kernel_line(out)
                self.assertEqual(sorted(kernel["interfaces"]), sorted(["lo", ns.link_b]))
                self.assertEqual(kernel["answered"], 6)
            self.assertFalse(ns.xdp_on(ns.link_b))
            unprivileged = ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups")
            with Responder(ns, "--in-kernel=auto", prefix=unprivileged) as cli:
                self.assertTrue(cli.started())
                self.assertFalse(ns.xdp_on(ns.link_b))
                self.check_answers(ns.ask(count=1), 1)
                status, out, err = cli.finish()
                self.assertEqual(status, 0, err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn("answering from the socket alone", err)
                self.assertIn("2 answered", out)
                self.assertNotIn("in the kernel", out)

    def test_command_line_refusals(self):
        cases = [
            (["--in-kernel", "lo", "127.0.0.1", "9"], "only with --respond-only"),
            (["--respond-only", "--in-kernel", "a/b"], "is not an interface name"),
            (["--respond-only", "--in-kernel", "x" * 16], "is not an interface name"),
            (["--respond-only", "--in-kernel", "auto", "--in-kernel", "lo"], "give it alone"),
        ]
        for args, says in cases:
            with self.subTest(args[1]):
                done = subprocess.run([CLI, *args], capture_output=True, text=True, timeout=WAIT)
                self.assertEqual(done.returncode, 2)
                self.assertIn(says, done.stderr)


if __name__ == "__main__":
    if len(sys.argv) < 2 or not os.path.exists(sys.argv[1]):
        sys.exit(77)
    CLI = sys.argv.pop(1)
    unittest.main()
