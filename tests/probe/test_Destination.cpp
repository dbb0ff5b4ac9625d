// SPDX-License-Identifier: MIT
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "probe/Destination.h"
#include "probe/Quoting.h"

namespace ravelto {
namespace {

TEST(DestinationTest, AddressesInTheirPlainFormOrHostNamesAsGiven) {
    const struct {
        const char* Text;
        std::optional<std::string> Taken;
        bool Address;
    } Cases[] = {
        {"127.0.0.1", "127.0.0.1", true},
        {"127.000.000.001", "127.0.0.1", true},
        {"010.0.0.8", "10.0.0.8", true},  // decimal, where the resolver reads octal
        {"0177.0.0.2", "177.0.0.2", true},
        {"::1", "::1", true},
        {"2001:DB8:0:0::01", "2001:db8::1", true},
        {"::ffff:10.0.0.1", "10.0.0.1", true},  // an IPv4 address, written as IPv6
        {"fe80::1%1", "fe80::1%1", true},
        {"fe80::1%lo", "fe80::1%1", true},
        {"peer-1.example.org", "peer-1.example.org", false},
        {"localhost.", "localhost.", false},
        {"a1.b2.c3x", "a1.b2.c3x", false},
        {"1e3", "1e3", false},
        // The last part all digits: an address or nothing, never looked up.
        {"127.1", std::nullopt, false},
        {"127.4", std::nullopt, false},
        {"1.2.3", std::nullopt, false},
        {"256.1.1.1", std::nullopt, false},
        {"127.0.0.256", std::nullopt, false},
        {"1.2.3.4.5", std::nullopt, false},
        {"127.0.0.1.", std::nullopt, false},
        {"0x7f.0.0.1", std::nullopt, false},
        {"0x7f.1", std::nullopt, false},
        {"host.example.123", std::nullopt, false},
        {"-1.2.3.4", std::nullopt, false},
        // Forms the resolver reads as an address without a digit at the end.
        {"0x7f000001", std::nullopt, false},
        {"0x7f.0.0.0x1", std::nullopt, false},
        {"..1.2", std::nullopt, false},
        {"a..b", std::nullopt, false},
        {".a", std::nullopt, false},
        {"127.0.0.1 x", std::nullopt, false},
        {"127.0.0.1\n", std::nullopt, false},
        {"host_name", std::nullopt, false},
        {"caf\xc3\xa9", std::nullopt, false},
        {"", std::nullopt, false},
        {"::1::2", std::nullopt, false},
        {"[::1]", std::nullopt, false},
        {"::1%", std::nullopt, false},
        {"fe80::1%no-such-interface", std::nullopt, false},
        {"fe80::1%4000000000", std::nullopt, false},  // an index no interface has
        {":", std::nullopt, false},
        {"1.2.3.4:7", std::nullopt, false},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Quoted(Case.Text));
        const auto Host = ParseHost(Case.Text);
        ASSERT_EQ(Host.has_value(), Case.Taken.has_value());
        if (!Host) continue;
        EXPECT_EQ(Host->Text, *Case.Taken);
        EXPECT_EQ(Host->Address.has_value(), Case.Address);
        if (Host->Address) {
            EXPECT_EQ(Host->Address->AddressText(), *Case.Taken);
        }
    }
}

TEST(DestinationTest, NamesAreBoundedAsTheResolverBoundsThem) {
    const std::string Label(63, 'h');
    // Three labels of 63, three dots and a last label of 61 make 189 + 3 + 61 = 253 characters.
    const std::string Longest = Label + "." + Label + "." + Label + "." + std::string(61, 'h');
    ASSERT_EQ(Longest.size(), 253u);
    EXPECT_TRUE(ParseHost(Longest));
    // A final dot doesn't count towards the 253.
    EXPECT_TRUE(ParseHost(Longest + "."));
    // The last label would have 62 characters, which is allowed, so only the total of 254 can be
    // the reason to refuse.
    EXPECT_FALSE(ParseHost(Longest + "h"));
    // Only 72 characters in all, refused because its first label is one over 63.
    EXPECT_FALSE(ParseHost(std::string(64, 'h') + ".example"));
}

TEST(DestinationTest, AddressesThatFanOutOrCannotBeSentToCannotBeMeasured) {
    const auto Address = [](const char* Text) {
        const auto Host = ParseHost(Text);
        EXPECT_TRUE(Host && Host->Address) << Text;
        return Host && Host->Address ? *Host->Address : TEndpoint();
    };
    const std::vector<uint32_t> Local = {inet_addr("192.168.7.255")};
    const struct {
        const char* Text;
        const char* Why;  // empty: measurable
    } Cases[] = {
        {"0.0.0.0", "0.0.0.0, which cannot be sent to"},
        {"255.255.255.255", "a broadcast address"},
        {"192.168.7.255", "a broadcast address"},
        {"224.0.0.1", "a multicast group"},
        {"239.255.255.255", "a multicast group"},
        {"::", "::, which cannot be sent to"},
        {"ff02::1", "a multicast group"},
        {"ff05::2", "a multicast group"},
        {"::ffff:224.0.0.1", "a multicast group"},
        {"127.0.0.1", ""},
        {"192.168.7.254", ""},
        {"192.168.8.255", ""},
        {"223.255.255.255", ""},
        {"240.0.0.1", ""},
        {"::1", ""},
        {"fe80::1%1", ""},
        {"fe80::1", "a link-local address without its interface: add %IFACE"},
        {"febf:ffff::1", "a link-local address without its interface"},
        {"fec0::1", ""},
        {"feff::1", ""},
    };
    for (const auto& Case : Cases) {
        const std::string Why = WhyNotMeasurable(Address(Case.Text), Local);
        if (*Case.Why == '\0')
            EXPECT_EQ(Why, "") << Case.Text;
        else
            EXPECT_EQ(Why.rfind(Case.Why, 0), 0u) << Case.Text << ": " << Why;
    }
    EXPECT_NE(WhyNotMeasurable(TEndpoint(), Local), "");
    // Where the interfaces could not be listed, no IPv4 address but loopback
    // can be told from a broadcast one: refused rather than let by.
    const std::vector<uint32_t> Unknown = {htonl(INADDR_ANY)};
    for (const char* Text : {"10.77.0.255", "192.168.7.254"})
        EXPECT_EQ(WhyNotMeasurable(Address(Text), Unknown).rfind("perhaps a broadcast address", 0),
                  0u)
            << Text;
    for (const char* Text : {"127.0.0.1", "127.255.255.255", "::1"})
        EXPECT_EQ(WhyNotMeasurable(Address(Text), Unknown), "") << Text;
}

TEST(DestinationTest, HostAndPortWithIpv6InBrackets) {
    const struct {
        const char* Text;
        const char* Host;  // empty: refused
        uint16_t Port;
        // A fragment that may stand anywhere in the reason; unused on accepted rows.
        const char* WhyPart;
    } Cases[] = {
        {"127.0.0.1:7", "127.0.0.1", 7, ""},
        {"010.0.0.1:07000", "10.0.0.1", 7000, ""},
        {"[::1]:7000", "::1", 7000, ""},
        {"[2001:db8::1]:65535", "2001:db8::1", 65535, ""},
        {"peer.example:9", "peer.example", 9, ""},
        {"127.0.0.1", "", 0, "is not HOST:PORT"},
        {":7", "", 0, "is not HOST:PORT"},
        {"::1:7", "", 0, "goes in brackets"},
        {"2001:db8::1:7000", "", 0, "goes in brackets"},
        {"[::1]", "", 0, "is not [IPV6]:PORT"},
        {"[::1]7000", "", 0, "is not [IPV6]:PORT"},
        {"[::1:7000", "", 0, "is not [IPV6]:PORT"},
        {"[127.0.0.1]:7", "", 0, "no IPv6 address"},
        {"[]:7", "", 0, "no IPv6 address"},
        {"127.0.0.1:0", "", 0, "not a number from 1 to 65535"},
        {"[::1]:65536", "", 0, "not a number from 1 to 65535"},
        {"127.0.0.1: 7", "", 0, "port, \" 7\","},
        {"1.2.3:7", "", 0, "has a host, \"1.2.3\", that is neither"},
        {"224.0.0.1:7", "", 0, "that is a multicast group"},
        {"[ff02::1]:7", "", 0, "that is a multicast group"},
        {"[::]:7", "", 0, "that is ::, which cannot be sent to"},
        {"0.0.0.0:7", "", 0, "that is 0.0.0.0, which cannot"},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Text);
        std::string Why;
        // The list of local broadcast addresses is empty, so the refusals in this table come from
        // the text and the fixed address ranges alone.
        const auto Parsed = ParseHostPort(Case.Text, {}, Why);
        ASSERT_EQ(Parsed.has_value(), *Case.Host != '\0') << Why;
        if (Parsed) {
            EXPECT_EQ(Parsed->Host.Text, Case.Host);
            EXPECT_EQ(Parsed->Port, Case.Port);
        } else {
            EXPECT_NE(Why.find(Case.WhyPart), std::string::npos) << Why;
        }
    }
}

TEST(DestinationTest, ALocalBroadcastAddressIsRefusedWhereTheCallerKnowsIt) {
    const std::vector<uint32_t> Local = {inet_addr("10.77.0.255")};
    std::string Why;
    EXPECT_TRUE(ParseDestination("10.77.0.255", {}, Why));
    EXPECT_FALSE(ParseDestination("10.77.0.255", Local, Why));
    // The full sentence is fixed here, where the table of unmeasurable addresses checks only its
    // beginning.
    EXPECT_EQ(Why, "is a broadcast address: every host on the network would answer one request");
    // The list must reach the host check through the HOST:PORT form as well.
    EXPECT_FALSE(ParseHostPort("10.77.0.255:7", Local, Why));
    // The neighbouring address passes, so the whole address is compared and not just its network
    // part.
    EXPECT_TRUE(ParseDestination("10.77.0.254", Local, Why));
}

}  // namespace
}  // namespace ravelto
