// SPDX-License-Identifier: MIT
// The fleet's members from DNS and the host among them: --mesh.dns as written,
// answer messages built here byte by byte (compressed names, the additional
// section, TTLs, damage), and the member that is this host.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "exporter/mesh/Mesh.h"
#include "exporter/mesh/MeshDns.h"

namespace ravelto {
namespace {

// An answer message for one question, records appended by the helpers.
class TAnswer {
  public:
    TAnswer(const std::string& Name, uint16_t Type) {
        Bytes = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0};
        Label(Name);
        Short(Type);
        Short(1);
    }
    // Owner is written in full, or as a pointer to the question's name (offset 12).
    void Record(bool InAdditional, const std::string& Owner, uint16_t Type, uint32_t Ttl,
                const std::vector<uint8_t>& Data) {
        if (Owner.empty()) {
            Bytes.push_back(0xc0);
            Bytes.push_back(12);
        } else {
            Label(Owner);
        }
        Short(Type);
        Short(1);
        for (int Shift = 24; Shift >= 0; Shift -= 8) Bytes.push_back(uint8_t(Ttl >> Shift));
        Short(static_cast<uint16_t>(Data.size()));
        Bytes.insert(Bytes.end(), Data.begin(), Data.end());
        ++Bytes[InAdditional ? 11 : 7];
    }
    static std::vector<uint8_t> Srv(uint16_t Port, const std::string& Target) {
        TAnswer Data("", 0);
        std::vector<uint8_t> Out = {0, 10, 0, 5, uint8_t(Port >> 8), uint8_t(Port)};
        Data.Bytes.clear();
        Data.Label(Target);
        Out.insert(Out.end(), Data.Bytes.begin(), Data.Bytes.end());
        return Out;
    }
    std::vector<uint8_t> Bytes;

