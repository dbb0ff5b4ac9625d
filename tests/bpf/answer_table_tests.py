#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""One table of frames, written with scapy, sent to ravelto-cli --respond-only
answering from its socket alone and then with --in-kernel on the same link:
every row must get the same answer from both, or the same silence.

    answer_table_tests.py PATH_TO_RAVELTO_CLI [unittest names...]

A bridge in namespace A joins B (the responder) and C (where a floating address
moves to). A writes each frame onto the bridge and sees every frame that comes
back. Root only: skipped otherwise, and exits 77 when the program was not built.
Every process and every wait has a timeout.
"""
import logging
import os
import random
import select
import socket
import subprocess
import sys
import time
import unittest

# Debian's scapy is installed for Debian's Python.
try:
    logging.getLogger("scapy").setLevel(logging.ERROR)
    from scapy.layers.inet import IP, UDP, fragment
    from scapy.layers.inet6 import IPv6, IPv6ExtHdrFragment, IPv6ExtHdrHopByHop
    from scapy.layers.l2 import Dot1Q, Ether
    from scapy.packet import Raw
except ImportError:
    if sys.executable != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3", *sys.argv])
    raise

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

import namespaces  # noqa: E402

CLI = ""
WAIT = 5.0
PORT = 7310
# How long rows are given once every frame is out: at least QUIET, and up to
# LATEST for the answers awaited, which a loaded machine may hold back.
QUIET, LATEST = 0.5, 3.0
MAC_A, MAC_B, MAC_C = "02:7a:00:00:00:01", "02:7a:00:00:00:02", "02:7a:00:00:00:03"
A4, B4, C4, FLOAT4 = "10.77.0.1", "10.77.0.2", "10.77.0.3", "10.77.0.50"
A6, B6, C6, FLOAT6 = "fd77::1", "fd77::2", "fd77::3", "fd77::50"
# B's second network, added without brd: the kernel still routes 10.76.0.255 as broadcast.
B4_OTHER = "10.76.0.2/24"
# XDP leaves a request's IPv4 identification and IPv6 flow label as they are;
# the socket's reply carries its own (0 for an unconnected socket's IPv4).
MARK = 0x5000
STAMP = 0x7a000000



def sh(*command, check=True):
    return subprocess.run(command, check=check, capture_output=True, text=True, timeout=WAIT)


# What a row sends: functions of the row's source port and stamp, giving its frames.
def request(stamp, kind=0, size=5):
    body = bytes([kind]) + stamp + bytes(range(5, 5 + max(0, size - 5)))
    return Raw(body[:size]) if size else Raw(b"")


def v4(sport, stamp, index, src=A4, dst=B4, mac=MAC_B, dport=PORT, src_mac=MAC_A, **udp):
    return Ether(src=src_mac, dst=mac) / IP(src=src, dst=dst, id=MARK + index) / \
        UDP(sport=sport, dport=dport, **udp)


def v6(sport, stamp, index, src=A6, dst=B6, mac=MAC_B, dport=PORT, src_mac=MAC_A, **udp):
    return Ether(src=src_mac, dst=mac) / IPv6(src=src, dst=dst, fl=MARK + index) / \
        UDP(sport=sport, dport=dport, **udp)


def spoiled(packet, layer, field="chksum"):
    """The packet with layer's checksum made wrong."""
    good = packet.__class__(bytes(packet))[layer].getfieldval(field)
    packet[layer].setfieldval(field, good ^ 0x0101)
    return packet


def plain(maker, **kw):
    return lambda sport, stamp, i: [maker(sport, stamp, i, **kw) / request(stamp)]


def sized(maker, size=5, kind=0, **kw):
    return lambda sport, stamp, i: [maker(sport, stamp, i, **kw) / request(stamp, kind, size)]


def v4_options(sport, stamp, i):
    p = Ether(src=MAC_A, dst=MAC_B) / IP(src=A4, dst=B4, id=MARK + i, options=b"\x01\x01\x01\x01")
    return [p / UDP(sport=sport, dport=PORT) / request(stamp)]


