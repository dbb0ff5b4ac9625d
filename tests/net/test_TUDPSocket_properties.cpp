// SPDX-License-Identifier: MIT
// TUDPSocket's text properties: one table of texts per conversion rule, and
// bad input on every text setter.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "net/Unit_TUDPSocket_version_110.h"
#include "test_TUDPSocket_support.h"
#include "tests/support/FakeHostLookup.h"

namespace ravelto {
namespace {

using namespace std::string_literals;
using test::E;
using test::H;
using test::S;
using test::TLines;
using test::TReportLog;

// A text property with its own failure report.
struct TTextProperty {
    // Used in the failure trace, so that a failing table row names its property.
    const char* Name;
    // Takes a pointer to a member function; std::function then expects the component as its first
    // argument.
    std::function<void(TUDPSocket&, const std::string&)> Set;
    std::function<std::string(TUDPSocket&)> Get;
    std::string SetSucceeded;  // empty for the port properties, which report no success
    std::string SetFailed;
};

// Ports share one rule: decimal text, low 16 bits kept, the empty text read as 0. The list is
// built on the first call and shared by reference afterwards.
const std::vector<TTextProperty>& PortProperties() {
    static const std::vector<TTextProperty> properties{
        {"InterfacePort", &TUDPSocket::SetInterfacePort, &TUDPSocket::InterfacePort, "",
         E("Set Local Interface Port failed")},
        {"DestPort", &TUDPSocket::SetDestPort, &TUDPSocket::DestPort, "",
         E("Set Destination Port failed")},
        {"MulticastSendPort", &TUDPSocket::SetMulticastSendPort, &TUDPSocket::MulticastSendPort, "",
         E("Set Multicast Send Port failed")},
    };
    return properties;
}

const std::vector<TTextProperty>& InterfaceAddressProperties() {
    static const std::vector<TTextProperty> properties{
        {"InterfaceAddress", &TUDPSocket::SetInterfaceAddress, &TUDPSocket::InterfaceAddress,
         S("Set Local Interface Address succeeded"), E("Set Local Interface Address failed")},
        {"MulticastSendInterfaceAddress", &TUDPSocket::SetMulticastSendInterfaceAddress,
         &TUDPSocket::MulticastSendInterfaceAddress,
         S("Set Multicast Send Interface Address succeeded"),
         E("Set Multicast Send Interface Address failed")},
        {"MulticastReceiveInterfaceAddress", &TUDPSocket::SetMulticastReceiveInterfaceAddress,
         &TUDPSocket::MulticastReceiveInterfaceAddress,
         S("Set Multicast Receive Interface Address succeeded"),
         E("Set Multicast Receive Interface Address failed")},
    };
    return properties;
}

// These resolve in the same way as the interface addresses, except that the empty text is refused
// with the failure report.
const std::vector<TTextProperty>& ResolvingAddressProperties() {
    static const std::vector<TTextProperty> properties{
        {"DestAddress", &TUDPSocket::SetDestAddress, &TUDPSocket::DestAddress,
         S("Set Destination Address succeeded"), E("Set Destination Address failed")},
        {"MulticastSendAddress", &TUDPSocket::SetMulticastSendAddress,
         &TUDPSocket::MulticastSendAddress, S("Set Multicast Send Address succeeded"),
         E("Set Multicast Send Address failed")},
        {"MulticastReceiveAddress", &TUDPSocket::SetMulticastReceiveAddress,
         &TUDPSocket::MulticastReceiveAddress, S("Set Multicast Receive Address succeeded"),
         E("Set Multicast Receive Address failed")},
    };
    return properties;
}

// The success entry holds a hint on purpose: CheckTable works on a closed component, where the
// number is stored but there is no socket to set it on.
const TTextProperty kTTL{"MulticastSendTTL", &TUDPSocket::SetMulticastSendTTL,
                         &TUDPSocket::MulticastSendTTL,
                         H("Set Multicast Send TTL (winsock) not possible"),
                         E("Set Multicast Send TTL (conversion) failed")};

// A text and what the property reads afterwards; kKept: the setter failed and
// the previous value stayed.
struct TTextCase {
    std::string Text;
    // The text the getter gives, which may differ from the one set: "70000" reads back as "4464"
    // on a port.
    std::string Expected;
};
// Cannot be mistaken for a real result, since the properties read back as numbers or dotted
// addresses.
const std::string kKept = "<kept>";

// Sets Previous, then each text in turn on a fresh component, and compares the
// value read back and the setter's reports whole.
void CheckTable(const TTextProperty& Property, const std::string& Previous,
                const std::string& PreviousRead, const std::vector<TTextCase>& Cases,
                bool SilentEmpty) {
    for (const auto& c : Cases) {
        // Cut to 40 characters because one of the names is over 100000 bytes long.
        SCOPED_TRACE(std::string(Property.Name) + " <- \"" + c.Text.substr(0, 40) + "\"");
        TUDPSocket component;
        TReportLog log;
        log.Attach(component);
        Property.Set(component, Previous);
        // A fatal failure here leaves CheckTable only; the calling test goes on with its next
        // property.
        ASSERT_EQ(Property.Get(component), PreviousRead);
        log.Take();

        EXPECT_NO_THROW(Property.Set(component, c.Text));
        // Stays empty when the setter should be silent: for an accepted empty text under
        // SilentEmpty, and for ports, which have no success report. A refused text expects exactly
        // the failure line, and the refusal is tested first. So "300" on the TTL expects its hint,
        // and "70000" on a port expects nothing.
        TLines expected;
        if (c.Expected == kKept)
            expected = {Property.SetFailed};
        else if (!(SilentEmpty && c.Text.empty()) && !Property.SetSucceeded.empty())
            expected = {Property.SetSucceeded};
        // Compared before the getter runs, because many getters raise reports of their own.
        EXPECT_EQ(log.Take(), expected);
        EXPECT_EQ(Property.Get(component), c.Expected == kKept ? PreviousRead : c.Expected);
    }
}

TEST(TUDPSocketText, PortTextsStoreTheLow16BitsOfADecimalNumber) {
    // The text must be a whole signed 32-bit number, of which the low 16 bits are stored. 70000 -
    // 65536 gives 4464, -1 gives 65535, and -2147483648 (0x80000000) gives 0, while 2147483648 no
    // longer fits and is refused. A leading blank or plus sign is accepted; trailing characters
    // and hexadecimal forms are not.
    const std::vector<TTextCase> cases{
        {"", "0"},
        {"0", "0"},
        {"7", "7"},
        {"65535", "65535"},
        {"65536", "0"},
        {"70000", "4464"},
        {"-1", "65535"},
        {" 7", "7"},
        {"+7", "7"},
        {"-2147483648", "0"},
        {"2147483647", "65535"},
        {"7 ", kKept},
        {"12a", kKept},
        {"abc", kKept},
        {"2147483648", kKept},
        {"-2147483649", kKept},
        {"-", kKept},
        {" ", kKept},
        {"0x10", kKept},
        {"$10", kKept},
        {"x10", kKept},
        {"1.5", kKept},
        {"7\0"s, kKept},
    };
    // "1234" is none of the expected results, so a kept value cannot pass for a stored one.
    for (const auto& property : PortProperties()) CheckTable(property, "1234", "1234", cases, true);
}

TEST(TUDPSocketText, TTLTextsStoreTheWholeSignedNumber) {
    // Reads numbers as the ports do but without cutting them to 16 bits or checking a TTL range,
    // so 300 and -5 are stored as they are. The empty text is refused here, where a port would
    // take it as 0.
    const std::vector<TTextCase> cases{
        {"0", "0"},
        {"1", "1"},
        {"-5", "-5"},
        {"300", "300"},
        {" 7", "7"},
        {"+7", "7"},
        {"2147483647", "2147483647"},
        {"-2147483648", "-2147483648"},
        {"", kKept},
        {"7 ", kKept},
        {"12a", kKept},
        {"2147483648", kKept},
        {"0x10", kKept},
        {"$10", kKept},
    };
    CheckTable(kTTL, "12", "12", cases, false);
}

TEST(TUDPSocketText, TTLStartsAt255) {
    TUDPSocket component;
    // Read on a component that was never opened, so this is the stored starting value.
    EXPECT_EQ(component.MulticastSendTTL(), "255");
}

// Names from /etc/hosts or under .invalid only, through a fake lookup that asks
// no name server.
// A label longer than 63 bytes cannot even be asked.
const std::string kLongName = std::string(100000, 'x') + ".invalid";

TEST(TUDPSocketText, InterfaceAddressTextsResolveAndTheEmptyTextMeansAnyInterface) {
    // Has to stay in scope for the whole loop, because the setters look names up at the moment
    // they are called.
    test::TFakeHostLookup lookup;
    // The all-ones address is listed because inet_addr gives the same value for a failure. The s
    // suffix keeps the bytes after the zero byte; without it the text would end there and be a
    // valid 127.0.0.1.
    const std::vector<TTextCase> cases{
        {"", "0.0.0.0"},
        {"255.255.255.255", "255.255.255.255"},
        {"10.1.2.3", "10.1.2.3"},
        {"localhost", "127.0.0.1"},
        {"no-such-host.invalid", kKept},
        {"127.0.0.1\0junk"s, kKept},
        {kLongName, kKept},
        {"\xc3\xbc\xff.invalid", kKept},
    };
    for (const auto& property : InterfaceAddressProperties())
        CheckTable(property, "10.9.8.7", "10.9.8.7", cases, true);
}

TEST(TUDPSocketText, ResolvingAddressTextsHaveNoEmptyTextRule) {
    test::TFakeHostLookup lookup;
    const std::vector<TTextCase> cases{
        {"", kKept},
        {"255.255.255.255", "255.255.255.255"},
        {"10.1.2.3", "10.1.2.3"},
        {"localhost", "127.0.0.1"},
        {"no-such-host.invalid", kKept},
        {"127.0.0.1\0junk"s, kKept},
        {kLongName, kKept},
        {"\xc3\xbc\xff.invalid", kKept},
    };
    // The last argument has no effect on this table: its empty text is a refusal, and CheckTable
    // tests for that first.
    for (const auto& property : ResolvingAddressProperties())
        CheckTable(property, "10.9.8.7", "10.9.8.7", cases, false);
}

TEST(TUDPSocketComponent, ValuesAtConstructionReadBackWithTheirReports) {
    TUDPSocket component;
    TReportLog log;
    log.Attach(component);
    struct TRead {
        const char* Name;
        std::function<std::string(TUDPSocket&)> Get;
        std::string Value;
        TLines Reports;
    };
    // Reading the interface address takes two steps. The first needs a socket and gives a hint on
    // a closed component; the second still succeeds, so the stored address is returned. The port
    // reads marked with an empty list raise nothing at all.
    const TRead reads[] = {
        {"InterfaceAddress",
         &TUDPSocket::InterfaceAddress,
         "0.0.0.0",
         {H("Get Local Interface Address, part 1 not possible"),
          S("Get Local Interface Address, part 2 succeeded")}},
        {"InterfacePort",
         &TUDPSocket::InterfacePort,
         "0",
         {H("Get Local Interface Port not possible")}},
        {"SourceAddress",
         &TUDPSocket::SourceAddress,
         "0.0.0.0",
         {S("Get Source Address succeeded")}},
        {"SourcePort", &TUDPSocket::SourcePort, "0", {}},
        {"DestAddress",
         &TUDPSocket::DestAddress,
         "0.0.0.0",
         {S("Get Destination Address succeeded")}},
        {"DestPort", &TUDPSocket::DestPort, "0", {}},
        {"MulticastSendInterfaceAddress",
         &TUDPSocket::MulticastSendInterfaceAddress,
         "0.0.0.0",
         {S("Get Multicast Send Interface Address succeeded")}},
        {"MulticastReceiveInterfaceAddress",
         &TUDPSocket::MulticastReceiveInterfaceAddress,
         "0.0.0.0",
         {S("Get Multicast Receive Interface Address succeeded")}},
        {"MulticastSendAddress",
         &TUDPSocket::MulticastSendAddress,
         "0.0.0.0",
         {S("Get Multicast Send Address succeeded")}},
        {"MulticastSendPort", &TUDPSocket::MulticastSendPort, "0", {}},
        {"MulticastSendTTL",
         &TUDPSocket::MulticastSendTTL,
         "255",
         {H("Get Multicast Send TTL (winsock) not possible")}},
        {"MulticastReceiveAddress",
         &TUDPSocket::MulticastReceiveAddress,
         "0.0.0.0",
         {S("Get Multicast Receive Address succeeded")}},
    };
    for (const auto& r : reads) {
        SCOPED_TRACE(r.Name);
        EXPECT_EQ(r.Get(component), r.Value);
        EXPECT_EQ(log.Take(), r.Reports);
    }
    // Multicast loopback is the one flag of these six that starts as true. The reports of these
    // reads are not compared.
    EXPECT_TRUE(component.MulticastLoopbackEnabled());
    EXPECT_FALSE(component.Broadcast());
    EXPECT_FALSE(component.Blocking());
    EXPECT_FALSE(component.ReUse());
    EXPECT_FALSE(component.MulticastSendingEnabled());
    EXPECT_FALSE(component.MulticastReceivingEnabled());
    EXPECT_EQ(component.Capabilities(), TUDPSocketCapabilities{});
}

// Tells the test when it is destroyed by setting the caller's flag, which therefore has to outlive
// the object.
class TWatchedSocket : public TUDPSocket {
  public:
    TWatchedSocket(TComponent* AOwner, bool& Freed) : TUDPSocket(AOwner), FFreed(Freed) {}
    ~TWatchedSocket() override { FFreed = true; }

