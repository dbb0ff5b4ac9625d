# SPDX-License-Identifier: MIT
"""Network namespaces of a test's own: names no other run uses, veth pairs with
their addresses and neighbours known from the start, commands, processes and
sockets inside them, links that delay through a vde hub and wirefilter, and a
close that ends every process in them and removes them whatever happened.
Root only; every command has a timeout and every wait a deadline."""

import ctypes
import os
import random
import shutil
import signal
import socket
import subprocess
import tempfile
import time

TIMEOUT = 60  # seconds for any one command
CLONE_NEWNET = 0x40000000
LIBC = ctypes.CDLL("libc.so.6", use_errno=True)


def unique(stem):
    """stem, then this run's pid and a random tag: interface names stay short."""
    return "%s%d%04x" % (stem, os.getpid() % 100000, random.getrandbits(16))


def run(*args, check=True, timeout=TIMEOUT, **kwargs):
    return subprocess.run(list(map(str, args)), check=check, timeout=timeout,
                          capture_output=True, text=True, **kwargs)


def inside(space, *args):
    """The command line that runs args in space (as it is where space is None)."""
    return (["ip", "netns", "exec", space] if space else []) + list(map(str, args))


def ip_batch(space, commands, timeout=TIMEOUT):
    """Many ip commands in one process: a hundred hosts' links in seconds."""
    run(*(["ip"] + (["-n", space] if space else []) + ["-batch", "-"]),
        input="".join(c + "\n" for c in commands), timeout=timeout)


def veth(one, one_link, other, other_link, one_mac=None, other_mac=None):
    """The ip command (for ip_batch) that joins two namespaces by a veth pair."""
    def side(space, link, mac):
        return "%s netns %s" % (link, space) + (" address " + mac if mac else "")
    return "link add %s type veth peer name %s" % (side(one, one_link, one_mac),
                                                  side(other, other_link, other_mac))


def known(link, neighbours):
    """ip commands that make neighbours (address, MAC) known for good: no
    discovery among the datagrams measured, none of the second it takes."""
    return ["neigh replace %s lladdr %s dev %s nud permanent" % (address, mac, link)
            for address, mac in neighbours]


def addresses(link, cidrs, broadcast=False):
    """ip commands for addresses on link: IPv6 usable at once (no duplicate
    probe on the wire), IPv4 with its broadcast address where asked."""
    def options(cidr):
        return " nodad" if ":" in cidr else " brd +" if broadcast else ""
    return ["address add %s dev %s%s" % (cidr, link, options(cidr)) for cidr in cidrs]


# One local network, 10.77.0.0/24 with its broadcast address, on a veth pair
# whose other end nobody holds: nothing sent there leaves the namespace.
LOCAL_NETWORK = ["link add v0 type veth peer name v1", "addr add 10.77.0.1/24 brd + dev v0",
                 "link set v0 up", "link set v1 up"]


def alone(setup, *args):
    """The command line that runs args in a network namespace of their own,
    gone when they end: its loopback up, then the ip commands of setup."""
    script = " && ".join(["ip link set lo up"] + ["ip " + command for command in setup] +
                         ['exec "$0" "$@"'])
    return ["unshare", "--net", "sh", "-c", script, *map(str, args)]


class Pair:
    """Two namespaces a and b joined by a veth pair link_a — link_b."""

    def __init__(self, a, b, link_a, link_b, mac_a, mac_b):
        self.a, self.b = a, b
        self.link_a, self.link_b = link_a, link_b
        self.mac_a, self.mac_b = mac_a, mac_b


