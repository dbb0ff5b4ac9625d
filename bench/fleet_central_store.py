#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What a series of the mesh costs the central store: Debian's victoria-metrics
on loopback, fed the exporter's series as a site agent would (every 15 s of
data time, one sample a series, the exporter's own names and labels), then
queried over all of them as the rules and a dashboard do; its resident memory
before and after, a series' share of the difference.

    taskset -c 2,3 bench/fleet_central_store.py [SERIES...]

Prints one line a size:
    victoria-metrics, N series: resident = X MiB (Y MiB empty), Z bytes a series
The store runs on the CPUs of this process's affinity mask; nothing leaves
loopback; the data folder is removed at the end.
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

ROUNDS = 8  # two minutes of data at 15 s
STEP_MS = 15_000
KINDS = ("ok", "late", "duplicate")
BUCKETS = ["%g" % (5e-06 * 2 ** i) for i in range(22)] + ["+Inf"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def resident_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def path_series(source, target):
    """The series of one path, as the exporter serves them (33)."""
    labels = ('instance="10.%d.%d.%d:10190",job="ravelto",site="s%d",source_group="g%d",'
              'target_group="g%d",target="10.%d.%d.%d:47000"' % (
                  source // 65536, source // 256 % 256, source % 256, source % 4,
                  source // 40, target // 40, target // 65536, target // 256 % 256, target % 256))
    out = ["ravelto_requests_sent_total{%s}" % labels,
           "ravelto_send_errors_total{%s}" % labels,
           "ravelto_replies_unknown_total{%s}" % labels,
           "ravelto_requests_lost_total{%s}" % labels,
           "ravelto_target_resolved{%s}" % labels,
           "ravelto_round_trip_seconds_sum{%s}" % labels,
           "ravelto_round_trip_seconds_count{%s}" % labels]
    out += ['ravelto_replies_total{%s,kind="%s"}' % (labels, k) for k in KINDS]
    out += ['ravelto_round_trip_seconds_bucket{%s,le="%s"}' % (labels, le) for le in BUCKETS]
    return out


def series(count):
    names = []
    path = 0
    while len(names) < count:
        source, target = path // 87, (path * 7919) % 100_000
        names += path_series(source, target)
        path += 1
    return names[:count]


def post(port, body):
    request = urllib.request.Request("http://127.0.0.1:%d/api/v1/import/prometheus" % port,
                                     data=body, method="POST")
    with urllib.request.urlopen(request, timeout=600) as answer:
        answer.read()


def query(port, expression):
    url = "http://127.0.0.1:%d/api/v1/query?query=%s" % (
        port, urllib.parse.quote(expression))
    with urllib.request.urlopen(url, timeout=600) as answer:
        return answer.read()


def measure(count):
    folder = tempfile.mkdtemp(prefix="ravelto-bench-vm-")
    port = free_port()
    store = subprocess.Popen(["victoria-metrics", "-storageDataPath=" + folder,
                              "-httpListenAddr=127.0.0.1:%d" % port, "-retentionPeriod=1",
                              "-search.maxUniqueTimeseries=%d" % (2 * count),
                              "-loggerLevel=ERROR"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 30
        while True:
            try:
                urllib.request.urlopen("http://127.0.0.1:%d/health" % port, timeout=1).read()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)
        time.sleep(2)
        empty = resident_mib(store.pid)
        names = series(count)
        start_ms = (int(time.time() * 1000) // STEP_MS - ROUNDS) * STEP_MS
        for round_number in range(ROUNDS):
            stamp = start_ms + round_number * STEP_MS
            for first in range(0, count, 200_000):
                body = "".join("%s %d %d\n" % (n, round_number * 15, stamp)
                               for n in names[first:first + 200_000]).encode()
                post(port, body)
        urllib.request.urlopen("http://127.0.0.1:%d/internal/force_flush" % port,
                               timeout=600).read()
        # What the group-pair rules read: every series of the mesh, once each.
        query(port, "count(ravelto_requests_sent_total)")
        query(port, "sum by (source_group, target_group, le) "
                    "(rate(ravelto_round_trip_seconds_bucket[2m]))")
        query(port, "count({__name__=~\"ravelto_.*\"})")
        time.sleep(2)
        full = resident_mib(store.pid)
        print("victoria-metrics, %d series: resident = %.0f MiB (%.0f MiB empty), "
              "%.0f bytes a series" % (count, full, empty, (full - empty) * 1048576 / count),
              flush=True)
    finally:
        store.terminate()
        try:
            store.wait(30)
        except subprocess.TimeoutExpired:
            store.kill()
            store.wait(30)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    if shutil.which("victoria-metrics") is None:
        sys.exit("victoria-metrics is not installed")
    for size in [int(a) for a in sys.argv[1:]] or [250_000, 1_000_000]:
        measure(size)
