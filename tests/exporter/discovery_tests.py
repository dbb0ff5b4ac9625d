#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""ravelto-exporter's targets from service discovery, as a process on loopback:
an empty file, Prometheus's file_sd lists with labels, the file watched.

    discovery_tests.py PATH_TO_RAVELTO_EXPORTER [unittest names...]
"""
import json
import os
import shutil
import sys
import tempfile
import time
import unittest

import exporter_tests
from exporter_tests import Exporter, Peer, samples, value

RELOADED = "ravelto_exporter_config_last_reload_successful"


def write(path, text):
    """As deployment tools do: a new file renamed over the old one."""
    with open(path + ".new", "w") as f:
        f.write(text)
    os.rename(path + ".new", path)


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


if __name__ == "__main__":
    exporter_tests.EXPORTER = exporter_tests.program_tests.program(sys.argv)
    exporter_tests.program_tests.run(sys.argv)
