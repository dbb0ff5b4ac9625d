#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Hosts in network namespaces, each running ravelto-exporter that measures all
the others, and one real Prometheus scraping them all.

    mesh_tests.py PATH_TO_RAVELTO_EXPORTER [unittest names...]

Each host's link to the shared bridge delays every frame by its own time each
way (a vde hub and wirefilter in the wire's namespace, as the real-links test
builds them), so every pair of hosts has a round trip of its own. Then the link
between two of the hosts is cut with nftables for a few seconds: both sides
show it as loss, and both recover.

Three hosts: every host also has an IPv6 address of its own (fd00::/8) and
measures the others over IPv6 too, through the same links: the IPv6 paths have
the same delays, and a cut of IPv4 alone leaves them whole.

Thirty hosts: 870 paths over IPv4, the scale of a real mesh; the test prints
the series count and what they cost Prometheus in memory. Nothing leaves the
namespaces the test makes; every process is ended and every namespace deleted
at the end. Needs root (exits 77, skipped, without it, or without the tools).
"""
import os
import re
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import namespaces  # noqa: E402
from prometheus import Prometheus  # noqa: E402
from namespaces import ip_batch  # noqa: E402

EXPORTER = ""
PORT = 47001  # every exporter's UDP port
WEB = 10190   # every exporter's metrics port (the default)
PROMETHEUS = 9090  # in the wire's namespace, which is the test's own
TAG = "rvm%d" % os.getpid()
# Host, address, MAC, delay of its link each way in ms.
HOSTS = [("a", "192.0.2.1", "02:52:56:00:01:01", 3),
         ("b", "192.0.2.2", "02:52:56:00:01:02", 6),
         ("c", "192.0.2.3", "02:52:56:00:01:03", 12)]
# Thirty: delays of 1 to 8 ms, so that round trips reach 4 to 32 ms.
THIRTY = [("h%02d" % n, "192.0.2.%d" % (n + 1), "02:52:56:00:02:%02x" % (n + 1), 1 + n % 8)
          for n in range(30)]
# Each host's IPv6 address, in a prefix of this run's own.
PREFIX6 = "fd00:%x:%x::" % (os.getpid() & 0xFFFF, (os.getpid() >> 16) & 0xFFFF)
ADDRESS6 = {host: PREFIX6 + str(number) for number, (host, *_) in enumerate(HOSTS, 1)}
MONITOR = ("192.0.2.254", "02:52:56:00:01:fe")
# 2 ms buckets: each pair's round trip lies in a bucket of its own.
BUCKETS = ",".join("%.3f" % (0.002 * i) for i in range(1, 51))
# For thirty hosts, up to 40 ms: 20 buckets, about as many as the default's 22.
BUCKETS_THIRTY = ",".join("%.3f" % (0.002 * i) for i in range(1, 21))


def run(*args, check=True, **kwargs):
    return namespaces.run(*args, check=check, timeout=30, **kwargs)


class Mesh(namespaces.Spaces):
    def __init__(self, hosts, ipv6, tag):
        super().__init__(tag)
        self.hosts = hosts
        self.ipv6 = ipv6
        self.tag = tag
        self.wire = tag + "-w"

    def ns(self, host):
        return "%s-%s" % (self.tag, host)

    def build(self):
        wire, ns = self.wire, self.ns
        # The hosts speak IPv6 on their links (where the test wants it); the
        # wire's bridges and taps never do.
        self.add("-w", ipv6=False)
        for host, *_ in self.hosts:
            self.add("-" + host, ipv6=self.ipv6)
        ip_batch(None, [namespaces.veth(ns(host), "eth0", wire, "v" + host, one_mac=mac)
                        for host, _, mac, _ in self.hosts])
        commands = ["link add br0 type bridge", "address add %s/24 dev br0" % MONITOR[0],
                    "link set br0 address %s" % MONITOR[1], "link set br0 up"]
        for host, *_ in self.hosts:
            # host — veth — bridge — tap — vde hub — wirefilter — tap — br0
            commands += ["link add br%s type bridge" % host,
                         "tuntap add dev t%s0 mode tap" % host,
                         "tuntap add dev t%s1 mode tap" % host,
                         "link set v%s master br%s" % (host, host),
                         "link set t%s0 master br%s" % (host, host),
                         "link set t%s1 master br0" % host]
            commands += ["link set %s up" % device
                         for device in ("v" + host, "br" + host, "t%s0" % host, "t%s1" % host)]
        # Static neighbours: no ARP among the measured datagrams.
        commands += namespaces.known("br0", [(address, mac) for _, address, mac, _ in self.hosts])
        ip_batch(wire, commands)
        everyone = [(a, m) for _, a, m, _ in self.hosts] + [MONITOR]
        for host, address, mac, _ in self.hosts:
            commands = namespaces.addresses(
                "eth0", ["%s/24" % address] + (["%s/64" % ADDRESS6[host]] if self.ipv6 else []))
            commands.append("link set eth0 up")
            commands += namespaces.known("eth0", [(other, other_mac) for other, other_mac
                                                  in everyone if other != address])
            if self.ipv6:
                commands += namespaces.known("eth0", [(ADDRESS6[other], other_mac)
                                                      for other, _, other_mac, _ in self.hosts
                                                      if other != host])
            ip_batch(ns(host), commands)
        for host, _, _, delay in self.hosts:
            self.delay(wire, "t%s0" % host, "t%s1" % host, delay, host)
        time.sleep(1)

    def start_prometheus(self, instances):
        return Prometheus(instances, name="mesh", port=PROMETHEUS, spaces=self, space=self.wire)

    def cut(self, one, other):
        """Each of the two drops what comes from the other, so that the requests
        still leave (a local drop on output would fail the send)."""
        address = {h: a for h, a, _, _ in self.hosts}
        for host, peer in ((one, other), (other, one)):
            run("ip", "netns", "exec", self.ns(host), "nft", "-f", "-", input="""
