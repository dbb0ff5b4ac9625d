// SPDX-License-Identifier: MIT
// What the command line asks for, and how it is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ExitStatus.h"

namespace ravelto {

struct TCliOptions {
    std::string
        Destination;  // empty with RespondOnly; a dotted quad in its plain form, or a host name
    uint16_t DestPort = 0;     // 1 to 65535 unless RespondOnly
    uint16_t ReceivePort = 0;  // 0: the system chooses
    uint64_t Count = 0;        // 0: no limit
    double Deadline = 0.0;     // seconds; 0: none
    bool Quiet = false;
    bool Json = false;
    bool RespondOnly = false;
    bool IdleWait = false;
    bool Warm = true;
    bool KernelStamps = true;  // a reply's round trip ends at the kernel's arrival stamp
};

// Either options to run with, or the status to exit with at once (help,
// version, or a usage error already written to the error text).
struct TCommandLine {
    std::optional<TCliOptions> Options;
    TExitStatus ExitStatus = TExitStatus::Answered;
    std::string Output;
    std::string Error;  // one line, ending in a newline
};

TCommandLine ParseCommandLine(int Argc, const char* const* Argv);

// Every number on the command line: decimal digits and nothing else, from
// Least to Most.
std::optional<uint64_t> WholeNumber(std::string_view Text, uint64_t Least, uint64_t Most);
// A port as this program takes it: a whole number from 0 to 65535.
std::optional<uint16_t> PortNumber(std::string_view Text);
// A dotted quad (four decimal parts, nothing after) in its plain form, or a
// host name (letters, digits, hyphens and dots) as it is; nothing else.
std::optional<std::string> DestinationText(std::string_view Text);
// Text for an error line, in double quotes, with anything but printable
// ASCII escaped, so that a value can neither break the line nor forge another.
std::string Quoted(std::string_view Text);

// Why a resolved destination (network byte order) cannot be measured: the
// any address, or one that fans out (limited broadcast, the broadcast address
// of a local network, a multicast group); empty when it can be.
std::string WhyNotMeasurable(uint32_t Address, const std::vector<uint32_t>& LocalBroadcasts);
// The broadcast addresses of this host's networks, in network byte order.
std::vector<uint32_t> LocalBroadcastAddresses();

}  // namespace ravelto