def v6_hop_by_hop(sport, stamp, i):
    return [Ether(src=MAC_A, dst=MAC_B) / IPv6(src=A6, dst=B6, fl=MARK + i) /
            IPv6ExtHdrHopByHop() / UDP(sport=sport, dport=PORT) / request(stamp)]


def v4_fragments(sport, stamp, i):
    whole = IP(src=A4, dst=B4, id=MARK + i) / UDP(sport=sport, dport=PORT) / request(stamp)
    return [Ether(src=MAC_A, dst=MAC_B) / f for f in fragment(whole, fragsize=8)]


def v6_fragment_header(sport, stamp, i):
    return [Ether(src=MAC_A, dst=MAC_B) / IPv6(src=A6, dst=B6, fl=MARK + i) /
            IPv6ExtHdrFragment(id=MARK + i) / UDP(sport=sport, dport=PORT) / request(stamp)]


def vlan(ip):
    def frames(sport, stamp, i):
        layer = ip(src=A4, dst=B4) if ip is IP else ip(src=A6, dst=B6)
        return [Ether(src=MAC_A, dst=MAC_B) / Dot1Q(vlan=7) / layer /
                UDP(sport=sport, dport=PORT) / request(stamp)]
    return frames


def bad(maker, layer):
    return lambda sport, stamp, i: [spoiled(maker(sport, stamp, i) / request(stamp), layer)]


def other_protocol(ip):
    def frames(sport, stamp, i):
        if ip is IP:
            layer = IP(src=A4, dst=B4, id=MARK + i, proto=253)
        else:
            layer = IPv6(src=A6, dst=B6, fl=MARK + i, nh=253)
        return [Ether(src=MAC_A, dst=MAC_B) / layer / UDP(sport=sport, dport=PORT) /
                request(stamp)]
    return frames


def long_udp_length(sport, stamp, i):
    return [v4(sport, stamp, i, len=8 + 5 + 4) / request(stamp)]


