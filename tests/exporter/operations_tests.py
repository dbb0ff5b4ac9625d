#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What an operator watches of ravelto-exporter itself, as a process on loopback:
its process_* metrics, build info, reload gauges, send delay and logs.

    operations_tests.py PATH_TO_RAVELTO_EXPORTER [unittest names...]
"""
import os
import json
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import exporter_tests
from decimal import Decimal
from exporter_tests import Exporter, Peer, samples, value
from prometheus import Prometheus

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RULES = os.path.join(SOURCE, "exporter", "ravelto-exporter-rules.yml")
DASHBOARD = os.path.join(SOURCE, "exporter", "ravelto-exporter-dashboard.json")
RELOADED = "ravelto_exporter_config_last_reload_successful"
RELOADED_AT = "ravelto_exporter_config_last_reload_success_timestamp_seconds"


def go_float(number):
    """A float as Go's strconv writes it with 'g' and the shortest digits, as the
    Prometheus clients write their samples: 1e-05, 0.0001, 1.234567e+06."""
    exact = Decimal(repr(number)).normalize()
    exponent = exact.adjusted()
    if -4 <= exponent < 6:
        return format(exact, "f")
    _, digits, _ = exact.as_tuple()
    text = "".join(map(str, digits))
    mantissa = text[0] + ("." + text[1:] if len(text) > 1 else "")
    return "%s%se%s%02d" % ("-" if number < 0 else "", mantissa, "-" if exponent < 0 else "+",
                            abs(exponent))


LOGFMT_PAIR = r'([^\s="]+)=("(?:[^"\\]|\\.)*"|[^\s"]*)'


def logfmt(line):
    """One logfmt line as a dict; fails on anything that is not key=value pairs."""
    pairs = re.findall(LOGFMT_PAIR + r"(?: |$)", line)
    rebuilt = " ".join("%s=%s" % pair for pair in pairs)
    if rebuilt != line:
        raise AssertionError("not logfmt: %r" % line)
    return {k: json.loads(v) if v.startswith('"') else v for k, v in pairs}


def dashboard_queries(dashboard):
    """(where, PromQL) of every panel's target, rows' panels included."""
    found = []

    def walk(panels):
        for panel in panels:
            walk(panel.get("panels", []))
            for target in panel.get("targets", []):
                found.append(("%s/%s" % (panel["title"], target["refId"]), target["expr"]))
    walk(dashboard["panels"])
    return found


def grafana_expanded(expression):
    """A query as Grafana sends it with every exporter and target chosen, over the last
    half minute of a Prometheus scraping every second."""
    for name, value in (("$__rate_interval", "10s"), ("$__interval", "1s"), ("$__range", "30s"),
                        ("$instance", ".*"), ("$target", ".*")):
        expression = expression.replace(name, value)
    if "$" in expression:
        raise AssertionError("a variable the test does not know: " + expression)
    return expression


class OperationsTests(unittest.TestCase):
    def test_rules_pass_promtool(self):
        """promtool accepts the shipped rules and their unit tests pass."""
        if shutil.which("promtool") is None:
            self.skipTest("promtool is not installed")
        check = subprocess.run(["promtool", "check", "rules", RULES], capture_output=True,
                               text=True, timeout=30)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertIn("SUCCESS: 8 rules found", check.stdout)
        tests = subprocess.run(["promtool", "test", "rules", "rules_test.yml"], capture_output=True,
                               text=True, timeout=60, cwd=os.path.dirname(os.path.abspath(__file__)))
        self.assertEqual(tests.returncode, 0, tests.stdout + tests.stderr)
        self.assertIn("SUCCESS", tests.stdout)

    def test_dashboard_and_recording_rules_return_data_from_a_real_prometheus(self):
        """Two exporters measuring each other and a peer, scraped by a real Prometheus with the
        rules loaded: every dashboard query, every template variable and every recording rule
        returns data, the source x target matrix has a row per exporter, and a selector on a
        bucket's decimal text matches."""
        if shutil.which("prometheus") is None:
            self.skipTest("prometheus is not installed")
        with open(DASHBOARD) as f:
            dashboard = json.load(f)
        peer = Peer(delay=0.002)
        ports = [exporter_tests.free_port(), exporter_tests.free_port()]
        try:
            with Exporter("-r", ports[0], "b=127.0.0.1:%d" % ports[1],
                          "peer=127.0.0.1:%d" % peer.port) as a, \
                    Exporter("-r", ports[1], "a=127.0.0.1:%d" % ports[0]) as b, \
                    Prometheus(["127.0.0.1:%d" % a.listen_port,
                                "127.0.0.1:%d" % b.listen_port], rules=[RULES]) as p:
                # Half a minute of scrapes, so that every range in the queries has samples.
                p.wait_for("ravelto_requests_sent_total",
                           lambda r: len(p.results("ravelto_requests_sent_total")) == 3 and
                           min(r.values()) >= 1)
                time.sleep(30)
                queries = dashboard_queries(dashboard)
                self.assertGreaterEqual(len(queries), 8)
                for where, expression in queries:
                    with self.subTest(panel=where):
                        result = p.results(grafana_expanded(expression))
                        values = [float(r["value"][1]) for r in result]
                        self.assertTrue(values, "%s: no data from %s" % (where, expression))
                        self.assertTrue(any(v == v for v in values),
                                        "%s: only NaN from %s" % (where, expression))
                matrix = p.results(grafana_expanded(dict(queries)[
                    "Median round trip, source × target/A"]))
                self.assertEqual(sorted((r["metric"]["instance"], r["metric"]["target"])
                                        for r in matrix),
                                 sorted([("127.0.0.1:%d" % a.listen_port, "b"),
                                         ("127.0.0.1:%d" % a.listen_port, "peer"),
                                         ("127.0.0.1:%d" % b.listen_port, "a")]))
                # Template variables: label_values(SELECTOR, LABEL) as Grafana asks for them.
                for variable in dashboard["templating"]["list"]:
                    if variable["type"] != "query":
                        continue
                    with self.subTest(variable=variable["name"]):
                        match = re.fullmatch(r"label_values\((.*), (\w+)\)",
                                             variable["query"]["query"])
                        self.assertIsNotNone(match, variable)
                        series = p.api("series", **{"match[]": grafana_expanded(match.group(1))})
                        labels = {s.get(match.group(2)) for s in series} - {None}
                        self.assertTrue(labels, variable)
                with open(RULES) as f:
                    recorded = re.findall(r"^\s+- record: (\S+)$", f.read(), re.M)
                self.assertEqual(len(recorded), 3)
                for name in recorded:
                    with self.subTest(rule=name):
                        result = p.wait_for(name, lambda r: len(r) == 3, limit=15)
                        self.assertEqual(sorted(result), ["a", "b", "peer"])
                # A selector on a bound's decimal text finds its bucket: the 2 ms peer's
                # replies, counted below 80 ms.
                bucket = p.results('ravelto_round_trip_seconds_bucket{target="peer",le="0.08"}')
                self.assertEqual(len(bucket), 1)
                self.assertGreater(float(bucket[0]["value"][1]), 0)
        finally:
            peer.stop()

    def test_log_lines_in_either_format_and_level(self):
        """logfmt by default and JSON lines on request, each with ts, level and msg: where it
        listens at start, one line per reload with what changed, the reason of a failed one;
        --log.level=warn keeps only the warnings and errors."""
        peers = [Peer(), Peer(), Peer()]
        folder = tempfile.mkdtemp(prefix="ravelto-operations-")
        path = os.path.join(folder, "targets")
        try:
            for args, parse in (([], logfmt), (["--log.format=json"], json.loads),
                                (["--log.level=warn"], logfmt), (["--log.level", "debug"], logfmt)):
                with self.subTest(args=args):
                    with open(path, "w") as f:
                        f.write("a=127.0.0.1:%d\nb=127.0.0.1:%d\n" % (peers[0].port, peers[1].port))
                    with Exporter("--targets-file", path, *args) as e:
                        e.wait_for(lambda s: (value(s, "ravelto_requests_sent_total",
                                                    target="a") or 0) >= 1)
                        with open(path, "w") as f:
                            f.write("a=127.0.0.1:%d\nc=127.0.0.1:%d\nd=127.0.0.1:%d\n" % (
                                peers[0].port, peers[2].port, peers[1].port))
                        e.process.send_signal(signal.SIGHUP)
                        e.wait_for(lambda s: value(s, "ravelto_requests_sent_total",
                                                   target="d") is not None)
                        with open(path, "w") as f:
                            f.write("a=127.0.0.1:%d\nnot a target\n" % peers[0].port)
                        e.process.send_signal(signal.SIGHUP)
                        e.wait_for(lambda s: value(s, RELOADED) == 0)
                        status, out, err = e.stop()
                    self.assertEqual((status, out), (0, ""))
                    events = [parse(line) for line in err.splitlines()]
                    for event in events:
                        self.assertEqual(list(event)[:3], ["ts", "level", "msg"], event)
                        self.assertRegex(event["ts"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
                        self.assertIn(event["level"], ("debug", "info", "warn", "error"))
                    shown = [(e["level"], e["msg"]) for e in events]
                    # The file is watched as well as reread on SIGHUP, so one
                    # change may be read twice: each reading is one line.
                    failed = [e for e in events if e["level"] == "error"]
                    self.assertIn(len(failed), (1, 2), err)
                    for event in failed:
                        self.assertIn("the targets stay as they were", event["msg"])
                        self.assertIn("line 2", event["err"])
                    if "--log.level=warn" in args:
                        self.assertEqual(shown, [("error", failed[0]["msg"])] * len(failed), err)
                        continue
                    listening = [e for e in events if e["msg"] == "listening"]
                    self.assertEqual(len(listening), 1, err)
                    self.assertEqual(listening[0]["address"], "127.0.0.1:%d" % e.listen_port)
                    self.assertIn(listening[0]["tls"], ("false", False))
                    reloads = [e for e in events if e["msg"] == "targets reloaded"
                               and (str(e["added"]), str(e["removed"])) != ("0", "0")]
                    self.assertEqual(len(reloads), 1, err)
                    # b moved to d's address: b removed, c and d added, a kept.
                    self.assertEqual([str(reloads[0][k]) for k in ("added", "removed", "kept")],
                                     ["2", "1", "1"])
                    self.assertEqual(shown.index(("info", "listening")) < shown.index(
                        ("info", "targets reloaded")), True)
        finally:
            for peer in peers:
                peer.stop()
            shutil.rmtree(folder, ignore_errors=True)

    def test_log_options_refuse_other_values(self):
        """A level or format the options do not know: status 2 and one line, nothing started."""
        for option in ("--log.level=verbose", "--log.level=INFO", "--log.format=text", "--log.format="):
            with self.subTest(option):
                process = subprocess.run([exporter_tests.EXPORTER, option, "127.0.0.1:7"],
                                         capture_output=True, text=True, timeout=5)
                self.assertEqual(process.returncode, 2)
                self.assertEqual(len(process.stderr.splitlines()), 1, process.stderr)
                self.assertIn(option.split("=")[0], process.stderr)

    def test_process_metrics_and_build_info(self):
        """process_* as Prometheus clients serve them, true of the process; build info with
        version and revision; the send delay counts every request once."""
        peers = [Peer(), Peer()]
        try:
            launched = time.time()
            with Exporter(*("p%d=127.0.0.1:%d" % (n, p.port) for n, p in enumerate(peers))) as e:
                found = e.wait_for(lambda s: (value(s, "ravelto_requests_sent_total",
                                                    target="p1") or 0) >= 3)
                with open("/proc/%d/status" % e.process.pid) as f:
                    status = f.read()
                fds = len(os.listdir("/proc/%d/fd" % e.process.pid))
                scrape = e.scrape()
                found = samples(scrape)
                status_code, _, _ = e.stop()
            self.assertEqual(status_code, 0)
            rss = int(re.search(r"VmRSS:\s+(\d+) kB", status).group(1)) * 1024
            vsz = int(re.search(r"VmSize:\s+(\d+) kB", status).group(1)) * 1024
            served_rss = value(found, "process_resident_memory_bytes")
            self.assertGreater(served_rss, rss / 2, scrape)
            self.assertLess(served_rss, rss * 2, scrape)
            self.assertGreater(value(found, "process_virtual_memory_bytes"), vsz / 2)
            self.assertLessEqual(abs(value(found, "process_open_fds") - fds), 2)
            self.assertEqual(value(found, "process_max_fds"),
                             resource.getrlimit(resource.RLIMIT_NOFILE)[0])
            self.assertGreaterEqual(value(found, "process_start_time_seconds"), launched - 1.5)
            self.assertLessEqual(value(found, "process_start_time_seconds"), time.time())
            self.assertGreaterEqual(value(found, "process_cpu_seconds_total"), 0)
            self.assertIn("# TYPE process_cpu_seconds_total counter", scrape)
            info = [labels for (name, labels), v in found.items() if name == "ravelto_build_info"]
            self.assertEqual(len(info), 1, scrape)
            labels = dict(info[0])
            self.assertEqual(labels["version"], exporter_tests.PROJECT_VERSION)
            self.assertRegex(labels["revision"], r"^([0-9a-f]{7,40}|unknown)$")
            # Each request observed once, after its count: at most one per target behind.
            sent = sum(value(found, "ravelto_requests_sent_total", target="p%d" % n)
                       for n in range(2))
            delays = value(found, "ravelto_request_send_delay_seconds_count")
            self.assertLessEqual(delays, sent)
            self.assertGreaterEqual(delays, sent - 2)
            self.assertEqual(value(found, "ravelto_request_send_delay_seconds_bucket", le="+Inf"),
                             delays)
            check = subprocess.run(["promtool", "check", "metrics"], input=scrape,
                                   capture_output=True, text=True, timeout=30)
            self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        finally:
            for peer in peers:
                peer.stop()

    def test_bucket_bounds_are_served_as_their_shortest_decimals(self):
        """Every le text is the shortest that reads back as its bound: the defaults and given
        bounds alike, so that a selector on le="0.00064" matches."""
        cases = [
            ([], ["2e-05", "2.8e-05", "4e-05", "5.6e-05", "8e-05", "0.0001", "0.00014", "0.0002",
                  "0.00028", "0.0004", "0.00056", "0.0008", "0.001", "0.0014", "0.002", "0.0028",
                  "0.004", "0.0056", "0.008", "0.01", "0.014", "0.02", "0.028", "0.04", "0.056",
                  "0.08", "0.1", "0.14", "0.2", "0.28", "0.4", "0.56", "0.8", "1", "1.4", "2",
                  "2.8", "4"]),
            (["--histogram.buckets", "0.00008,0.00064,0.003,0.1,2.50"],
             ["8e-05", "0.00064", "0.003", "0.1", "2.5"]),
            # The served texts, given back, are served as they read.
            (["--histogram.buckets", "8e-05,0.00064,1e-02"], ["8e-05", "0.00064", "0.01"]),
        ]
        for args, bounds in cases:
            with self.subTest(args=args), Exporter(*args, "t=127.0.0.1:7") as e:
                scrape = e.scrape()
                served = re.findall(r'^ravelto_round_trip_seconds_bucket\{target="t",le="([^"]+)"\}',
                                    scrape, re.M)
                self.assertEqual(served, bounds + ["+Inf"])
                # And every number anywhere in the scrape is in its shortest form.
                for line in scrape.splitlines():
                    if line.startswith("#"):
                        continue
                    for number in re.findall(r'le="([^"]+)"', line) + [line.rsplit(" ", 1)[1]]:
                        if number not in ("+Inf", "-Inf", "NaN"):
                            self.assertEqual(number, go_float(float(number)), line)

    def test_reload_gauges_follow_each_reading_of_the_targets(self):
        """1 and the time at start; a broken file on SIGHUP: 0, the time of the last success
        kept, the targets still counting; a good file again: 1 and a later time."""
        peer = Peer()
        folder = tempfile.mkdtemp(prefix="ravelto-operations-")
        path = os.path.join(folder, "targets")
        try:
            with open(path, "w") as f:
                f.write("p=127.0.0.1:%d\n" % peer.port)
            started = time.time()
            with Exporter("--targets-file", path) as e:
                first = e.wait_for(lambda s: (value(s, "ravelto_requests_sent_total",
                                                    target="p") or 0) >= 1)
                self.assertEqual(value(first, RELOADED), 1)
                self.assertGreaterEqual(value(first, RELOADED_AT), started - 1)
                self.assertLessEqual(value(first, RELOADED_AT), time.time())
                with open(path, "w") as f:
                    f.write("p=127.0.0.1:%d\nbroken\n" % peer.port)
                e.process.send_signal(signal.SIGHUP)
                broken = e.wait_for(lambda s: value(s, RELOADED) == 0)
                self.assertEqual(value(broken, RELOADED), 0)
                self.assertEqual(value(broken, RELOADED_AT), value(first, RELOADED_AT))
                sent = value(broken, "ravelto_requests_sent_total", target="p")
                counting = e.wait_for(lambda s: value(s, "ravelto_requests_sent_total",
                                                      target="p") > sent)
                self.assertGreater(value(counting, "ravelto_requests_sent_total", target="p"),
                                   sent)
                time.sleep(0.1)
                with open(path, "w") as f:
                    f.write("p=127.0.0.1:%d\n" % peer.port)
                e.process.send_signal(signal.SIGHUP)
                good = e.wait_for(lambda s: value(s, RELOADED) == 1)
                self.assertEqual(value(good, RELOADED), 1)
                self.assertGreater(value(good, RELOADED_AT), value(first, RELOADED_AT))
                status, _, _ = e.stop()
            self.assertEqual(status, 0)
        finally:
            peer.stop()
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    import program_tests
    exporter_tests.EXPORTER = program_tests.program(sys.argv)
    program_tests.run(sys.argv)
