// SPDX-License-Identifier: MIT
// An IPv6 address from its text and back, for the socket call layer's tests.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

namespace ravelto::test {

inline in6_addr Six(const char* text) {
    in6_addr address{};
    EXPECT_EQ(::inet_pton(AF_INET6, text, &address), 1) << text;
    return address;
}

inline std::string SixText(const in6_addr& address) {
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &address, text, sizeof text);
    return text;
}

}  // namespace ravelto::test