# name, frames, answered: whether the socket answers it (the kernel must do as
# the socket does), kernel: whether the in-kernel program answers it itself.
TABLE = [
    ("v4_request", plain(v4), True, True),
    ("v6_request", plain(v6), True, True),
    ("v4_without_udp_checksum", plain(v4, chksum=0), True, True),
    ("v6_without_udp_checksum", plain(v6, chksum=0), False, False),
    ("v4_size_0", sized(v4, 0), False, False),
    ("v4_size_1", sized(v4, 1), False, False),
    ("v4_size_4", sized(v4, 4), False, False),
    ("v4_size_6", sized(v4, 6), False, False),
    ("v4_size_64", sized(v4, 64), False, False),
    ("v6_size_0", sized(v6, 0), False, False),
    ("v6_size_4", sized(v6, 4), False, False),
    ("v6_size_64", sized(v6, 64), False, False),
    ("v4_kind_1", sized(v4, kind=1), False, False),
    ("v4_kind_2", sized(v4, kind=2), False, False),
    ("v6_kind_1", sized(v6, kind=1), False, False),
    ("v4_other_port", plain(v4, dport=PORT + 1), False, False),
    ("v6_other_port", plain(v6, dport=PORT + 1), False, False),
    ("v4_source_port_0", lambda sport, stamp, i: plain(v4)(0, stamp, i), False, False),
    ("v4_limited_broadcast", plain(v4, dst="255.255.255.255", mac="ff:ff:ff:ff:ff:ff"), False,
     False),
    ("v4_network_broadcast", plain(v4, dst="10.77.0.255", mac="ff:ff:ff:ff:ff:ff"), False, False),
    ("v4_network_broadcast_to_own_mac", plain(v4, dst="10.77.0.255"), False, False),
    ("v4_multicast", plain(v4, dst="224.0.0.1", mac="01:00:5e:00:00:01"), False, False),
    ("v6_multicast", plain(v6, dst="ff02::1", mac="33:33:00:00:00:01"), False, False),
    ("v4_other_host_address", plain(v4, dst="10.77.0.9"), False, False),
    ("v6_other_host_address", plain(v6, dst="fd77::9"), False, False),
    ("v4_other_host_mac", plain(v4, mac="02:11:22:33:44:55"), False, False),
    ("v6_other_host_mac", plain(v6, mac="02:11:22:33:44:55"), False, False),
    ("v4_ip_options", v4_options, True, False),
    ("v6_hop_by_hop_options", v6_hop_by_hop, True, False),
    ("v4_fragments", v4_fragments, True, False),
    ("v6_fragment_header", v6_fragment_header, True, False),
    ("v4_vlan_tag", vlan(IP), False, False),
    ("v6_vlan_tag", vlan(IPv6), False, False),
    ("v4_bad_udp_checksum", bad(v4, UDP), False, False),
    ("v6_bad_udp_checksum", bad(v6, UDP), False, False),
    ("v4_bad_header_checksum", bad(v4, IP), False, False),
    ("v4_multicast_source", plain(v4, src="224.0.0.7"), False, False),
    ("v6_multicast_source", plain(v6, src="ff02::7"), False, False),
    ("v4_loopback_destination", plain(v4, dst="127.0.0.1"), False, False),
    ("v6_loopback_destination", plain(v6, dst="::1"), False, False),
    ("v4_loopback_source", plain(v4, src="127.0.0.1"), False, False),
    ("v6_loopback_source", plain(v6, src="::1"), False, False),
    ("v4_own_address_as_source", plain(v4, src=B4), False, False),
    # The socket's answer goes to B itself, never onto the wire.
    ("v6_own_address_as_source", plain(v6, src=B6), False, False),
    ("v6_mapped_destination", plain(v6, dst="::ffff:" + B4), False, False),
    ("v6_mapped_source", plain(v6, src="::ffff:" + A4), False, False),
    ("v4_source_with_no_route_back", plain(v4, src="198.51.100.7"), False, False),
    ("v4_link_local_source_with_no_route_back", plain(v4, src="169.254.1.1"), False, False),
    ("v6_source_with_no_route_back", plain(v6, src="2001:db8::7"), False, False),
    ("v4_source_behind_a_gateway", plain(v4, src="192.0.2.7"), True, True),
    ("v6_source_behind_a_gateway", plain(v6, src="2001:db8:1::7"), True, True),
    ("v4_source_routed_unreachable", plain(v4, src="192.0.2.130"), False, False),
    ("v6_source_routed_unreachable", plain(v6, src="2001:db8:1::8007"), False, False),
    ("v4_source_routed_out_of_another_interface", plain(v4, src="203.0.113.5"), False, False),
    ("v6_source_routed_out_of_another_interface", plain(v6, src="2001:db8:2::5"), False,
     False),
    # The reply goes to the neighbour the host knows for the source, not to the frame's sender.
    ("v4_source_not_the_neighbours_hardware_address",
     plain(v4, src_mac="02:7a:00:00:00:99"), True, True),
    ("v6_source_not_the_neighbours_hardware_address",
     plain(v6, src_mac="02:7a:00:00:00:99"), True, True),
    ("v4_source_on_the_link_with_no_neighbour", plain(v4, src="10.77.0.4"), False, False),
    ("v6_source_on_the_link_with_no_neighbour", plain(v6, src="fd77::4"), False, False),
    ("v4_source_a_broadcast_the_routes_know", plain(v4, src="10.76.0.255"), False, False),
    ("v4_udp_length_past_the_packet", long_udp_length, False, False),
    ("v4_other_protocol", other_protocol(IP), False, False),
    ("v6_other_protocol", other_protocol(IPv6), False, False),
]

# The floating address at B, at B's hardware address; and once it moved to C,
# at C's (only C answers) and at B's, as a neighbour entry not yet renewed has it.
FLOATING_AT_B = [
    ("v4_floating_at_b", plain(v4, dst=FLOAT4)),
    ("v6_floating_at_b", plain(v6, dst=FLOAT6)),
]
FLOATING_AT_C = [
    ("v4_floating_at_c", plain(v4, dst=FLOAT4, mac=MAC_C)),
    ("v6_floating_at_c", plain(v6, dst=FLOAT6, mac=MAC_C)),
]
# B's own addresses, as in the table's first rows.
OWN = [
    ("v4_own_address", plain(v4)),
    ("v6_own_address", plain(v6)),
]


