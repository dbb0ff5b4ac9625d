#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""ravelto-exporter in a fleet's mesh, as processes on loopback: the plan
command, members from a file and from a name server of the test's own
(Debian's dnsmasq on a loopback port), each exporter measuring exactly its
share of the plan, and a member's going and coming seen within one refresh.

    fleet_tests.py PATH_TO_RAVELTO_EXPORTER [unittest names...]

Every exporter listens on 127.0.0.1 with a receive port of its own, so that
each finds itself among the members by address and port. Skips (77) without
dnsmasq where it needs one.
"""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import exporter_tests
import namespaces  # exporter_tests puts tests/support on the path
from exporter_tests import WAIT, Exporter, free_port

SENT = "ravelto_requests_sent_total"
OK = "ravelto_replies_total"
# Long enough that no rotation falls inside a test but once a week.
PERIOD = "168h"


def write(path, text):
    with open(path + ".new", "w") as f:
        f.write(text)
    os.chmod(path + ".new", 0o644)
    os.rename(path + ".new", path)


def plan(*args):
    process = subprocess.run([exporter_tests.EXPORTER, "--mesh.plan", *args], capture_output=True,
                             text=True, timeout=60)
    return process.returncode, process.stdout, process.stderr


def measuring(text):
    """The targets the plan command gives this host now."""
    found = re.search(r"^this host: .*, measuring now:(.*)$", text, re.M)
    return set(found.group(1).split()) if found else None


class NameServer:
    """dnsmasq on a loopback port: A and AAAA records from a watched folder, SRV
    records from its command line, every answer's TTL one second."""

    def __init__(self, folder, services, names):
        self.folder = os.path.join(folder, "hosts.d")
        os.makedirs(self.folder)
        # Started as root, dnsmasq reads its folder as nobody.
        os.chmod(folder, 0o755)
        os.chmod(self.folder, 0o755)
        self.hosts(names)
        self.port = free_port(socket.SOCK_DGRAM)
        args = ["dnsmasq", "--keep-in-foreground", "--port=%d" % self.port,
                "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv", "--no-hosts",
                "--hostsdir=" + self.folder, "--local=/fleet.test/", "--local-ttl=1", "--pid-file=",
                "--log-facility=" + os.path.join(folder, "dnsmasq.log")]
        if os.geteuid() != 0:
            args.append("--user=")
        for name, target, port in services:
            args.append("--srv-host=%s,%s,%d" % (name, target, port))
        self.process = subprocess.Popen(args, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        self.server = "127.0.0.1:%d" % self.port
        # Ready once it answers for a name of its folder.
        deadline = time.monotonic() + WAIT
        while not self.answers(next(iter(names))) and time.monotonic() < deadline:
            time.sleep(0.1)

    def answers(self, name):
        """Whether an A query for name gets an answer with records."""
        query = b"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
        query += b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\x00"
        query += b"\x00\x01\x00\x01"
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(0.2)
            try:
                s.sendto(query, ("127.0.0.1", self.port))
                answer = s.recv(4096)
            except OSError:
                return False
        return len(answer) >= 12 and answer[6:8] != b"\x00\x00"

    def hosts(self, names):
        """names: name -> addresses; the folder is watched, no signal needed."""
        lines = "".join("%s %s\n" % (a, n) for n, addresses in names.items() for a in addresses)
        write(os.path.join(self.folder, "hosts"), lines)

    def close(self):
        self.process.terminate()
        try:
            self.process.wait(WAIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(WAIT)


class Fleet:
    """Exporters on loopback, each with its own receive port, killed at the end."""

    def __init__(self, count):
        self.ports = [free_port(socket.SOCK_DGRAM) for _ in range(count)]
        self.exporters = []

    def start(self, *args):
        for port in self.ports:
            e = Exporter("-r", str(port), "--timeout", "0.5", *args)
            e.__enter__()
            self.exporters.append(e)

    def close(self):
        for e in self.exporters:
            e.__exit__(None, None, None)


class FleetTests(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="ravelto-fleet-")
        self.closers = []

    def tearDown(self):
        for close in reversed(self.closers):
            close()
        shutil.rmtree(self.folder, ignore_errors=True)

    def members_file(self, groups):
        path = os.path.join(self.folder, "members.json")
        write(path, json.dumps([{"targets": members, "labels": {"rack": rack}}
                                for rack, members in groups.items()]))
        return path

    def name_server(self, names, services=()):
        if shutil.which("dnsmasq") is None:
            self.skipTest("needs dnsmasq")
        server = NameServer(self.folder, services, names)
        self.closers.append(server.close)
        return server

    def test_plan_command_prints_paths_coverage_and_series(self):
        """Four racks of four, two representatives: 3 + 3 * 2 paths a host, every
        pair of hosts within two periods, the series from the exporter's own count."""
        path = self.members_file({"r%d" % g: ["10.0.%d.%d:47000" % (g, m) for m in range(1, 5)]
                                  for g in range(4)})
        status, out, err = plan("--targets-file", path, "--mesh.group-label", "rack",
                                "--mesh.rotation-period", "15m", "--mesh.self", "10.0.2.3:47000")
        self.assertEqual(status, 0, err)
        self.assertIn("members: 16 in 4 groups of 4 to 4", out)
        self.assertIn("paths a host: 9 to 9; 144 in all", out)
        self.assertIn("requests a second a host: 9 to 9 sent, 9 to 9 answered", out)
        self.assertIn("every pair of hosts: within 2 periods (30m from a period's start)", out)
        per_path, own, scrape = map(int, re.search(
            r"series a path: (\d+); an exporter's own: (\d+); a scrape's: (\d+)", out).groups())
        central = int(re.search(r"predicted series at the central store: (\d+)", out).group(1))
        self.assertEqual(central, 16 * (own + scrape) + 144 * per_path)
        now = measuring(out)
        self.assertEqual(len(now), 9)
        # The series budget counts: a lean path costs fewer series, the rest is alike.
        status, lean, err = plan("--targets-file", path, "--mesh.group-label", "rack",
                                 "--series=lean")
        self.assertEqual(status, 0, err)
        lean_path = int(re.search(r"series a path: (\d+)", lean).group(1))
        self.assertLess(lean_path, per_path)
        self.assertIn("paths a host: 9 to 9; 144 in all", lean)
        self.assertTrue({"10.0.2.%d:47000" % m for m in (1, 2, 4)} <= now, now)

    def test_this_hosts_address_without_a_broadcast_one_is_a_member(self):
        """An interface address added without brd, or a /32 whose broadcast is itself
        (as clouds give them), is this host's own and no broadcast: the member list
        that names this host is taken. In a network namespace of its own."""
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            self.skipTest("needs root and unshare for a network namespace")
        path = self.members_file({"r": ["10.77.0.1:47000", "10.77.0.2:47000", "10.78.0.1:47000"]})
        setup = ["link add v0 type veth peer name v1", "addr add 10.77.0.1/24 dev v0",
                 "addr add 10.78.0.1/32 brd 10.78.0.1 dev v0", "link set v0 up", "link set v1 up"]
        result = subprocess.run(
            namespaces.alone(setup, exporter_tests.EXPORTER, "--targets-file", path,
                             "--mesh.group-label", "rack", "--mesh.plan", "-r", "47000"),
            capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("members: 3 in 1 groups", result.stdout)
        # Found by its address and port: 10.77.0.1:47000 comes first.
        self.assertEqual(measuring(result.stdout), {"10.77.0.2:47000", "10.78.0.1:47000"})

    def test_bad_mesh_options(self):
        """Each: one line, status 2, nothing started."""
        path = self.members_file({"r": ["10.0.0.1:47000"]})
        cases = [
            (["--mesh.plan"], "needs --mesh.group-label"),
            (["--mesh.dns", "x.test:1"], "needs --mesh.group-label"),
            (["--mesh.group-label", "1rack"], "not a label name"),
            (["--mesh.group-label", "rack", "--mesh.representatives", "0"], "whole number"),
            (["--mesh.group-label", "rack", "--mesh.representatives", "1.5"], "whole number"),
            (["--mesh.group-label", "rack", "--mesh.rotation-period", "30s"], "from 1m"),
            (["--mesh.group-label", "rack", "--mesh.dns", "x.test"], "NAME:PORT"),
            (["--mesh.group-label", "rack", "--mesh.dns", "a=x..test:1"], "not a DNS name"),
            (["--mesh.group-label", "rack", "--mesh.dns", "=x.test:1"], "group before ="),
            (["--mesh.group-label", "rack", "--mesh.dns.server", "ns.test"], "IPV4[:PORT]"),
        ]
        for args, text in cases:
            with self.subTest(args):
                process = subprocess.run(
                    [exporter_tests.EXPORTER, "--web.listen-address",
                     "127.0.0.1:%d" % free_port(socket.SOCK_STREAM), "--targets-file", path,
                     *args], capture_output=True, text=True, timeout=WAIT)
                self.assertEqual(process.returncode, 2)
                self.assertEqual(len(process.stderr.splitlines()), 1, process.stderr)
                self.assertIn(text, process.stderr)

    def test_exporters_measure_their_share_of_the_plan_from_srv_records(self):
        """Two racks of four from SRV records: each exporter measures exactly the
        targets the plan command names for it, labelled with both racks, and gets
        answers from them all."""
        fleet = Fleet(8)
        self.closers.append(fleet.close)
        services = [("_r%d._udp.fleet.test" % (i // 4), "node%d.fleet.test" % i, port)
                    for i, port in enumerate(fleet.ports)]
        ns = self.name_server({"node%d.fleet.test" % i: ["127.0.0.1"] for i in range(8)}, services)
        mesh = ["--mesh.group-label", "rack", "--mesh.representatives", "1",
                "--mesh.rotation-period", PERIOD, "--mesh.dns", "r0=srv+_r0._udp.fleet.test",
                "--mesh.dns", "r1=srv+_r1._udp.fleet.test", "--mesh.dns.server", ns.server]
        fleet.start(*mesh)
        for i, (port, e) in enumerate(zip(fleet.ports, fleet.exporters)):
            status, out, err = plan(*mesh, "--mesh.self", "127.0.0.1:%d" % port)
            self.assertEqual(status, 0, err)
            self.assertIn("members: 8 in 2 groups of 4 to 4", out)
            expected = measuring(out)
            self.assertEqual(len(expected), 3 + 1)
            found = e.wait_for(lambda s: {dict(l)["target"] for (n, l) in s if n == SENT}
                               == expected, limit=10)
            got = {dict(l)["target"]: dict(l) for (n, l) in found if n == SENT}
            self.assertEqual(set(got), expected, "exporter %d" % i)
            own = "r%d" % (i // 4)
            for target, labels in got.items():
                other = "r%d" % (fleet.ports.index(int(target.rsplit(":", 1)[1])) // 4)
                self.assertEqual((labels["source_group"], labels["target_group"]),
                                 (own, other), target)
                self.assertNotIn("rack", labels)
        for e in fleet.exporters:
            found = e.wait_for(lambda s: all((s.get((OK, k[1] | {("kind", "ok")})) or 0) >= 1
                                             for k in s if k[0] == SENT), limit=10)
            sent = [k for k in found if k[0] == SENT]
            self.assertTrue(sent)
            for k in sent:
                self.assertGreaterEqual(found.get((OK, k[1] | {("kind", "ok")})) or 0, 1, k)

    def test_a_member_removed_from_the_file_leaves_every_plan_within_one_refresh(self):
        """Six exporters, two racks, the members from one watched file: a removed
        member is measured by no one within a refresh, and comes back in every plan
        that takes it when it returns."""
        fleet = Fleet(6)
        self.closers.append(fleet.close)
        names = ["127.0.0.1:%d" % p for p in fleet.ports]
        groups = {"r0": names[:3], "r1": names[3:]}
        path = self.members_file(groups)
        # Three representatives: every exporter measures every other one.
        fleet.start("--targets-file", path, "--mesh.group-label", "rack",
                    "--mesh.representatives", "3", "--mesh.rotation-period", PERIOD)
        everyone = set(names)
        for name, e in zip(names, fleet.exporters):
            found = e.wait_for(lambda s: set(targets_of(s)) == everyone - {name})
            self.assertEqual(set(targets_of(found)), everyone - {name})
        gone = names[4]
        self.members_file({"r0": names[:3], "r1": [names[3], names[5]]})
        # The file's refresh is its watch: a change is read within a second.
        deadline = time.monotonic() + 3
        for name, e in zip(names, fleet.exporters):
            if name == gone:
                continue
            found = e.wait_for(lambda s: gone not in targets_of(s),
                               limit=max(0.1, deadline - time.monotonic()))
            self.assertNotIn(gone, targets_of(found), name)
        # The removed host finds itself no longer a member and measures no one.
        found = fleet.exporters[4].wait_for(lambda s: not targets_of(s), limit=3)
        self.assertEqual(targets_of(found), {})
        self.members_file(groups)
        for name, e in zip(names, fleet.exporters):
            found = e.wait_for(lambda s: set(targets_of(s)) == everyone - {name}, limit=3)
            self.assertEqual(set(targets_of(found)), everyone - {name})

    def test_dns_members_follow_the_records_within_one_refresh(self):
        """A and AAAA records of one name, TTL one second: a removed address is no
        longer measured, a new one is, within the refresh; the others keep their
        counters."""
        port = free_port(socket.SOCK_DGRAM)
        # This host at 127.0.0.1 and four more loopback addresses nobody answers on.
        ns = self.name_server(
            {"fleet.test": ["127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4", "::1"]})
        with Exporter("-r", str(port), "--timeout", "0.5", "--mesh.group-label", "rack",
                      "--mesh.dns", "r=fleet.test:%d" % port, "--mesh.dns.server", ns.server,
                      "--mesh.dns.refresh-interval", "2s") as e:
            first = {"127.0.0.2:%d" % port, "127.0.0.3:%d" % port, "127.0.0.4:%d" % port,
                     "[::1]:%d" % port}
            found = e.wait_for(lambda s: set(targets_of(s)) == first)
            self.assertEqual(set(targets_of(found)), first)
            found = e.wait_for(lambda s: (targets_of(s).get("127.0.0.2:%d" % port) or 0) >= 3)
            kept_before = targets_of(found)["127.0.0.2:%d" % port]
            ns.hosts({"fleet.test": ["127.0.0.1", "127.0.0.2", "127.0.0.4", "127.0.0.5", "::1"]})
            then = time.monotonic()
            second = first - {"127.0.0.3:%d" % port} | {"127.0.0.5:%d" % port}
            found = e.wait_for(lambda s: set(targets_of(s)) == second, limit=6)
            self.assertEqual(set(targets_of(found)), second)
            # One refresh of 2 s, and the name server's own look at its folder.
            self.assertLess(time.monotonic() - then, 4.5)
            self.assertGreaterEqual(targets_of(found)["127.0.0.2:%d" % port], kept_before)
            status, _, err = e.stop()
            self.assertEqual(status, 0, err)


def targets_of(found):
    """target -> requests sent, of one scrape's samples."""
    return {dict(labels)["target"]: v for (name, labels), v in found.items() if name == SENT}


if __name__ == "__main__":
    exporter_tests.EXPORTER = exporter_tests.program_tests.program(sys.argv)
    exporter_tests.program_tests.run(sys.argv)
