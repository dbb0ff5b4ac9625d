// SPDX-License-Identifier: MIT
// The XDP responder on a veth pair between two namespaces of this run: frames
// written byte by byte on A's side, and what comes back, what the kernel
// counted and what reached the sockets on B's side.
#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_link.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "bpf/InKernelResponder.h"
#include "tests/support/NetworkNamespaces.h"

namespace ravelto::test {
namespace {

using TBytes = std::vector<uint8_t>;
using TMac = std::array<uint8_t, 6>;
using TOutcome = TInKernelCounts::TOutcome;

// The program answers on this port, and a userland socket in B is bound to it too, so a datagram
// the program passes on can be seen arriving there.
constexpr uint16_t Port = 7300;
constexpr uint16_t SecondPort = 7301;  // a socket there, no program
// Used only while waiting for multicast, so leftover probe datagrams can't land in the sockets the
// cases read.
constexpr uint16_t ProbePort = 7302;

// Owns one descriptor and closes it at scope end; -1 means there is none. Copying is deleted
// because two copies would close the same number twice, the second time perhaps someone else's
// descriptor.
struct TSocket {
    int Fd = -1;
    explicit TSocket(int Value) : Fd(Value) {}
    ~TSocket() {
        if (Fd >= 0) close(Fd);
    }
    TSocket(const TSocket&) = delete;
    TSocket& operator=(const TSocket&) = delete;
};

// True once the descriptor has something to read, an empty datagram included. A timeout (0) and a
// poll error (-1) both come out as false, and a descriptor of -1 simply waits out the time.
bool Readable(int Fd, int Milliseconds) {
    pollfd Poll{Fd, POLLIN, 0};
    return poll(&Poll, 1, Milliseconds) == 1;
}

// Binds to the wildcard address; port 0 lets the kernel choose one. The socket belongs to the
// network namespace the thread is in at this call and stays there when the thread moves on. Gives
// -1 on failure, otherwise the caller must close the descriptor.
int UdpSocket(int Family, uint16_t Bound) {
    const int Fd = socket(Family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int On = 1;
    sockaddr_storage Address{};
    socklen_t Length;
    if (Family == AF_INET) {
        auto* In = reinterpret_cast<sockaddr_in*>(&Address);
        In->sin_family = AF_INET;
        In->sin_port = htons(Bound);
        Length = sizeof(sockaddr_in);
    } else {
        // Without this the IPv6 wildcard socket would claim the IPv4 port as well and collide with
        // the IPv4 socket that SetUp binds to the same number.
        setsockopt(Fd, IPPROTO_IPV6, IPV6_V6ONLY, &On, sizeof On);
        auto* In = reinterpret_cast<sockaddr_in6*>(&Address);
        In->sin6_family = AF_INET6;
        In->sin6_port = htons(Bound);
        Length = sizeof(sockaddr_in6);
    }
    if (bind(Fd, reinterpret_cast<sockaddr*>(&Address), Length) != 0) {
        close(Fd);
        return -1;
    }
    return Fd;
}

uint16_t BoundPort(int Fd) {
    sockaddr_storage Address{};
    socklen_t Length = sizeof Address;
    getsockname(Fd, reinterpret_cast<sockaddr*>(&Address), &Length);
    return ntohs(reinterpret_cast<sockaddr_in*>(&Address)->sin_port);  // same offset in both
}

// The socket is only a handle for the ioctl. The name is looked up in the current namespace, so
// the caller must already be in the one that holds the interface.
TMac MacOf(const std::string& Interface) {
    TSocket Fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq Request{};
    std::strncpy(Request.ifr_name, Interface.c_str(), IFNAMSIZ - 1);
    ioctl(Fd.Fd, SIOCGIFHWADDR, &Request);
    TMac Mac;
    std::memcpy(Mac.data(), Request.ifr_hwaddr.sa_data, 6);
    return Mac;
}

// Adds big-endian 16-bit words without folding; an odd last byte counts as the high half of a
// word. Bytes 12 34 56 give 0x1234 + 0x5600 = 0x6834. Start chains pieces into one sum, which
// works only if every piece but the last has an even size.
uint32_t Sum(const uint8_t* Bytes, size_t Size, uint32_t Start = 0) {
    for (size_t I = 0; I + 1 < Size; I += 2) Start += uint32_t(Bytes[I]) << 8 | Bytes[I + 1];
    if (Size % 2) Start += uint32_t(Bytes[Size - 1]) << 8;
    return Start;
}

// Adds the carries back in, as one's complement arithmetic asks: 0x2fffd becomes 0xfffd + 2 =
// 0xffff. It loops because a fold can carry again: 0x1ffff gives 0x10000, then 1.
uint16_t Folded(uint32_t Value) {
    while (Value >> 16) Value = (Value & 0xffff) + (Value >> 16);
    return static_cast<uint16_t>(Value);
}

// Writes in network order a byte at a time, so the target needs no alignment; header fields behind
// a 14-byte Ethernet header often have none.
void Put16(uint8_t* At, uint16_t Value) {
    At[0] = static_cast<uint8_t>(Value >> 8);
    At[1] = static_cast<uint8_t>(Value);
}

uint16_t Get16(const uint8_t* At) {
    return static_cast<uint16_t>(At[0] << 8 | At[1]);
}

// The UDP checksum of a datagram (its check field included) with its pseudo-header:
// 0xffff when right.
uint16_t UdpSum(const uint8_t* Source, const uint8_t* Destination, size_t AddressSize,
                const uint8_t* Udp, size_t UdpSize) {
    uint32_t S = Sum(Source, AddressSize) + Sum(Destination, AddressSize);
    // The rest of the pseudo-header. The length is the real size of the bytes, not the length
    // field inside the datagram, so the two differ under LongUdpLength. One formula serves both
    // families, since the extra bytes of the IPv6 form are zero.
    S += IPPROTO_UDP + static_cast<uint32_t>(UdpSize);
    return Folded(Sum(Udp, UdpSize, S));
}

enum class TDestination {
    ThisHost,
    OtherPort,
    LimitedBroadcast,   // 255.255.255.255, Ethernet broadcast
    NetworkBroadcast,   // 10.99.0.255, Ethernet broadcast
    BroadcastToOwnMac,  // 10.99.0.255 in a frame to B's own hardware address
    Multicast,          // 224.0.0.1 / ff02::1, the group's hardware address
    OtherHostAddress,   // 10.99.0.9 / fd99::9 in a frame to B
    OtherHostMac,       // B's address in a frame to another hardware address
    Loopback,           // 127.0.0.1 / ::1 in a frame to B
    Mapped,             // ::ffff:10.99.0.2 in a frame to B
};

enum TTwist : unsigned {
    Plain = 0,
    IpOptions = 1,
    Fragmented =
        2,  // IPv4: the UDP header and the datagram in two fragments; IPv6: one fragment header
    VlanTag = 4,
    BadUdpChecksum = 8,
    BadIpChecksum = 16,
    NoUdpChecksum = 32,
    MulticastSource = 64,
    LongUdpLength = 128,  // the UDP length says more than the IP datagram holds
    OtherProtocol = 256,
    LoopbackSource = 512,         // from 127.0.0.1 / ::1
    OwnSource = 1024,             // from B's own address
    MappedSource = 2048,          // IPv6 from ::ffff:10.99.0.1
    NoRouteBack = 4096,           // from 198.51.100.7 / 2001:db8::7, which B has no route to
    RouteBroadcastSource = 8192,  // from 10.98.0.255, of B's 10.98.0.2/24 added without brd
};

struct TDatagram {
    const char* Name;
    int Family;
    size_t Size = 5;
    uint8_t Kind = 0;
    TDestination To = TDestination::ThisHost;
    unsigned Twists = Plain;
    // What should happen:
    bool Answered = false;
    TOutcome Counted = TOutcome::Answered;
    bool Reaches = false;  // B's socket on the destination port receives it
    // B's interface does not forward, so that no route is looked up for the reply.
    bool Unforwarded = false;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TDatagram. Failures then show the case name instead of raw bytes.
void PrintTo(const TDatagram& D, std::ostream* Out) {
    *Out << D.Name;
}

// Ignores counts from what the namespaces send on their own (neighbour and
// multicast listener messages): only these two reasons can see them.
bool Noisy(TOutcome Outcome) {
    // Neighbour discovery is ICMPv6, which counts as another protocol, and multicast listener
    // reports carry a hop-by-hop option. For these two reasons the test accepts a rise larger than
    // what it sent.
    return Outcome == TOutcome::IpOptions || Outcome == TOutcome::OtherProtocol;
}

// Declared ahead because MulticastReady, defined inside the class, needs it before the address
// tables below.
extern const uint8_t Group6[16];

class InKernelResponderTest : public ::testing::TestWithParam<TDatagram> {
  protected:
    static void SetUpTestSuite() {
        if (geteuid() != 0) return;
        Pair = new TNamespacePair;
        // The kernel looks a route up for the program only on an interface
        // that forwards: B's does, so that the way back is known.
        if (Pair->Ready)
            Pair->Ready =
                Shell("ip netns exec " + Pair->B + " sysctl -w net.ipv4.conf." + Pair->LinkB +
                      ".forwarding=1 net.ipv6.conf." + Pair->LinkB + ".forwarding=1") &&
                Shell("ip -n " + Pair->B + " addr add 10.98.0.2/24 dev " + Pair->LinkB);
    }
    static bool Forwarding(bool On) {
        const std::string Value = On ? "1" : "0";
        return Shell("ip netns exec " + Pair->B + " sysctl -w net.ipv4.conf." + Pair->LinkB +
                     ".forwarding=" + Value + " net.ipv6.conf." + Pair->LinkB +
                     ".forwarding=" + Value);
    }
    static void TearDownTestSuite() {
        delete Pair;
        Pair = nullptr;
    }

    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root: network namespaces and XDP";
        ASSERT_TRUE(Pair && Pair->Ready) << "could not set up the namespaces";
        // Everything below, from loading to the sockets, happens in B. Sockets made here keep
        // seeing B's traffic after the test body has moved to A.
        TInNamespace In(Pair->B);
        const TInKernelError Error = Responder.Load();
        // Must come before the assertion: NoBpf is an error like the others and would fail the
        // case instead of skipping it.
        if (Error.Failure == TInKernelFailure::NoBpf) GTEST_SKIP() << Error.Text;
        ASSERT_FALSE(Error) << Error.Text;
        // Set before attaching, so no frame meets the attached program without its port.
        Responder.SetPort(Port);
        const TInKernelError Attached = Responder.Attach(Pair->LinkB);
        ASSERT_FALSE(Attached) << Attached.Text;
        MacB = MacOf(Pair->LinkB);
        for (const int Family : {AF_INET, AF_INET6})
            for (const uint16_t Each : {Port, SecondPort})
                Userland.emplace_back(Family, Each, UdpSocket(Family, Each));
        // Checked only once all four sockets are in the list. TearDown runs even after a failed
        // SetUp and closes whatever was opened; closing a -1 does nothing.
        for (const auto& [Family, Bound, Fd] : Userland) ASSERT_GE(Fd, 0);
        ASSERT_TRUE(MulticastReady()) << "B never took IPv6 multicast";
    }

    // A fresh link takes IPv6 multicast a second or two after its unicast:
    // until then a group datagram reaches no socket, whatever the program does.
    bool MulticastReady() {
        // Kept across cases because the link is shared, so the wait is paid once. Only success
        // sticks: after a failure the next case tries again.
        static bool Ready = false;
        if (Ready) return true;
        TSocket Probe(UdpSocket(AF_INET6, ProbePort));
        // The sender has to be created in A. The optional lets the stay there end as soon as the
        // socket exists, while the rest goes on in the caller's namespace.
        std::optional<TInNamespace> InA(std::in_place, Pair->A);
        TSocket Sender(UdpSocket(AF_INET6, 0));
        InA.reset();
        sockaddr_in6 Group{};
        Group.sin6_family = AF_INET6;
        Group.sin6_port = htons(ProbePort);
        std::memcpy(&Group.sin6_addr, Group6, 16);
        {
            TInNamespace In(Pair->A);
            // A link-local group needs an interface to go out of. Index numbers are per namespace,
            // so the one for the sender has to be looked up inside A.
            Group.sin6_scope_id = if_nametoindex(Pair->LinkA.c_str());
        }
        // Sends again before each wait, since a datagram sent too early is lost and not queued.
        // Fifty tries of 100 ms make about five seconds at most.
        for (int Try = 0; Try < 50 && !Ready; ++Try) {
            sendto(Sender.Fd, "p", 1, 0, reinterpret_cast<sockaddr*>(&Group), sizeof Group);
            Ready = Readable(Probe.Fd, 100);
        }
        return Ready;
    }
    // A skipped SetUp leaves the list empty, so there is nothing to close then.
    void TearDown() override {
        for (const auto& Each : Userland) close(std::get<2>(Each));
    }

    // The frames of one datagram from A to B, as A's requester socket of that
    // family would send it from RequesterPort.
    std::vector<TBytes> Frames(const TDatagram& D, const TMac& MacA, uint16_t RequesterPort);
    // The descriptor stays owned by Userland; -1 if no socket has that family and port.
    int UserlandSocket(int Family, uint16_t Bound) const {
        for (const auto& [F, P, Fd] : Userland)
            if (F == Family && P == Bound) return Fd;
        return -1;
    }

    static TNamespacePair* Pair;
    TInKernelResponder Responder;
    // B's end of the link: the Ethernet destination of most frames, and the source address
    // expected on replies.
    TMac MacB{};
    // Family, port and descriptor of each socket in B, closed by TearDown.
    std::vector<std::tuple<int, uint16_t, int>> Userland;
};

TNamespacePair* InKernelResponderTest::Pair = nullptr;

const uint8_t AddressA4[4] = {10, 99, 0, 1};
const uint8_t AddressB4[4] = {10, 99, 0, 2};
const uint8_t OtherHost4[4] = {10, 99, 0, 9};
const uint8_t Broadcast4[4] = {10, 99, 0, 255};
const uint8_t Limited4[4] = {255, 255, 255, 255};
const uint8_t Group4[4] = {224, 0, 0, 1};
const uint8_t SourceGroup4[4] = {224, 0, 0, 7};
const uint8_t Loopback4[4] = {127, 0, 0, 1};
const uint8_t Loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const uint8_t AddressA6[16] = {0xfd, 0x99, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const uint8_t AddressB6[16] = {0xfd, 0x99, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
const uint8_t OtherHost6[16] = {0xfd, 0x99, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
const uint8_t Group6[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const uint8_t SourceGroup6[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
const uint8_t Unrouted4[4] = {198, 51, 100, 7};
const uint8_t RouteBroadcast4[4] = {10, 98, 0, 255};
const uint8_t Unrouted6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
const uint8_t MappedA6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 99, 0, 1};
const uint8_t MappedB6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 99, 0, 2};
// Travels behind the kind byte and must come back unchanged. Its four bytes all differ, so a
// swapped or partly copied stamp shows up.
constexpr uint8_t Stamp[4] = {0x78, 0x56, 0x34, 0x12};

std::vector<TBytes> InKernelResponderTest::Frames(const TDatagram& D, const TMac& MacA,
                                                  uint16_t RequesterPort) {
    const bool V4 = D.Family == AF_INET;
    TMac Destination = MacB;
    const uint8_t* To = V4 ? AddressB4 : AddressB6;
    switch (D.To) {
        case TDestination::LimitedBroadcast:
            Destination.fill(0xff);
            To = Limited4;
            break;
        case TDestination::NetworkBroadcast:
            Destination.fill(0xff);
            To = Broadcast4;
            break;
        case TDestination::BroadcastToOwnMac:
            To = Broadcast4;
            break;
        case TDestination::Multicast:
            Destination = V4 ? TMac{0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}
                             : TMac{0x33, 0x33, 0x00, 0x00, 0x00, 0x01};
            To = V4 ? Group4 : Group6;
            break;
        case TDestination::OtherHostAddress:
            To = V4 ? OtherHost4 : OtherHost6;
            break;
        case TDestination::OtherHostMac:
            Destination = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
            break;
        case TDestination::Loopback:
            To = V4 ? Loopback4 : Loopback6;
            break;
        case TDestination::Mapped:
            To = MappedB6;
            break;
        default:
            break;
    }
    const uint8_t* From = V4 ? AddressA4 : AddressA6;
    if (D.Twists & MulticastSource) From = V4 ? SourceGroup4 : SourceGroup6;
    if (D.Twists & LoopbackSource) From = V4 ? Loopback4 : Loopback6;
    if (D.Twists & OwnSource) From = V4 ? AddressB4 : AddressB6;
    if (D.Twists & MappedSource) From = MappedA6;
    if (D.Twists & NoRouteBack) From = V4 ? Unrouted4 : Unrouted6;
    if (D.Twists & RouteBroadcastSource) From = RouteBroadcast4;
    const size_t AddressSize = V4 ? 4 : 16;

    TBytes Udp(8 + D.Size, 0);
    Put16(&Udp[0], RequesterPort);
    Put16(&Udp[2], D.To == TDestination::OtherPort ? SecondPort : Port);
    Put16(&Udp[4], static_cast<uint16_t>(Udp.size() + ((D.Twists & LongUdpLength) ? 4 : 0)));
    if (D.Size > 0) Udp[8] = D.Kind;
    for (size_t I = 1; I < D.Size; ++I) Udp[8 + I] = I <= 4 ? Stamp[I - 1] : uint8_t(I);
    uint16_t Check = ~UdpSum(From, To, AddressSize, Udp.data(), Udp.size());
    if (Check == 0) Check = 0xffff;
    if (D.Twists & BadUdpChecksum) Check ^= 0x0101;
    if (D.Twists & NoUdpChecksum) Check = 0;
    Put16(&Udp[6], Check);

    TBytes Ethernet(Destination.begin(), Destination.end());
    Ethernet.insert(Ethernet.end(), MacA.begin(), MacA.end());
    if (D.Twists & VlanTag) Ethernet.insert(Ethernet.end(), {0x81, 0x00, 0x00, 0x07});
    Ethernet.insert(Ethernet.end(), {uint8_t(V4 ? 0x08 : 0x86), uint8_t(V4 ? 0x00 : 0xdd)});
    const uint8_t Protocol = (D.Twists & OtherProtocol) ? 253 : IPPROTO_UDP;

    // One IPv4 packet of the datagram's bytes Payload[Begin, End).
    const auto Ipv4 = [&](size_t Begin, size_t End, bool More) {
        const size_t Options = (D.Twists & IpOptions) ? 4 : 0;
        TBytes Header(20 + Options, 0);
        Header[0] = static_cast<uint8_t>(0x40 | (20 + Options) / 4);
        Put16(&Header[2], static_cast<uint16_t>(Header.size() + End - Begin));
        Put16(&Header[4], 0x1234);
        Put16(&Header[6], static_cast<uint16_t>((More ? 0x2000 : 0) | Begin / 8));
        Header[8] = 17;
        Header[9] = Protocol;
        std::memcpy(&Header[12], From, 4);
        std::memcpy(&Header[16], To, 4);
        for (size_t I = 20; I < Header.size(); ++I) Header[I] = 1;  // no-operation options
        uint16_t HeaderCheck = ~Folded(Sum(Header.data(), Header.size()));
        if (D.Twists & BadIpChecksum) HeaderCheck ^= 0x0101;
        Put16(&Header[10], HeaderCheck);
        TBytes Frame = Ethernet;
        Frame.insert(Frame.end(), Header.begin(), Header.end());
        Frame.insert(Frame.end(), Udp.begin() + Begin, Udp.begin() + End);
        return Frame;
    };
    if (V4) {
        if (D.Twists & Fragmented) return {Ipv4(0, 8, true), Ipv4(8, Udp.size(), false)};
        return {Ipv4(0, Udp.size(), false)};
    }
    TBytes Extension;
    uint8_t Next = Protocol;
    if (D.Twists & IpOptions) {
        Extension = {Protocol, 0, 1, 4, 0, 0, 0, 0};  // hop-by-hop, padding only
        Next = 0;
    } else if (D.Twists & Fragmented) {
        Extension = {Protocol, 0, 0, 0, 0x12, 0x34, 0x56, 0x78};  // offset 0, no more
        Next = 44;
    }
    TBytes Header(40, 0);
    Header[0] = 0x60;
    Put16(&Header[4], static_cast<uint16_t>(Extension.size() + Udp.size()));
    Header[6] = Next;
    Header[7] = 17;
    std::memcpy(&Header[8], From, 16);
    std::memcpy(&Header[24], To, 16);
    TBytes Frame = Ethernet;
    Frame.insert(Frame.end(), Header.begin(), Header.end());
    Frame.insert(Frame.end(), Extension.begin(), Extension.end());
    Frame.insert(Frame.end(), Udp.begin(), Udp.end());
    return {Frame};
}

// The first frame from B's responder port that A's capture sees within the time.
std::optional<TBytes> CapturedReply(int Capture, bool V4, int Milliseconds) {
    // One deadline for the whole search, so a stream of unrelated frames cannot prolong it. The
    // short polls in the loop keep the overshoot small.
    const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(Milliseconds);
    while (std::chrono::steady_clock::now() < End) {
        if (!Readable(Capture, 20)) continue;
        TBytes Frame(2048);
        sockaddr_ll From{};
        socklen_t Length = sizeof From;
        const ssize_t Got = recvfrom(Capture, Frame.data(), Frame.size(), 0,
                                     reinterpret_cast<sockaddr*>(&From), &Length);
        // A packet socket sees both directions, so frames leaving A are skipped here.
        if (Got <= 0 || From.sll_pkttype == PACKET_OUTGOING) continue;
        Frame.resize(static_cast<size_t>(Got));
        // Where the UDP header starts when the reply has no IP options or extension headers: byte
        // 34 for IPv4, byte 54 for IPv6.
        const size_t Udp = V4 ? 14 + 20 : 14 + 40;
        // The length is tested first, so none of the reads below go past the frame.
        if (Frame.size() < Udp + 8 || Get16(&Frame[12]) != (V4 ? 0x0800 : 0x86dd)) continue;
        if (Frame[V4 ? 14 + 9 : 14 + 6] != IPPROTO_UDP || Get16(&Frame[Udp]) != Port) continue;
        return Frame;
    }
    return std::nullopt;
}

TEST_P(InKernelResponderTest, AnswersExactlyWhatTheUserlandResponderWould) {
    const TDatagram& D = GetParam();
    const bool V4 = D.Family == AF_INET;
    TInNamespace In(Pair->A);
    const TMac MacA = MacOf(Pair->LinkA);
    TSocket Requester(UdpSocket(D.Family, 0));
    ASSERT_GE(Requester.Fd, 0);
    const uint16_t RequesterPort = BoundPort(Requester.Fd);
    TSocket Capture(socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL)));
    ASSERT_GE(Capture.Fd, 0);
    sockaddr_ll Link{};
    Link.sll_family = AF_PACKET;
    Link.sll_protocol = htons(ETH_P_ALL);
    Link.sll_ifindex = static_cast<int>(if_nametoindex(Pair->LinkA.c_str()));
    ASSERT_EQ(bind(Capture.Fd, reinterpret_cast<sockaddr*>(&Link), sizeof Link), 0);

    if (D.Unforwarded) {
        ASSERT_TRUE(Forwarding(false));
    }
    struct TForwardingBack {
        bool Back;
        ~TForwardingBack() {
            if (Back) Forwarding(true);
        }
    } Restore{D.Unforwarded};
    const TInKernelCounts Before = Responder.Counts();
    const std::vector<TBytes> Sent = Frames(D, MacA, RequesterPort);
    for (const TBytes& Frame : Sent)
        ASSERT_EQ(sendto(Capture.Fd, Frame.data(), Frame.size(), 0,
                         reinterpret_cast<sockaddr*>(&Link), sizeof Link),
                  static_cast<ssize_t>(Frame.size()));

    // The reply as the requester's own socket takes it: the stack drops a bad checksum.
    uint8_t Reply[64];
    sockaddr_storage From{};
    socklen_t FromLength = sizeof From;
    const bool Replied = Readable(Requester.Fd, D.Answered ? 1000 : 200);
    EXPECT_EQ(Replied, D.Answered);
    if (Replied) {
        const ssize_t Got = recvfrom(Requester.Fd, Reply, sizeof Reply, 0,
                                     reinterpret_cast<sockaddr*>(&From), &FromLength);
        ASSERT_EQ(Got, 5);
        EXPECT_EQ(Reply[0], 1);
        EXPECT_EQ(0, std::memcmp(Reply + 1, Stamp, 4));
        if (V4) {
            const auto* In4 = reinterpret_cast<const sockaddr_in*>(&From);
            EXPECT_EQ(0, std::memcmp(&In4->sin_addr, AddressB4, 4));
            EXPECT_EQ(ntohs(In4->sin_port), Port);
        } else {
            const auto* In6 = reinterpret_cast<const sockaddr_in6*>(&From);
            EXPECT_EQ(0, std::memcmp(&In6->sin6_addr, AddressB6, 16));
            EXPECT_EQ(ntohs(In6->sin6_port), Port);
        }
        const std::optional<TBytes> Frame = CapturedReply(Capture.Fd, V4, 500);
        ASSERT_TRUE(Frame);
        const TBytes& F = *Frame;
        EXPECT_EQ(0, std::memcmp(&F[0], MacA.data(), 6)) << "to the requester's hardware address";
        EXPECT_EQ(0, std::memcmp(&F[6], MacB.data(), 6)) << "from the responder's";
        if (V4) {
            EXPECT_EQ(Folded(Sum(&F[14], 20)), 0xffff) << "IPv4 header checksum";
            EXPECT_EQ(F[14 + 8], 64) << "a fresh time to live";
            EXPECT_EQ(0, std::memcmp(&F[14 + 12], AddressB4, 4));
            EXPECT_EQ(0, std::memcmp(&F[14 + 16], AddressA4, 4));
            EXPECT_NE(Get16(&F[34 + 6]), 0) << "a reply carries a checksum";
            EXPECT_EQ(UdpSum(AddressB4, AddressA4, 4, &F[34], 13), 0xffff);
            EXPECT_EQ(Get16(&F[34 + 2]), RequesterPort);
        } else {
            EXPECT_EQ(F[14 + 7], 64) << "a fresh hop limit";
            EXPECT_EQ(0, std::memcmp(&F[14 + 8], AddressB6, 16));
            EXPECT_EQ(0, std::memcmp(&F[14 + 24], AddressA6, 16));
            EXPECT_EQ(UdpSum(AddressB6, AddressA6, 16, &F[54], 13), 0xffff);
            EXPECT_EQ(Get16(&F[54 + 2]), RequesterPort);
        }
    }

    // What passed reaches B's socket on its port unchanged, as it was sent.
    const int Bound = UserlandSocket(D.Family, D.To == TDestination::OtherPort ? SecondPort : Port);
    const bool Reached = Readable(Bound, D.Reaches ? 1000 : 200);
    EXPECT_EQ(Reached, D.Reaches);
    if (Reached) {
        uint8_t Got[128];
        const ssize_t Size = recv(Bound, Got, sizeof Got, 0);
        ASSERT_EQ(Size, static_cast<ssize_t>(D.Size));
        if (D.Size > 0) {
            EXPECT_EQ(Got[0], D.Kind);
        }
        if (D.Size >= 5) {
            EXPECT_EQ(0, std::memcmp(Got + 1, Stamp, 4));
        }
    }

    const TInKernelCounts After = Responder.Counts();
    EXPECT_EQ(After.Of[TOutcome::Answered] - Before.Of[TOutcome::Answered], D.Answered ? 1u : 0u);
    if (!D.Answered) {
        const uint64_t Rise = After.Of[D.Counted] - Before.Of[D.Counted];
        const uint64_t Expected = Sent.size();
        if (Noisy(D.Counted)) {
            EXPECT_GE(Rise, Expected) << TInKernelCounts::Name(D.Counted);
        } else {
            EXPECT_EQ(Rise, Expected) << TInKernelCounts::Name(D.Counted);
        }
    }
}

constexpr auto V4 = AF_INET;
constexpr auto V6 = AF_INET6;
using enum TDestination;
using O = TOutcome;

const TDatagram Datagrams[] = {
    {.Name = "v4_request", .Family = V4, .Answered = true},
    {.Name = "v6_request", .Family = V6, .Answered = true},
    {.Name = "v4_request_without_udp_checksum",
     .Family = V4,
     .Twists = NoUdpChecksum,
     .Answered = true},
    {.Name = "v4_size_0", .Family = V4, .Size = 0, .Counted = O::OtherSize, .Reaches = true},
    {.Name = "v4_size_1", .Family = V4, .Size = 1, .Counted = O::OtherSize, .Reaches = true},
    {.Name = "v4_size_2", .Family = V4, .Size = 2, .Counted = O::OtherSize, .Reaches = true},
    {.Name = "v4_size_3", .Family = V4, .Size = 3, .Counted = O::OtherSize, .Reaches = true},
    {.Name = "v4_size_4", .Family = V4, .Size = 4, .Counted = O::OtherSize, .Reaches = true},
    {.Name = "v4_size_6", .Family = V4, .Size = 6, .Counted = O::OtherSize, .Reaches = true},
    {.Name = "v4_size_64", .Family = V4, .Size = 64, .Counted = O::OtherSize, .Reaches = true},
    {.Name = "v6_size_0", .Family = V6, .Size = 0, .Counted = O::OtherSize, .Reaches = true},
    {.Name = "v6_size_4", .Family = V6, .Size = 4, .Counted = O::OtherSize, .Reaches = true},
    {.Name = "v6_size_6", .Family = V6, .Size = 6, .Counted = O::OtherSize, .Reaches = true},
    {.Name = "v6_size_64", .Family = V6, .Size = 64, .Counted = O::OtherSize, .Reaches = true},
    {.Name = "v4_kind_1", .Family = V4, .Kind = 1, .Counted = O::NotRequest, .Reaches = true},
    {.Name = "v4_kind_2", .Family = V4, .Kind = 2, .Counted = O::NotRequest, .Reaches = true},
    {.Name = "v6_kind_1", .Family = V6, .Kind = 1, .Counted = O::NotRequest, .Reaches = true},
    {.Name = "v6_kind_2", .Family = V6, .Kind = 2, .Counted = O::NotRequest, .Reaches = true},
    {.Name = "v4_other_port",
     .Family = V4,
     .To = OtherPort,
     .Counted = O::OtherPort,
     .Reaches = true},
    {.Name = "v6_other_port",
     .Family = V6,
     .To = OtherPort,
     .Counted = O::OtherPort,
     .Reaches = true},
    {.Name = "v4_limited_broadcast",
     .Family = V4,
     .To = LimitedBroadcast,
     .Counted = O::NotUnicast,
     .Reaches = true},
    {.Name = "v4_network_broadcast",
     .Family = V4,
     .To = NetworkBroadcast,
     .Counted = O::NotUnicast,
     .Reaches = true},
    {.Name = "v4_network_broadcast_to_own_mac",
     .Family = V4,
     .To = BroadcastToOwnMac,
     .Counted = O::NotUnicast,
     .Reaches = true},
    {.Name = "v4_multicast",
     .Family = V4,
     .To = Multicast,
     .Counted = O::NotUnicast,
     .Reaches = true},
    {.Name = "v6_multicast",
     .Family = V6,
     .To = Multicast,
     .Counted = O::NotUnicast,
     .Reaches = true},
    {.Name = "v4_other_host_address",
     .Family = V4,
     .To = OtherHostAddress,
     .Counted = O::NotThisHost},
    {.Name = "v6_other_host_address",
     .Family = V6,
     .To = OtherHostAddress,
     .Counted = O::NotThisHost},
    {.Name = "v4_other_host_mac", .Family = V4, .To = OtherHostMac, .Counted = O::NotThisHost},
    {.Name = "v6_other_host_mac", .Family = V6, .To = OtherHostMac, .Counted = O::NotThisHost},
    {.Name = "v4_ip_options",
     .Family = V4,
     .Twists = IpOptions,
     .Counted = O::IpOptions,
     .Reaches = true},
    {.Name = "v6_hop_by_hop_options",
     .Family = V6,
     .Twists = IpOptions,
     .Counted = O::IpOptions,
     .Reaches = true},
    {.Name = "v4_fragments",
     .Family = V4,
     .Twists = Fragmented,
     .Counted = O::Fragment,
     .Reaches = true},
    {.Name = "v6_fragment_header",
     .Family = V6,
     .Twists = Fragmented,
     .Counted = O::Fragment,
     .Reaches = true},
    {.Name = "v4_vlan_tag", .Family = V4, .Twists = VlanTag, .Counted = O::Vlan},
    {.Name = "v6_vlan_tag", .Family = V6, .Twists = VlanTag, .Counted = O::Vlan},
    {.Name = "v4_bad_udp_checksum",
     .Family = V4,
     .Twists = BadUdpChecksum,
     .Counted = O::BadChecksum},
    {.Name = "v6_bad_udp_checksum",
     .Family = V6,
     .Twists = BadUdpChecksum,
     .Counted = O::BadChecksum},
    {.Name = "v6_without_udp_checksum",
     .Family = V6,
     .Twists = NoUdpChecksum,
     .Counted = O::BadChecksum},
    {.Name = "v4_bad_header_checksum",
     .Family = V4,
     .Twists = BadIpChecksum,
     .Counted = O::BadChecksum},
    {.Name = "v4_multicast_source",
     .Family = V4,
     .Twists = MulticastSource,
     .Counted = O::BadSource},
    {.Name = "v6_multicast_source",
     .Family = V6,
     .Twists = MulticastSource,
     .Counted = O::BadSource},
    {.Name = "v4_loopback_destination_from_outside",
     .Family = V4,
     .To = Loopback,
     .Counted = O::NotThisHost},
    {.Name = "v6_loopback_destination_from_outside",
     .Family = V6,
     .To = Loopback,
     .Counted = O::NotThisHost},
    {.Name = "v4_loopback_source_from_outside",
     .Family = V4,
     .Twists = LoopbackSource,
     .Counted = O::BadSource},
    {.Name = "v6_loopback_source_from_outside",
     .Family = V6,
     .Twists = LoopbackSource,
     .Counted = O::BadSource},
    {.Name = "v4_own_address_as_source",
     .Family = V4,
     .Twists = OwnSource,
     .Counted = O::BadSource},
    // The socket takes it and its answer goes back to B itself, never onto the wire.
    {.Name = "v6_own_address_as_source",
     .Family = V6,
     .Twists = OwnSource,
     .Counted = O::BadSource,
     .Reaches = true},
    // The stack takes no IPv4-mapped address in an IPv6 header for its own.
    {.Name = "v6_mapped_destination", .Family = V6, .To = Mapped, .Counted = O::NotThisHost},
    {.Name = "v6_mapped_source",
     .Family = V6,
     .Twists = MappedSource,
     .Counted = O::BadSource,
     .Reaches = true},
    // No route back: the socket's answer fails to leave, the kernel sends none.
    {.Name = "v4_source_with_no_route_back",
     .Family = V4,
     .Twists = NoRouteBack,
     .Counted = O::BadSource,
     .Reaches = true},
    {.Name = "v6_source_with_no_route_back",
     .Family = V6,
     .Twists = NoRouteBack,
     .Counted = O::BadSource,
     .Reaches = true},
    // The kernel's broadcast route for a network added without brd, where no
    // route is looked up for the reply: the socket's answer fails, the kernel sends none.
    {.Name = "v4_source_a_broadcast_the_routes_know",
     .Family = V4,
     .Twists = RouteBroadcastSource,
     .Counted = O::BadSource,
     .Reaches = true,
     .Unforwarded = true},
    {.Name = "v4_udp_length_past_the_packet",
     .Family = V4,
     .Twists = LongUdpLength,
     .Counted = O::Malformed},
    {.Name = "v4_other_protocol",
     .Family = V4,
     .Twists = OtherProtocol,
     .Counted = O::OtherProtocol},
    {.Name = "v6_other_protocol",
     .Family = V6,
     .Twists = OtherProtocol,
     .Counted = O::OtherProtocol},
};

// The row's name becomes part of the test name, so names must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Datagrams, InKernelResponderTest, ::testing::ValuesIn(Datagrams),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// Requests from ordinary sockets: the checksum a socket leaves to the device,
// over the veth pair and over lo inside B.
struct TSocketRequest {
    const char* Name;
    int Family;
    // True puts the responder on lo with the requester beside it in B; false puts it on B's end of
    // the link with the requester in A.
    bool OverLo;
};

void PrintTo(const TSocketRequest& R, std::ostream* Out) {
    *Out << R.Name;
}

// No shared state: every case builds its own pair and responder, so its counters start at zero and
// can be compared with exact numbers.
class SocketRequestTest : public ::testing::TestWithParam<TSocketRequest> {};

TEST_P(SocketRequestTest, ReplyReachesTheRequestersSocketFromTheRequestedAddress) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: network namespaces and XDP";
    const TSocketRequest& R = GetParam();
    TNamespacePair Pair;
    ASSERT_TRUE(Pair.Ready);
    TInKernelResponder Responder;
    // Optional, so that the namespace can be changed halfway. Pair is declared first and is
    // therefore destroyed last, after the responder.
    std::optional<TInNamespace> InB(std::in_place, Pair.B);
    const TInKernelError Error = Responder.Load();
    if (Error.Failure == TInKernelFailure::NoBpf) GTEST_SKIP() << Error.Text;
    ASSERT_FALSE(Error) << Error.Text;
    Responder.SetPort(Port);
    const TInKernelError Attached = Responder.Attach(R.OverLo ? "lo" : Pair.LinkB);
    ASSERT_FALSE(Attached) << Attached.Text;
    // emplace ends the stay in B before it enters A, so the two never nest. Over lo the thread
    // stays in B, and the requester's socket is created there.
    if (!R.OverLo) InB.emplace(Pair.A);

    TSocket Requester(UdpSocket(R.Family, 0));
    sockaddr_storage To{};
    socklen_t Length;
    if (R.Family == AF_INET) {
        auto* In = reinterpret_cast<sockaddr_in*>(&To);
        In->sin_family = AF_INET;
        In->sin_port = htons(Port);
        inet_pton(AF_INET, R.OverLo ? "127.0.0.1" : "10.99.0.2", &In->sin_addr);
        Length = sizeof *In;
    } else {
        auto* In = reinterpret_cast<sockaddr_in6*>(&To);
        In->sin6_family = AF_INET6;
        In->sin6_port = htons(Port);
        inet_pton(AF_INET6, R.OverLo ? "::1" : "fd99::2", &In->sin6_addr);
        Length = sizeof *In;
    }
    const uint8_t Request[5] = {0, Stamp[0], Stamp[1], Stamp[2], Stamp[3]};
    ASSERT_EQ(
        sendto(Requester.Fd, Request, sizeof Request, 0, reinterpret_cast<sockaddr*>(&To), Length),
        5);
    // Lists the counters that are not zero. It is called only when the assertion fails, and then
    // tells why no reply came.
    const auto Show = [&Responder] {
        std::string Text;
        const TInKernelCounts Counts = Responder.Counts();
        for (size_t I = 0; I < TInKernelCounts::Outcomes; ++I)
            if (Counts.Of[I])
                Text += " " + std::string(TInKernelCounts::Name(I)) + "=" +
                        std::to_string(Counts.Of[I]);
        return Text;
    };
    ASSERT_TRUE(Readable(Requester.Fd, 1000)) << "no reply; the kernel counted" << Show();
    uint8_t Reply[16];
    sockaddr_storage From{};
    socklen_t FromLength = sizeof From;
    ASSERT_EQ(recvfrom(Requester.Fd, Reply, sizeof Reply, 0, reinterpret_cast<sockaddr*>(&From),
                       &FromLength),
              5);
    EXPECT_EQ(Reply[0], 1);
    EXPECT_EQ(0, std::memcmp(Reply + 1, Stamp, 4));
    EXPECT_EQ(FromLength, Length);
    // Compares family, port and address in one go. Both structures started out zeroed, so unused
    // fields match as well.
    EXPECT_EQ(0, std::memcmp(&From, &To, Length)) << "from the address and port it was sent to";
    // Over lo the reply also arrives on the interface that has the program, so exactly 1 shows
    // that a reply is not answered in its turn.
    EXPECT_EQ(Responder.Counts().Of[TOutcome::Answered], 1u);
}

const TSocketRequest SocketRequests[] = {
    {"v4_over_veth", AF_INET, false},
    {"v6_over_veth", AF_INET6, false},
    {"v4_over_lo", AF_INET, true},
    {"v6_over_lo", AF_INET6, true},
};

INSTANTIATE_TEST_SUITE_P(Sockets, SocketRequestTest, ::testing::ValuesIn(SocketRequests),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// A program that passes everything, under the given name, attached the old
// way (netlink, no link): it stays when the process that attached it is gone.
int LeaveProgram(const std::string& Interface, const char* Name) {
    // Two instructions: set the return register to XDP_PASS, then exit.
    bpf_insn PassAll[2]{};
    PassAll[0].code = BPF_ALU64 | BPF_MOV | BPF_K;
    PassAll[0].dst_reg = BPF_REG_0;
    PassAll[0].imm = XDP_PASS;
    PassAll[1].code = BPF_JMP | BPF_EXIT;
    const int Program = bpf_prog_load(BPF_PROG_TYPE_XDP, Name, "MIT", PassAll, 2, nullptr);
    if (Program < 0) return Program;
    const int Error = bpf_xdp_attach(static_cast<int>(if_nametoindex(Interface.c_str())), Program,
                                     XDP_FLAGS_SKB_MODE, nullptr);
    // The interface holds its own reference to the program, so closing the descriptor leaves it
    // attached.
    close(Program);
    return Error;
}

// Each test gets its own pair, so programs left on an interface do not carry over to the next.
class AttachTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root: network namespaces and XDP";
        ASSERT_TRUE(Pair.Ready);
        // Held as a member so that the test body runs in B too, where LinkB and lo are looked up
        // by name.
        In.emplace(Pair.B);
        const TInKernelError Error = First.Load();
        if (Error.Failure == TInKernelFailure::NoBpf) GTEST_SKIP() << Error.Text;
        ASSERT_FALSE(Error) << Error.Text;
    }
    // The order of these members matters: they are destroyed in reverse, so First detaches while
    // the thread is still in B and before the pair goes away.
    TNamespacePair Pair;
    std::optional<TInNamespace> In;
    TInKernelResponder First;
};

TEST_F(AttachTest, DetachLeavesNothingAttachedAndTheDestructorDetachesToo) {
    // An error converts to true, so ASSERT_FALSE means that attaching worked.
    ASSERT_FALSE(First.Attach(Pair.LinkB));
    ASSERT_FALSE(First.Attach("lo"));
    EXPECT_TRUE(TInKernelResponder::ProgramAttached(Pair.LinkB));
    EXPECT_EQ(First.Attached().size(), 2u);
    EXPECT_EQ(First.Attached()[0].Mode, TAttachMode::Generic) << "veth answers through generic XDP";
    // Detaching one interface must leave the other alone, which the check on lo confirms.
    First.Detach(Pair.LinkB);
    EXPECT_FALSE(TInKernelResponder::ProgramAttached(Pair.LinkB));
    EXPECT_TRUE(TInKernelResponder::ProgramAttached("lo"));
    {
        TInKernelResponder Second;
        // The interface is free again after First let go of it. The end of this block runs the
        // destructor, which alone has to detach here.
        ASSERT_FALSE(Second.Attach(Pair.LinkB));
        EXPECT_TRUE(TInKernelResponder::ProgramAttached(Pair.LinkB));
    }
    EXPECT_FALSE(TInKernelResponder::ProgramAttached(Pair.LinkB));
    First.DetachAll();
    EXPECT_FALSE(TInKernelResponder::ProgramAttached("lo"));
}

// An address removed while attached is no longer answered, and answered again
// once it is added back, in both families.
TEST_F(AttachTest, AddressesRemovedAndAddedBackWhileAttached) {
    ASSERT_FALSE(First.Attach(Pair.LinkB));
    First.SetPort(Port);
    const struct {
        int Family;
        const char* Address;
        const char* Added;  // as ip addr add takes it back
    } Cases[] = {{AF_INET, "10.99.0.2", "10.99.0.2/24 brd +"},
                 {AF_INET6, "fd99::2", "fd99::2/64 nodad"}};
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Address);
        // One request from A; whether the kernel answered it.
        const auto Answered = [&] {
            const uint64_t Before = First.Counts().Of[TOutcome::Answered];
            TInNamespace InA(Pair.A);
            TSocket Requester(UdpSocket(Case.Family, 0));
            sockaddr_storage To{};
            socklen_t Length;
            if (Case.Family == AF_INET) {
                auto* In4 = reinterpret_cast<sockaddr_in*>(&To);
                In4->sin_family = AF_INET;
                In4->sin_port = htons(Port);
                inet_pton(AF_INET, Case.Address, &In4->sin_addr);
                Length = sizeof *In4;
            } else {
                auto* In6 = reinterpret_cast<sockaddr_in6*>(&To);
                In6->sin6_family = AF_INET6;
                In6->sin6_port = htons(Port);
                inet_pton(AF_INET6, Case.Address, &In6->sin6_addr);
                Length = sizeof *In6;
            }
            const uint8_t Request[5] = {0, Stamp[0], Stamp[1], Stamp[2], Stamp[3]};
            sendto(Requester.Fd, Request, sizeof Request, 0, reinterpret_cast<sockaddr*>(&To),
                   Length);
            const bool Replied = Readable(Requester.Fd, 200);
            return Replied && First.Counts().Of[TOutcome::Answered] == Before + 1;
        };
        // The kernel's notice comes a moment after the change, later on a loaded
        // machine: tries paced over up to 5 s rather than as fast as answers come.
        const auto Becomes = [&](bool Wanted) {
            for (int Try = 0; Try < 100; ++Try) {
                if (Answered() == Wanted) return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            return false;
        };
        const std::string Ip = "ip -n " + Pair.B + (Case.Family == AF_INET6 ? " -6" : "");
        EXPECT_TRUE(Becomes(true));
        ASSERT_TRUE(Shell(Ip + " addr del " + Case.Address +
                          (Case.Family == AF_INET ? "/24" : "/64") + " dev " + Pair.LinkB));
        EXPECT_TRUE(Becomes(false)) << "still answered as a removed address";
        EXPECT_FALSE(Answered());
        ASSERT_TRUE(Shell(Ip + " addr add " + Case.Added + " dev " + Pair.LinkB));
        EXPECT_TRUE(Becomes(true)) << "not answered once added back";
    }
}

// The refusal must name the interface and must not disturb the program already there.
TEST_F(AttachTest, SecondInstanceOnOneInterfaceIsRefused) {
    ASSERT_FALSE(First.Attach(Pair.LinkB));
    TInKernelResponder Second;
    const TInKernelError Error = Second.Attach(Pair.LinkB);
    EXPECT_EQ(Error.Failure, TInKernelFailure::HeldByOther) << Error.Text;
    EXPECT_NE(Error.Text.find(Pair.LinkB), std::string::npos) << Error.Text;
    EXPECT_TRUE(TInKernelResponder::ProgramAttached(Pair.LinkB)) << "the first keeps answering";
}

TEST_F(AttachTest, ProgramLeftUnderItsNameIsReplacedAnyOtherIsRefused) {
    // The kernel keeps at most 15 characters of a program's name; both names used in this test
    // fit, with 14 and 12.
    ASSERT_EQ(LeaveProgram(Pair.LinkB, "ravelto_answer"), 0);
    EXPECT_FALSE(First.Attach(Pair.LinkB)) << "a left program of its name is replaced";
    EXPECT_TRUE(TInKernelResponder::ProgramAttached(Pair.LinkB));
    First.DetachAll();
    // Replacing must not mean restoring: after detaching, the earlier program does not come back.
    EXPECT_FALSE(TInKernelResponder::ProgramAttached(Pair.LinkB)) << "and none is left after";

    // lo has had no program so far in this test, so only the foreign name can be the reason for
    // the refusal, and the message must say that name.
    ASSERT_EQ(LeaveProgram("lo", "someone_else"), 0);
    const TInKernelError Error = First.Attach("lo");
    EXPECT_EQ(Error.Failure, TInKernelFailure::Occupied) << Error.Text;
    EXPECT_NE(Error.Text.find("someone_else"), std::string::npos) << Error.Text;
}

TEST_F(AttachTest, NoSuchInterfaceIsSaid) {
    // The name that was asked for must appear in the message, so that a mistyped interface is easy
    // to spot.
    const TInKernelError Error = First.Attach("nosuch" + Pair.Tag);
    EXPECT_EQ(Error.Failure, TInKernelFailure::NoInterface);
    EXPECT_NE(Error.Text.find("nosuch" + Pair.Tag), std::string::npos) << Error.Text;
}

TEST(InKernelPrivilegeTest, WithoutCapabilitiesLoadingFailsAsNoPrivilege) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to an unprivileged user";
    // Giving up root cannot be undone, so it is done in a child and later tests keep their
    // privileges. The child reports through its exit status, since its assertions would not reach
    // this process.
    const pid_t Child = fork();
    ASSERT_GE(Child, 0);
    // The group is changed before the user, because without uid 0 the process may no longer change
    // it. _exit skips the exit handlers and buffered output inherited from the parent.
    if (Child == 0) {
        // Leaving uid 0 for good drops every capability.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(3);
        TInKernelResponder Responder;
        const TInKernelError Error = Responder.Load();
        _exit(Error.Failure == TInKernelFailure::NoPrivilege ? 0 : 1);
    }
    int Status = 0;
    ASSERT_EQ(waitpid(Child, &Status, 0), Child);
    // A child killed by a signal has no exit status to read, so that is ruled out first.
    ASSERT_TRUE(WIFEXITED(Status));
    EXPECT_EQ(WEXITSTATUS(Status), 0) << "1: another failure than no privilege, 3: setresuid";
}

}  // namespace
}  // namespace ravelto::test
