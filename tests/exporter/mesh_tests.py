#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Three hosts in network namespaces, each running ravelto-exporter that measures
the other two, and one real Prometheus scraping all three.

    mesh_tests.py PATH_TO_RAVELTO_EXPORTER [unittest names...]

Each host's link to the shared bridge delays every frame by its own time each
way (a vde hub and wirefilter in the wire's namespace, as the real-links test
builds them), so every pair of hosts has a round trip of its own. Then the link
between two of the hosts is cut with nftables for a few seconds: both sides
show it as loss, and both recover. Every host also has an IPv6 address of its
own (fd00::/8) and measures the others over IPv6 too, through the same links:
the IPv6 paths have the same delays, and a cut of IPv4 alone leaves them
whole. Nothing leaves the namespaces the test makes;
every process is ended and every namespace deleted at the end. Needs root
(exits 77, skipped, without it, or without the tools).
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

EXPORTER = ""
PORT = 47001  # every exporter's UDP port
WEB = 10190   # every exporter's metrics port (the default)
TAG = "rvm%d" % os.getpid()
WIRE = TAG + "-w"
# Host, address, MAC, delay of its link each way in ms.
HOSTS = [("a", "192.0.2.1", "02:52:56:00:01:01", 3),
         ("b", "192.0.2.2", "02:52:56:00:01:02", 6),
         ("c", "192.0.2.3", "02:52:56:00:01:03", 12)]
# Each host's IPv6 address, in a prefix of this run's own.
PREFIX6 = "fd00:%x:%x::" % (os.getpid() & 0xFFFF, (os.getpid() >> 16) & 0xFFFF)
ADDRESS6 = {host: PREFIX6 + str(number) for number, (host, *_) in enumerate(HOSTS, 1)}
MONITOR = ("192.0.2.254", "02:52:56:00:01:fe")
# 2 ms buckets: each pair's round trip lies in a bucket of its own.
BUCKETS = ",".join("%.3f" % (0.002 * i) for i in range(1, 51))


def run(*args, check=True, **kwargs):
    return subprocess.run(list(map(str, args)), check=check, timeout=30, capture_output=True,
                          text=True, **kwargs)


def ns(host):
    return "%s-%s" % (TAG, host)


