#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""ravelto-cli as a separate process, against itself and against a scripted peer.

    peer_tests.py PATH_TO_RAVELTO_CLI [unittest names...]

Every process has a timeout and is reaped; every socket wait has a timeout.
Exits 77 (skipped) when the program was not built, as in a sanitizer stage
that builds only some targets.
"""
import fcntl
import json
import os
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import namespaces  # noqa: E402
import program_tests  # noqa: E402
from program_tests import REPLY, REQUEST, WAIT, datagram, free_port, reap, udp_socket  # noqa: E402

CLI = ""
PROJECT_VERSION = os.environ.get("RAVELTO_PROJECT_VERSION", "")


class Program(program_tests.Process):
    """One ravelto-cli process, killed and reaped whatever happens."""

    def __init__(self, *args):
        super().__init__(CLI, *args)


def objects(text):
    return [json.loads(line) for line in text.splitlines() if line.strip()]


def spawn(*args, **popen):
    """A ravelto-cli process for a test that handles its pipes itself."""
    return subprocess.Popen([CLI, *map(str, args)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, **popen)


def answered(peer, port, stamp, timeout=WAIT):
    """Sends a request to port and waits for its answer; False if none came in time."""
    peer.sendto(datagram(REQUEST, stamp), ("127.0.0.1", port))
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        peer.settimeout(max(end - time.monotonic(), 0.001))
        try:
            data, _ = peer.recvfrom(64)
        except socket.timeout:
            return False
        if data == datagram(REPLY, stamp):
            return True
    return False


def scripted_exchange(peer, check=None):
    """Against a program sending 5 requests: one answered twice, one lost, one late,
    then a stamp it never sent and a last answer. check sees every request's bytes."""
    def request():
        data, source = peer.recvfrom(64)
        if check:
            check(data)
        return data, source

    def answer(data, source):
        peer.sendto(bytes([REPLY]) + data[1:], source)

    first = request()
    answer(*first)
    answer(*first)                      # duplicate
    request()                           # never answered: lost
    third = request()                   # answered after the next one went out
    fourth = request()
    answer(*third)                      # late
    answer(*fourth)
    stamp = struct.unpack("<I", first[0][1:])[0]
    unknown = (stamp - 1000) & 0xFFFFFFFF
    peer.sendto(datagram(REPLY, unknown), first[1])
    answer(*request())
    return unknown


def stopped(process):
    """Whether every thread of process has stopped: SIGSTOP is taken asynchronously."""
    for task in os.listdir("/proc/%d/task" % process.pid):
        with open("/proc/%d/task/%s/stat" % (process.pid, task)) as stat:
            if stat.read().rsplit(")", 1)[1].split()[0] != "T":
                return False
    return True


