#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""tests/units/test-unit-files judges what systemd-analyze says about our units only.

    unit_files_check_tests.py PATH_TO_RAVELTO_CLI [unittest names...]

The programs are those of the build folder that holds PATH_TO_RAVELTO_CLI.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

CLI = ""
TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
TEMPLATES = ["cli/ravelto-responder@.service.in", "exporter/ravelto-exporter.service.in"]
# What a Debian package's unit said on a machine where this check failed.
OTHER_UNIT = """[Unit]
Description=Another package's service
[Service]
User=nobody
ExecStart=/bin/true
"""


class ServiceCheckTests(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.work)
        self.build = os.path.dirname(os.path.dirname(CLI))

    def other_unit_path(self):
        """A unit path on which another unit with a warning is pulled in by a
        target that ours go after, as an enabled unit of another package is."""
        units = os.path.join(self.work, "units")
        os.makedirs(os.path.join(units, "network.target.wants"))
        with open(os.path.join(units, "other-warns.service"), "w") as f:
            f.write(OTHER_UNIT)
        os.symlink("../other-warns.service",
                   os.path.join(units, "network.target.wants", "other-warns.service"))
        return units + ":"      # the trailing colon keeps the system's own path after it

    def tree(self, change=None):
        """A copy of the script and the unit templates; change edits the responder's."""
        top = os.path.join(self.work, "tree")
        os.makedirs(os.path.join(top, "tests", "units"))
        shutil.copy(os.path.join(TOP, "tests", "units", "test-unit-files"),
                    os.path.join(top, "tests", "units"))
        for template in TEMPLATES:
            os.makedirs(os.path.join(top, os.path.dirname(template)), exist_ok=True)
            with open(os.path.join(TOP, template)) as f:
                text = f.read()
            if change and template.startswith("cli/"):
                text = change(text)
            with open(os.path.join(top, template), "w") as f:
                f.write(text)
        return top

    def run_check(self, top, unit_path):
        env = dict(os.environ, RAVELTO_BUILD_DIR=self.build, SYSTEMD_UNIT_PATH=unit_path)
        return subprocess.run([os.path.join(top, "tests", "units", "test-unit-files")], env=env,
                              capture_output=True, text=True, timeout=100)

    def test_another_units_warning(self):
        """Another unit's warning is shown and set aside; a warning about ours still fails."""
        unit_path = self.other_unit_path()
        # The premise: systemd-analyze itself reports the other unit beside ours.
        probe = os.path.join(self.work, "ravelto-responder@7000.service")
        with open(os.path.join(TOP, TEMPLATES[0])) as f:
            text = f.read().replace("@RAVELTO_BINDIR@", os.path.dirname(CLI))
        with open(probe, "w") as f:
            f.write(text)
        said = subprocess.run(["systemd-analyze", "verify", "--man=no", probe], capture_output=True,
                              text=True, timeout=60, env=dict(os.environ, SYSTEMD_UNIT_PATH=unit_path))
        self.assertIn("Special user nobody configured", said.stdout + said.stderr)

        unknown_key = lambda text: text.replace("[Service]\n", "[Service]\nFrobnicate=yes\n")
        cases = [(None, 0), (unknown_key, 1)]
        for change, status in cases:
            with self.subTest(own_unit_changed=change is not None):
                shutil.rmtree(os.path.join(self.work, "tree"), ignore_errors=True)
                result = self.run_check(self.tree(change), unit_path)
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                self.assertIn("not ours, not judged: ", result.stderr)
                self.assertIn("other-warns.service:4: Special user nobody configured", result.stderr)
                if status:
                    self.assertIn("Unknown key 'Frobnicate'", result.stderr)
                else:
                    self.assertEqual(result.stdout.count("exposure "), len(TEMPLATES), result.stdout)


if __name__ == "__main__":
    CLI = sys.argv[1]
    exporter = os.path.join(os.path.dirname(os.path.dirname(CLI)), "exporter", "ravelto-exporter")
    if not (os.access(CLI, os.X_OK) and os.access(exporter, os.X_OK)):
        print("skipped: the programs were not built")
        sys.exit(77)
    if shutil.which("systemd-analyze") is None:
        print("skipped: no systemd-analyze")
        sys.exit(77)
    unittest.main(argv=[sys.argv[0], *sys.argv[2:]], verbosity=2)
