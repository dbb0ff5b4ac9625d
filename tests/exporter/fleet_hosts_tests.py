#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A fleet in network namespaces behind the shipped central store: hosts in
groups, one exporter each, every group's uplink delayed by a vde hub and
wirefilter of its own; the members from one file and from a name server of
the test's own (dnsmasq on an address of the test's network); two site agents
(Prometheus in agent mode, the shipped agent.yml) remote-writing to one
VictoriaMetrics; vmalert with the shipped fleet rules; Alertmanager with the
shipped alertmanager.yml sending to a webhook of the test's own.

    fleet_hosts_tests.py PATH_TO_RAVELTO_EXPORTER [unittest names...]

Checked: every host measures exactly the plan's targets for it (its group in
full, each other group by its representatives), every pair of groups is
measured, the central store's series count is the plan's prediction within
5 %, a member removed from the file or from DNS is measured by no one within
one refresh and comes back when added, and cutting the link between two
groups fires the group-pair alert at the webhook within 3 minutes, for that
pair in both directions and nothing else.

RAVELTO_FLEET_GROUPS and RAVELTO_FLEET_GROUP_SIZE set the fleet's shape (8
groups of 15 by default: 120 hosts). Needs root (exits 77, skipped, without
it or the tools). Everything stays in the namespaces it makes; every process
is ended and every namespace deleted at the end.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import namespaces  # noqa: E402
from prometheus import AGENT, Prometheus  # noqa: E402

EXPORTER = ""
HERE = os.path.dirname(os.path.abspath(__file__))
FLEET = os.path.join(HERE, "..", "..", "exporter", "fleet")
GROUPS = int(os.environ.get("RAVELTO_FLEET_GROUPS", "8"))
SIZE = int(os.environ.get("RAVELTO_FLEET_GROUP_SIZE", "15"))
TAG = "rvf%d" % os.getpid()
PORT = 47000   # every exporter's UDP port
WEB = 10190    # every exporter's metrics port
# The test's network: 198.18.0.0/15, set aside for tests of network devices.
MONITOR = "198.18.255.1"
NAMESERVER = "198.18.255.53"
VM, ALERTMANAGER, WEBHOOK = 8428, 9093, 9095
AGENTS = (9101, 9102)
# Groups from DNS; the others come from the file.
DNS_GROUPS = 2
REFRESH_S = 3  # the DNS members' refresh interval


def address(group, member):
    return "198.18.%d.%d" % (group, member + 1)


def mac(group, member):
    return "02:52:57:00:%02x:%02x" % (group, member + 1)


run = namespaces.run


def ip_batch(space, commands):
    namespaces.ip_batch(space, commands, timeout=120)


class Fleet(namespaces.Spaces):
    def __init__(self):
        super().__init__(TAG)
        self.wire = TAG + "-w"
        # dnsmasq reads its hosts folder in here as nobody.
        os.chmod(self.work, 0o755)
        self.hosts = [(g, m) for g in range(GROUPS) for m in range(SIZE)]

    def ns(self, group, member):
        return "%s-%d-%d" % (TAG, group, member)

    def build(self):
        self.add("-w", ipv6=False)
        for g, m in self.hosts:
            self.add("-%d-%d" % (g, m), ipv6=False)
        wire = self.wire
        # host eth0 — veth — group bridge — tap — vde hub — wirefilter — tap — br0
        ip_batch(None, [namespaces.veth(self.ns(g, m), "eth0", wire, "v%d-%d" % (g, m),
                                        one_mac=mac(g, m)) for g, m in self.hosts])
        commands = ["link add br0 type bridge", "link set br0 up"]
        commands += namespaces.addresses("br0", ["%s/15" % MONITOR, "%s/15" % NAMESERVER],
                                         broadcast=True)
        for g in range(GROUPS):
            commands += ["link add bg%d type bridge" % g, "link set bg%d up" % g,
                         "tuntap add dev tg%da mode tap" % g, "tuntap add dev tg%db mode tap" % g,
                         "link set tg%da master bg%d" % (g, g), "link set tg%db master br0" % g,
                         "link set tg%da up" % g, "link set tg%db up" % g]
        for g, m in self.hosts:
            commands += ["link set v%d-%d master bg%d" % (g, m, g), "link set v%d-%d up" % (g, m)]
        commands += namespaces.known("br0", [(address(g, m), mac(g, m)) for g, m in self.hosts])
        ip_batch(wire, commands)
        br0 = run("ip", "-n", wire, "-j", "link", "show", "br0").stdout
        monitor_mac = json.loads(br0)[0]["address"]
        for g, m in self.hosts:
            commands = namespaces.addresses("eth0", ["%s/15" % address(g, m)], broadcast=True)
            commands.append("link set eth0 up")
            commands += namespaces.known("eth0", [(address(o, n), mac(o, n))
                                                  for o, n in self.hosts if (o, n) != (g, m)])
            commands += namespaces.known("eth0", [(a, monitor_mac) for a in (MONITOR, NAMESERVER)])
            ip_batch(self.ns(g, m), commands)
        for g in range(GROUPS):
            self.delay(wire, "tg%da" % g, "tg%db" % g, 1 + g % 4, str(g), nice=False)
        time.sleep(1)

    def cut(self, one, other):
        """The core bridge drops what passes between the two groups' uplinks."""
        run("ip", "netns", "exec", self.wire, "nft", "-f", "-", input="""
table bridge cut {
    chain forward {
        type filter hook forward priority 0; policy accept;
        iifname "tg%db" oifname "tg%db" drop
        iifname "tg%db" oifname "tg%db" drop
    }
}
""" % (one, other, other, one))

    def teardown(self):
        self.close(grace=0)