class PeerTests(unittest.TestCase):
    def check_summary(self, summary, replies):
        self.assertEqual(summary["type"], "summary")
        self.assertLessEqual(summary["received"], summary["sent"] + summary["duplicates"])
        self.assertEqual(summary["lost"], summary["sent"] - summary["received"])
        counted = [r for r in replies if r["status"] in ("ok", "late")]
        self.assertEqual(len(counted), summary["received"])
        for reply in replies:
            if reply["status"] not in ("unknown", "foreign"):
                self.assertGreater(reply["rtt_ms"], 0)
        if counted:
            rtt = summary["rtt_ms"]
            self.assertLessEqual(rtt["min"], rtt["p50"])
            self.assertLessEqual(rtt["p50"], rtt["p90"])
            self.assertLessEqual(rtt["p90"], rtt["p99"])
            self.assertLessEqual(rtt["p99"], rtt["max"])
            self.assertLessEqual(rtt["min"], rtt["mean"])
            self.assertLessEqual(rtt["mean"], rtt["max"])

    def test_two_programs(self):
        """Two programs measure each other for 3 s; one prints JSON, the other text."""
        port_a, port_b = free_port(), free_port()
        with Program("--json", "-w", 3, "-r", port_a, "127.0.0.1", port_b) as a, \
                Program("-w", 3, "-r", port_b, "127.0.0.1", port_a) as b:
            status_a, out_a, err_a = a.finish()
            status_b, out_b, err_b = b.finish()
        self.assertEqual((status_a, err_a), (0, ""))
        self.assertEqual((status_b, err_b), (0, ""))

        lines = objects(out_a)
        self.assertEqual(lines[0]["receive_port"], port_a)
        replies = [o for o in lines if o["type"] == "reply"]
        self.assertTrue(all((r["from"], r["port"]) == ("127.0.0.1", port_b) for r in replies))
        self.assertGreaterEqual(lines[-1]["sent"], 2)
        self.assertGreaterEqual(lines[-1]["received"], 1)
        self.check_summary(lines[-1], replies)

        text = out_b.splitlines()
        self.assertEqual(text[0], "ravelto-cli to 127.0.0.1 port %d, receive port %d" % (port_a, port_b))
        matches = [m for m in
                   (re.fullmatch(r"reply from 127\.0\.0\.1:%d: req=(\d+) time=(\d+\.\d{3}) ms" % port_a, l)
                    for l in text) if m]
        times = [float(m.group(2)) for m in matches]
        # A request that left before the other program's socket was open draws an ICMP error.
        counts = re.fullmatch(r"(\d+) sent, (\d+) received, (\d+(?:\.\d+)?)% lost, (\d+) late, "
                              r"(\d+) duplicates, (\d+) unknown(?:, \d+ ICMP errors?)?", text[-3])
        self.assertIsNotNone(counts, text)
        sent, received = int(counts.group(1)), int(counts.group(2))
        self.assertGreaterEqual(received, 1)
        self.assertLessEqual(received, sent + int(counts.group(5)))
        self.assertAlmostEqual(float(counts.group(3)), 100 * (sent - received) / sent, delta=0.05)
        self.assertEqual(len(times), received)
        # Each reply names its request, counted from 1 by this run.
        numbers = [int(m.group(1)) for m in matches]
        self.assertEqual(numbers, sorted(numbers))
        self.assertTrue(all(1 <= n <= sent for n in numbers), numbers)
        self.assertTrue(all(t > 0 for t in times))
        self.assertRegex(text[-2], r"^round trip min/mean/max/stddev = (\d+\.\d{3}/){3}\d+\.\d{3} ms$")
        self.assertRegex(text[-1], r"^round trip p50/p90/p99 = (\d+\.\d{3}/){2}\d+\.\d{3} ms$")

    def test_scripted_peer(self):
        """A duplicate, a lost request, a late reply and a stamp never sent: exact counts."""
        with udp_socket() as peer, Program("--json", "-c", 5, "127.0.0.1",
                                           peer.getsockname()[1]) as cli:
            scripted_exchange(peer, lambda data: self.assertEqual((len(data), data[0]), (5, REQUEST)))
            status, out, err = cli.finish()
        self.assertEqual((status, err), (0, ""))
        lines = objects(out)
        replies = [o for o in lines if o["type"] == "reply"]
        self.assertEqual([(r["status"], r.get("req")) for r in replies],
                         [("ok", 1), ("duplicate", 1), ("late", 3), ("ok", 4), ("unknown", None),
                          ("ok", 5)])
        self.assertNotIn("rtt_ms", replies[4])
        # Every line carries its wall-clock time, in order.
        times = [o["time"] for o in lines]
        self.assertEqual(times, sorted(times))
        self.assertLess(abs(times[-1] - time.time()), 60)
        summary = lines[-1]
        self.assertEqual({k: summary[k] for k in
                          ("sent", "received", "lost", "late", "duplicates", "unknown", "send_errors")},
                         {"sent": 5, "received": 4, "lost": 1, "late": 1, "duplicates": 1,
                          "unknown": 1, "send_errors": 0})
        self.assertEqual(summary["loss_percent"], 20)
        self.check_summary(summary, replies)

    def test_foreign_replies(self):
        """A reply with the right stamp from another port is foreign: shown, never a round trip."""
        for json_output in (True, False):
            with self.subTest(json=json_output), udp_socket() as peer, udp_socket() as forger, \
                    Program(*(["--json"] if json_output else []), "-c", 1, "127.0.0.1",
                            peer.getsockname()[1]) as cli:
                cli.line()                                          # the start
                data, source = peer.recvfrom(64)
                forger.sendto(bytes([REPLY]) + data[1:], source)   # first, and faster
                forged_line = cli.line()
                time.sleep(0.05)
                peer.sendto(bytes([REPLY]) + data[1:], source)
                status, out, err = cli.finish()
                self.assertEqual((status, err), (0, ""))
                forger_port = forger.getsockname()[1]
                if json_output:
                    lines = [json.loads(forged_line)] + objects(out)
                    replies = [o for o in lines if o["type"] == "reply"]
                    self.assertEqual([(r["status"], r["port"]) for r in replies],
                                     [("foreign", forger_port), ("ok", peer.getsockname()[1])])
                    self.assertNotIn("rtt_ms", replies[0])
                    summary = lines[-1]
                    self.assertEqual({k: summary[k] for k in
                                      ("sent", "received", "duplicates", "unknown", "foreign")},
                                     {"sent": 1, "received": 1, "duplicates": 0, "unknown": 0,
                                      "foreign": 1})
                    self.check_summary(summary, replies)
                    self.assertGreaterEqual(summary["rtt_ms"]["min"], 0.05 * 1000 * 0.9)
                else:
                    self.assertEqual(forged_line,
                                     "reply from 127.0.0.1:%d: foreign, not from 127.0.0.1:%d, "
                                     "stamp %d not counted\n"
                                     % (forger_port, peer.getsockname()[1],
                                        struct.unpack("<I", data[1:])[0]))
                    self.assertRegex(out, r"\n1 sent, 1 received, 0% lost, 0 late, 0 duplicates, "
                                          r"0 unknown, 1 foreign\n")

    def test_respond_only(self):
        """The responder's own command line answers a request exactly and sends nothing else."""
        with udp_socket() as peer, Program("--respond-only", "--idle=wait", "--quiet", "--json",
                                           "-w", 3) as cli:
            start = json.loads(cli.line())
            port = start["receive_port"]
            self.assertNotEqual(port, 0)
            peer.sendto(datagram(REQUEST, 0xDEADBEEF), ("127.0.0.1", port))
            data, source = peer.recvfrom(64)
            self.assertEqual(data, datagram(REPLY, 0xDEADBEEF))
            self.assertEqual(source, ("127.0.0.1", port))
            peer.sendto(datagram(2, 1), ("127.0.0.1", port))  # neither request nor reply
            peer.settimeout(0.2)
            others = []
            while cli.process.poll() is None:   # ends by itself after its 3 s
                try:
                    others.append(peer.recvfrom(64))
                except socket.timeout:
                    pass
            status, out, err = cli.finish()
        self.assertEqual(others, [])
        self.assertEqual((status, err), (0, ""))
        summary = objects(out)[-1]
        self.assertIsInstance(summary.pop("time"), float)
        self.assertEqual(summary, {"type": "summary", "answered": 1, "answer_errors": 0,
                                   "unwritten_lines": 0})

    def test_bad_inputs(self):
        """Each bad setting: one line on standard error, status 2, nothing started."""
        with udp_socket() as held:
            held_port = held.getsockname()[1]
            cases = [
                (["127.0.0.1", "70000"], 'port "70000" is not a number from 1 to 65535'),
                (["127.0.0.1", "-1"], 'port "-1" is not a number from 1 to 65535'),
                (["127.0.0.1", "abc"], 'port "abc" is not a number from 1 to 65535'),
                (["127.0.0.1", ""], 'port "" is not a number from 1 to 65535'),
                (["127.0.0.1", "0"], "port 0 cannot be sent to"),
                (["-r", "70000", "127.0.0.1", "7"], '-r: expects a port from 0 to 65535, got "70000"'),
                (["no-such-host.invalid", "7"], '"no-such-host.invalid" does not resolve'),
                (["-r", held_port, "127.0.0.1", "7"],
                 "receive port %d cannot be bound: Address already in use" % held_port),
                (["127.0.0.1"], "DESTINATION and PORT are required"),
                (["127.0.0.1:7000"], "DESTINATION and PORT are required: give them as two words, "
                                     '127.0.0.1 7000, not "127.0.0.1:7000"'),
                (["-c", "127.0.0.1", "7000"], '-c: expects a number, got "127.0.0.1"'),
                (["--respond-only", "127.0.0.1", "7"], "--respond-only takes no DESTINATION"),
                (["--idle=sleep", "127.0.0.1", "7"], "--idle"),
                (["-c", "0", "127.0.0.1", "7"], '-c: expects a whole number from 1 to '),
                (["--respond-only", "-c", "3"], "-c does not go with --respond-only"),
                (["--respond-only", "--interval=2"], "--interval does not go with --respond-only"),
                (["--respond-only", "-W", "2"], "-W does not go with --respond-only"),
                (["-w", "abc", "127.0.0.1", "7"], '-w: expects a number of seconds in decimal digits, got "abc"'),
                (["--deadline", "inf", "127.0.0.1", "7"], '--deadline: expects a number of seconds'),
                # Past the clock's range the end time would wrap to the past.
                (["-w", "9300000000", "127.0.0.1", "7"], "-w: expects a number of seconds above 0, up to 1000000000"),
                # Each option named as it was written.
                (["-x", "127.0.0.1", "7"], "unknown option -x"),
                (["127.0.0.1", "7", "--frobnicate"], "unknown option --frobnicate"),
                (["127.0.0.1", "7", "8"], "unexpected argument 8"),
                (["127.0.0.1", "7", "-c"], "-c: expects a value, got none"),
                (["127.0.0.1", "7", "--interval"], "--interval: expects a value, got none"),
                (["-c", "x", "127.0.0.1", "7"], '-c: expects a number, got "x"'),
                (["--count=x", "127.0.0.1", "7"], '--count: expects a number, got "x"'),
                (["-i", "0.001", "127.0.0.1", "7"], '-i: expects a number of seconds from 0.01 to 3600, got "0.001"'),
                (["-i", "3600.001", "127.0.0.1", "7"], 'got "3600.001"'),
                (["-i", "1e-2", "127.0.0.1", "7"], '-i: expects a number of seconds in decimal digits'),
                (["-W", "x", "127.0.0.1", "7"], '-W: expects a number of seconds in decimal digits, got "x"'),
                # One rule for every number: decimal digits, within range, the value quoted.
                (["-c", "18446744073709551616", "127.0.0.1", "7"],
                 '-c: expects a whole number from 1 to 18446744073709551615, '
                 'got "18446744073709551616"'),
                (["-c", " 5", "127.0.0.1", "7"], '-c: expects a number, got " 5"'),
                (["-c", "5 ", "127.0.0.1", "7"], 'got "5 "'),
                (["-c", "+5", "127.0.0.1", "7"], 'got "+5"'),
                (["-c", "0x10", "127.0.0.1", "7"], 'got "0x10"'),
                (["-w", "0x10", "127.0.0.1", "7"],
                 '-w: expects a number of seconds in decimal digits, got "0x10"'),
                (["-w", "1e-300", "127.0.0.1", "7"], 'in decimal digits, got "1e-300"'),
                (["-w", " 1", "127.0.0.1", "7"], 'in decimal digits, got " 1"'),
                (["-w", "1.", "127.0.0.1", "7"], 'in decimal digits, got "1."'),
                (["-w", "0.000", "127.0.0.1", "7"], '-w: expects a number of seconds above 0, up to 1000000000, got "0.000"'),
                (["127.0.0.1", "0x10"], 'port "0x10" is not a number from 1 to 65535'),
                (["127.0.0.1", " 7"], 'port " 7" is not a number from 1 to 65535'),
                (["127.0.0.1", "0000070000"], 'port "0000070000" is not a number from 1 to 65535'),
                (["-r", "1e3", "127.0.0.1", "7"], '-r: expects a port from 0 to 65535, got "1e3"'),
                # A dotted quad or a host name, nothing else; the value escaped
                # so that it cannot break the line or forge another.
                ([os.fsdecode(b"127.0.0.1 \xff"), "7"],
                 'destination "127.0.0.1 \\xff" is neither a dotted quad'),
                (["127.0.0.1\n--- fake ---", "7"], 'destination "127.0.0.1\\n--- fake ---" is neither'),
                (["127.0.0.1 ", "7"], 'destination "127.0.0.1 " is neither'),
                (["127.1", "7"], 'destination "127.1" is neither'),
                (["0x7f.1", "7"], 'destination "0x7f.1" is neither'),
                (["127.0.0.256", "7"], 'destination "127.0.0.256" is neither'),
                (["127.0.0.1.", "7"], 'destination "127.0.0.1." is neither'),
                (["local_host", "7"], 'destination "local_host" is neither'),
                (["::1::2", "7"], 'destination "::1::2" is neither'),
                # The last part all digits: an address or nothing, never looked up.
                (["1.2.3", "7"], 'destination "1.2.3" is neither'),
                (["256.1.1.1", "7"], 'destination "256.1.1.1" is neither'),
                (["0x7f.0.0.1", "7"], 'destination "0x7f.0.0.1" is neither'),
                (["::", "7"], 'destination "::" is ::, which cannot be sent to'),
                (["ff02::1", "7"], 'destination "ff02::1" is a multicast group'),
            ]
            for args, message in cases:
                with self.subTest(args=args):
                    result = subprocess.run([CLI, *map(str, args)], capture_output=True, text=True,
                                            timeout=WAIT)
                    self.assertEqual(result.returncode, 2)
                    self.assertEqual(result.stdout, "")
                    self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                    self.assertIn(message, result.stderr)
                    self.assertTrue(result.stderr.startswith("ravelto-cli: "))
                    if message.startswith("-") or message.startswith("unknown option"):
                        self.assertTrue(result.stderr.endswith(" (see --help)\n"), result.stderr)

    def test_lost_output(self):
        """Output that cannot be written is an error, not a measurement, nor help."""
        port = free_port()
        for args in (["-c", "1", "-r", port, "127.0.0.1", port], ["--help"], ["--version"]):
            with self.subTest(args=args), open("/dev/full", "w") as full:
                result = subprocess.run([CLI, *map(str, args)], stdout=full, stderr=subprocess.PIPE,
                                        text=True, timeout=WAIT)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stderr, "ravelto-cli: standard output could not be written\n")

    def test_number_forms(self):
        """Leading zeros are still decimal, in ports and in a dotted quad's parts."""
        port = free_port()
        with Program("--json", "-c", 1, "-r", "000%d" % port, "127.000.000.001", "0%d" % port) as cli:
            status, out, err = cli.finish()
        self.assertEqual((status, err), (0, ""))
        start = objects(out)[0]
        self.assertEqual((start["destination"], start["port"], start["receive_port"]),
                         ("127.0.0.1", port, port))

    def test_shortest_deadline(self):
        """However short the deadline, the first request goes out and is counted."""
        port = free_port()
        for run in range(10):
            with self.subTest(run=run):
                with Program("--json", "-w", "0.000000001", "-r", port, "127.0.0.1", port) as cli:
                    status, out, err = cli.finish()
                self.assertEqual(err, "")
                summary = objects(out)[-1]
                self.assertEqual(summary["sent"] + summary["send_errors"], 1, summary)

    def test_fan_out_destinations(self):
        """Broadcast and multicast destinations are refused before anything is sent.

        Run in a network namespace of its own with one local network, so that
        nothing could leave this host even if a request went out."""
        if os.geteuid() != 0:
            self.skipTest("needs root for a network namespace")
        broadcast = "a broadcast address: every host on the network would answer one request"
        multicast = "a multicast group: every member would answer one request"
        cases = [("255.255.255.255", broadcast),
                 ("10.77.0.255", broadcast),   # the local network's
                 ("224.0.0.1", multicast),
                 ("239.255.0.1", multicast),
                 ("0.0.0.0", "0.0.0.0, which cannot be sent to")]
        for destination, reason in cases:
            with self.subTest(destination=destination):
                result = subprocess.run(
                    namespaces.alone(namespaces.LOCAL_NETWORK, CLI, "-w", "1", destination, "7"),
                    capture_output=True, text=True, timeout=WAIT)
                self.assertEqual(result.returncode, 2, result)
                self.assertEqual(result.stdout, "")
                self.assertEqual(result.stderr,
                                 'ravelto-cli: destination "%s" is %s\n' % (destination, reason))


    def answer_many(self, cli, count):
        """Requests to a responder on port, one at a time, each answered; the port is cli's."""
        with udp_socket() as peer:
            # Until the responder is up, a request is dropped unanswered.
            self.assertTrue(any(answered(peer, cli.port, 1, 0.1) for _ in range(int(WAIT / 0.1))),
                            "the responder did not start")
            for stamp in range(2, count + 1):
                if not answered(peer, cli.port, stamp, 2.0):
                    self.fail("answers stopped after %d while standard output was full" % (stamp - 1))

    def test_unread_output(self):
        """A responder whose output nobody reads keeps answering and ends at once on SIGINT."""
        port = free_port()
        cli = spawn("--respond-only", "--json", "-r", port)
        cli.port = port
        # Far more answer lines than a pipe and the program's own buffer hold.
        count = 4000
        try:
            self.answer_many(cli, count)
            started = time.monotonic()
            cli.send_signal(signal.SIGINT)
            status = cli.wait(timeout=WAIT)
            self.assertLess(time.monotonic() - started, 2.0)
            out, err = cli.communicate(timeout=WAIT)
        finally:
            reap(cli)
        self.assertRegex(err.decode(), r"^ravelto-cli: \d+ lines were not written: "
                                       r"standard output was not read fast enough\n$")
        lines = [json.loads(line) for line in out.decode().splitlines()]
        self.assertEqual(lines[0]["type"], "start")
        self.assertLess(len(lines), count)
        # The summary goes in where the full pipe still had room for it; without it
        # the output is no measurement.
        if status == 0:
            self.assertEqual(lines[-1]["type"], "summary")
        else:
            self.assertEqual(status, 2)
            self.assertNotEqual(lines[-1]["type"], "summary")

    def test_slow_reader(self):
        """A reader that falls behind, then catches up: the summary counts the lines it missed."""
        port = free_port()
        cli = spawn("--respond-only", "--json", "-r", port)
        cli.port = port
        count = 4000
        try:
            self.answer_many(cli, count)
            cli.send_signal(signal.SIGTERM)
            out, err = cli.communicate(timeout=WAIT)
        finally:
            reap(cli)
        self.assertEqual(cli.returncode, 0)
        lines = objects(out.decode())
        summary = lines[-1]
        self.assertEqual((summary["type"], summary["answered"]), ("summary", count))
        answers = [o for o in lines if o["type"] == "answer"]
        self.assertGreater(summary["unwritten_lines"], 0)
        self.assertEqual(len(answers) + summary["unwritten_lines"], count)
        self.assertEqual(err.decode(), "ravelto-cli: %d lines were not written: standard output was "
                                       "not read fast enough\n" % summary["unwritten_lines"])

    def test_reader_asleep_at_the_end(self):
        """A reader that sleeps past the run's end, in both forms: what it finds is whole
        lines, the last the summary, and the lines it missed are counted there and on
        standard error."""
        for json_output in (True, False):
            with self.subTest(json=json_output):
                port = free_port()
                read_end, write_end = os.pipe()
                fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
                extra = ["--json"] if json_output else []
                try:
                    cli = subprocess.Popen([CLI, *extra, "-i", "0.01", "-w", "1.5", "-r", str(port),
                                            "127.0.0.1", str(port)],
                                           stdout=write_end, stderr=subprocess.PIPE)
                    os.close(write_end)
                    write_end = -1
                    # Asleep through the run's end and well past a stalled reader's wait.
                    time.sleep(3.5)
                    out = b""
                    while True:
                        ready, _, _ = select.select([read_end], [], [], WAIT)
                        self.assertTrue(ready)
                        chunk = os.read(read_end, 65536)
                        if not chunk:
                            break
                        out += chunk
                    status = cli.wait(timeout=WAIT)
                    err = cli.stderr.read().decode()
                finally:
                    os.close(read_end)
                    if write_end >= 0:
                        os.close(write_end)
                    reap(cli)
                self.assertEqual(status, 0, err)
                self.assertTrue(out.endswith(b"\n"), out[-200:])
                unwritten = int(re.fullmatch(r"ravelto-cli: (\d+) lines were not written: standard "
                                             r"output was not read fast enough\n", err).group(1))
                if json_output:
                    lines = objects(out.decode())
                    self.assertEqual(lines[0]["type"], "start")
                    self.assertEqual(lines[-1]["type"], "summary")
                    self.assertTrue(all(o["type"] == "reply" for o in lines[1:-1]), lines)
                    self.assertEqual(lines[-1]["unwritten_lines"], unwritten)
                    self.assertEqual(len(lines) - 2 + unwritten, lines[-1]["received"])
                else:
                    lines = out.decode().splitlines()
                    block = [i for i, line in enumerate(lines) if line.startswith("--- ")]
                    self.assertEqual(len(block), 1, lines[-6:])
                    self.assertTrue(lines[0].startswith("ravelto-cli to 127.0.0.1"))
                    for line in lines[1:block[0]]:
                        self.assertRegex(line, r"^reply from 127\.0\.0\.1:\d+: req=\d+ "
                                               r"time=\d+\.\d{3} ms$")
                    self.assertIn(", %d lines not written" % unwritten, lines[block[0] + 1])
                    self.assertRegex(lines[-1], r"^round trip p50/p90/p99 = [\d./]+ ms$")

    def test_closed_output(self):
        """A reader that goes away (| head -1) ends the program by SIGPIPE, even where SIGPIPE was ignored."""
        for ignored in (False, True):
            with self.subTest(sigpipe_ignored=ignored):
                port = free_port()
                popen = {}
                if ignored:
                    popen = {"restore_signals": False,
                             "preexec_fn": lambda: signal.signal(signal.SIGPIPE, signal.SIG_IGN)}
                cli = spawn("-r", port, "127.0.0.1", port, **popen)
                try:
                    ready, _, _ = select.select([cli.stdout], [], [], WAIT)
                    self.assertTrue(ready)
                    self.assertTrue(cli.stdout.readline().startswith(b"ravelto-cli to 127.0.0.1"))
                    cli.stdout.close()
                    status = cli.wait(timeout=WAIT)
                    err = cli.stderr.read()
                finally:
                    if cli.poll() is None:
                        cli.kill()
                        cli.wait(timeout=WAIT)
                    cli.stderr.close()
                self.assertEqual((status, err), (-signal.SIGPIPE, b""))

    def test_reply_flood(self):
        """Forged and repeated replies in thousands: every genuine reply counted, the rest folded."""
        with udp_socket() as peer, Program("--json", "-c", 3, "127.0.0.1",
                                           peer.getsockname()[1]) as cli:
            # Read as it comes: the flood is to cost the program its printing, not a full pipe.
            chunks = []
            reader = threading.Thread(target=lambda: chunks.extend(iter(cli.process.stdout.readline, "")))
            reader.start()
            forged = 0
            for _ in range(3):
                data, source = peer.recvfrom(64)
                stamp = struct.unpack("<I", data[1:])[0]
                for burst in range(20):
                    if burst == 10:
                        # A full receive buffer drops what comes next, and -c
                        # sends no request to make up for a lost reply: let the
                        # program drain the flood before the genuine one comes.
                        time.sleep(0.2)
                        for _ in range(20):     # the genuine reply, then its duplicates
                            peer.sendto(bytes([REPLY]) + data[1:], source)
                    for i in range(100):
                        peer.sendto(datagram(REPLY, (stamp + 7 + forged) & 0xFFFFFFFF), source)
                        forged += 1
                    time.sleep(0.001)
            status = cli.process.wait(timeout=15)
            reader.join(timeout=WAIT)
            err = cli.process.stderr.read()
        self.assertEqual((status, err), (0, ""))
        lines = objects("".join(chunks))
        summary = lines[-1]
        self.assertEqual((summary["sent"], summary["received"], summary["lost"]), (3, 3, 0))
        replies = [o for o in lines if o["type"] == "reply"]
        self.assertEqual([r["status"] for r in replies].count("ok"), 3)
        shown = [r for r in replies if r["status"] in ("unknown", "duplicate")]
        folded = [o for o in lines if o["type"] == "folded"]
        self.assertGreater(summary["unknown"], 1000)
        # A few a second, not one a datagram.
        self.assertLessEqual(len(shown), 5 * 10)
        self.assertEqual(len(shown) + summary["folded_lines"], summary["unknown"] + summary["duplicates"])
        self.assertEqual(sum(f["unknown"] + f["duplicates"] for f in folded), summary["folded_lines"])
        self.assertEqual(summary["unwritten_lines"], 0)

    FLOODER = """
import os, random, socket, struct, sys, time
port, seconds = int(sys.argv[1]), float(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
forged = [struct.pack("<BI", 1, random.getrandbits(32)) for _ in range(1024)]
end = time.monotonic() + seconds
while time.monotonic() < end:
    for data in forged:
        try:
            s.sendto(data, ("127.0.0.1", port))
        except OSError:
            pass
"""

    def test_genuine_replies_through_a_forged_flood(self):
        """Three processes flood the receive port with forged replies as fast as they can
        while the genuine peer answers each request after 5 ms: every genuine reply is
        counted, three runs in a row."""
        for run in range(3):
            with self.subTest(run=run):
                port = free_port()
                flooders = []
                with udp_socket() as peer, Program("--json", "-c", 12, "-i", "0.1", "-r", port,
                                                   "127.0.0.1", peer.getsockname()[1]) as cli:
                    try:
                        chunks = []
                        reader = threading.Thread(
                            target=lambda: chunks.extend(iter(cli.process.stdout.readline, "")))
                        reader.start()
                        flooders = [subprocess.Popen([sys.executable, "-c", self.FLOODER,
                                                      str(port), "3"]) for _ in range(3)]
                        answered = 0
                        while answered < 12:
                            data, source = peer.recvfrom(64)
                            if len(data) == 5 and data[0] == REQUEST:
                                time.sleep(0.005)
                                peer.sendto(bytes([REPLY]) + data[1:], source)
                                answered += 1
                        status = cli.process.wait(timeout=15)
                        reader.join(timeout=WAIT)
                        err = cli.process.stderr.read()
                    finally:
                        for flooder in flooders:
                            flooder.kill()
                            flooder.wait(timeout=WAIT)
                self.assertEqual((status, err), (0, ""))
                summary = objects("".join(chunks))[-1]
                self.assertEqual(summary["type"], "summary")
                self.assertGreater(summary["foreign"], 1000)
                self.assertEqual((summary["sent"], summary["received"], summary["lost"]),
                                 (12, 12, 0))

    def test_text_reply_forms(self):
        """Late, duplicate and unknown replies as text, and the counts they make."""
        with udp_socket() as peer, Program("-c", 5, "127.0.0.1", peer.getsockname()[1]) as cli:
            port = peer.getsockname()[1]
            unknown = scripted_exchange(peer)
            status, out, err = cli.finish()
        self.assertEqual((status, err), (0, ""))
        source = r"reply from 127\.0\.0\.1:%d: " % port
        time_ = r" time=\d+\.\d{3} ms"
        expected = [source + "req=1" + time_, source + "req=1" + time_ + r" \(duplicate\)",
                    source + "req=3" + time_ + r" \(late\)", source + "req=4" + time_,
                    source + "unknown stamp %d, never sent by this run" % unknown,
                    source + "req=5" + time_]
        lines = out.splitlines()
        self.assertEqual(len(lines), 1 + len(expected) + 4, lines)
        for pattern, line in zip(expected, lines[1:]):
            self.assertRegex(line, "^" + pattern + "$")
        self.assertEqual(lines[-3], "5 sent, 4 received, 20% lost, 1 late, 1 duplicates, 1 unknown")

    def test_hang_up_and_quit(self):
        """SIGHUP ends a run as SIGTERM does; SIGQUIT shows the figures so far in one line,
        with the histogram when asked for, and the run goes on."""
        interim = (r"^(\d+)/(\d+) received, (\d+(?:\.\d+)?)% lost, "
                   r"min/mean/max/stddev = (\d+\.\d{3}/){3}\d+\.\d{3} ms\n$")
        for histogram in (False, True):
            with self.subTest(histogram=histogram):
                port = free_port()
                extra = ["--histogram"] if histogram else []
                with Program("-i", "0.2", *extra, "-r", port, "127.0.0.1", port) as cli:
                    self.assertTrue(cli.line().startswith("ravelto-cli to "))
                    self.assertRegex(cli.line(), r"^reply from ")
                    cli.process.send_signal(signal.SIGQUIT)
                    # Replies read ahead may come first; then the figures so far.
                    before = []
                    while len(before) < 5 and (not before or before[-1].startswith("reply from ")):
                        before.append(cli.line())
                    self.assertRegex(before[-1], interim, before)
                    received, sent = map(int, re.match(interim, before[-1]).groups()[:2])
                    self.assertLessEqual(received, sent)
                    line = cli.line()
                    if histogram:
                        self.assertEqual(line, "round trip histogram, rows log-spaced:\n")
                        rows = []
                        while True:
                            line = cli.line()
                            if line.startswith("reply from "):
                                break
                            rows.append(line)
                        self.assertTrue(1 <= len(rows) <= 10, rows)
                        counts = [int(r.rsplit("|", 1)[1]) for r in rows]
                        self.assertEqual(sum(counts), received)
                    self.assertRegex(line, r"^reply from ")   # still measuring, no summary block
                    cli.process.send_signal(signal.SIGHUP)
                    status, out, err = cli.finish(timeout=WAIT)
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(out.count("--- 127.0.0.1 port %d ---" % port), 1, out)
                self.assertRegex(out, r"\n\d+ sent, \d+ received, 0% lost")

    def test_responder_addresses(self):
        """A responder ignores a broadcast request and answers from the address a request was sent to."""
        port = free_port()
        cases = [("127.255.255.255", None),   # loopback's broadcast address
                 ("127.0.0.2", "127.0.0.2"),
                 ("127.0.0.1", "127.0.0.1")]
        with Program("--respond-only", "--json", "-r", port) as cli, udp_socket() as peer:
            json.loads(cli.line())
            peer.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
            for stamp, (dest, source) in enumerate(cases):
                with self.subTest(dest=dest):
                    peer.sendto(datagram(REQUEST, stamp), (dest, port))
                    peer.settimeout(0.5 if source is None else WAIT)
                    try:
                        data, answered_from = peer.recvfrom(64)
                    except socket.timeout:
                        data, answered_from = None, None
                    if source is None:
                        self.assertIsNone(answered_from)
                    else:
                        self.assertEqual((data, answered_from), (datagram(REPLY, stamp), (source, port)))
            cli.process.send_signal(signal.SIGTERM)
            status, out, err = cli.finish(timeout=WAIT)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(objects(out)[-1]["answered"], 2)

    def test_stopped_process(self):
        """A reply that arrives while the program is stopped: the kernel's arrival stamp keeps the
        stop out of the round trip; without it the stop counts in."""
        stop = 0.8
        cases = [([], lambda rtt: rtt < stop * 1000 / 2),
                 (["--no-kernel-stamps"], lambda rtt: rtt >= stop * 1000)]
        for extra, expected in cases:
            with self.subTest(options=extra), udp_socket() as peer, \
                    Program("--json", "-c", 1, *extra, "127.0.0.1", peer.getsockname()[1]) as cli:
                data, source = peer.recvfrom(64)
                cli.process.send_signal(signal.SIGSTOP)
                for _ in range(200):
                    if stopped(cli.process):
                        break
                    time.sleep(0.005)
                self.assertTrue(stopped(cli.process))
                peer.sendto(bytes([REPLY]) + data[1:], source)
                time.sleep(stop)
                cli.process.send_signal(signal.SIGCONT)
                status, out, err = cli.finish()
                self.assertEqual((status, err), (0, ""))
                replies = [o for o in objects(out) if o["type"] == "reply"]
                self.assertEqual([r["status"] for r in replies], ["ok"])
                self.assertTrue(expected(replies[0]["rtt_ms"]), replies[0])

    def test_pinger_into_full_pipe(self):
        """A pinger whose standard output is a full pipe still measures to its count."""
        read_end, write_end = os.pipe()
        os.set_blocking(write_end, False)
        try:
            while True:
                os.write(write_end, b"x" * 4096)
        except BlockingIOError:
            pass
        os.set_blocking(write_end, True)
        port = free_port()
        try:
            cli = subprocess.Popen([CLI, *map(str, ["--json", "-c", 3, "-r", port, "127.0.0.1", port])],
                                   stdout=write_end, stderr=subprocess.PIPE, text=True)
            try:
                _, err = cli.communicate(timeout=15)
            finally:
                reap(cli)
        finally:
            os.close(write_end)
            os.close(read_end)
        # Measured, but without its summary the output is no measurement.
        self.assertEqual(cli.returncode, 2)
        self.assertRegex(err, r"^ravelto-cli: \d+ lines were not written: "
                              r"standard output was not read fast enough\n$")

    def test_version(self):
        """--version prints the project's version, the one the window and the package carry."""
        with Program("--version") as cli:
            status, out, err = cli.finish()
        self.assertEqual((status, err), (0, ""))
        self.assertTrue(PROJECT_VERSION, "RAVELTO_PROJECT_VERSION is not set")
        self.assertEqual(out, PROJECT_VERSION + "\n")

    def test_idle_wait(self):
        """--idle=wait: requests a second apart by the requester's own stamps, every one answered.

        A wait that ran past the request's time showed as gaps of about 1.008 s."""
        count = 6
        with udp_socket() as peer, Program("--idle=wait", "--json", "-c", count, "127.0.0.1",
                                           peer.getsockname()[1]) as cli:
            arrivals, stamps = [], []
            for _ in range(count):
                data, source = peer.recvfrom(64)
                arrivals.append(time.monotonic())
                stamps.append(struct.unpack("<I", data[1:5])[0])
                peer.sendto(bytes([REPLY]) + data[1:], source)
            status, out, err = cli.finish()
        gaps = [b - a for a, b in zip(arrivals, arrivals[1:])]
        self.assertTrue(all(0.95 <= g <= 1.2 for g in gaps), gaps)
        stamp_gaps = sorted(((b - a) % 2**32) / 1e6 for a, b in zip(stamps, stamps[1:]))
        median = stamp_gaps[len(stamp_gaps) // 2]
        self.assertTrue(0.998 <= median <= 1.003, stamp_gaps)
        self.assertEqual((status, err), (0, ""))
        summary = objects(out)[-1]
        self.assertEqual((summary["sent"], summary["received"]), (count, count))

    def test_responder_quit(self):
        """A responder's SIGQUIT prints one line with its count so far, with -D its time, and it
        goes on answering."""
        port = free_port()
        with Program("--respond-only", "-D", "-r", port) as cli, udp_socket() as peer:
            self.assertRegex(cli.line(), r"^\[\d+\.\d{6}\] ravelto-cli responding on receive port ")
            self.assertTrue(answered(peer, port, 1))
            self.assertRegex(cli.line(), r"^\[\d+\.\d{6}\] answered 127\.0\.0\.1:")
            cli.process.send_signal(signal.SIGQUIT)
            self.assertRegex(cli.line(), r"^\[\d+\.\d{6}\] 1 answered\n$")
            self.assertTrue(answered(peer, port, 2))
            self.assertRegex(cli.line(), r"^\[\d+\.\d{6}\] answered 127\.0\.0\.1:")
            cli.process.send_signal(signal.SIGTERM)
            status, out, err = cli.finish()
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out, "--- responder on receive port %d ---\n2 answered\n" % port)

    def test_count_sends_that_many(self):
        """-c N sends N requests and waits up to -W for replies; -w may end the run first.
        Nothing answers here: status 1 and 100% lost."""
        cases = [  # options, requests, seconds the run takes at least and about
            (["-c", 3], 3, 3.0),                        # 2 s of intervals and the 1 s wait
            (["-c", 3, "-W", "0.3"], 3, 2.3),
            (["-c", 3, "-i", "0.2", "-W", "0.2"], 3, 0.6),
            (["-c", 3, "-w", "0.5"], 1, 1.5),           # the deadline first, then the wait
            (["-w", 2], 2, 3.0),                        # as ping: none at the deadline itself
            (["-w", "0.5", "-i", "0.2"], 3, 1.5),
            (["-c", 2, "-i", "5", "-W", "0.5"], 2, 5.5),
        ]
        for args, requests, seconds in cases:
            with self.subTest(args=args), udp_socket() as peer:
                started = time.monotonic()
                with Program(*args, "127.0.0.1", peer.getsockname()[1]) as cli:
                    status, out, err = cli.finish()
                took = time.monotonic() - started
                received = []
                peer.settimeout(0)
                try:
                    while True:
                        received.append(peer.recvfrom(64)[0])
                except (BlockingIOError, socket.timeout):
                    pass
                self.assertEqual((status, err), (1, ""))
                self.assertEqual(len(received), requests)
                self.assertTrue(all(len(r) == 5 and r[0] == REQUEST for r in received))
                self.assertIn("\n%d sent, 0 received, 100%% lost, " % requests, out)
                # Generous above: a loaded machine is late, never early.
                self.assertGreaterEqual(took, seconds - 0.1)
                self.assertLess(took, seconds + 3)

    def test_closed_port(self):
        """Each request to a closed port draws an ICMP error, shown as ping shows it with
        the request's number and the host that sent it, and counted in the summary."""
        for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
            with self.subTest(host=host):
                if family == socket.AF_INET6 and not socket.has_ipv6:
                    self.skipTest("no IPv6")
                with socket.socket(family, socket.SOCK_DGRAM) as probe:
                    probe.bind((host, 0))
                    closed = probe.getsockname()[1]
                with Program("-c", 3, "-i", "0.2", "-W", "0.5", host, closed) as cli:
                    status, out, err = cli.finish()
                self.assertEqual((status, err), (1, ""))
                lines = out.splitlines()
                errors = [l for l in lines if l.startswith("error from ")]
                self.assertEqual(errors, ["error from %s: req=%d Destination Port Unreachable"
                                          % (host, n) for n in (1, 2, 3)], out)
                self.assertIn("\n3 sent, 0 received, 100% lost, 0 late, 0 duplicates, "
                              "0 unknown, 3 ICMP errors\n", out)
                with Program("--json", "-c", 2, "-i", "0.2", "-W", "0.5", host, closed) as cli:
                    status, out, err = cli.finish()
                self.assertEqual((status, err), (1, ""))
                found = objects(out)
                errors = [o for o in found if o["type"] == "error"]
                self.assertEqual([(o["req"], o["from"], o["error"], o["icmpv6"]) for o in errors],
                                 [(n, host, "port_unreachable", family == socket.AF_INET6)
                                  for n in (1, 2)])
                self.assertEqual((found[-1]["sent"], found[-1]["icmp_errors"]), (2, 2))
        # A run that is answered has none.
        port = free_port()
        with Program("--json", "-c", 2, "-i", "0.2", "-r", port, "127.0.0.1", port) as cli:
            status, out, err = cli.finish()
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(objects(out)[-1]["icmp_errors"], 0)

    def test_interrupt(self):
        """After SIGINT (Ctrl-C) the summary starts on a line of its own, as ping's does,
        since the terminal has echoed ^C where it would begin; SIGTERM and JSON need none."""
        for signum, json_lines, blank in ((signal.SIGINT, False, True), (signal.SIGTERM, False, False),
                                          (signal.SIGINT, True, False)):
            with self.subTest(signal=signum, json=json_lines):
                port = free_port()
                extra = ["--json"] if json_lines else []
                with Program(*extra, "-i", "0.2", "-r", port, "127.0.0.1", port) as cli:
                    cli.line()
                    cli.line()
                    cli.process.send_signal(signum)
                    status, out, err = cli.finish(timeout=WAIT)
                self.assertEqual((status, err), (0, ""))
                if json_lines:
                    self.assertNotIn("\n\n", out)
                    self.assertEqual(objects(out)[-1]["type"], "summary")
                else:
                    lines = out.split("\n")
                    header = lines.index("--- 127.0.0.1 port %d ---" % port)
                    self.assertEqual(header > 0 and lines[header - 1] == "", blank, out)

    def test_interval(self):
        """-i 0.2 -c 10: ten requests 0.2 s apart on the program's own grid, each answered."""
        count, interval = 10, 0.2
        with udp_socket() as peer, Program("--json", "-i", interval, "-c", count, "127.0.0.1",
                                           peer.getsockname()[1]) as cli:
            stamps = []
            for _ in range(count):
                data, source = peer.recvfrom(64)
                stamps.append(struct.unpack("<I", data[1:5])[0])
                peer.sendto(bytes([REPLY]) + data[1:], source)
            status, out, err = cli.finish()
        self.assertEqual((status, err), (0, ""))
        gaps = [((b - a) % 2**32) / 1e6 for a, b in zip(stamps, stamps[1:])]
        self.assertTrue(all(0.1 < g < 0.4 for g in gaps), gaps)
        # On a grid the lateness of one request is not passed on to the next.
        span = ((stamps[-1] - stamps[0]) % 2**32) / 1e6
        self.assertLess(abs(span - (count - 1) * interval), 0.1, gaps)
        summary = objects(out)[-1]
        self.assertEqual((summary["sent"], summary["received"], summary["loss_percent"]),
                         (count, count, 0))
        replies = [o for o in objects(out) if o["type"] == "reply"]
        self.assertEqual([r["req"] for r in replies], list(range(1, count + 1)))

    def test_timestamps(self):
        """-D: every line of the run leads with the wall-clock time; the final block does not."""
        port = free_port()
        with Program("-D", "-c", 3, "-i", "0.1", "-r", port, "127.0.0.1", port) as cli:
            status, out, err = cli.finish()
        self.assertEqual((status, err), (0, ""))
        lines = out.splitlines()
        header = lines.index("--- 127.0.0.1 port %d ---" % port)
        run = lines[:header]
        self.assertEqual(len(run), 1 + 3, lines)
        for line in run:
            match = re.match(r"^\[(\d+\.\d{6})\] (ravelto-cli to |reply from )", line)
            self.assertIsNotNone(match, line)
            self.assertLess(abs(float(match.group(1)) - time.time()), 60)
        self.assertTrue(all(not l.startswith("[") for l in lines[header:]), lines)

    def test_histogram(self):
        """--histogram: rows of ranges from the shortest round trip to the longest, log-spaced,
        bars scaled to the widest row, counts adding up to the replies."""
        port = free_port()
        for json_output in (False, True):
            with self.subTest(json=json_output):
                extra = ["--json"] if json_output else []
                with Program("--histogram", *extra, "-c", 8, "-i", "0.05", "-r", port,
                             "127.0.0.1", port) as cli:
                    status, out, err = cli.finish()
                self.assertEqual((status, err), (0, ""))
                if json_output:
                    summary = objects(out)[-1]
                    rows = [(r["from_ms"], r["to_ms"], r["count"]) for r in summary["histogram"]]
                    low, high = summary["rtt_ms"]["min"], summary["rtt_ms"]["max"]
                else:
                    lines = out.splitlines()
                    start = lines.index("round trip histogram, rows log-spaced:")
                    pattern = r"^ *(\d+\.\d{3}) - +(\d+\.\d{3}) ms \|(#*) *\| +(\d+)$"
                    matches = [re.match(pattern, l) for l in lines[start + 1:]]
                    self.assertTrue(all(matches), lines[start + 1:])
                    rows = [(float(m.group(1)), float(m.group(2)), int(m.group(4))) for m in matches]
                    bars = [len(m.group(3)) for m in matches]
                    widest = max(r[2] for r in rows)
                    for bar, row in zip(bars, rows):
                        self.assertEqual(bar, round(40 * row[2] / widest) or (1 if row[2] else 0))
                    figures = re.search(r"min/mean/max/stddev = ([\d.]+)/[\d.]+/([\d.]+)/", out)
                    low, high = float(figures.group(1)), float(figures.group(2))
                self.assertTrue(1 <= len(rows) <= 10, rows)
                self.assertEqual(sum(r[2] for r in rows), 8)
                self.assertAlmostEqual(rows[0][0], low, delta=0.0015)
                self.assertAlmostEqual(rows[-1][1], high, delta=0.0015)
                for (a_from, a_to, _), (b_from, b_to, _) in zip(rows, rows[1:]):
                    self.assertEqual(a_to, b_from)
                if len(rows) > 2 and rows[0][0] > 0.002:
                    # Log-spaced: the rows widen by about the same factor.
                    ratios = [r[1] / r[0] for r in rows]
                    self.assertLess(max(ratios) / min(ratios), 1.5, rows)

    def test_idle_by_default(self):
        """By default a pinger and a responder wait in the kernel: a few % of a CPU, not a whole one."""
        port = free_port()
        runs = {}
        for name, args in (("responder", ["--respond-only", "-q", "-w", 4, "-r", port]),
                           ("pinger", ["-q", "-w", 3, "127.0.0.1", port])):
            runs[name] = (time.monotonic(), subprocess.Popen([CLI, *map(str, args)],
                                                             stdout=subprocess.PIPE, text=True))
            time.sleep(0.3)
        for name, (started, process) in runs.items():
            with self.subTest(program=name):
                out = process.stdout.read()
                process.stdout.close()
                _, status, usage = os.wait4(process.pid, 0)
                process.returncode = os.waitstatus_to_exitcode(status)
                elapsed = time.monotonic() - started
                self.assertEqual(process.returncode, 0, out)
                self.assertLess((usage.ru_utime + usage.ru_stime) / elapsed, 0.10)
                if name == "pinger":
                    self.assertIn(" received, 0% lost", out)

if __name__ == "__main__":
    CLI = program_tests.program(sys.argv)
    program_tests.run(sys.argv)
