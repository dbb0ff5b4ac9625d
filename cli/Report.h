// SPDX-License-Identifier: MIT
// The program's output lines, as text for people or as one JSON object a line.
// Numbers never depend on the locale: the output is read by scripts.
#pragma once

#include <cstdint>
#include <string>

#include "ReplyMatcher.h"
#include "Statistics.h"

namespace ravelto {

std::string MillisecondsText(uint32_t Microseconds);  // "12.345"
std::string AddressText(uint32_t NetworkOrderAddress);

class TReport {
public:
    TReport(bool Json, std::string Destination, uint32_t DestAddress, uint16_t DestPort)
        : FJson(Json), FDestination(std::move(Destination)), FDestAddress(DestAddress),
          FDestPort(DestPort) {}

    std::string Start(uint16_t ReceivePort) const;
    std::string RespondingStart(uint16_t ReceivePort) const;
    std::string Reply(TReplyKind Kind, uint32_t Stamp, uint32_t RoundTrip, uint32_t SourceAddress,
                      uint16_t SourcePort) const;
    std::string Answer(uint32_t Address, uint16_t Port, bool Sent) const;
    std::string Summary(const TRunSummary& Summary) const;
    std::string RespondingSummary(uint16_t ReceivePort, uint64_t Answered, uint64_t Failed) const;

private:
    std::string DestinationText() const;

    bool FJson;
    std::string FDestination;
    uint32_t FDestAddress;
    uint16_t FDestPort;
};

}  // namespace ravelto