  private:
    void Short(uint16_t Value) {
        Bytes.push_back(uint8_t(Value >> 8));
        Bytes.push_back(uint8_t(Value));
    }
    void Label(const std::string& Name) {
        size_t At = 0;
        while (At < Name.size()) {
            const size_t Dot = Name.find('.', At);
            const size_t End = Dot == std::string::npos ? Name.size() : Dot;
            Bytes.push_back(uint8_t(End - At));
            Bytes.insert(Bytes.end(), Name.begin() + At, Name.begin() + End);
            At = End + 1;
        }
        Bytes.push_back(0);
    }
};

TEST(MeshDns, SourcesAsWritten) {
    struct TCase {
        const char* Text;
        bool Good;
        TDnsSource Source;
        const char* Error;
    };
    const std::vector<TCase> Cases = {
        {"fleet.example:47000", true, {"", "fleet.example", 47000, false}, ""},
        {"r1=fleet.example:47000", true, {"r1", "fleet.example", 47000, false}, ""},
        {"srv+_ravelto._udp.mesh.svc.cluster.local",
         true,
         {"", "_ravelto._udp.mesh.svc.cluster.local", 0, true},
         ""},
        {"zone-a=srv+_r._udp.example", true, {"zone-a", "_r._udp.example", 0, true}, ""},
        {"fleet.example", false, {}, "NAME:PORT"},
        {"fleet.example:0", false, {}, "NAME:PORT"},
        {"fleet.example:70000", false, {}, "NAME:PORT"},
        {"=fleet.example:1", false, {}, "group before ="},
        {"a=fleet..example:1", false, {}, "not a DNS name"},
        {"a=srv+", false, {}, "not a DNS name"},
        {"fl eet:1", false, {}, "not a DNS name"},
        {"a=.example:1", false, {}, "not a DNS name"},
    };
    for (const TCase& Case : Cases) {
        std::string Error;
        const auto Source = ParseDnsSource(Case.Text, Error);
        ASSERT_EQ(Source.has_value(), Case.Good) << Case.Text << ": " << Error;
        if (Case.Good) {
            EXPECT_EQ(*Source, Case.Source) << Case.Text;
        } else {
            EXPECT_NE(Error.find(Case.Error), std::string::npos) << Case.Text << ": " << Error;
        }
    }
}

TEST(MeshDns, AddressesOfBothFamiliesWithTheLeastTtl) {
    TAnswer Answer("fleet.example", 1);
    Answer.Record(false, "", 1, 30, {10, 0, 0, 1});
    Answer.Record(false, "Fleet.Example", 1, 5, {10, 0, 0, 2});
    Answer.Record(false, "", 28, 60, {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3});
    // A CNAME and an A record of the wrong size are not addresses.
    Answer.Record(false, "", 5, 1, {0});
    Answer.Record(false, "", 1, 1, {10, 0, 0});
    std::string Error;
    const auto Records = ParseDnsAnswer(Answer.Bytes.data(), Answer.Bytes.size(), Error);
    ASSERT_TRUE(Records) << Error;
    const std::vector<std::pair<std::string, std::string>> Expected = {
        {"fleet.example", "10.0.0.1"}, {"fleet.example", "10.0.0.2"}, {"fleet.example", "fd00::3"}};
    EXPECT_EQ(Records->Addresses, Expected);
    EXPECT_EQ(Records->LeastTtl, 5u);
    EXPECT_TRUE(Records->Services.empty());
}

TEST(MeshDns, ServicesWithTheirAddressesFromTheAdditionalSection) {
    TAnswer Answer("_r._udp.example", 33);
    Answer.Record(false, "", 33, 20, TAnswer::Srv(47001, "node1.example"));
    Answer.Record(false, "", 33, 20, TAnswer::Srv(47002, "Node2.Example."));
    // "." is no such service; port 0 measures nothing.
    Answer.Record(false, "", 33, 20, TAnswer::Srv(47003, ""));
    Answer.Record(false, "", 33, 20, TAnswer::Srv(0, "node4.example"));
    Answer.Record(true, "node1.example", 1, 7, {10, 0, 0, 1});
    std::string Error;
    const auto Records = ParseDnsAnswer(Answer.Bytes.data(), Answer.Bytes.size(), Error);
    ASSERT_TRUE(Records) << Error;
    ASSERT_EQ(Records->Services.size(), 2u);
    EXPECT_EQ(Records->Services[0].Target, "node1.example");
    EXPECT_EQ(Records->Services[0].Port, 47001);
    EXPECT_EQ(Records->Services[1].Target, "node2.example");
    EXPECT_EQ(Records->Services[1].Port, 47002);
    ASSERT_EQ(Records->Addresses.size(), 1u);
    EXPECT_EQ(Records->Addresses[0].first, "node1.example");
    EXPECT_EQ(Records->LeastTtl, 7u);
}

TEST(MeshDns, DamagedAnswersAreRefusedAtEveryLength) {
    TAnswer Answer("_r._udp.example", 33);
    Answer.Record(false, "", 33, 20, TAnswer::Srv(47001, "node1.example"));
    Answer.Record(true, "node1.example", 1, 7, {10, 0, 0, 1});
    // Every shorter message claims records it does not hold.
    for (size_t Length = 0; Length < Answer.Bytes.size(); ++Length) {
        std::string Error;
        EXPECT_FALSE(ParseDnsAnswer(Answer.Bytes.data(), Length, Error)) << Length;
        EXPECT_FALSE(Error.empty()) << Length;
    }
    // An SRV target pointing past the message's end.
    TAnswer Pointing("_r._udp.example", 33);
    Pointing.Record(false, "", 33, 20, {0, 10, 0, 5, 0x01, 0x02, 0xc0, 0xff});
    std::string Error;
    EXPECT_FALSE(ParseDnsAnswer(Pointing.Bytes.data(), Pointing.Bytes.size(), Error));
}

TEST(MeshDns, ThisHostIsTheMemberNamedOrAtOneOfItsAddressesOnItsPort) {
    const std::vector<TTargetEntry> Members = {
        {"a", "10.0.0.1", 47000},     {"10.0.0.2:47000", "10.0.0.2", 47000},
        {"b", "10.0.0.2", 47001},     {"[fd00::3]:47000", "fd00::3", 47000},
        {"c", "host.example", 47000},
    };
    struct TCase {
        const char* What;
        std::string Self;
        std::vector<std::string> Addresses;
        uint16_t Port;
        std::optional<size_t> Found;
    };
    const std::vector<TCase> Cases = {
        {"by name", "c", {}, 0, 4},
        {"by HOST:PORT", "10.0.0.2:47001", {}, 0, 2},
        {"by IPv6 HOST:PORT", "[fd00::3]:47000", {}, 0, 3},
        {"a name nobody has", "d", {"10.0.0.1"}, 47000, std::nullopt},
        {"by address and port", "", {"127.0.0.1", "10.0.0.2"}, 47001, 2},
        {"the address on another port is another exporter", "", {"10.0.0.1"}, 47001, std::nullopt},
        {"an IPv6 address in another spelling", "", {"fd00:0::3"}, 47000, 3},
        {"no port known", "", {"10.0.0.1"}, 0, std::nullopt},
    };
    for (const TCase& Case : Cases)
        EXPECT_EQ(FindSelf(Members, Case.Self, Case.Addresses, Case.Port), Case.Found) << Case.What;
}

TEST(MeshDns, DnsMembersJoinTheListedOnesUnlessAlreadyNamed) {
    const std::vector<TTargetEntry> Listed = {{"10.0.0.1:1", "10.0.0.1", 1, {{"rack", "a"}}}};
    const std::vector<TTargetEntry> FromDns = {{"10.0.0.1:1", "10.0.0.1", 1, {{"rack", "b"}}},
                                               {"10.0.0.2:1", "10.0.0.2", 1, {{"rack", "b"}}}};
    const auto Members = WithDnsMembers(Listed, FromDns);
    ASSERT_EQ(Members.size(), 2u);
    EXPECT_EQ(Members[0].Labels.at("rack"), "a") << "the list's own labels win";
    EXPECT_EQ(Members[1].Name, "10.0.0.2:1");
}

}  // namespace
}  // namespace ravelto
