#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Native histograms against a real Prometheus, over links with real delays.

    native_tests.py PATH_TO_RAVELTO_EXPORTER PATH_TO_RAVELTO_CLI [unittest names...]

One host measures four others in network namespaces: one over a veth pair of
its own (about 0.1 ms), three through a vde hub and wirefilter as the mesh test
builds them (about 0.5, 5 and 50 ms). Two real Prometheus servers scrape its
exporter with the shipped rules loaded: one with native histograms on (it asks
for protobuf), one without (text, classic buckets). The exporter logs every
round trip at debug level, and the exact median of those within the query's two
minutes is the truth: the native histogram's histogram_quantile is within 3 %
of it, the classic default buckets' within 20 %. The rules and every dashboard
query answer on both servers. Needs root (skipped without it, or without the
tools); about two and a half minutes.
"""
import calendar
import json
import os
import subprocess
import sys
import time
import unittest

import yaml

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import mesh_tests  # noqa: E402
import operations_tests  # noqa: E402
import program_tests  # noqa: E402
from mesh_tests import Mesh, run  # noqa: E402
from prometheus import Prometheus  # noqa: E402

CLI = ""
PORT = 47001
WEB = 10190
TAG = "rvx%d" % os.getpid()
# Host, address, MAC, delay of its link each way in ms: the measuring host's
# link is not delayed, so each path's round trip is twice its target's delay.
HOSTS = [("x", "192.0.2.1", "02:52:56:00:03:01", 0),
         ("p0", "192.0.2.2", "02:52:56:00:03:02", 0),
         ("p1", "192.0.2.3", "02:52:56:00:03:03", 0),
         ("p5", "192.0.2.4", "02:52:56:00:03:04", 2),
         ("p50", "192.0.2.5", "02:52:56:00:03:05", 25)]
# p0's own link, beside the hub: no vde on it.
DIRECT = ("198.51.100.1", "198.51.100.2")
SECONDS = 125  # the queries' 2 minutes and a little
NATIVE, CLASSIC = 9091, 9092  # the two servers, in the wire's namespace


class NativeHistogramTests(unittest.TestCase):
    def values(self, port, expression, at=None):
        """target -> value of an instant query."""
        return self.servers[port].query(expression, at)

    def answers(self, port, expression, at):
        """labels -> value, or histogram, of an instant query at a time."""
        found = {}
        for r in self.servers[port].results(expression, at):
            labels = json.dumps({k: v for k, v in r["metric"].items() if k != "__name__"},
                                sort_keys=True)
            found[labels] = float(r["value"][1]) if "value" in r else r["histogram"][1]
        return found

    def start_prometheus(self, port, native):
        self.servers[port] = Prometheus(
            ["%s:%d" % (HOSTS[0][1], WEB)], rules=[operations_tests.RULES],
            flags=["--enable-feature=native-histograms"] if native else [], port=port,
            spaces=self.mesh, space=self.mesh.wire, log_name="prometheus-%d" % port)

    def test_native_and_classic_medians_against_the_exact_ones(self):
        if os.geteuid() != 0:
            self.skipTest("needs root for network namespaces")
        for tool in ("ip", "vde_switch", "wirefilter", "prometheus", "curl"):
            if mesh_tests.shutil.which(tool) is None:
                self.skipTest(tool + " is missing: scripts/install-packages installs it")
        self.mesh = Mesh(HOSTS, False, TAG)
        self.addCleanup(self.mesh.teardown)
        self.servers = {}
        try:
            self.mesh.build()
        except subprocess.CalledProcessError as error:
            self.skipTest("cannot build the namespaces here: %s" % error.stderr)
        measuring = self.mesh.ns("x")
        run("ip", "link", "add", "d0", "netns", measuring, "type", "veth", "peer", "name", "d1",
            "netns", self.mesh.ns("p0"))
        for space, device, address in ((measuring, "d0", DIRECT[0]),
                                       (self.mesh.ns("p0"), "d1", DIRECT[1])):
            run("ip", "-n", space, "address", "add", address + "/30", "dev", device)
            run("ip", "-n", space, "link", "set", device, "up")
        targets = [(host, DIRECT[1] if host == "p0" else address, mac, delay)
                   for host, address, mac, delay in HOSTS[1:]]
        for host, *_ in targets:
            self.mesh.start(self.mesh.ns(host), [CLI, "--respond-only", "-r", PORT], host)
        time.sleep(0.5)
        self.mesh.start(measuring, [mesh_tests.EXPORTER, "--log.level=debug",
                                    "--log.format=json", "--web.listen-address",
                                    "%s:%d" % (HOSTS[0][1], WEB)] +
                        ["%s=%s:%d" % (host, address, PORT) for host, address, _, _ in targets],
                        "exporter")
        self.start_prometheus(NATIVE, True)
        self.start_prometheus(CLASSIC, False)
        time.sleep(SECONDS)
        # The queries' time, and the exact round trips of the two minutes before it.
        at = time.time()
        trips = {}
        for line in self.mesh.log("exporter").splitlines():
            event = json.loads(line)
            if event.get("msg") != "round trip":
                continue
            stamp = calendar.timegm(time.strptime(event["ts"][:19], "%Y-%m-%dT%H:%M:%S")) + \
                float("0" + event["ts"][19:23])
            if at - 120 < stamp <= at:
                host = event["labels"].split('"')[1]
                trips.setdefault(host, []).append(int(event["rtt_us"]) * 1e-6)

        def percentile(values, q):
            ordered = sorted(values)
            return ordered[min(len(ordered) - 1, int(q * len(ordered)))]
        exact = {host: (percentile(v, 0.5), percentile(v, 0.99)) for host, v in trips.items()}
        self.assertEqual(sorted(exact), sorted(h for h, *_ in targets))
        for host, values in trips.items():
            self.assertGreater(len(values), 100, host)

        # The native server stores the round trips as one native histogram a
        # target and no buckets; the classic one the buckets.
        series = self.servers[NATIVE].results('ravelto_round_trip_seconds{target="p1"}')
        self.assertTrue(series and "histogram" in series[0], series)
        self.assertEqual(self.values(NATIVE, "count(ravelto_round_trip_seconds_bucket)"), {})
        self.assertTrue(self.values(CLASSIC, "count(ravelto_round_trip_seconds_bucket)"))

        native = {q: self.values(NATIVE, "histogram_quantile(%s, rate("
                                 "ravelto_round_trip_seconds[2m]))" % q, at) for q in (0.5, 0.99)}
        classic = {q: self.values(CLASSIC, "histogram_quantile(%s, rate("
                                  "ravelto_round_trip_seconds_bucket[2m]))" % q, at)
                   for q in (0.5, 0.99)}
        for host, (median, p99) in sorted(exact.items(), key=lambda item: item[1]):
            print("NATIVE FIGURES: %s: exact median %.1f us, p99 %.1f us; native %.1f us "
                  "(%+.1f %%), p99 %.1f us (%+.1f %%); classic %.1f us (%+.1f %%), p99 %.1f us "
                  "(%+.1f %%)" % (
                      host, median * 1e6, p99 * 1e6,
                      native[0.5][host] * 1e6, 100 * (native[0.5][host] / median - 1),
                      native[0.99][host] * 1e6, 100 * (native[0.99][host] / p99 - 1),
                      classic[0.5][host] * 1e6, 100 * (classic[0.5][host] / median - 1),
                      classic[0.99][host] * 1e6, 100 * (classic[0.99][host] / p99 - 1)))
        for host, (median, _) in exact.items():
            with self.subTest(path=host):
                self.assertLess(abs(native[0.5][host] / median - 1), 0.03)
                self.assertLess(abs(classic[0.5][host] / median - 1), 0.20)

        # The shipped rules read the native histogram on one server and the
        # buckets on the other: the same medians either way, within the buckets.
        for port, read in ((NATIVE, native), (CLASSIC, classic)):
            with self.subTest(server=port):
                recorded = self.values(port, "instance_target:ravelto_round_trip_seconds:"
                                       "p50_rate5m")
                self.assertEqual(sorted(recorded), sorted(exact))
                for host, (median, _) in exact.items():
                    self.assertLess(abs(recorded[host] / median - 1), 0.20, (host, recorded))
                with open(operations_tests.DASHBOARD) as f:
                    queries = operations_tests.dashboard_queries(json.load(f))
                for where, expression in queries:
                    result = self.servers[port].results(
                        operations_tests.grafana_expanded(expression))
                    self.assertTrue(result, "%s: no data from %s on %d" % (where, expression, port))

        # promtool's rule tests cannot feed native histograms (2.42 has no notation for
        # them), so here: every rule and dashboard query that reads either kind takes
        # the native branch on the native server and the classic one on the other,
        # its answer that branch's alone, the other branch's empty.
        with open(operations_tests.RULES) as f:
            rules = [(rule["record"], " ".join(rule["expr"].split()))
                     for group in yaml.safe_load(f)["groups"] for rule in group["rules"]
                     if "record" in rule]
        with open(operations_tests.DASHBOARD) as f:
            panels = [(where, operations_tests.grafana_expanded(expression)) for where, expression
                      in operations_tests.dashboard_queries(json.load(f))]
        either = [(where, expression) for where, expression in rules + panels
                  if "ravelto_round_trip_seconds" in expression]
        self.assertTrue(all(" or " in expression for _, expression in either), either)
        for port, branch in ((NATIVE, 0), (CLASSIC, 1)):
            for where, expression in either:
                with self.subTest(server=port, query=where):
                    sides = expression.split(" or ")
                    self.assertEqual(len(sides), 2, expression)
                    when = at
                    if (where, expression) in rules:
                        # The recorded samples against the branch at their own time.
                        stamps = self.values(port, "timestamp(%s)" % where)
                        self.assertTrue(stamps, where)
                        when = min(stamps.values())
                        whole = self.answers(port, where, when)
                    else:
                        whole = self.answers(port, expression, when)
                    taken = self.answers(port, sides[branch], when)
                    self.assertTrue(taken, sides[branch])
                    self.assertEqual(self.answers(port, sides[1 - branch], when), {})
                    self.assertEqual(sorted(whole), sorted(taken))
                    for key, value in taken.items():
                        if isinstance(value, float):
                            self.assertAlmostEqual(whole[key], value, delta=abs(value) * 1e-9)
                        else:
                            self.assertEqual(whole[key], value)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: native_tests.py PATH_TO_RAVELTO_EXPORTER PATH_TO_RAVELTO_CLI")
    CLI = sys.argv.pop(2)  # the targets' responder
    mesh_tests.EXPORTER = program_tests.program(sys.argv)
    program_tests.run(sys.argv)