class Network:
    """Namespaces A, B and C on one bridge in A; the floating address on B."""

    def __init__(self):
        tag = "%d%04x" % (os.getpid() % 100000, random.getrandbits(16))
        self.spaces = namespaces.Spaces("table-")
        self.a, self.b, self.c = "table-a" + tag, "table-b" + tag, "table-c" + tag
        self.tag = tag
        self.bridge = "tbr" + tag
        self.link_b, self.link_c = "tvb" + tag, "tvc" + tag

    def __enter__(self):
        try:
            self.build()
        except BaseException:
            self.__exit__()
            raise
        return self

    def build(self):
        for side in "abc":
            self.spaces.add(side + self.tag)
        sh("ip", "-n", self.a, "link", "add", self.bridge, "address", MAC_A, "type", "bridge")
        for ns, link, mac, addresses in [(self.b, self.link_b, MAC_B, (B4, B6)),
                                         (self.c, self.link_c, MAC_C, (C4, C6))]:
            sh("ip", "-n", self.a, "link", "add", "p" + link, "type", "veth", "peer", "name",
               link, "netns", ns, "address", mac)
            sh("ip", "-n", self.a, "link", "set", "p" + link, "master", self.bridge, "up")
            sh("ip", "-n", ns, "addr", "add", addresses[0] + "/24", "brd", "+", "dev", link)
            sh("ip", "-n", ns, "addr", "add", addresses[1] + "/64", "nodad", "dev", link)
            sh("ip", "-n", ns, "link", "set", link, "up")
            # Known neighbours: no discovery in the way of a reply.
            for peer in (A4, A6):
                sh("ip", "-n", ns, "neigh", "replace", peer, "lladdr", MAC_A, "dev", link,
                   "nud", "permanent")
        sh("ip", "-n", self.b, "addr", "add", B4_OTHER, "dev", self.link_b)
        # Ways back beyond the link: through A, none, and out of another interface.
        sh("ip", "-n", self.b, "link", "add", "tside", "type", "veth", "peer", "name", "tside2")
        sh("ip", "-n", self.b, "link", "set", "tside", "up")
        sh("ip", "-n", self.b, "link", "set", "tside2", "up")
        for route in (["192.0.2.0/24", "via", A4], ["2001:db8:1::/64", "via", A6],
                      ["unreachable", "192.0.2.128/25"], ["unreachable", "2001:db8:1::8000/113"],
                      ["203.0.113.0/24", "dev", "tside"], ["2001:db8:2::/64", "dev", "tside"]):
            sh("ip", "-n", self.b, "route", "add", *route)
        self.float_to(self.b)
        # Promiscuous: A sees a reply to any hardware address, not only its own.
        sh("ip", "-n", self.a, "link", "set", self.bridge, "promisc", "on", "up")
        sh("ip", "-n", self.a, "addr", "add", A4 + "/24", "dev", self.bridge)
        sh("ip", "-n", self.a, "addr", "add", A6 + "/64", "nodad", "dev", self.bridge)
        self.wire = self.spaces.socket(self.a, socket.SOCK_RAW, family=socket.AF_PACKET,
                                       protocol=socket.htons(3))
        self.wire.bind((self.bridge, 0))

    def __exit__(self, *exc):
        if getattr(self, "wire", None):
            self.wire.close()
        self.spaces.close()

    def float_to(self, ns, away=None):
        for each, verb in ((away, "del"), (ns, "add")):
            if each:
                link = self.link_b if each == self.b else self.link_c
                sh("ip", "-n", each, "addr", verb, FLOAT4 + "/24", "dev", link)
                sh("ip", "-n", each, "addr", verb, FLOAT6 + "/64", "nodad", "dev", link)

    # The changes of addresses made while B's responder runs.
    def float_away(self):
        self.float_to(None, away=self.b)

    def float_back(self):
        self.float_to(self.b)

    def float_to_c(self):
        self.float_to(self.c, away=self.b)

    def own_away(self):
        """B's own addresses removed, the floating one back first (IPv4's goes
        with them, as a secondary of the same network)."""
        self.float_to(self.b, away=self.c)
        sh("ip", "-n", self.b, "addr", "del", B4 + "/24", "dev", self.link_b)
        sh("ip", "-n", self.b, "addr", "del", B6 + "/64", "dev", self.link_b)

    def own_back(self):
        sh("ip", "-n", self.b, "addr", "add", B4 + "/24", "brd", "+", "dev", self.link_b)
        sh("ip", "-n", self.b, "addr", "add", B6 + "/64", "nodad", "dev", self.link_b)
        sh("ip", "-n", self.b, "addr", "replace", FLOAT4 + "/24", "dev", self.link_b)

    def forwarding(self, on):
        value = "1" if on else "0"
        sh("ip", "netns", "exec", self.b, "sysctl", "-q", "-w",
           "net.ipv4.conf.%s.forwarding=%s" % (self.link_b, value),
           "net.ipv6.conf.%s.forwarding=%s" % (self.link_b, value))

    def drain(self):
        while select.select([self.wire], [], [], 0)[0]:
            self.wire.recv(65536)

    def run(self, rows, first_port, awaited=()):
        """Each row's frames onto the wire, then each row's answers: a sorted tuple
        of (fields that matter, answered in the kernel) per row name."""
        self.drain()
        stamps = {}
        for index, (name, frames, *_) in enumerate(rows):
            stamp = (STAMP + first_port + index).to_bytes(4, "little")
            mark = first_port + index - 20000
            stamps[stamp] = name, MARK + mark
            for frame in frames(first_port + index, stamp, mark):
                self.wire.send(bytes(frame))
        answers = {name: [] for name, *_ in rows}
        start = time.monotonic()
        while True:
            done = all(answers[name] for name in awaited)
            left = start + (QUIET if done else LATEST) - time.monotonic()
            if left <= 0:
                break
            if not select.select([self.wire], [], [], left)[0]:
                continue
            data, where = self.wire.recvfrom(65536)
            if where[2] == socket.PACKET_OUTGOING:
                continue
            reply = reply_fields(data)
            if reply and reply[0][6][1:5] in stamps:
                name, mark = stamps[reply[0][6][1:5]]
                answers[name].append((reply[0], reply[1] == mark))
        return {name: tuple(sorted(each)) for name, each in answers.items()}