class Spaces:
    """The namespaces of one test, named stem + suffix, the processes it starts
    in them, and a work folder for their logs and sockets. As a context manager
    it closes whatever happened; a namespace half made is closed as well."""

    def __init__(self, stem, work=None):
        self.stem = stem
        self.names = []
        self.processes = []
        self.folders = []
        self._work = work

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    @property
    def work(self):
        if self._work is None:
            self._work = tempfile.mkdtemp(prefix="ravelto-%s-" % self.stem)
            self.folders.append(self._work)
        return self._work

    def add(self, suffix="", ipv6=True, resolv_conf=None):
        """A namespace with its loopback up; without IPv6 on any of its links
        where ipv6 is false; with a resolv.conf of its own where given one."""
        name = self.stem + suffix
        self.names.append(name)
        run("ip", "netns", "add", name)
        if resolv_conf is not None:
            etc = os.path.join("/etc/netns", name)
            self.folders.append(etc)
            os.makedirs(etc)
            with open(os.path.join(etc, "resolv.conf"), "w") as f:
                f.write(resolv_conf)
        if not ipv6:
            self.run(name, "sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1",
                     "net.ipv6.conf.default.disable_ipv6=1")
        ip_batch(name, ["link set lo up"])
        return name

    def pair(self, addresses_a, addresses_b, a="a", b="b", link_a=None, link_b=None,
             neighbours=True, broadcast=True, mac_a="02:99:00:00:00:01",
             mac_b="02:99:00:00:00:02"):
        """Namespaces stem+a and stem+b joined by a veth pair (link_a and link_b,
        by default v+a and v+b), the addresses on each end, and, with
        neighbours, each end's addresses known to the other. The fixed MACs
        are safe: nobody else is in these namespaces."""
        pair = Pair(self.add(a), self.add(b), link_a or "v" + a, link_b or "v" + b, mac_a, mac_b)
        ip_batch(None, [veth(pair.a, pair.link_a, pair.b, pair.link_b, mac_a, mac_b)])
        for space, link, own, other, other_mac in (
                (pair.a, pair.link_a, addresses_a, addresses_b, mac_b),
                (pair.b, pair.link_b, addresses_b, addresses_a, mac_a)):
            # Up first: an IPv6 address given to a link that is up has its
            # route at once, before the link has seen its carrier.
            commands = ["link set %s up" % link] + addresses(link, own, broadcast)
            if neighbours:
                commands += known(link, [(cidr.split("/")[0], other_mac) for cidr in other])
            ip_batch(space, commands)
        return pair

    def run(self, space, *args, check=True, timeout=TIMEOUT, **kwargs):
        return run(*inside(space, *args), check=check, timeout=timeout, **kwargs)

    def popen(self, space, args, **options):
        """A process in space; close() ends it with everything else in there."""
        return subprocess.Popen(inside(space, *args), **options)

    def start(self, space, args, name):
        """A process in space whose output goes to the log name (see log()),
        ended by close()."""
        log = open(os.path.join(self.work, name + ".log"), "w")
        process = subprocess.Popen(inside(space, *args), stdout=log, stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL)
        self.processes.append((process, log))
        return process

    def wait_udp(self, space, port, process=None, limit=15.0):
        """Until a UDP socket is bound to port in space (a process started
        there may take a while under a sanitizer), or process has ended."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline and (process is None or process.poll() is None):
            bound = self.run(space, "ss", "-Hlun", "sport", "=", ":%d" % port, check=False)
            if bound.stdout.strip():
                return True
            time.sleep(0.1)
        return False

    def log(self, name):
        with open(os.path.join(self.work, name + ".log")) as f:
            return f.read()

    def socket(self, space, kind, address=None, family=socket.AF_INET, protocol=0):
        """A socket of space, bound there to address where given; the calling
        thread goes back home after."""
        home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        there = os.open("/run/netns/" + space, os.O_RDONLY)
        try:
            if LIBC.setns(there, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
            try:
                s = socket.socket(family, kind, protocol)
                if address is not None:
                    s.bind(address)
                return s
            finally:
                if LIBC.setns(home, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns back home")
        finally:
            os.close(home)
            os.close(there)

    def free_port(self, space, kind):
        with self.socket(space, kind, ("127.0.0.1", 0)) as s:
            return s.getsockname()[1]

    def delay(self, space, tap_in, tap_out, delay, name, nice=True):
        """tap_in — vde hub — wirefilter — tap_out in space, the taps made
        already: every frame delayed by delay (wirefilter's -d argument, ms)
        each way."""
        sock = os.path.join(self.work, "switch-" + name)
        boost = ["nice", "-n", "-10"] if nice else []
        self.run(space, *boost, "vde_switch", "--daemon", "--hub", "--tap", tap_in, "--sock", sock,
                 "--pidfile", sock + ".pid", stdin=subprocess.DEVNULL)
        for _ in range(50):
            if os.path.exists(os.path.join(sock, "ctl")):
                break
            time.sleep(0.1)
        # wirefilter ends when its input does: a sleep keeps it open.
        with open(os.path.join(self.work, "wirefilter-%s.log" % name), "w") as log:
            subprocess.run(inside(space, "setsid", "-f", "sh", "-c",
                                  "sleep infinity | %swirefilter -v %s:tap://%s -d %s"
                                  % ("nice -n -10 " if nice else "", sock, tap_out, delay)),
                           stdin=subprocess.DEVNULL, stdout=log, stderr=log, check=True,
                           timeout=30)

    def pids(self, space):
        return [int(pid) for pid in
                run("ip", "netns", "pids", space, check=False).stdout.split()]

    def close(self, grace=0.3):
        """Ends the processes started (SIGTERM, then SIGKILL after 15 s), then
        whatever else runs in the namespaces (SIGTERM and grace seconds, then
        SIGKILL), and removes the namespaces and folders."""
        for process, log in self.processes:
            if process.poll() is None:
                process.terminate()
        for process, log in self.processes:
            try:
                process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(timeout=5)
            log.close()
        self.processes = []
        signals = [signal.SIGTERM, signal.SIGKILL] if grace > 0 else [signal.SIGKILL]
        for number, sig in enumerate(signals):
            left = False
            for space in self.names:
                for pid in self.pids(space):
                    left = True
                    try:
                        os.kill(pid, sig)
                    except OSError:
                        pass
            if left and number + 1 < len(signals):
                time.sleep(grace)
        for space in self.names:
            run("ip", "netns", "del", space, check=False)
        self.names = []
        for folder in self.folders:
            shutil.rmtree(folder, ignore_errors=True)
        self.folders = []