  private:
    bool& FFreed;
};

TEST(TUDPSocketComponent, AnOwnerFreesTheComponentsItOwns) {
    bool freed = false;
    {
        TComponent owner(nullptr);
        // No pointer is kept and nothing is deleted here: the owner is expected to free the
        // component at the end of this block.
        new TWatchedSocket(&owner, freed);
        EXPECT_EQ(owner.ComponentCount(), 1);
    }
    EXPECT_TRUE(freed);

    TComponent owner(nullptr);
    freed = false;
    // Deleting by hand must also take the component off the owner's list. If it stayed there, the
    // owner would free it a second time at the end of the test.
    delete new TWatchedSocket(&owner, freed);
    EXPECT_TRUE(freed);
    EXPECT_EQ(owner.ComponentCount(), 0);
}

TEST(TUDPSocketComponent, NumericPropertiesAreReadAndWrittenWithoutReport) {
    TUDPSocket component;
    TReportLog log;
    log.Attach(component);
    // The number holds the address in network order: on a little-endian machine its bytes lie in
    // memory as 7F 00 00 01, which the text property shows as 127.0.0.1.
    component.SetDestAddress_uint32(0x0100007Fu);
    component.SetDestPort_uint16(65535);
    component.SetMulticastSendingEnabled(true);
    component.SetMulticastReceivingEnabled(true);
    EXPECT_EQ(component.DestAddress_uint32(), 0x0100007Fu);
    EXPECT_EQ(component.DestPort_uint16(), 65535);
    EXPECT_EQ(component.SourceAddress_uint32(), 0u);
    EXPECT_EQ(component.SourcePort_uint16(), 0);
    EXPECT_TRUE(component.MulticastSendingEnabled());
    EXPECT_TRUE(component.MulticastReceivingEnabled());
    // Checked before the text reads below, because DestAddress raises a success report.
    EXPECT_EQ(log.Take(), TLines{});
    EXPECT_EQ(component.DestAddress(), "127.0.0.1");
    EXPECT_EQ(component.DestPort(), "65535");
}

// Texts that every rule refuses without asking a name server.
std::vector<std::string> BadTexts() {
    // The empty text is left out because ports and interface addresses accept it. Two literals are
    // split after the zero byte for a reason: written in one piece, "\07" and "\012" would be read
    // as single octal escapes and the zero byte would vanish.
    return {
        std::string(100000, '9'),
        std::string(100000, ' '),
        kLongName,
        std::string(100000, '\xff'),
        "\0"s,
        "7\0"
        "7"s,
        "\0"
        "127.0.0.1"s,
        "\xc3\xbc.invalid",
        "\xef\xbc\x97.invalid",  // a full-width digit
        "\x80\xfe\xff.invalid",
    };
}

// The parameter says whether the component is open while the bad texts are set.
class TUDPSocketBadInput : public ::testing::TestWithParam<bool> {};

TEST_P(TUDPSocketBadInput, EveryTextSetterRefusesAndKeepsItsValue) {
    const bool open = GetParam();
    test::TFakeHostLookup lookup;
    test::TSocketLibraryStarted library;
    ASSERT_TRUE(library.Started());

    std::vector<std::pair<TTextProperty, std::string>> properties;  // with a previous value
    for (const auto& p : PortProperties()) properties.push_back({p, "1234"});
    for (const auto& p : InterfaceAddressProperties()) properties.push_back({p, "127.0.0.1"});
    for (const auto& p : ResolvingAddressProperties()) properties.push_back({p, "10.9.8.7"});
    properties.push_back({kTTL, "12"});

    TUDPSocket component;
    TReportLog log;
    log.Attach(component);
    for (const auto& [property, previous] : properties) property.Set(component, previous);
    // Replaces the "1234" set by the loop, so that Open gets a free port and cannot collide with
    // another program.
    component.SetInterfacePort("0");
    component.SetInterfaceAddress("127.0.0.1");
    if (open) {
        ASSERT_TRUE(component.Open());
    }
    // Read after Open, because an open component gives its real port instead of the stored "0".
    // Entries share their index with properties.
    std::vector<std::string> before;
    for (const auto& [property, previous] : properties) before.push_back(property.Get(component));
    log.Take();

    for (const auto& text : BadTexts()) {
        for (size_t i = 0; i < properties.size(); ++i) {
            const auto& property = properties[i].first;
            SCOPED_TRACE(std::string(property.Name) + " <- " + std::to_string(text.size()) +
                         " bytes: " + text.substr(0, 20));
            EXPECT_NO_THROW(property.Set(component, text));
            // Exactly one failure line is expected in both states, so a refused text must not lead
            // to a socket report when the component is open.
            EXPECT_EQ(log.Take(), TLines{property.SetFailed});
            // The comparison sits inside the no-throw check so that a getter that throws is
            // reported as a failure of this row.
            EXPECT_NO_THROW(EXPECT_EQ(property.Get(component), before[i]));
            // Drops the getter's own reports before the next setter is tried.
            log.Take();
        }
    }
    component.Close();
}

INSTANTIATE_TEST_SUITE_P(ClosedAndOpen, TUDPSocketBadInput, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Open" : "Closed"; });

}  // namespace
}  // namespace ravelto
