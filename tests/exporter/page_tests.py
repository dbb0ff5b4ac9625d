#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The exporter's page at / in a real browser (Debian's chromium, headless,
driven by chromedriver through Selenium), with the exporter measuring real
links in network namespaces.

    page_tests.py PATH_TO_RAVELTO_EXPORTER [unittest names...]

The exporter runs in the wire's namespace and measures three hosts, each
behind a link of its own that delays every frame (a vde hub and wirefilter,
as the mesh test builds them): "five" 3 ms one way and 2 ms back, a 5 ms round trip;
"bare" no delay, what the links themselves add; "cut" 1 ms, whose requests are
dropped (nftables) for 30 s. Its page keeps 5 s "minutes" (--web.page.resolution)
so that the test is short. The browser runs in the wire's namespace too, by
this file run again there with --browse; it reads the graphs' coordinates from
the DOM, the console's messages, and saves screenshots beside the test's output
(RAVELTO_TEST_OUTPUT, else the exporter's build folder). Needs root (skipped without it).
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import namespaces  # noqa: E402
from namespaces import ip_batch  # noqa: E402

EXPORTER = ""
PORT = 47001
WEB = 10190
MINUTE = 5  # seconds in one of the page's minutes here
TIMEOUT = 1  # the exporter's --timeout
TAG = "rvpage%d" % (os.getpid() % 100000)
MONITOR = ("192.0.2.254", "02:52:56:00:03:fe")
# Host, address, MAC, delay each way in ms (a string, as wirefilter takes it).
HOSTS = [("five", "192.0.2.1", "02:52:56:00:03:01", "LR3 -d RL2"),
         ("bare", "192.0.2.2", "02:52:56:00:03:02", "0"),
         ("cut", "192.0.2.3", "02:52:56:00:03:03", "1")]
CUT_SECONDS = 30


run = namespaces.run


class Links(namespaces.Spaces):
    """host — veth — bridge — tap — vde hub — wirefilter — tap — br0 (the wire's)."""

    def __init__(self):
        super().__init__(TAG)
        self.wire = TAG + "-w"

    def ns(self, host):
        return "%s-%s" % (TAG, host)

    def build(self):
        wire = self.wire
        self.add("-w", ipv6=False)
        for h, *_ in HOSTS:
            self.add("-" + h, ipv6=False)
        ip_batch(None, [namespaces.veth(self.ns(h), "eth0", wire, "v" + h, one_mac=mac)
                        for h, _, mac, _ in HOSTS])
        commands = ["link add br0 type bridge", "address add %s/24 dev br0" % MONITOR[0],
                    "link set br0 address %s" % MONITOR[1], "link set br0 up"]
        for h, *_ in HOSTS:
            commands += ["link add br%s type bridge" % h,
                         "tuntap add dev t%s0 mode tap" % h, "tuntap add dev t%s1 mode tap" % h,
                         "link set v%s master br%s" % (h, h), "link set t%s0 master br%s" % (h, h),
                         "link set t%s1 master br0" % h]
            commands += ["link set %s up" % d for d in ("v" + h, "br" + h, "t%s0" % h, "t%s1" % h)]
        commands += namespaces.known("br0", [(a, m) for _, a, m, _ in HOSTS])
        ip_batch(wire, commands)
        for h, address, _, _ in HOSTS:
            ip_batch(self.ns(h), ["address add %s/24 dev eth0" % address, "link set eth0 up"] +
                     namespaces.known("eth0", [MONITOR]))
        for h, _, _, delay in HOSTS:
            self.delay(wire, "t%s0" % h, "t%s1" % h, delay, h)
        time.sleep(1)

    def cut(self, host):
        """The host drops the requests that reach it: they leave, and are lost."""
        run("ip", "netns", "exec", self.ns(host), "nft", "-f", "-", input="""
table inet cut {
    chain input {
        type filter hook input priority 0; policy accept;
        ip saddr %s meta l4proto udp drop
    }
}
""" % MONITOR[0])

    def heal(self, host):
        run("ip", "netns", "exec", self.ns(host), "nft", "delete", "table", "inet", "cut")

    def teardown(self):
        self.close()


# What the browser reads of each graph: the grid's lines by their value, each
# minute's median line and loss mark, and how large the SVG is drawn.
READ_GRAPHS = """
const out = {};
for (const graph of document.querySelectorAll('div.graph')) {
  const svg = graph.querySelector('svg');
  const box = svg.getBoundingClientRect();
  const grid = [...svg.querySelectorAll('line.grid')].map(l => ({
      ms: parseFloat(l.dataset.ms), y: l.y1.baseVal.value}));
  const medians = [...svg.querySelectorAll('line.median')].map(l => ({
      minute: parseInt(l.dataset.minute), y: l.y1.baseVal.value, us: parseFloat(l.dataset.us),
      screenY: l.getBoundingClientRect().top + l.getBoundingClientRect().height / 2 - box.top}));
  const losses = [...svg.querySelectorAll('rect.loss')].map(r => ({
      minute: parseInt(r.dataset.minute), lost: parseInt(r.dataset.lost),
      sent: parseInt(r.dataset.sent)}));
  out[graph.dataset.target] = {grid, medians, losses, width: box.width,
      height: box.height, viewWidth: svg.viewBox.baseVal.width,
      viewHeight: svg.viewBox.baseVal.height};
}
const table = [...document.querySelectorAll('tbody tr')].map(
    row => [...row.querySelectorAll('td')].map(cell => cell.textContent));
return {graphs: out, table};
"""


def browse(url, shots):
    """In the wire's namespace: opens the page and the sorted table, reads them,
    and prints what it read as JSON."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    profile = tempfile.mkdtemp(prefix="ravelto-page-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless", "--disable-gpu", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--window-size=1000,1600", "--user-data-dir=" + profile):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # chromium refuses its sandbox to root
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    try:
        driver.set_page_load_timeout(30)
        result = {}
        driver.get(url + "/")
        result["overview"] = driver.execute_script(READ_GRAPHS)
        driver.save_screenshot(os.path.join(shots, "page_tests-overview.png"))
        driver.get(url + "/?sort=-median")
        result["by_median"] = driver.execute_script(READ_GRAPHS)["table"]
        driver.get(url + "/target?target=five")
        result["five"] = driver.execute_script(READ_GRAPHS)
        driver.save_screenshot(os.path.join(shots, "page_tests-five.png"))
        result["console"] = driver.get_log("browser")
        print(json.dumps(result))
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


def value_at(grid, y):
    """The axis's value at y, from two of its grid lines."""
    low, high = min(grid, key=lambda g: g["ms"]), max(grid, key=lambda g: g["ms"])
    return low["ms"] + (y - low["y"]) * (high["ms"] - low["ms"]) / (high["y"] - low["y"])


class PageTests(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root for network namespaces")
        for tool in ("ip", "nft", "vde_switch", "wirefilter", "/usr/bin/chromium",
                     "/usr/bin/chromedriver"):
            if shutil.which(tool) is None:
                self.skipTest(tool + " is missing: scripts/install-packages installs it")
        # Debian's Selenium is its python3's, which need not be the one running this.
        self.python = next((python for python in (sys.executable, "/usr/bin/python3")
                            if run(python, "-c", "import selenium", check=False).returncode == 0),
                           None)
        if self.python is None:
            self.skipTest("python3-selenium is missing: scripts/install-packages installs it")
        if not os.path.exists("/dev/net/tun"):
            self.skipTest("no /dev/net/tun for the links' tap devices")
        self.links = Links()
        self.addCleanup(self.links.teardown)
        try:
            self.links.build()
        except subprocess.CalledProcessError as error:
            self.skipTest("cannot build the namespaces here: %s" % error.stderr)

    def test_graphs_show_the_median_and_the_cut_in_a_browser(self):
        """The 5 ms path's median lines sit at 5 ms (over what the bare link adds) within
        a pixel row; the 30 s cut is marked lost in its minutes and in no others."""
        links = self.links
        for h, *_ in HOSTS:  # each host answers: an exporter answers while it measures
            host = links.start(links.ns(h), [EXPORTER, "-r", PORT, "--web.listen-address",
                                             "127.0.0.1:%d" % WEB, "x=%s:%d" % (MONITOR[0], PORT)],
                               h)
            self.assertTrue(links.wait_udp(links.ns(h), PORT, host), links.log(h))
        # The monitor's first request must find every link up, or it is lost on the way
        # (wirefilter joins its hub on its own time).
        for h, address, _, _ in HOSTS:
            reached = any(run("ip", "netns", "exec", links.wire, "ping", "-c1", "-W1", "-q", address,
                              check=False).returncode == 0 for _ in range(15))
            self.assertTrue(reached, "no path to %s" % h)
        targets = ["%s=%s:%d" % (h, a, PORT) for h, a, _, _ in HOSTS]
        exporter = links.start(links.wire, [EXPORTER, "-r", PORT, "--timeout", TIMEOUT,
                                            "--web.listen-address", "127.0.0.1:%d" % WEB,
                                            "--web.page.resolution", "%ds" % MINUTE,
                                            "--web.page.minutes", 60, *targets], "monitor")
        time.sleep(25)
        self.assertIsNone(exporter.poll(), links.log("monitor"))
        cut_from = time.time()
        links.cut("cut")
        time.sleep(CUT_SECONDS)
        links.heal("cut")
        cut_to = time.time()
        time.sleep(15)  # a few whole minutes after, and the timeout past

        # Beside the build's programs, not in a source tree the test was started from.
        shots = os.environ.get("RAVELTO_TEST_OUTPUT", os.path.dirname(os.path.abspath(EXPORTER)))
        browsed = run("ip", "netns", "exec", links.wire, self.python, os.path.abspath(__file__),
                      "--browse", "http://127.0.0.1:%d" % WEB, shots, check=False)
        self.assertEqual(browsed.returncode, 0, browsed.stderr[-3000:])
        seen = json.loads(browsed.stdout)
        print("screenshots: %s, %s" % (os.path.join(shots, "page_tests-overview.png"),
                                       os.path.join(shots, "page_tests-five.png")))

        # The console has nothing to say against the pages.
        errors = [entry for entry in seen["console"] if entry["level"] in ("SEVERE", "ERROR")]
        self.assertEqual(errors, [])

        graphs = seen["overview"]["graphs"]
        self.assertEqual(sorted(graphs), ["bare", "cut", "five"])
        for name, graph in list(graphs.items()) + [("five, its own page", seen["five"]["graphs"]["five"])]:
            # Drawn one unit a pixel: a coordinate read is a pixel row.
            self.assertAlmostEqual(graph["width"], graph["viewWidth"], delta=0.5, msg=name)
            self.assertAlmostEqual(graph["height"], graph["viewHeight"], delta=0.5, msg=name)

        # What the links add to their delays, from the cut path before its cut
        # (1 ms each way): wirefilter's own time and the hub's.
        cut_medians = [value_at(graphs["cut"]["grid"], m["y"]) for m in graphs["cut"]["medians"]
                       if m["minute"] + MINUTE <= cut_from]
        self.assertGreaterEqual(len(cut_medians), 3)
        extra = statistics.median(cut_medians) - 2.0
        for name, graph in (("overview", graphs["five"]),
                            ("own page", seen["five"]["graphs"]["five"])):
            grid = graph["grid"]
            row = abs(value_at(grid, 1) - value_at(grid, 0))  # ms a pixel row
            self.assertGreaterEqual(len(graph["medians"]), 8, name)
            drawn = []
            for median in graph["medians"]:
                at = value_at(grid, median["y"])
                drawn.append(at)
                with self.subTest(graph=name, minute=median["minute"]):
                    # Where the axis says the minute's median is, within a pixel row,
                    # in the SVG's coordinates and on the screen.
                    self.assertLessEqual(abs(at - median["us"] / 1000), row,
                                         "median %.3f ms drawn at %.3f ms (a row is %.3f ms)"
                                         % (median["us"] / 1000, at, row))
                    self.assertLessEqual(abs(value_at(grid, median["screenY"]) - at), row)
            # And that is the 5 ms path's, within what the links do to it. wirefilter
            # releases a frame on its own clock's ticks (1 ms), so a minute's median
            # lands a tick early or late by the requests' phase against those ticks
            # (seen: minutes at 4.3 and 5.3 ms in one run).
            self.assertGreaterEqual(min(drawn), 5.0 - 1.0 - row, drawn)
            self.assertLess(statistics.median(drawn), 5.0 + extra + 1.25, drawn)
            print("%s: five's medians drawn at %.3f-%.3f ms, 5 ms and the links' %.3f ms; "
                  "a pixel row %.3f ms" % (name, min(drawn), max(drawn), extra, row))

        # Loss marks: every minute wholly inside the cut (a second's margin, a
        # request a second) lost all; none wholly outside it; no other target any.
        marks = {m["minute"]: m for m in graphs["cut"]["losses"]}
        inside = [m for m in range(int(cut_from) // MINUTE * MINUTE, int(cut_to) + MINUTE, MINUTE)
                  if m >= cut_from + 1 and m + MINUTE <= cut_to - 1]
        self.assertGreaterEqual(len(inside), CUT_SECONDS // MINUTE - 2)
        for minute in inside:
            with self.subTest(cut_minute=minute):
                self.assertIn(minute, marks)
                self.assertGreaterEqual(marks[minute]["lost"], marks[minute]["sent"] - 1)
                self.assertGreaterEqual(marks[minute]["sent"], MINUTE - 1)
        for minute in marks:
            with self.subTest(marked=minute):
                self.assertTrue(cut_from - 1 < minute + MINUTE and minute < cut_to + 1,
                                "minute at %d marked lost, the cut was %.1f-%.1f" %
                                (minute, cut_from, cut_to))
        self.assertEqual(graphs["five"]["losses"], [])
        self.assertEqual(graphs["bare"]["losses"], [])

        # The table: by name by default, by median largest first when asked.
        table = seen["overview"]["table"]
        self.assertEqual([row[0] for row in table], ["bare", "cut", "five"])
        self.assertEqual([row[0] for row in seen["by_median"]], ["five", "cut", "bare"])
        loss = {row[0]: float(row[4]) for row in table}
        self.assertEqual(loss["five"], 0)
        self.assertGreater(loss["cut"], 20)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--browse":
        browse(sys.argv[2], sys.argv[3])
        sys.exit(0)
    EXPORTER = sys.argv.pop(1)
    unittest.main(verbosity=2)
