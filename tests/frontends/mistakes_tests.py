#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Both front ends as processes, given the same mistakes.

    mistakes_tests.py PATH_TO_RAVELTO_CLI PATH_TO_RAVELTO_EXPORTER [unittest names...]

Each mistake must end either program the same way: status 2, nothing on
standard output, one line on standard error that reads the same after the
program's name. Nothing is sent: every command line here is refused before
any socket is opened, or only prints. Exits 77 (skipped) when either program
was not built.
"""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import program_tests  # noqa: E402
from program_tests import WAIT  # noqa: E402

CLI = ""
EXPORTER = ""

# Words before each program's one valid destination, and words after it.
MISTAKES = [
    ([], ["-r"]),
    ([], ["--receive-port"]),
    (["-r", "x"], []),
    (["-rx"], []),
    (["-r", ""], []),
    (["-r", "-1"], []),
    (["-r", "0x10"], []),
    (["--receive-port=70000"], []),
    (["-x"], []),
    (["--frobnicate=1"], []),
    ([], ["--in-kernel"]),
    (["--", "-r"], []),
]


def run(program, words, destination):
    before, after = words
    return subprocess.run([program, *before, *destination, *after], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=WAIT)


def message(result, name):
    """The error line after the program's name, or a failure naming what is off."""
    prefix = name + ": "
    if not result.stderr.startswith(prefix) or result.stderr.count("\n") != 1 \
            or not result.stderr.endswith("\n"):
        raise AssertionError("%s wrote not one line naming itself: %r" % (name, result.stderr))
    return result.stderr[len(prefix):]


class MistakesTests(unittest.TestCase):
    def test_the_same_mistake_ends_both_programs_alike(self):
        """Status 2, no output, the same one line after the program's name."""
        for words in MISTAKES:
            with self.subTest(words=words):
                cli = run(CLI, words, ["127.0.0.1", "7"])
                exporter = run(EXPORTER, words, ["127.0.0.1:7"])
                self.assertEqual((cli.returncode, exporter.returncode), (2, 2))
                self.assertEqual((cli.stdout, exporter.stdout), ("", ""))
                said = message(cli, "ravelto-cli")
                self.assertEqual(message(exporter, "ravelto-exporter"), said)
                self.assertTrue(said.endswith(" (see --help)\n"), said)

    def test_help_and_version_alike_and_lost_alike(self):
        """Printed on standard output with status 0; on a full disk, status 2 and one line."""
        for words in (["--help"], ["--version"]):
            with self.subTest(words=words):
                for program in (CLI, EXPORTER):
                    result = subprocess.run([program, *words], stdin=subprocess.DEVNULL,
                                            capture_output=True, text=True, timeout=WAIT)
                    self.assertEqual(result.returncode, 0, program)
                    self.assertNotEqual(result.stdout, "", program)
                    self.assertEqual(result.stderr, "", program)
                lost = []
                for program in (CLI, EXPORTER):
                    with open("/dev/full", "w") as full:
                        result = subprocess.run([program, *words], stdin=subprocess.DEVNULL,
                                                stdout=full, stderr=subprocess.PIPE, text=True,
                                                timeout=WAIT)
                    self.assertEqual(result.returncode, 2, program)
                    lost.append(message(result, os.path.basename(program)))
                self.assertEqual(lost, ["standard output could not be written\n"] * 2)


if __name__ == "__main__":
    CLI = program_tests.program(sys.argv)
    EXPORTER = program_tests.program([sys.argv[0], *sys.argv[2:]])
    program_tests.run([sys.argv[0], *sys.argv[2:]])