def reply_fields(data):
    """(the fields a requester sees, the request's mark where the kernel wrote
    it) of a UDP frame from the responder's port; None for any other frame."""
    frame = Ether(data)
    ip = frame.getlayer(IP) or frame.getlayer(IPv6)
    udp = frame.getlayer(UDP)
    if ip is None or udp is None or udp.sport != PORT:
        return None
    payload = bytes(udp.payload)
    if len(payload) < 5:
        return None
    fields = (frame.dst, frame.src, ip.src, ip.dst, udp.sport, udp.dport, payload)
    return fields, ip.id if isinstance(ip, IP) else ip.fl


class Responder:
    """ravelto-cli --respond-only in a namespace, killed and reaped whatever happens."""

    def __init__(self, ns, *args):
        self.process = subprocess.Popen(
            ["ip", "netns", "exec", ns, CLI, "--respond-only", "-r", str(PORT), *args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def started(self):
        deadline, seen = time.monotonic() + WAIT, ""
        fd = self.process.stdout.fileno()
        while "responding on receive port" not in seen and time.monotonic() < deadline:
            if not select.select([fd], [], [], max(0, deadline - time.monotonic()))[0]:
                break
            chunk = os.read(fd, 4096).decode()
            if not chunk:
                break
            seen += chunk
        return "responding on receive port" in seen

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.terminate()
        try:
            self.process.communicate(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.communicate(timeout=WAIT)


# Changes of addresses while B's responder runs: (suffix, rows, the change,
# the rows answered, those of them B's kernel answers itself where it runs).
# The floating address removed and added back, then moved to C; B's own
# addresses removed and added back (the neighbours B learns again are the
# stack's to find: its first answers may come from the socket).
FLOATING = [
    ("_removed", FLOATING_AT_B, "float_away", (), ()),
    ("_added_back", FLOATING_AT_B, "float_back", ("v4_floating_at_b", "v6_floating_at_b"),
     ("v4_floating_at_b", "v6_floating_at_b")),
    ("_moved", FLOATING_AT_B + FLOATING_AT_C, "float_to_c", ("v4_floating_at_c",
                                                            "v6_floating_at_c"), ()),
    ("_removed", OWN, "own_away", (), ()),
    ("_added_back", OWN, "own_back", ("v4_own_address", "v6_own_address"), ()),
]

# (row, forwarding on B's link): (whether it is answered, whether B's kernel
# answers it itself where it runs).
EXPECTED = {(name, forwarding): (answered, kernel)
            for name, _, answered, kernel in TABLE for forwarding in (False, True)}
EXPECTED.update({(name + suffix, False): (name in answered, name in kernel)
                 for suffix, rows, _, answered, kernel in FLOATING for name, _ in rows})


class AnswerTableTests(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root: network namespaces and XDP")

    @staticmethod
    def settled(net, rows, first_port, answered):
        """Rows' answers once a change of addresses has reached the responder: the
        kernel hears of it a moment later. Paced tries, at most 3 s."""
        for _ in range(30):
            answers = net.run(rows, first_port, answered)
            if all(bool(each) == (name in answered) for name, each in answers.items()):
                break
            time.sleep(0.1)
        return answers

    def answers_of(self, net, *in_kernel):
        """Every row's answers from B's responder, started with in_kernel's options."""
        result = {}
        with Responder(net.b, *in_kernel) as b, Responder(net.c) as c:
            self.assertTrue(b.started(), "B's responder did not start")
            self.assertTrue(c.started(), "C's responder did not start")
            for forwarding in (False, True):
                net.forwarding(forwarding)
                awaited = [name for name, _, answered, _ in TABLE if answered]
                for name, each in net.run(TABLE, 20000, awaited).items():
                    result[(name, forwarding)] = each
            net.forwarding(False)
            for index, (suffix, rows, change, answered, _) in enumerate(FLOATING):
                getattr(net, change)()
                for name, each in self.settled(net, rows, 21000 + 100 * index, answered).items():
                    result[(name + suffix, False)] = each
        return result

    def test_socket_and_kernel_give_every_frame_the_same_answer_or_the_same_silence(self):
        with Network() as net:
            socket_only = self.answers_of(net)
            in_kernel = self.answers_of(net, "--in-kernel", net.link_b)
        self.assertEqual(sorted(socket_only), sorted(EXPECTED))
        for (name, forwarding), (answered, kernel) in sorted(EXPECTED.items()):
            with self.subTest(name, forwarding=forwarding):
                alone, with_kernel = socket_only[(name, forwarding)], in_kernel[(name, forwarding)]
                fields = tuple(f for f, _ in alone)
                self.assertEqual(tuple(f for f, _ in with_kernel), fields, "the socket alone")
                self.assertEqual(len(alone), 1 if answered else 0, "the socket's answers")
                if kernel:
                    self.assertTrue(with_kernel[0][1], "answered, but not in the kernel")
                if answered:
                    (mac_to, mac_from, src, dst, sport, dport, payload), _ = alone[0]
                    self.assertEqual(mac_to, MAC_A)
                    self.assertEqual(mac_from, MAC_C if "_at_c" in name else MAC_B)
                    self.assertEqual(payload[0], 1)
                    self.assertEqual(dport, int.from_bytes(payload[1:5], "little") - STAMP)


if __name__ == "__main__":
    if len(sys.argv) < 2 or not os.path.exists(sys.argv[1]):
        sys.exit(77)
    CLI = sys.argv.pop(1)
    unittest.main()