class Mesh:
    def __init__(self):
        self.work = tempfile.mkdtemp(prefix="ravelto-mesh-")
        self.processes = []
        self.spaces = [WIRE] + [ns(h) for h, *_ in HOSTS]

    def build(self):
        for space in self.spaces:
            run("ip", "netns", "add", space)
            # The hosts speak IPv6 on their links; the wire's bridges and taps never do.
            if space == WIRE:
                run("ip", "netns", "exec", space, "sysctl", "-q", "-w",
                    "net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1")
            run("ip", "-n", space, "link", "set", "lo", "up")
        run("ip", "-n", WIRE, "link", "add", "br0", "type", "bridge")
        run("ip", "-n", WIRE, "address", "add", MONITOR[0] + "/24", "dev", "br0")
        run("ip", "-n", WIRE, "link", "set", "br0", "address", MONITOR[1])
        run("ip", "-n", WIRE, "link", "set", "br0", "up")
        for host, address, mac, delay in HOSTS:
            # host — veth — bridge — tap — vde hub — wirefilter — tap — br0
            run("ip", "link", "add", "eth0", "netns", ns(host), "address", mac, "type", "veth",
                "peer", "name", "v" + host, "netns", WIRE)
            run("ip", "-n", WIRE, "link", "add", "br" + host, "type", "bridge")
            for tap in ("t%s0" % host, "t%s1" % host):
                run("ip", "-n", WIRE, "tuntap", "add", "dev", tap, "mode", "tap")
            run("ip", "-n", WIRE, "link", "set", "v" + host, "master", "br" + host)
            run("ip", "-n", WIRE, "link", "set", "t%s0" % host, "master", "br" + host)
            run("ip", "-n", WIRE, "link", "set", "t%s1" % host, "master", "br0")
            for device in ("v" + host, "br" + host, "t%s0" % host, "t%s1" % host):
                run("ip", "-n", WIRE, "link", "set", device, "up")
            run("ip", "-n", ns(host), "address", "add", address + "/24", "dev", "eth0")
            # nodad: usable at once, with no probe among the measured datagrams.
            run("ip", "-n", ns(host), "address", "add", ADDRESS6[host] + "/64", "dev", "eth0",
                "nodad")
            run("ip", "-n", ns(host), "link", "set", "eth0", "up")
            sock = os.path.join(self.work, "switch-" + host)
            with open(os.path.join(self.work, "switch-%s.log" % host), "w") as log:
                run("ip", "netns", "exec", WIRE, "nice", "-n", "-10", "vde_switch", "--daemon",
                    "--hub", "--tap", "t%s0" % host, "--sock", sock, "--pidfile", sock + ".pid",
                    stdin=subprocess.DEVNULL)
            for _ in range(50):
                if os.path.exists(os.path.join(sock, "ctl")):
                    break
                time.sleep(0.1)
            with open(os.path.join(self.work, "wirefilter-%s.log" % host), "w") as log:
                subprocess.run(["ip", "netns", "exec", WIRE, "setsid", "-f", "sh", "-c",
                                "sleep infinity | nice -n -10 wirefilter -v %s:tap://t%s1 -d %d"
                                % (sock, host, delay)],
                               stdin=subprocess.DEVNULL, stdout=log, stderr=log, check=True,
                               timeout=30)
        # Static neighbours: no ARP among the measured datagrams.
        everyone = [(a, m) for _, a, m, _ in HOSTS] + [MONITOR]
        for host, address, mac, _ in HOSTS:
            for other, other_mac in everyone:
                if other != address:
                    run("ip", "-n", ns(host), "neigh", "replace", other, "lladdr", other_mac,
                        "dev", "eth0", "nud", "permanent")
            run("ip", "-n", WIRE, "neigh", "replace", address, "lladdr", mac, "dev", "br0",
                "nud", "permanent")
            for other, _, other_mac, _ in HOSTS:
                if other != host:
                    run("ip", "-n", ns(host), "-6", "neigh", "replace", ADDRESS6[other],
                        "lladdr", other_mac, "dev", "eth0", "nud", "permanent")
        time.sleep(1)

    def start(self, space, args, name):
        log = open(os.path.join(self.work, name + ".log"), "w")
        process = subprocess.Popen(["ip", "netns", "exec", space, *map(str, args)],
                                   stdout=log, stderr=subprocess.STDOUT)
        self.processes.append((process, log))
        return process

    def log(self, name):
        with open(os.path.join(self.work, name + ".log")) as f:
            return f.read()

    def teardown(self):
        for process, log in self.processes:
            if process.poll() is None:
                process.terminate()
        for process, log in self.processes:
            try:
                process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(timeout=5)
            log.close()
        for space in self.spaces:
            pids = run("ip", "netns", "pids", space, check=False).stdout.split()
            for pid in pids:
                run("kill", pid, check=False)
        time.sleep(0.3)
        for space in self.spaces:
            for pid in run("ip", "netns", "pids", space, check=False).stdout.split():
                run("kill", "-9", pid, check=False)
            run("ip", "netns", "del", space, check=False)
        shutil.rmtree(self.work, ignore_errors=True)


