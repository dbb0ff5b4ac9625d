# SPDX-License-Identifier: MIT
"""The entry the exporter's process test files share: the program's path first,
then unittest's own arguments."""

import os
import sys
import unittest


def program(argv):
    """The program to test, or a skip (77) where it was not built."""
    path = argv[1]
    if not os.access(path, os.X_OK):
        print("skipped: %s was not built" % path)
        sys.exit(77)
    return path


def run(argv):
    result = unittest.main(module="__main__", argv=[argv[0], *argv[2:]], verbosity=2,
                           exit=False).result
    # A skip is reported to ctest as one (77), not as a pass.
    if result.wasSuccessful() and result.skipped and result.testsRun == len(result.skipped):
        sys.exit(77)
    sys.exit(0 if result.wasSuccessful() else 1)
