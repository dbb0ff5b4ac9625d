// SPDX-License-Identifier: MIT
// The real host lookup of either family, on numeric texts and this host's own
// names only, so that no name server is asked.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <string>

#include "platform/SocketCalls.h"

namespace ravelto {
namespace {

std::string Text(const in6_addr& Address) {
    char Buffer[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &Address, Buffer, sizeof Buffer);
    return Buffer;
}

TEST(SocketCallsLookupHost, TakesTheFirstAddressOfTheFamilyAskedForAnIpv4OneMapped) {
    struct TRow {
        const char* Name;
        int Family;
        const char* Found;  // "" when nothing is
        bool LoopbackScope;
    };
    const TRow Rows[] = {
        {"127.0.0.1", AF_UNSPEC, "::ffff:127.0.0.1", false},
        {"127.0.0.1", AF_INET, "::ffff:127.0.0.1", false},
        {"127.0.0.1", AF_INET6, "", false},
        {"::1", AF_UNSPEC, "::1", false},
        {"::1", AF_INET6, "::1", false},
        {"::1", AF_INET, "", false},
        // Only getaddrinfo reads a scope; it comes back as the interface's index.
        {"fe80::1%lo", AF_INET6, "fe80::1", true},
        {"localhost", AF_INET, "::ffff:127.0.0.1", false},
        {"", AF_UNSPEC, "", false},
    };
    for (const TRow& Row : Rows) {
        SCOPED_TRACE(std::string(Row.Name) + " family " + std::to_string(Row.Family));
        sockaddr_in6 Found{};
        Found.sin6_port = htons(7);
        const bool Ok = RealSocketCalls.lookup_host(Row.Name, Row.Family, Found);
        EXPECT_EQ(Ok, *Row.Found != '\0');
        if (!Ok) continue;
        EXPECT_EQ(Found.sin6_family, AF_INET6);
        EXPECT_EQ(Text(Found.sin6_addr), Row.Found);
        EXPECT_EQ(Found.sin6_port, 0) << "an address alone, no port";
        EXPECT_EQ(Found.sin6_scope_id, Row.LoopbackScope ? if_nametoindex("lo") : 0u);
    }
}

}  // namespace
}  // namespace ravelto
