#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The limits on answers of ravelto-cli --respond-only or ravelto-exporter, from
the socket and in the kernel (XDP), in a network namespace of its own: frames
with forged sources written onto a veth pair from a second namespace, the
replies counted on the wire there.

    answer_limit_tests.py PATH_TO_RAVELTO_CLI_OR_EXPORTER [unittest names...]

Root only (namespaces, XDP): skipped otherwise, and exits 77 when the program
was not built. Every process and every wait has a timeout.
"""
import contextlib
import json
import os
import random
import re
import shlex
import signal
import subprocess
import sys
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import namespaces  # noqa: E402

PROGRAM = ""
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WAIT = 10.0
PORT = 7300
WEB = 9931
MAC_A, MAC_B = "02:98:00:00:00:01", "02:98:00:00:00:02"

# Runs in A. Writes frames onto the link as fast as it can (a flood) or on a
# schedule (a fleet), catches the replies, and prints what it sent and saw.
SENDER = r"""
import json, random, socket, struct, sys, time
job = json.loads(sys.argv[1])
mac_a, mac_b = (bytes.fromhex(m.replace(":", "")) for m in (job["mac_a"], job["mac_b"]))
port = job["port"]

def fold(total):
    while total >> 16:
        total = (total & 0xffff) + (total >> 16)
    return total

