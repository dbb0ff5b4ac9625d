#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""ravelto-exporter's targets from service discovery, as a process on loopback:
an empty file, Prometheus's file_sd lists with labels, the file watched.

    discovery_tests.py PATH_TO_RAVELTO_EXPORTER [unittest names...]
"""
import http.server
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

import exporter_tests
from exporter_tests import WAIT, Exporter, Peer, fetch, free_port, samples, value

RELOADED = "ravelto_exporter_config_last_reload_successful"


def write(path, text):
    """As deployment tools do: a new file renamed over the old one."""
    with open(path + ".new", "w") as f:
        f.write(text)
    os.rename(path + ".new", path)


class SdServer(threading.Thread):
    """An http_sd endpoint on loopback whose answer the test sets; counts its requests."""

    def __init__(self):
        super().__init__(daemon=True)
        self.status, self.body, self.requests = 200, "[]", 0
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                server.requests += 1
                body = server.body.encode()
                self.send_response(server.status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                try:
                    self.wfile.write(body)
                except ConnectionError:
                    pass  # the exporter gave up on an answer over its limit

            def log_message(self, *args):
                pass

        self.httpd = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.timeout = 0.2
        self.url = "http://127.0.0.1:%d/sd" % self.httpd.server_address[1]
        self.stopping = threading.Event()
        self.start()

    def run(self):
        deadline = time.monotonic() + 120
        while not self.stopping.is_set() and time.monotonic() < deadline:
            self.httpd.handle_request()
        self.httpd.server_close()

    def stop(self):
        self.stopping.set()
        self.join(WAIT)


class DiscoveryTests(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="ravelto-discovery-")

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def test_an_empty_targets_file_starts_with_no_targets(self):
        """As packaged: an empty targets.yml, the exporter's own metrics served."""
        for name in ("targets.yml", "targets.json", "targets"):
            with self.subTest(name):
                path = os.path.join(self.folder, name)
                open(path, "w").close()
                with Exporter("--targets-file", path) as e:
                    found = samples(e.scrape())
                    self.assertEqual(value(found, RELOADED), 1)
                    self.assertFalse([k for k in found if k[0] == "ravelto_requests_sent_total"])
                    status, _, _ = e.stop()
                self.assertEqual(status, 0)

    def test_file_sd_labels_reach_the_series_and_a_changed_file_is_reread(self):
        """JSON file_sd with labels; a new file is picked up without SIGHUP; a broken
        one keeps the targets counting and sets the reload gauge to 0."""
        first, second = Peer(), Peer()
        path = os.path.join(self.folder, "targets.json")
        try:
            write(path, json.dumps([{"targets": ["a=127.0.0.1:%d" % first.port],
                                     "labels": {"site": "ams", "__meta_hidden": "x"}}]))
            with Exporter("--targets-file", path) as e:
                found = e.wait_for(lambda s: (value(s, "ravelto_replies_total", target="a",
                                                    site="ams", kind="ok") or 0) >= 1)
                self.assertGreaterEqual(value(found, "ravelto_replies_total", target="a",
                                              site="ams", kind="ok"), 1)
                self.assertFalse([k for k in found if "__meta_hidden" in dict(k[1])])
                write(path, json.dumps([
                    {"targets": ["a=127.0.0.1:%d" % first.port], "labels": {"site": "ams"}},
                    {"targets": ["b=127.0.0.1:%d" % second.port], "labels": {"site": "fra"}}]))
                found = e.wait_for(lambda s: (value(s, "ravelto_replies_total", target="b",
                                                    site="fra", kind="ok") or 0) >= 1)
                self.assertGreaterEqual(value(found, "ravelto_replies_total", target="b",
                                              site="fra", kind="ok"), 1)
                before = value(found, "ravelto_requests_sent_total", target="a", site="ams")
                write(path, "[{\"targets\": [")
                time.sleep(1.5)
                found = samples(e.scrape())
                self.assertEqual(value(found, RELOADED), 0)
                self.assertGreater(value(found, "ravelto_requests_sent_total", target="a",
                                         site="ams"), before)
                self.assertIsNotNone(value(found, "ravelto_requests_sent_total", target="b",
                                           site="fra"))
                write(path, json.dumps([{"targets": ["a=127.0.0.1:%d" % first.port],
                                         "labels": {"site": "ams"}}]))
                found = e.wait_for(lambda s: value(s, RELOADED) == 1)
                self.assertEqual(value(found, RELOADED), 1)
                self.assertIsNone(value(found, "ravelto_requests_sent_total", target="b",
                                        site="fra"))
                status, _, _ = e.stop()
            self.assertEqual(status, 0)
        finally:
            first.stop()
            second.stop()

    def test_targets_url_reads_http_sd_and_keeps_the_last_good_list(self):
        """--targets-url with a 1 s refresh: targets and labels picked up; a failed fetch
        counted, the targets kept counting; a new list replaces the old."""
        first, second = Peer(), Peer()
        sd = SdServer()
        failures = "ravelto_exporter_targets_url_failures_total"
        try:
            sd.body = json.dumps([{"targets": ["a=127.0.0.1:%d" % first.port],
                                   "labels": {"site": "ams"}}])
            with Exporter("--targets-url", sd.url, "--targets-url.refresh-interval", "1s") as e:
                found = e.wait_for(lambda s: (value(s, "ravelto_replies_total", target="a",
                                                    site="ams", kind="ok") or 0) >= 1)
                self.assertGreaterEqual(value(found, "ravelto_replies_total", target="a",
                                              site="ams", kind="ok"), 1)
                self.assertEqual(value(found, failures), 0)
                sd.status, sd.body = 500, "broken"
                found = e.wait_for(lambda s: (value(s, failures) or 0) >= 2)
                self.assertGreaterEqual(value(found, failures), 2)
                before = value(found, "ravelto_requests_sent_total", target="a", site="ams")
                found = e.wait_for(lambda s: (value(s, "ravelto_requests_sent_total", target="a",
                                                    site="ams") or 0) > before)
                self.assertGreater(value(found, "ravelto_requests_sent_total", target="a",
                                         site="ams"), before)
                # A body that is no http_sd list fails as well.
                sd.status, sd.body = 200, "[{\"targets\": 7}]"
                counted = value(found, failures)
                found = e.wait_for(lambda s: (value(s, failures) or 0) > counted)
                self.assertGreater(value(found, failures), counted)
                sd.body = json.dumps([{"targets": ["b=127.0.0.1:%d" % second.port]}])
                found = e.wait_for(lambda s: (value(s, "ravelto_replies_total", target="b",
                                                    kind="ok") or 0) >= 1)
                self.assertIsNone(value(found, "ravelto_requests_sent_total", target="a",
                                        site="ams"))
                started = time.monotonic()
                status, _, _ = e.stop()
                self.assertLess(time.monotonic() - started, 3.0)
            self.assertEqual(status, 0)
        finally:
            sd.stop()
            first.stop()
            second.stop()

    def test_oversized_lists_are_refused_by_limit_and_the_memory_comes_back(self):
        """A 100 MB targets file, reloaded by POST while scrapes go on, and a 60 MB
        http_sd answer: both refused by --targets.size-limit, the targets kept, the
        scrapes answered within 2 s, the peak resident size under 128 MB above the
        start and the size back near it."""
        peer = Peer()
        sd = SdServer()
        path = os.path.join(self.folder, "targets.yml")
        failures = "ravelto_exporter_targets_url_failures_total"

        def resident(field):
            with open("/proc/%d/status" % e.process.pid) as f:
                for line in f:
                    if line.startswith(field + ":"):
                        return int(line.split()[1]) * 1024
            return 0

        try:
            write(path, "- targets: [a=127.0.0.1:%d]\n" % peer.port)
            with Exporter("--targets-file", path, "--web.enable-lifecycle", "--targets-url",
                          sd.url, "--targets-url.refresh-interval", "1s") as e:
                e.wait_for(lambda s: (value(s, "ravelto_replies_total", target="a",
                                            kind="ok") or 0) >= 1)
                start = resident("VmRSS")
                # Written whole first, then put in place: the watch rereads it too.
                with open(path + ".new", "w") as f:
                    f.write("- targets: [a=127.0.0.1:%d]\n" % peer.port)
                    block = "#" * (1 << 20) + "\n"
                    for _ in range(100):
                        f.write(block)
                os.rename(path + ".new", path)
                answer = {}

                def reload():
                    request = urllib.request.Request(e.url + "/-/reload", method="POST")
                    try:
                        urllib.request.urlopen(request, timeout=WAIT)
                        answer["status"] = 200
                    except urllib.error.HTTPError as error:
                        answer["status"], answer["body"] = error.code, error.read().decode()

                poster = threading.Thread(target=reload)
                poster.start()
                for _ in range(5):
                    status, _, body = fetch(e.url + "/metrics", timeout=2.0)
                    self.assertEqual(status, 200)
                poster.join(WAIT)
                self.assertEqual(answer.get("status"), 500, answer)
                self.assertIn("more than --targets.size-limit", answer.get("body", ""))
                sd.body = json.dumps([{"targets": ["b=127.0.0.1:%d" % peer.port],
                                       "labels": {"pad": "x" * (60 << 20)}}])
                found = e.wait_for(lambda s: (value(s, failures) or 0) >= 1)
                self.assertGreaterEqual(value(found, failures), 1)
                sd.body = "[]"
                self.assertEqual(value(found, RELOADED), 0)
                self.assertIsNotNone(value(found, "ravelto_requests_sent_total", target="a"))
                self.assertIsNone(value(found, "ravelto_requests_sent_total", target="b"))
                peak = resident("VmHWM")
                self.assertLess(peak - start, 128 << 20, (start, peak))
                if not exporter_tests.program_tests.built_with_address_sanitizer(
                        exporter_tests.EXPORTER):
                    time.sleep(1.0)
                    after = resident("VmRSS")
                    self.assertLess(after, start * 1.1 + (4 << 20), (start, after))
                status, _, err = e.stop()
            self.assertEqual(status, 0, err)
            self.assertIn("more than --targets.size-limit", err)
            self.assertIn("the answer is longer than --targets.size-limit", err)
        finally:
            sd.stop()
            peer.stop()

    def test_the_file_is_watched_as_kubernetes_and_deployment_tools_write_it(self):
        """A ConfigMap volume's ..data symlink swap, a rename over the file and an edit
        of the file a symlink leads to: each seen within 2 s, each reread once."""
        peers = [Peer() for _ in range(4)]
        volume = os.path.join(self.folder, "volume")
        elsewhere = os.path.join(self.folder, "elsewhere")
        os.makedirs(elsewhere)
        real = os.path.join(elsewhere, "real.yml")

        def listing(count):
            return "".join("- targets: [t%d=127.0.0.1:%d]\n" % (i, peers[i].port)
                           for i in range(count))

        def config_map(version, count):
            # As the kubelet writes one: a folder per version, ..data leading to the newest.
            folder = os.path.join(volume, "..v%d" % version)
            os.makedirs(folder)
            with open(os.path.join(folder, "targets.yml"), "w") as f:
                f.write(listing(count))
            os.symlink("..v%d" % version, os.path.join(volume, "..data_tmp"))
            os.rename(os.path.join(volume, "..data_tmp"), os.path.join(volume, "..data"))
            if version > 1:
                shutil.rmtree(os.path.join(volume, "..v%d" % (version - 1)))

        def in_place(count):
            with open(real, "w") as f:
                f.write(listing(count))

        os.makedirs(volume)
        config_map(1, 1)
        os.symlink("..data/targets.yml", os.path.join(volume, "targets.yml"))
        linked = os.path.join(self.folder, "linked.yml")
        in_place(1)
        os.symlink(real, linked)
        renamed = os.path.join(self.folder, "renamed.yml")
        write(renamed, listing(1))
        cases = [
            ("a ConfigMap's ..data swap", os.path.join(volume, "targets.yml"),
             lambda count: config_map(count, count)),
            ("a rename over the file", renamed, lambda count: write(renamed, listing(count))),
            ("an edit of the file a symlink leads to", linked, in_place),
        ]
        try:
            for name, path, change in cases:
                with self.subTest(name):
                    in_place(1)
                    with Exporter("--targets-file", path) as e:
                        e.wait_for(lambda s: value(s, "ravelto_requests_sent_total",
                                                   target="t0") is not None)
                        for count in (2, 3):
                            change(count)
                            target = "t%d" % (count - 1)
                            found = e.wait_for(lambda s: value(
                                s, "ravelto_requests_sent_total", target=target) is not None,
                                limit=2.0)
                            self.assertIsNotNone(value(found, "ravelto_requests_sent_total",
                                                       target=target), count)
                            time.sleep(0.5)  # past the settling of the change
                        status, _, err = e.stop()
                    self.assertEqual(status, 0, err)
                    self.assertEqual(err.count("msg=\"targets reloaded\""), 2, err)
        finally:
            for peer in peers:
                peer.stop()

    def test_bad_targets_url_options(self):
        """Each: one line, status 2."""
        cases = [
            (["--targets-url", "ftp://127.0.0.1/sd"], "does not begin with http"),
            (["--targets-url", "http://127.0.0.1:1/sd", "--targets-url.refresh-interval", "0s"],
             "refresh interval"),
            (["--targets-url", "http://127.0.0.1:1/sd", "--targets-url.refresh-interval", "1.5s"],
             "refresh interval"),
            (["--targets-url", "http://127.0.0.1:1/sd", "--targets-url.refresh-interval", "60"],
             "refresh interval"),
        ]
        for args, text in cases:
            with self.subTest(args):
                process = subprocess.run(
                    [exporter_tests.EXPORTER, "--web.listen-address",
                     "127.0.0.1:%d" % free_port(socket.SOCK_STREAM), *args],
                    capture_output=True, text=True, timeout=WAIT)
                self.assertEqual(process.returncode, 2)
                self.assertEqual(len(process.stderr.splitlines()), 1, process.stderr)
                self.assertIn(text, process.stderr)


if __name__ == "__main__":
    exporter_tests.EXPORTER = exporter_tests.program_tests.program(sys.argv)
    exporter_tests.program_tests.run(sys.argv)
