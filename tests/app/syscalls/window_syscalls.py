#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The window's socket calls, with every option off, against a kept trace.

Runs window_driver (the window as main.cpp runs it, a user's test of its own
loopback: destination 127.0.0.1, one port as destination and receive port,
Start, a few requests, Stop, the window closed) under strace -f, keeps the
calls on its IP sockets (socket, options, ioctl, bind, getsockname, sends,
receives, waits, close) and normalises what differs from run to run: thread
ids, descriptor numbers, socket inodes, the port, pointers, times. Of a
payload only its first byte shows, the kind of datagram (request or reply).
Receives that found nothing waiting come and go with the scheduler, so they
leave the ordered list and are listed once each by shape at the end; a block
of calls repeated back to back (one request's round) is kept once, so the
number of requests a run fits in does not matter.

The kept trace, window_syscalls.expected, was taken from the build before the
socket layer and its component were split into their original calls and their
additions. It must not change: the window's default path is to make exactly
the same socket calls in the same order as it did then. A difference is a
change of that path, to be mended in the code, not in the kept trace. Only a
deliberate change of the window's behaviour (an issue saying so) may renew it:

    tests/app/syscalls/window_syscalls.py build/tests/app/window_driver --write

Usage: window_syscalls.py WINDOW_DRIVER [--write] [--show]
Exits 77 (skipped) where strace cannot trace (no strace, ptrace refused).
"""

import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
EXPECTED = HERE / "window_syscalls.expected"
RUN_MS = 2500  # requests go out once a second: three rounds, two at the least
TRACED = "%network,ioctl,close,ppoll,poll,fcntl"

# A descriptor as strace -yy shows it: 5<UDP:[127.0.0.1:4000]> or 5<UDP:[1234]>.
DESCRIPTOR = re.compile(r"\b\d+<(UDP|UDPv6|NETLINK|RAW|RAWv6):\[[^\]]*\]>")
LINE = re.compile(r"^(\d+) +(.*)$")
UNFINISHED = re.compile(r"^(.*) <unfinished \.\.\.>$")
RESUMED = re.compile(r"^<\.\.\. (\w+) resumed>(.*)$")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def whole_calls(lines):
    """Each call on one line, its halves joined where another thread cut in."""
    pending = {}
    for raw in lines:
        match = LINE.match(raw.rstrip("\n"))
        if not match:
            continue
        pid, text = match.groups()
        cut = UNFINISHED.match(text)
        if cut:
            pending[pid] = cut.group(1)
            continue
        rest = RESUMED.match(text)
        if rest:
            text = pending.pop(pid, rest.group(1) + "(") + rest.group(2)
        yield text


def on_ip_socket(call):
    if call.startswith("socket(") and re.search(r"AF_INET6?\b|AF_NETLINK", call):
        return True
    return DESCRIPTOR.search(call) is not None


def normalised(call, port):
    call = DESCRIPTOR.sub(lambda m: "FD<" + m.group(1) + ">", call)
    call = re.sub(r"\bhtons\(%d\)" % port, "htons(PORT)", call)
    call = re.sub(r"\b0x[0-9a-f]+\b", "PTR", call)
    call = re.sub(r"tv_sec=\d+", "tv_sec=N", call)
    call = re.sub(r"tv_nsec=\d+", "tv_nsec=N", call)
    call = re.sub(r"left \{[^}]*\}", "left {...}", call)
    call = re.sub(r"\bpid=\d+", "pid=N", call)
    call = re.sub(r"nl_pid=\d+", "nl_pid=N", call)
    call = re.sub(r"seq=\d+", "seq=N", call)
    return re.sub(r"\s+", " ", call).strip()


def nothing_waiting(call):
    return call.startswith("recv") and "EAGAIN" in call


def without_repeats(calls, longest=12):
    """A block of up to `longest` calls repeated back to back, kept once."""
    calls = list(calls)
    changed = True
    while changed:
        changed = False
        for size in range(1, longest + 1):
            out, i = [], 0
            while i < len(calls):
                block = calls[i:i + size]
                if len(block) == size and calls[i + size:i + 2 * size] == block:
                    i += size
                    while calls[i:i + size] == block:
                        i += size
                    out.extend(block)
                    changed = True
                else:
                    out.append(calls[i])
                    i += 1
            calls = out
    return calls


def trace(driver, port):
    with tempfile.TemporaryDirectory(prefix="window_syscalls.") as folder:
        log = Path(folder) / "trace"
        environment = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        # LeakSanitizer cannot run under ptrace; the sanitizers' other checks still do.
        environment["ASAN_OPTIONS"] = (environment.get("ASAN_OPTIONS", "") +
                                       ":detect_leaks=0").lstrip(":")
        run = subprocess.run(
            ["strace", "-f", "-qq", "-yy", "-s", "1", "-e", "signal=none", "-e",
             "trace=" + TRACED, "-o", str(log), driver, str(port), str(RUN_MS)],
            env=environment, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            text=True, timeout=45)
        if "ptrace" in run.stdout and "Operation not permitted" in run.stdout:
            print("skipped: strace may not trace here:", run.stdout.strip())
            sys.exit(77)
        if run.returncode != 0:
            print(run.stdout)
            sys.exit("FAILED: the traced window run ended with %d" % run.returncode)
        with open(log, encoding="utf-8", errors="replace") as lines:
            calls = [normalised(call, port) for call in whole_calls(lines)
                     if on_ip_socket(call)]
    ordered = without_repeats(call for call in calls if not nothing_waiting(call))
    idle = sorted({call for call in calls if nothing_waiting(call)})
    return "\n".join(["# in order"] + ordered +
                     ["# receives that found nothing waiting, each shape once"] +
                     idle) + "\n"


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    if len(args) != 1:
        sys.exit(__doc__)
    if shutil.which("strace") is None:
        print("skipped: no strace (scripts/packages installs it)")
        sys.exit(77)
    got = trace(args[0], free_port())
    if "--write" in sys.argv:
        EXPECTED.write_text(got)
        print("wrote", EXPECTED)
        return
    if "--show" in sys.argv:
        print(got, end="")
    want = EXPECTED.read_text()
    if got != want:
        import difflib
        sys.stdout.writelines(difflib.unified_diff(
            want.splitlines(True), got.splitlines(True), "expected", "this build"))
        sys.exit("FAILED: the window's socket calls differ from the kept trace")
    print("the window's socket calls are those of the kept trace (%d lines)" %
          len(want.splitlines()))


if __name__ == "__main__":
    main()