table inet cut {
    chain input {
        type filter hook input priority 0; policy accept;
        ip saddr %s meta l4proto udp drop
    }
}
""" % address[peer])

    def heal(self, one, other):
        for host in (one, other):
            run("ip", "netns", "exec", self.ns(host), "nft", "delete", "table", "inet", "cut")

    def teardown(self):
        self.close()


class MeshTests(unittest.TestCase):
    def query(self, expression):
        """(host, target) -> value of an instant query."""
        return {(self.names[r["metric"]["instance"]], r["metric"]["target"]): float(r["value"][1])
                for r in self.prometheus.results(expression)}

    def scalar(self, expression):
        result = self.prometheus.results(expression)
        return float(result[0]["value"][1]) if result else None

    def wait_for(self, expression, predicate, limit=40.0):
        return self.prometheus.wait_for(expression, predicate, limit, query=self.query)

    def setup_mesh(self, hosts, ipv6, tag):
        if os.geteuid() != 0:
            self.skipTest("needs root for network namespaces")
        for tool in ("ip", "nft", "vde_switch", "wirefilter", "prometheus", "curl"):
            if shutil.which(tool) is None:
                self.skipTest(tool + " is missing: scripts/install-packages installs it")
        if not os.path.exists("/dev/net/tun"):
            self.skipTest("no /dev/net/tun for the links' tap devices")
        self.mesh = Mesh(hosts, ipv6, tag)
        self.addCleanup(self.mesh.teardown)
        try:
            self.mesh.build()
        except subprocess.CalledProcessError as error:
            self.skipTest("cannot build the namespaces here: %s" % error.stderr)
        self.names = {"%s:%d" % (address, WEB): host for host, address, _, _ in hosts}

    def check_medians(self, paths, delay):
        """Each path's median: its two links' delays, both ways, and a little more."""
        medians = self.query("histogram_quantile(0.5, sum by (instance, target, le) "
                             "(ravelto_round_trip_seconds_bucket))")
        worst = 0.0
        for host, other in paths:
            expected = 2 * (delay[host] + delay[other]) / 1000
            if len(paths) <= 12:
                print("%s -> %s: median %.1f ms, links %.0f ms" %
                      (host, other, medians[(host, other)] * 1e3, expected * 1e3))
            worst = max(worst, abs(medians[(host, other)] - expected))
            with self.subTest(path=host + "->" + other):
                self.assertGreaterEqual(medians[(host, other)], expected - 0.001, medians)
                self.assertLessEqual(medians[(host, other)], expected + 0.005, medians)
        print("%d paths: every median within %.1f ms of its links' delays" %
              (len(paths), worst * 1e3))

    def check_cut(self, paths, one, other, spared=lambda path: False):
        """Cut one-other for 5 s: loss on both sides of it, none elsewhere, then it heals."""
        ok = 'ravelto_replies_total{kind="ok"}'
        lost = 'ravelto_requests_lost_total'
        before = self.wait_for(lost, lambda r: len(r) == len(paths))
        self.mesh.cut(one, other)
        time.sleep(5)
        self.mesh.heal(one, other)
        healed = self.query(ok)
        # Lost once the timeout (1 s) has passed and the next request went:
        # both sides of the cut, no other path.
        time.sleep(3)
        after = self.wait_for(lost, lambda r: r[(one, other)] - before[(one, other)] >= 3 and
                              r[(other, one)] - before[(other, one)] >= 3, limit=20)
        for path in paths:
            grown = after[path] - before[path]
            with self.subTest(lost=path):
                if set(path) == {one, other} and not spared(path):
                    self.assertLessEqual(grown, 7, after)
                else:
                    self.assertEqual(grown, 0, (path, before[path], after[path]))
        # And it heals: ok replies on both sides of the cut again.
        self.wait_for(ok, lambda r: r[(one, other)] >= healed[(one, other)] + 3 and
                      r[(other, one)] >= healed[(other, one)] + 3, limit=20)
        self.assertEqual(self.query(lost), after)

    def test_three_hosts_measure_each_other(self):
        """Six paths over each family, each with its delay; a cut link shows as loss on both
        sides, then heals."""
        self.setup_mesh(HOSTS, True, TAG + "a")
        mesh = self.mesh
        try:
            for host, address, _, _ in HOSTS:
                others = ["%s=%s:%d" % (o, a, PORT) for o, a, _, _ in HOSTS if o != host]
                others += ["%s6=[%s]:%d" % (o, ADDRESS6[o], PORT) for o, *_ in HOSTS if o != host]
                mesh.start(mesh.ns(host), [EXPORTER, "-r", PORT, "--timeout", "1",
                                           "--histogram.buckets", BUCKETS, *others],
                           "exporter-" + host)
            self.prometheus = mesh.start_prometheus(self.names)
            paths4 = [(h, o) for h, *_ in HOSTS for o, *_ in HOSTS if h != o]
            paths6 = [(h, o + "6") for h, o in paths4]
            paths = paths4 + paths6
            delay = {h: d for h, _, _, d in HOSTS}
            delay.update({h + "6": d for h, _, _, d in HOSTS})
            ok = 'ravelto_replies_total{kind="ok"}'
            self.wait_for(ok, lambda r: all(r.get(p, 0) >= 8 for p in paths), limit=60)
            self.check_medians(paths, delay)
            # The cut is IPv4's: the IPv6 paths between a and b lose nothing.
            self.check_cut(paths, "a", "b", spared=lambda path: path[1].endswith("6"))
        except AssertionError:
            for name in ("exporter-a", "exporter-b", "exporter-c"):
                print("== " + name + "\n" + mesh.log(name))
            raise

    def test_thirty_hosts_measure_all_870_paths(self):
        """Thirty exporters, each measuring the other 29: every path reads its links' delay, a
        cut link shows as loss on both sides and nowhere else; the series count and the memory
        they cost Prometheus are printed."""
        self.setup_mesh(THIRTY, False, TAG + "b")
        mesh = self.mesh
        self.prometheus = mesh.start_prometheus(self.names)
        time.sleep(2)
        idle = self.prometheus_figures()
        try:
            for host, _, _, _ in THIRTY:
                others = ["%s=%s:%d" % (o, a, PORT) for o, a, _, _ in THIRTY if o != host]
                mesh.start(mesh.ns(host), [EXPORTER, "-r", PORT, "--timeout", "1",
                                           "--histogram.buckets", BUCKETS_THIRTY, *others],
                           "exporter-" + host)
            paths = [(h, o) for h, *_ in THIRTY for o, *_ in THIRTY if h != o]
            self.assertEqual(len(paths), 870)
            delay = {h: d for h, _, _, d in THIRTY}
            ok = 'ravelto_replies_total{kind="ok"}'
            self.wait_for(ok, lambda r: len(r) == 870 and all(r.get(p, 0) >= 8 for p in paths),
                          limit=90)
            self.check_medians(paths, delay)
            self.check_cut(paths, "h00", "h01")
            self.report_scale(idle, len(paths))
        except AssertionError:
            for name in ("exporter-h00", "exporter-h01", "prometheus"):
                print("== " + name + "\n" + mesh.log(name)[-3000:])
            raise

    def prometheus_figures(self):
        with open("/proc/%d/status" % self.prometheus.process.pid) as f:
            rss = int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1)) * 1024
        own = self.prometheus.get("/metrics")
        figure = lambda name: float(re.search(r"^%s (\S+)$" % name, own, re.M).group(1))
        return {"rss": rss, "heap": figure("go_memstats_heap_inuse_bytes"),
                "series": figure("prometheus_tsdb_head_series")}

    def report_scale(self, idle, paths):
        """What the mesh costs, printed for the record: nothing here is asserted but that the
        figures could be read."""
        busy = self.prometheus_figures()
        samples = self.scalar("sum(scrape_samples_scraped)")
        histogram = self.scalar("count(ravelto_round_trip_seconds_bucket)") + \
            2 * self.scalar("count(ravelto_round_trip_seconds_count)")
        exporter_rss = self.scalar("avg(process_resident_memory_bytes)")
        self.assertIsNotNone(samples)
        series = busy["series"] - idle["series"]
        per_series_heap = (busy["heap"] - idle["heap"]) / series
        per_series_rss = (busy["rss"] - idle["rss"]) / series
        buckets = len(BUCKETS_THIRTY.split(",")) + 1
        per_path = series / paths
        histogram_per_path = histogram / paths
        print("MESH FIGURES: %d paths, %d samples a scrape round, %d head series in Prometheus "
              "(%.1f a path, %.1f of them the round-trip histogram with %d buckets)" %
              (paths, samples, series, per_path, histogram_per_path, buckets))
        print("MESH FIGURES: Prometheus RSS %.0f MB idle, %.0f MB with the mesh (+%.0f MB, "
              "%.0f B a series); Go heap in use +%.0f MB (%.0f B a series); exporter RSS "
              "%.1f MB on average" %
              (idle["rss"] / 1e6, busy["rss"] / 1e6, (busy["rss"] - idle["rss"]) / 1e6,
               per_series_rss, (busy["heap"] - idle["heap"]) / 1e6, per_series_heap,
               exporter_rss / 1e6))
        for name, kept in (("--histogram=off", 0), ("8 buckets", 8 + 1 + 2),
                           ("the default 22 buckets", 22 + 1 + 2)):
            saved = (histogram_per_path - kept) * paths
            print("MESH FIGURES: with %s: %.0f series a path instead of %.1f, %+.0f series, "
                  "about %+.0f MB of Prometheus's resident memory" %
                  (name, per_path - histogram_per_path + kept, per_path, -saved,
                   -saved * per_series_rss / 1e6))


if __name__ == "__main__":
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
    import program_tests
    EXPORTER = program_tests.program(sys.argv)
    program_tests.run(sys.argv)
