#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""ravelto-exporter --in-kernel in a network namespace of its own, asked by
sockets in a second one, its answered counter scraped inside the first.

    in_kernel_exporter_tests.py PATH_TO_RAVELTO_EXPORTER [unittest names...]

Root only; exits 77 when the program was not built.
"""
import os
import signal
import subprocess
import sys
import time
import unittest

from in_kernel_tests import PORT, WAIT, Namespaces, sh

EXPORTER = ""


class ExporterInKernelTests(unittest.TestCase):
    """The same program in ravelto-exporter: its counts join the answered counter."""

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root: network namespaces and XDP")

    def scrape(self, ns, port):
        fetch = "import urllib.request,sys; print(urllib.request.urlopen(" \
                "'http://127.0.0.1:%d/metrics', timeout=5).read().decode())" % port
        text = sh("ip", "netns", "exec", ns.b, sys.executable, "-c", fetch).stdout
        return {line.split()[0]: float(line.split()[1]) for line in text.splitlines()
                if line.startswith("ravelto_requests_answered_total")}

    def test_kernel_answers_join_the_answered_counter(self):
        with Namespaces() as ns:
            exporter = subprocess.Popen(
                ["ip", "netns", "exec", ns.b, EXPORTER, "10.99.0.1:9", "-r", str(PORT), "--in-kernel",
                 ns.link_b, "--web.listen-address=127.0.0.1:9911"],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                deadline = time.monotonic() + WAIT
                while not ns.xdp_on(ns.link_b) and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertTrue(ns.xdp_on(ns.link_b), "never attached")
                replies = ns.ask(count=2)
                self.assertEqual([r[2] for r in replies], ["1"] * 4, replies)
                # The exporter takes the kernel's count in within a quarter second.
                counts = {}
                while time.monotonic() < deadline:
                    counts = self.scrape(ns, 9911)
                    if counts.get('ravelto_requests_answered_total{where="kernel"}') == 4:
                        break
                    time.sleep(0.1)
                self.assertEqual(counts.get('ravelto_requests_answered_total{where="kernel"}'), 4,
                                 counts)
                self.assertEqual(counts.get('ravelto_requests_answered_total{where="socket"}'), 0)
                exporter.send_signal(signal.SIGTERM)
                _, err = exporter.communicate(timeout=WAIT)
                self.assertEqual(exporter.returncode, 0, err)
                self.assertFalse(ns.xdp_on(ns.link_b), "left attached after SIGTERM")
            finally:
                if exporter.poll() is None:
                    exporter.kill()
                    exporter.communicate(timeout=WAIT)

    def test_without_privileges_it_exits_2_saying_so(self):
        with Namespaces() as ns:
            done = subprocess.run(
                ["ip", "netns", "exec", ns.b, "setpriv", "--reuid=65534", "--regid=65534",
                 "--clear-groups", EXPORTER, "10.99.0.1:9", "-r", str(PORT), "--in-kernel", ns.link_b,
                 "--web.listen-address=127.0.0.1:9911"],
                capture_output=True, text=True, timeout=WAIT)
            self.assertEqual(done.returncode, 2, done.stderr)
            self.assertIn("CAP_BPF and CAP_NET_ADMIN", done.stderr)
            self.assertFalse(ns.xdp_on(ns.link_b))


if __name__ == "__main__":
    if len(sys.argv) < 2 or not os.path.exists(sys.argv[1]):
        sys.exit(77)
    EXPORTER = sys.argv.pop(1)
    unittest.main()
