#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The Prometheus fixture as the booted units run it, as a program, in a
namespace of the test's scraping the exporter with the shipped rules: it
passes when every check holds, and fails naming each one that does not (a
query that finds nothing, a rule whose evaluation errs), so that the suite
calling it cannot pass on a check that failed. Needs root (skipped without
it, or without Prometheus); about ten seconds.

    prometheus_checks_tests.py PATH_TO_RAVELTO_EXPORTER [unittest names...]
"""
import os
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import namespaces  # noqa: E402
import program_tests  # noqa: E402

FIXTURE = os.path.join(HERE, "..", "support", "prometheus.py")
RULES = os.path.join(HERE, "..", "..", "exporter", "ravelto-exporter-rules.yml")
EXPORTER = ""
WEB = 10190
PORT = 7000
# One-to-many matching left implicit: an error at every evaluation, with or without data.
BROKEN = """groups:
  - name: broken
    rules:
      - record: test:implicit_one_to_many
        expr: vector(1) * on() (label_replace(vector(1), "a", "1", "", "")
          or label_replace(vector(1), "a", "2", "", ""))
"""


def configuration(rules):
    return ("global: {scrape_interval: 1s, evaluation_interval: 1s}\n"
            "rule_files: [%s]\n"
            "scrape_configs:\n"
            "  - job_name: ravelto\n"
            "    static_configs:\n"
            "      - targets: [\"127.0.0.1:%d\"]\n" % (", ".join(rules), WEB))


class PrometheusChecksTests(unittest.TestCase):
    def test_prometheus_checks_pass_when_all_hold_and_name_each_that_does_not(self):
        if os.geteuid() != 0:
            self.skipTest("network namespaces need root")
        for tool in ("prometheus", "curl", "ip"):
            if shutil.which(tool) is None:
                self.skipTest("%s is not installed" % tool)
        with namespaces.Spaces("rvunits%d" % os.getpid()) as spaces:
            space = spaces.add()
            spaces.start(space, [EXPORTER, "-r", PORT, "self=127.0.0.1:%d" % PORT,
                                 "--web.listen-address=127.0.0.1:%d" % WEB], "exporter")
            broken = os.path.join(spaces.work, "broken-rules.yml")
            with open(broken, "w") as f:
                f.write(BROKEN)
            # Both at once: scraping begins only seconds after a start.
            runs = {}
            try:
                for name, rules, limit, found in (
                        ("sound", [RULES], 30, 'up{job="ravelto"} == 1'),
                        ("broken", [RULES, broken], 3, 'up{job="nobody"}')):
                    config = os.path.join(spaces.work, name + "-prometheus.yml")
                    with open(config, "w") as f:
                        f.write(configuration(rules))
                    runs[name] = subprocess.Popen(
                        [sys.executable, FIXTURE, "--config", config, "--space", space,
                         "--work", spaces.work, "--name", name, "--limit", str(limit),
                         "--found", found, "--rules-ok"],
                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                out = {name: run.communicate(timeout=90)[0] for name, run in runs.items()}
            finally:
                for run in runs.values():
                    if run.poll() is None:
                        run.terminate()
                        run.communicate(timeout=30)

            def told(name):
                return "%s---- its Prometheus's log:\n%s" % (out[name], spaces.log(name))

            sound, broken = out["sound"].splitlines(), out["broken"].splitlines()
            self.assertEqual(runs["sound"].returncode, 0, told("sound"))
            self.assertEqual(len(sound), 2, told("sound"))
            self.assertRegex(sound[0], r"^up\{job=\"ravelto\"\} == 1: "
                             r"\{.*'instance': '127\.0\.0\.1:%d'.*\} 1$" % WEB)
            self.assertRegex(sound[1], r"^its rules: [1-9][0-9]* groups, [1-9][0-9]* rules, each ok$")

            self.assertEqual(runs["broken"].returncode, 1, told("broken"))
            self.assertEqual(len(broken), 2, told("broken"))
            self.assertEqual(broken[0], 'FAILED: up{job="nobody"} never held: []')
            self.assertTrue(broken[1].startswith(
                "FAILED: rules loaded, each evaluated without an error never held: "), broken[1])
            # Only the broken rule is faulted: the shipped ones stay ok beside it.
            self.assertIn("('broken', 'test:implicit_one_to_many', 'err', ", broken[1])
            self.assertEqual(broken[1].count("'err'"), 1, broken[1])


if __name__ == "__main__":
    EXPORTER = program_tests.program(sys.argv)
    program_tests.run(sys.argv)
