# SPDX-License-Identifier: MIT
"""What the process tests of the programs share: the datagram, sockets and
ports on loopback, a program as a process that is always killed and reaped,
and the entry that takes the program's path first, then unittest's own
arguments. Every wait has a deadline."""

import os
import select
import socket
import struct
import subprocess
import sys
import unittest

REQUEST, REPLY = 0, 1
WAIT = 5.0  # seconds for any one expected event


def datagram(kind, stamp):
    """The 5-byte datagram: a kind byte, then the stamp least significant byte first."""
    return struct.pack("<BI", kind, stamp)


def udp_socket(port=0, address="127.0.0.1"):
    """A UDP socket bound on loopback whose every wait ends after WAIT."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((address, port))
    s.settimeout(WAIT)
    return s


def free_port(kind=socket.SOCK_DGRAM):
    """A UDP (or, with SOCK_STREAM, TCP) port that was free a moment ago."""
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def reap(process):
    if process.poll() is None:
        process.kill()
    process.communicate(timeout=WAIT)


class Process:
    """One program as a process with its output in pipes, killed and reaped whatever happens."""

    def __init__(self, path, *args):
        self.process = subprocess.Popen([path, *map(str, args)], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        reap(self.process)

    def line(self):
        ready, _, _ = select.select([self.process.stdout], [], [], WAIT)
        if not ready:
            raise AssertionError("no output line within %s s" % WAIT)
        return self.process.stdout.readline()

    def finish(self, timeout=15):
        out, err = self.process.communicate(timeout=timeout)
        return self.process.returncode, out, err


def program(argv):
    """The program to test, or a skip (77) where it was not built."""
    path = argv[1]
    if not os.access(path, os.X_OK):
        print("skipped: %s was not built" % path)
        sys.exit(77)
    return path


def built_with_address_sanitizer(path):
    """Whether the program carries AddressSanitizer, whose quarantine keeps freed
    memory resident: its resident size then says nothing of what it gave back."""
    with open(path, "rb") as f:
        return b"__asan_init" in f.read()


def run(argv):
    result = unittest.main(module="__main__", argv=[argv[0], *argv[2:]], verbosity=2,
                           exit=False).result
    # A skip is reported to ctest as one (77), not as a pass.
    if result.wasSuccessful() and result.skipped and result.testsRun == len(result.skipped):
        sys.exit(77)
    sys.exit(0 if result.wasSuccessful() else 1)