class FleetHostsTests(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root for network namespaces")
        for tool in ("ip", "nft", "vde_switch", "wirefilter", "prometheus", "victoria-metrics",
                     "vmalert", "prometheus-alertmanager", "dnsmasq", "curl"):
            if shutil.which(tool) is None:
                self.skipTest(tool + " is missing: scripts/install-packages installs it")
        if not os.path.exists("/dev/net/tun"):
            self.skipTest("no /dev/net/tun for the links' tap devices")
        self.fleet = Fleet()
        self.addCleanup(self.fleet.teardown)
        try:
            self.fleet.build()
        except subprocess.CalledProcessError as error:
            self.skipTest("cannot build the namespaces here: %s" % error.stderr)

    # The members: the file holds the first groups, DNS the last ones.
    def write_members(self, left_out=()):
        groups = [{"targets": ["%s:%d" % (address(g, m), PORT) for m in range(SIZE)
                               if (g, m) not in left_out],
                   "labels": {"rack": "g%d" % g}} for g in range(GROUPS - DNS_GROUPS)]
        path = os.path.join(self.fleet.work, "members.json")
        with open(path + ".new", "w") as f:
            json.dump(groups, f)
        os.chmod(path + ".new", 0o644)
        os.rename(path + ".new", path)
        return path

    def write_dns(self, left_out=()):
        folder = os.path.join(self.fleet.work, "hosts.d")
        os.makedirs(folder, mode=0o755, exist_ok=True)
        lines = "".join("%s g%d.fleet.test\n" % (address(g, m), g)
                        for g in range(GROUPS - DNS_GROUPS, GROUPS) for m in range(SIZE)
                        if (g, m) not in left_out)
        with open(os.path.join(folder, "hosts.new"), "w") as f:
            f.write(lines)
        os.chmod(os.path.join(folder, "hosts.new"), 0o644)
        os.rename(os.path.join(folder, "hosts.new"), os.path.join(folder, "hosts"))
        return folder

    def mesh_args(self):
        args = ["--targets-file", self.members, "--mesh.group-label", "rack",
                "--mesh.representatives", "2", "--mesh.rotation-period", "168h",
                "--mesh.dns.server", NAMESERVER, "--mesh.dns.refresh-interval", "%ds" % REFRESH_S]
        for g in range(GROUPS - DNS_GROUPS, GROUPS):
            args += ["--mesh.dns", "g%d=g%d.fleet.test:%d" % (g, g, PORT)]
        return args

    def curl(self, url, data=None):
        args = ["ip", "netns", "exec", self.fleet.wire, "curl", "-sf", "--max-time", "20", url]
        if data is not None:
            args += ["--data-urlencode", data]
        return run(*args, check=False).stdout

    def vm(self, expression):
        out = self.curl("http://127.0.0.1:%d/api/v1/query" % VM, "query=" + expression)
        return json.loads(out)["data"]["result"] if out else None

    def scrape_all(self):
        """target sets of every exporter, read in the wire's namespace at once."""
        script = """
import json, sys, urllib.request, concurrent.futures
def one(url):
    try:
        text = urllib.request.urlopen(url, timeout=10).read().decode()
    except OSError:
        return url, None
    return url, sorted({l.split('target="', 1)[1].split('"', 1)[0] for l in text.splitlines()
                        if l.startswith("ravelto_requests_sent_total{")})
with concurrent.futures.ThreadPoolExecutor(16) as pool:
    print(json.dumps(dict(pool.map(one, sys.argv[1:]))))
"""
        urls = ["http://%s:%d/metrics" % (address(g, m), WEB) for g, m in self.fleet.hosts]
        out = run("ip", "netns", "exec", self.fleet.wire, sys.executable, "-c", script, *urls,
                  timeout=120).stdout
        found = json.loads(out)
        return {(g, m): set(found[url] or []) if found[url] is not None else None
                for (g, m), url in zip(self.fleet.hosts, urls)}

    def planned(self, group, member):
        """The plan command's targets for one host, run in its namespace."""
        process = run("ip", "netns", "exec", self.fleet.ns(group, member), EXPORTER,
                      *self.mesh_args(), "--mesh.self", "%s:%d" % (address(group, member), PORT),
                      "--mesh.plan", check=False)
        self.assertEqual(process.returncode, 0, process.stderr + self.fleet.log("dnsmasq"))
        out = process.stdout
        return out, set(re.search(r"measuring now:(.*)$", out, re.M).group(1).split())

    def start_everything(self):
        fleet = self.fleet
        self.members = self.write_members()
        folder = self.write_dns()
        fleet.start(fleet.wire, ["dnsmasq", "--keep-in-foreground", "--port=53",
                                 "--listen-address=" + NAMESERVER, "--bind-interfaces",
                                 "--no-resolv", "--no-hosts", "--local=/fleet.test/", "--hostsdir=" + folder,
                                 "--local-ttl=1", "--pid-file="], "dnsmasq")
        time.sleep(1)
        for g, m in fleet.hosts:
            fleet.start(fleet.ns(g, m), [EXPORTER, "-r", PORT, "--timeout", "1",
                                         *self.mesh_args()], "exporter-%d-%d" % (g, m))
        data = os.path.join(fleet.work, "vm")
        fleet.start(fleet.wire, ["victoria-metrics", "-storageDataPath=" + data,
                                 "-httpListenAddr=127.0.0.1:%d" % VM, "-retentionPeriod=1",
                                 "-search.latencyOffset=5s", "-loggerLevel=WARN"], "vm")
        # The shipped files, their .example addresses set as an operator would.
        with open(os.path.join(FLEET, "agent.yml")) as f:
            agent = f.read()
        sites = [range(0, GROUPS // 2), range(GROUPS // 2, GROUPS)]
        for number, (port, groups) in enumerate(zip(AGENTS, sites)):
            targets = os.path.join(fleet.work, "exporters-%d.yml" % number)
            with open(targets, "w") as f:
                f.write("- targets: [%s]\n" % ", ".join(
                    "%s:%d" % (address(g, m), WEB) for g in groups for m in range(SIZE)))
            Prometheus(config=agent.replace("site-a.example", "site-%d" % number)
                       .replace("/etc/ravelto/fleet/exporters.yml", targets)
                       .replace("victoria-metrics.example", "127.0.0.1"),
                       flags=[AGENT], port=port, spaces=fleet, space=fleet.wire,
                       log_name="agent-%d" % number)
        with open(os.path.join(FLEET, "alertmanager.yml")) as f:
            manager = f.read().replace("http://alerts.example:9095/ravelto",
                                       "http://127.0.0.1:%d/ravelto" % WEBHOOK)
        config = os.path.join(fleet.work, "alertmanager.yml")
        with open(config, "w") as f:
            f.write(manager)
        fleet.start(fleet.wire, ["prometheus-alertmanager", "--config.file=" + config,
                                 "--storage.path=" + os.path.join(fleet.work, "am"),
                                 "--web.listen-address=127.0.0.1:%d" % ALERTMANAGER,
                                 "--cluster.listen-address="], "alertmanager")
        with open(os.path.join(FLEET, "vmalert.default")) as f:
            arguments = re.search(r'^ARGS="(.*)"$', f.read(), re.M).group(1).split()
        arguments = [a.replace("/usr/share/ravelto/fleet", FLEET)
                     .replace("victoria-metrics.example", "127.0.0.1")
                     .replace("alertmanager.example", "127.0.0.1") for a in arguments]
        fleet.start(fleet.wire, ["vmalert", *arguments], "vmalert")

    def test_fleet_behind_the_central_store(self):
        fleet = self.fleet
        # The webhook listens in the wire's namespace: a thread of this process
        # cannot, so a small server runs there and writes what it gets.
        received = os.path.join(fleet.work, "alerts.jsonl")
        fleet.start(fleet.wire, [sys.executable, "-c", """
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with open(sys.argv[1], "ab") as f:
            f.write(body.replace(b"\\n", b" ") + b"\\n")
        self.send_response(200)
        self.end_headers()
    def log_message(self, *a):
        pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[2])), H).serve_forever()
""", received, WEBHOOK], "webhook")
        started = time.monotonic()
        self.start_everything()
        hosts = fleet.hosts

        # Every host: exactly the plan's targets.
        plans = {}
        for g, m in hosts:
            out, plans[(g, m)] = self.planned(g, m)
        print(out.split("this host")[0], end="")
        predicted = int(re.search(r"predicted series at the central store: (\d+)", out).group(1))
        deadline = time.monotonic() + 60
        while True:
            found = self.scrape_all()
            wrong = [h for h in hosts if found[h] != plans[h]]
            if not wrong or time.monotonic() > deadline:
                break
            time.sleep(2)
        self.assertEqual(wrong, [], "hosts not measuring their plan, e.g. %s: %s vs %s" % (
            wrong[:1], found[wrong[0]] if wrong else "", plans[wrong[0]] if wrong else ""))
        for g, m in hosts:
            own = {"%s:%d" % (address(g, n), PORT) for n in range(SIZE) if n != m}
            self.assertTrue(own <= plans[(g, m)])
            self.assertEqual(len(plans[(g, m)]), SIZE - 1 + 2 * (GROUPS - 1))
        print("%d hosts measure their plans, %.0f s after the start" % (
            len(hosts), time.monotonic() - started))

        # The central store: every pair of groups, and the plan's series count.
        def central():
            pairs = self.vm("count by (source_group, target_group) "
                            "(last_over_time(ravelto_requests_sent_total[1m]))") or []
            total = self.vm('count(last_over_time({job="ravelto"}[1m]))') or []
            return len(pairs), float(total[0]["value"][1]) if total else 0.0
        deadline = time.monotonic() + 90
        while True:
            pairs, total = central()
            if (pairs == GROUPS * GROUPS and abs(total - predicted) <= 0.05 * predicted) or \
                    time.monotonic() > deadline:
                break
            time.sleep(5)
        print("central store: %d group pairs, %d series, the plan predicted %d" % (
            pairs, total, predicted))
        self.assertEqual(pairs, GROUPS * GROUPS)
        self.assertLessEqual(abs(total - predicted), 0.05 * predicted)

        # A member leaves the file, one leaves DNS: no one measures them within a
        # refresh (the file's watch, the DNS interval); back, they are measured again.
        gone_file, gone_dns = (0, SIZE - 1), (GROUPS - 1, SIZE - 2)
        names = {h: "%s:%d" % (address(*h), PORT) for h in (gone_file, gone_dns)}
        self.write_members(left_out=[gone_file])
        self.write_dns(left_out=[gone_dns])
        then = time.monotonic()
        deadline = then + REFRESH_S + 4
        while True:
            found = self.scrape_all()
            still = [h for h in hosts if h not in names and found[h] is not None and
                     found[h] & set(names.values())]
            if not still or time.monotonic() > deadline:
                break
        print("removed members measured by no one after %.1f s" % (time.monotonic() - then))
        self.assertEqual(still, [])
        self.write_members()
        self.write_dns()
        then = time.monotonic()
        deadline = then + REFRESH_S + 4
        while True:
            found = self.scrape_all()
            wrong = [h for h in hosts if found[h] != plans[h]]
            if not wrong or time.monotonic() > deadline:
                break
        print("returned members back in every plan after %.1f s" % (time.monotonic() - then))
        self.assertEqual(wrong, [])

        # No alert before the cut; then cut the link between groups 1 and 2.
        time.sleep(20)
        self.assertEqual(self.alerts(received), [])
        fleet.cut(1, 2)
        cut_at = time.monotonic()
        expected = {("g1", "g2"), ("g2", "g1")}
        fired = set()
        while time.monotonic() < cut_at + 180 and fired != expected:
            time.sleep(3)
            fired = {(a["labels"].get("source_group"), a["labels"].get("target_group"))
                     for a in self.alerts(received)}
        print("group-pair alerts at the webhook %.0f s after the cut: %s" % (
            time.monotonic() - cut_at, sorted(fired)))
        self.assertEqual(fired, expected)
        alerts = self.alerts(received)
        self.assertEqual({a["labels"]["alertname"] for a in alerts}, {"RaveltoGroupPairLossy"})
        for alert in alerts:
            # The hosts: the paths of the pair, by instance and target.
            self.assertIn(" to 198.18.", alert["annotations"]["description"])
        # Nothing else comes while the alerts settle.
        time.sleep(20)
        others = [a for a in self.alerts(received)
                  if (a["labels"].get("source_group"), a["labels"].get("target_group"))
                  not in expected]
        self.assertEqual(others, [])

    def alerts(self, path):
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [a for line in f if line.strip() for a in json.loads(line)["alerts"]
                    if a["status"] == "firing"]


if __name__ == "__main__":
    if len(sys.argv) < 2 or not os.path.exists(sys.argv[1]):
        sys.exit(77)
    EXPORTER = os.path.abspath(sys.argv[1])
    result = unittest.main(argv=sys.argv[:1] + sys.argv[2:], exit=False).result
    if result.skipped and not result.failures and not result.errors and \
            len(result.skipped) == result.testsRun:
        sys.exit(77)
    sys.exit(0 if result.wasSuccessful() else 1)