class MeshTests(unittest.TestCase):
    def query(self, expression):
        url = "http://127.0.0.1:%d/api/v1/query?%s" % (
            self.prometheus_port, urllib.parse.urlencode({"query": expression}))
        # Prometheus listens inside the wire's namespace.
        out = run("ip", "netns", "exec", WIRE, "curl", "-sf", "--max-time", "5", url,
                  check=False).stdout
        if not out:
            return None
        answer = json.loads(out)
        return {(self.names[r["metric"]["instance"]], r["metric"]["target"]): float(r["value"][1])
                for r in answer["data"]["result"]}

    def wait_for(self, expression, predicate, limit=40.0):
        deadline = time.monotonic() + limit
        while True:
            result = self.query(expression)
            if result is not None and predicate(result):
                return result
            if time.monotonic() > deadline:
                raise AssertionError("%s never held: %s" % (expression, result))
            time.sleep(0.5)

    def test_three_hosts_measure_each_other(self):
        """Six paths over each family, each with its delay; a cut link shows as loss on both
        sides, then heals."""
        if os.geteuid() != 0:
            self.skipTest("needs root for network namespaces")
        for tool in ("ip", "nft", "vde_switch", "wirefilter", "prometheus", "curl"):
            if shutil.which(tool) is None:
                self.skipTest(tool + " is missing: scripts/install-packages installs it")
        if not os.path.exists("/dev/net/tun"):
            self.skipTest("no /dev/net/tun for the links' tap devices")
        mesh = Mesh()
        try:
            try:
                mesh.build()
            except subprocess.CalledProcessError as error:
                self.skipTest("cannot build the namespaces here: %s" % error.stderr)
            self.names = {"%s:%d" % (address, WEB): host for host, address, _, _ in HOSTS}
            for host, address, _, _ in HOSTS:
                others = ["%s=%s:%d" % (o, a, PORT) for o, a, _, _ in HOSTS if o != host]
                others += ["%s6=[%s]:%d" % (o, ADDRESS6[o], PORT) for o, *_ in HOSTS if o != host]
                mesh.start(ns(host), [EXPORTER, "-r", PORT, "--timeout", "1",
                                      "--histogram.buckets", BUCKETS, *others], "exporter-" + host)
            self.prometheus_port = 9090
            config = os.path.join(mesh.work, "prometheus.yml")
            with open(config, "w") as f:
                f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                        "scrape_configs:\n  - job_name: mesh\n    static_configs:\n"
                        "      - targets: [%s]\n" % ", ".join('"%s"' % i for i in self.names))
            mesh.start(WIRE, ["prometheus", "--config.file=" + config,
                              "--storage.tsdb.path=" + os.path.join(mesh.work, "data"),
                              "--web.listen-address=127.0.0.1:%d" % self.prometheus_port],
                       "prometheus")
            paths4 = [(h, o) for h, *_ in HOSTS for o, *_ in HOSTS if h != o]
            paths6 = [(h, o + "6") for h, o in paths4]
            paths = paths4 + paths6
            delay = {h: d for h, _, _, d in HOSTS}
            delay.update({h + "6": d for h, _, _, d in HOSTS})
            ok = 'ravelto_replies_total{kind="ok"}'
            self.wait_for(ok, lambda r: all(r.get(p, 0) >= 8 for p in paths), limit=60)

            # Each path's median: its two links' delays, both ways, and a little more.
            medians = self.query("histogram_quantile(0.5, sum by (instance, target, le) "
                                 "(ravelto_round_trip_seconds_bucket))")
            for host, other in paths:
                expected = 2 * (delay[host] + delay[other]) / 1000
                print("%s -> %s: median %.1f ms, links %.0f ms" %
                      (host, other, medians[(host, other)] * 1e3, expected * 1e3))
                with self.subTest(path=host + "->" + other):
                    self.assertGreaterEqual(medians[(host, other)], expected - 0.001, medians)
                    self.assertLessEqual(medians[(host, other)], expected + 0.005, medians)

            lost = 'ravelto_requests_lost_total'
            # Cut a-b: each of the two drops what comes from the other, so that the
            # requests still leave (a local drop on output would fail the send).
            before = self.wait_for(lost, lambda r: len(r) == len(paths))
            for host, other in (("a", "192.0.2.2"), ("b", "192.0.2.1")):
                run("ip", "netns", "exec", ns(host), "nft", "-f", "-", input="""
table inet cut {
    chain input {
        type filter hook input priority 0; policy accept;
        ip saddr %s meta l4proto udp drop
    }
}
""" % other)
            time.sleep(5)
            for host in ("a", "b"):
                run("ip", "netns", "exec", ns(host), "nft", "delete", "table", "inet", "cut")
            healed = self.query(ok)
            # Lost once the timeout (1 s) has passed and the next request went:
            # both sides of the cut, no other path.
            time.sleep(3)
            after = self.wait_for(lost, lambda r: r[("a", "b")] - before[("a", "b")] >= 3 and
                                  r[("b", "a")] - before[("b", "a")] >= 3, limit=20)
            for path in paths:
                grown = after[path] - before[path]
                with self.subTest(lost=path):
                    # The cut is IPv4's: the IPv6 paths between a and b lose nothing.
                    if set(path) == {"a", "b"}:
                        self.assertLessEqual(grown, 7, after)
                    else:
                        self.assertEqual(grown, 0, (before, after))
            # And it heals: ok replies on both sides of the cut again.
            self.wait_for(ok, lambda r: r[("a", "b")] >= healed[("a", "b")] + 3 and
                          r[("b", "a")] >= healed[("b", "a")] + 3, limit=20)
            final = self.query(lost)
            self.assertEqual(final, after)
        except AssertionError:
            for name in ("exporter-a", "exporter-b", "exporter-c"):
                print("== " + name + "\n" + mesh.log(name))
            raise
        finally:
            mesh.teardown()


if __name__ == "__main__":
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
    import program_tests
    EXPORTER = program_tests.program(sys.argv)
    program_tests.run(sys.argv)