def words(data):
    data += b"\0" * (len(data) % 2)
    return sum(struct.unpack("!%dH" % (len(data) // 2), data))

def frame4(source, destination, sport):
    udp = struct.pack("!HHHH", sport, port, 13, 0) + b"\0" + struct.pack("<I", sport)
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0x4000, 64, 17, 0,
                     socket.inet_aton(source), socket.inet_aton(destination))
    ip = ip[:10] + struct.pack("!H", 0xffff - fold(words(ip))) + ip[12:]
    return mac_b + mac_a + b"\x08\x00" + ip + udp

def frame6(source, destination, sport):
    s, d = socket.inet_pton(socket.AF_INET6, source), socket.inet_pton(socket.AF_INET6, destination)
    udp = struct.pack("!HHHH", sport, port, 13, 0) + b"\0" + struct.pack("<I", sport)
    check = 0xffff - fold(words(s + d + struct.pack("!IxxxB", 13, 17) + udp)) or 0xffff
    udp = udp[:6] + struct.pack("!H", check) + udp[8:]
    ip = struct.pack("!IHBB", 0x60000000, 13, 17, 64) + s + d
    return mac_b + mac_a + b"\x86\xdd" + ip + udp

send = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
send.bind((job["link"], 0))
catch = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
catch.setsockopt(socket.SOL_SOCKET, 33, 64 << 20)  # SO_RCVBUFFORCE
catch.setsockopt(263, 23, 1)  # PACKET_IGNORE_OUTGOING: the frames sent are not replies
catch.bind((job["link"], 0))
catch.setblocking(False)

sent = 0
start = time.monotonic()
if job["kind"] == "flood":
    # One victim every fourth frame, the rest from all over a /16.
    rng = random.Random(7)
    frames = [frame4(job["victim"] if i % 4 == 0 else
                     "10.96.%d.%d" % (rng.randrange(256), rng.randrange(1, 255)),
                     job["to"], 1024 + i) for i in range(4096)]
    end = start + job["seconds"]
    while sent % 1024 or time.monotonic() < end:
        send.send(frames[sent % 4096])
        sent += 1
else:
    # Each source once a second, the sources spread evenly over the second.
    count = job["sources"]
    frames = [frame6("fd97::%x:%x" % (i >> 16, i & 0xffff), job["to"], 1024 + i % 60000)
              for i in range(count)]
    start = time.monotonic()
    for round in range(job["rounds"]):
        for i, f in enumerate(frames):
            due = start + round + i / count
            if i % 100 == 0 and due > time.monotonic():
                time.sleep(due - time.monotonic())
            send.send(f)
            sent += 1
ended = time.monotonic()
time.sleep(0.5)
replies = to_victim = 0
for _ in range(10_000_000):
    try:
        data, address = catch.recvfrom(128)
    except BlockingIOError:
        break
    if address[2] == socket.PACKET_OUTGOING or data[6:12] != mac_b:
        continue
    if data[12:14] == b"\x08\x00":
        udp, destination = data[34:], socket.inet_ntoa(data[30:34])
    elif data[12:14] == b"\x86\xdd":
        udp, destination = data[54:], socket.inet_ntop(socket.AF_INET6, data[38:54])
    else:
        continue
    if len(udp) >= 13 and struct.unpack("!H", udp[:2])[0] == port and udp[8] == 1:
        replies += 1
        to_victim += destination == job.get("victim")
packets, drops = struct.unpack("II", catch.getsockopt(263, 6, 8))  # PACKET_STATISTICS
print(json.dumps({"sent": sent, "seconds": ended - start, "replies": replies,
                  "to_victim": to_victim, "capture_drops": drops}))
"""


def sh(*command, check=True, timeout=WAIT):
    return subprocess.run(command, check=check, capture_output=True, text=True, timeout=timeout)


def packaged_limits():
    """The limits the packaged defaults files pass, as options."""
    found = {}
    for path in ("cli/ravelto-responder.default", "exporter/ravelto-exporter.default"):
        with open(os.path.join(SOURCE, path)) as text:
            line = [l for l in text if l.startswith("ARGS=")][0]
        # One quoted value, which systemd's $ARGS splits at white space.
        words = shlex.split(line[len("ARGS="):])[0].split()
        found[path] = [w for w in words if w.startswith("--answer-limit-")]
    return found


class Namespaces:
    """A and B, a veth pair between them; B routes the forged sources back to A."""

    def __init__(self):
        self.tag = "%04x%02x" % (os.getpid() % 0x10000, random.getrandbits(8))
        self.spaces = namespaces.Spaces("limit-")
        self.link_a, self.link_b = "lma" + self.tag, "lmb" + self.tag

    def __enter__(self):
        with contextlib.ExitStack() as undo:
            undo.callback(self.spaces.close)
            pair = self.spaces.pair(("10.98.0.1/24", "fd98::1/64"), ("10.98.0.2/24", "fd98::2/64"),
                                    a="a-" + self.tag, b="b-" + self.tag, link_a=self.link_a,
                                    link_b=self.link_b, neighbours=False, broadcast=False,
                                    mac_a=MAC_A, mac_b=MAC_B)
            self.a, self.b = pair.a, pair.b
            namespaces.ip_batch(self.b, namespaces.known(
                self.link_b, [("10.98.0.1", MAC_A), ("fd98::1", MAC_A)]) + [
                    "route add 10.96.0.0/16 via 10.98.0.1", "route add 10.97.0.0/16 via 10.98.0.1",
                    "route add fd97::/64 via fd98::1"])
            undo.pop_all()
        return self

    def __exit__(self, *exc):
        self.spaces.close()

    def xdp_on(self):
        return "xdp" in sh("ip", "-n", self.b, "-d", "link", "show", "dev", self.link_b).stdout

    def link_drops(self):
        """Frames the veth pair dropped on their way from A to B."""
        return int(sh("ip", "netns", "exec", self.a, "cat",
                      "/sys/class/net/%s/statistics/tx_dropped" % self.link_a).stdout)

    def socket_drops(self):
        """Datagrams to PORT that B's sockets had no room for."""
        total = 0
        for table in ("/proc/net/udp", "/proc/net/udp6"):
            for line in sh("ip", "netns", "exec", self.b, "cat", table).stdout.splitlines()[1:]:
                fields = line.split()
                if int(fields[1].rsplit(":", 1)[1], 16) == PORT:
                    total += int(fields[-1])
        return total

    def send(self, job):
        job.update(link=self.link_a, mac_a=MAC_A, mac_b=MAC_B, port=PORT)
        out = sh("ip", "netns", "exec", self.a, sys.executable, "-c", SENDER, json.dumps(job),
                 timeout=60).stdout
        return json.loads(out)


class Responder:
    """The program under test in B, killed and reaped whatever happens. Its
    counts: answered (sends tried), held back by source and by total, and what
    the socket answered."""

    def __init__(self, ns, limits, kernel):
        self.ns, self.kernel = ns, kernel
        self.exporter = "exporter" in os.path.basename(PROGRAM)
        where = ["--in-kernel", ns.link_b] if kernel else []
        if self.exporter:
            args = ["10.98.0.1:9", "-r", str(PORT), "--web.listen-address=127.0.0.1:%d" % WEB]
        else:
            args = ["--respond-only", "-r", str(PORT), "--json", "--quiet"]
        self.process = subprocess.Popen(
            ["ip", "netns", "exec", ns.b, PROGRAM, *args, *where, *limits],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def __enter__(self):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline and self.process.poll() is None:
            bound = str(PORT) in sh("ip", "netns", "exec", self.ns.b, "ss", "-Hlun").stdout
            if bound and (not self.kernel or self.ns.xdp_on()) and \
                    (not self.exporter or self.scrape() is not None):
                return self
            time.sleep(0.05)
        self.__exit__()
        raise AssertionError("the responder did not start: %s" % self.process.communicate()[1])

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.kill()
        self.process.communicate(timeout=WAIT)

    def scrape(self):
        fetch = "import urllib.request; print(urllib.request.urlopen(" \
                "'http://127.0.0.1:%d/metrics', timeout=5).read().decode())" % WEB
        done = sh("ip", "netns", "exec", self.ns.b, sys.executable, "-c", fetch, check=False)
        if done.returncode != 0:
            return None
        return {line.rsplit(" ", 1)[0]: float(line.rsplit(" ", 1)[1])
                for line in done.stdout.splitlines()
                if line.startswith(("ravelto_requests_answered_total",
                                    "ravelto_answer_errors_total",
                                    "ravelto_answers_held_back_total"))}

    def counts(self):
        """Stops the program (the exporter once its counts stand still). By
        where, "socket" and "kernel": answered (sends tried), held back by
        source and by total. The kernel passes a request to the socket where
        it cannot tell the way back for a moment (its copy of the routes being
        brought up to date), and the socket answers it by its own buckets."""
        zero = {"answered": 0, "source": 0, "total": 0}
        if self.exporter:
            metrics, previous = None, {}
            for _ in range(40):  # the exporter reads the kernel's counts every quarter second
                time.sleep(0.3)
                metrics = self.scrape()
                if metrics == previous:
                    break
                previous = metrics
            self.process.send_signal(signal.SIGTERM)
            self.process.communicate(timeout=WAIT)
            get = lambda name: int(metrics.get(name, 0))
            found = {}
            for where in ("socket", "kernel"):
                held = lambda reason: get('ravelto_answers_held_back_total{reason="%s",where="%s"}'
                                          % (reason, where))
                found[where] = {"answered": get('ravelto_requests_answered_total{where="%s"}'
                                                % where), "source": held("source"),
                                "total": held("total")}
            found["socket"]["answered"] += get("ravelto_answer_errors_total")
            return found
        self.process.send_signal(signal.SIGTERM)
        out, err = self.process.communicate(timeout=WAIT)
        lines = [json.loads(l) for l in out.splitlines() if l.startswith("{")]
        summary = [l for l in lines if l["type"] == "summary"][0]
        held = summary["held_back"]
        found = {"socket": {"answered": summary["answered"] + summary["answer_errors"],
                            "source": held["source"], "total": held["total"]},
                 "kernel": dict(zero)}
        for k in (l for l in lines if l["type"] == "kernel_summary"):
            found["kernel"] = {"answered": k["answered"], "source": k["held_back"]["source"],
                               "total": k["held_back"]["total"]}
        return found


def rate_burst(option):
    rate, burst = option.split("=", 1)[1].split("/")
    return int(rate), int(burst)


class AnswerLimitTests(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root: network namespaces and XDP")

    def flood(self, kernel):
        source, total = (50, 100), (2000, 1000)
        limits = ["--answer-limit-per-source=%d/%d" % source, "--answer-limit-total=%d/%d" % total]
        with Namespaces() as ns:
            with Responder(ns, limits, kernel) as responder:
                drops_before = ns.link_drops()
                seen = ns.send({"kind": "flood", "seconds": 1.0, "victim": "10.97.0.7",
                                "to": "10.98.0.2"})
                lost_on_the_way = ns.link_drops() - drops_before + ns.socket_drops()
                counts = responder.counts()
        # Answers leave while the flood comes in and for as long as the
        # responder takes to read what its socket holds after it.
        elapsed = seen["seconds"] + 0.5
        print("flood %s: %s, %s, lost on the way %d" % ("kernel" if kernel else "socket",
              seen, counts, lost_on_the_way), file=sys.stderr)
        both = {key: counts["socket"][key] + counts["kernel"][key] for key in counts["socket"]}
        # Every request that reached the program was answered or held back.
        self.assertEqual(seen["sent"] - lost_on_the_way,
                         both["answered"] + both["source"] + both["total"], (seen, counts))
        main = counts["kernel" if kernel else "socket"]
        if kernel:
            # Only what the kernel passed on reached the socket, not what it held back.
            self.assertLess(counts["socket"]["answered"] + counts["socket"]["source"] +
                            counts["socket"]["total"], seen["sent"] // 100)
        # Each of the two holds to the limits.
        for where in ("socket", "kernel"):
            self.assertLessEqual(counts[where]["answered"], total[1] + total[0] * elapsed + 1)
        self.assertGreaterEqual(main["answered"], total[1], "not even the burst answered")
        self.assertGreater(main["source"], 0)
        self.assertGreater(main["total"], 0)
        # On the wire: no more replies than the program sent, and no more to
        # the one victim than its source's limit lets through, in each of the
        # socket and, with the kernel, the kernel.
        self.assertLessEqual(seen["replies"], both["answered"])
        if seen["capture_drops"] == 0:
            self.assertEqual(seen["replies"], both["answered"])
        self.assertGreater(seen["to_victim"], 0)
        self.assertLessEqual(seen["to_victim"],
                             (2 if kernel else 1) * (source[1] + source[0] * elapsed + 1))

    def fleet(self, kernel):
        limits = packaged_limits()
        mine = limits["exporter/ravelto-exporter.default" if "exporter" in
                      os.path.basename(PROGRAM) else "cli/ravelto-responder.default"]
        self.assertEqual(len(mine), 2, "the packaged defaults set both limits: %s" % limits)
        with Namespaces() as ns:
            with Responder(ns, mine, kernel) as responder:
                drops_before = ns.link_drops()
                seen = ns.send({"kind": "fleet", "sources": 10000, "rounds": 2, "to": "fd98::2"})
                lost_on_the_way = ns.link_drops() - drops_before + ns.socket_drops()
                counts = responder.counts()
        print("fleet %s: %s, %s" % ("kernel" if kernel else "socket", seen, counts),
              file=sys.stderr)
        self.assertEqual(seen["sent"], 20000)
        for where in ("socket", "kernel"):
            self.assertEqual((counts[where]["source"], counts[where]["total"]), (0, 0), where)
        answered = counts["socket"]["answered"] + counts["kernel"]["answered"]
        # A socket buffer that overflowed on a busy machine is no limit's doing,
        # but it must not be most of the test.
        self.assertLess(lost_on_the_way, seen["sent"] // 10)
        self.assertEqual(answered, seen["sent"] - lost_on_the_way)
        if kernel:
            self.assertGreater(counts["kernel"]["answered"], seen["sent"] * 9 // 10)
        if seen["capture_drops"] == 0:
            self.assertEqual(seen["replies"], answered)

    def test_a_forged_flood_is_answered_within_the_limits_from_the_socket(self):
        self.flood(kernel=False)

    def test_a_forged_flood_is_answered_within_the_limits_in_the_kernel(self):
        self.flood(kernel=True)

    def test_a_fleet_of_10000_sources_at_1_a_second_is_never_held_back_from_the_socket(self):
        self.fleet(kernel=False)

    def test_a_fleet_of_10000_sources_at_1_a_second_is_never_held_back_in_the_kernel(self):
        self.fleet(kernel=True)


if __name__ == "__main__":
    if len(sys.argv) < 2 or not os.path.exists(sys.argv[1]):
        sys.exit(77)
    PROGRAM = sys.argv.pop(1)
    unittest.main()
