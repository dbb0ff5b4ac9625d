// SPDX-License-Identifier: MIT
// Arbitrary text through the one grammar of destinations, alone and as
// HOST:PORT: never a throw or an abort; a host taken is taken again as itself;
// a name never ends in a part of digits, nor does an address look like a name.
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzRequire.h"
#include "probe/Destination.h"
#include "probe/Quoting.h"

namespace ravelto {
namespace {

bool LastPartAllDigits(std::string_view Text) {
    if (!Text.empty() && Text.back() == '.') Text.remove_suffix(1);
    const size_t Dot = Text.rfind('.');
    const std::string_view Last = Dot == std::string_view::npos ? Text : Text.substr(Dot + 1);
    if (Last.empty()) return false;
    for (const char C : Last)
        if (C < '0' || C > '9') return false;
    return true;
}

void CheckHost(std::string_view Text) {
    const auto Host = ParseHost(Text);
    if (!Host) return;
    const auto Again = ParseHost(Host->Text);
    Require(Again && *Again == *Host, "a host in its plain form reads back as itself");
    if (Host->Address) {
        Require(Host->Address->IsSet() && Host->Address->Port() == 0, "an address without a port");
        Require(Host->Address->AddressText() == Host->Text, "an address is written plain");
    } else {
        Require(Host->Text == Text, "a name is kept as given");
        Require(!LastPartAllDigits(Text), "no name ends in a part of digits");
    }
    std::string Why;
    if (!ParseDestination(Text, {}, Why)) Require(!Why.empty(), "a refusal says why");
}

}  // namespace
}  // namespace ravelto

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    using namespace ravelto;
    const std::string_view Text(reinterpret_cast<const char*>(Data), Size);
    CheckHost(Text);
    std::string Why;
    if (const auto Target = ParseHostPort(Text, {}, Why)) {
        Require(Target->Port >= 1, "a target's port is 1 to 65535");
        const bool V6 = Target->Host.Text.find(':') != std::string::npos;
        const std::string Plain = (V6 ? "[" + Target->Host.Text + "]" : Target->Host.Text) + ":" +
                                  std::to_string(Target->Port);
        std::string Again;
        const auto Reread = ParseHostPort(Plain, {}, Again);
        Require(Reread && Reread->Host == Target->Host && Reread->Port == Target->Port,
                "a target in its plain form reads back as itself");
    } else {
        Require(!Why.empty(), "a refusal says why");
        Require(Quoted(Why).find('\n') == std::string::npos, "the reason quotes on one line");
    }
    return 0;
}
