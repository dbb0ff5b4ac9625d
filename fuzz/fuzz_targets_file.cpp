// SPDX-License-Identifier: MIT
// Arbitrary text as a targets file. A file that is taken holds only targets
// that a line of their own would give back unchanged, no name and no address
// twice; a file that is refused names a line it has.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "exporter/targets/TargetParsing.h"

namespace {

void Require(bool Condition, const char* What) {
    if (Condition) return;
    std::fprintf(stderr, "fuzz_targets_file: %s\n", What);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    using namespace ravelto;
    const std::string_view Text(reinterpret_cast<const char*>(Data), Size);
    size_t Lines = 0;
    for (const char C : Text) Lines += C == '\n';
    if (!Text.empty() && Text.back() != '\n') ++Lines;

    std::string Error;
    const auto Targets = ParseTargetsText(Text, Error);
    if (!Targets) {
        Require(Error.rfind("line ", 0) == 0, "a refusal names its line");
        const size_t Line = std::strtoul(Error.c_str() + 5, nullptr, 10);
        Require(Line >= 1 && Line <= Lines, "the line named is in the file");
        return 0;
    }
    Require(Targets->size() <= Lines, "at most one target a line");
    std::set<std::string> Names;
    std::set<std::pair<std::string, uint16_t>> Addresses;
    for (const TTargetEntry& Target : *Targets) {
        Require(!Target.Name.empty() && !Target.Host.empty(), "name and host are there");
        Require(Target.Port != 0, "port 0 is never a target");
        // A colon only in an IPv6 address, written in brackets.
        const bool V6 = Target.Host.find(':') != std::string::npos;
        if (V6) {
            const std::string Address = Target.Host.substr(0, Target.Host.find('%'));
            in6_addr Parsed{};
            Require(inet_pton(AF_INET6, Address.c_str(), &Parsed) == 1,
                    "a host with a colon is an IPv6 address");
        }
        Require(Target.Name.find_first_of(" \t\r\n#=") == std::string::npos,
                "the name holds no blank, comment or equals sign");
        Require(Names.insert(Target.Name).second, "no name twice");
        Require(Addresses.insert({Target.Host, Target.Port}).second, "no address twice");
        const std::string Line = Target.Name + "=" + (V6 ? "[" + Target.Host + "]" : Target.Host) +
                                 ":" + std::to_string(Target.Port);
        std::string Again;
        const auto Reparsed = ParseTarget(Line, Again);
        Require(Reparsed && *Reparsed == Target, "a target written out reads back the same");
    }
    return 0;
}
