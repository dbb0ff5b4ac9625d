// SPDX-License-Identifier: MIT
// A fleet's members from DNS: the A and AAAA records of a name with a port
// given, or the SRV records of a name with the ports they give (a Kubernetes
// headless service has both). Looked up with the system's resolver (libc's
// res_nquery) on a thread of its own, again when the answers' TTL runs out
// and at least every refresh interval; a failed look-up keeps that name's
// last good members.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exporter/Log.h"
#include "exporter/targets/ListThread.h"
#include "exporter/targets/TargetParsing.h"

namespace ravelto {

// One --mesh.dns: "[GROUP=]NAME:PORT" (A and AAAA) or "[GROUP=]srv+NAME".
struct TDnsSource {
    std::string Group;  // every member found gets it; empty: none
    std::string Name;
    uint16_t Port = 0;  // for A and AAAA
    bool Srv = false;
    friend bool operator==(const TDnsSource&, const TDnsSource&) = default;
};
std::optional<TDnsSource> ParseDnsSource(std::string_view Text, std::string& Error);

// What one answer message holds, of the records asked for and any addresses
// in its additional section.
struct TDnsRecords {
    struct TService {
        std::string Target;
        uint16_t Port = 0;
    };
    std::vector<std::pair<std::string, std::string>> Addresses;  // owner name, address as text
    std::vector<TService> Services;
    uint32_t LeastTtl = UINT32_MAX;  // of the records taken; UINT32_MAX for none
};
std::optional<TDnsRecords> ParseDnsAnswer(const unsigned char* Message, size_t Length,
                                          std::string& Error);

// A source's members now, named ADDRESS:PORT ([ADDRESS]:PORT for IPv6) and
// labelled GroupLabel=Group; a name that does not exist, or has no such
// records, has none. Blocking.
struct TDnsMembers {
    std::vector<TTargetEntry> Members;
    uint32_t TtlSeconds = UINT32_MAX;
};
// Server is "IPV4[:PORT]", or empty for the name servers of resolv.conf.
std::optional<TDnsMembers> LookUpMembers(const TDnsSource& Source, const std::string& GroupLabel,
                                         const std::string& Server, std::string& Error);
// Whether Server is an IPv4 address with an optional port.
bool ValidDnsServer(const std::string& Server);

class TMeshDns {
  public:
    // Log outlives this.
    TMeshDns(std::vector<TDnsSource> Sources, std::string GroupLabel, std::string Server,
             std::chrono::milliseconds Interval, TLog& Log);
    // Returns at once, whatever a look-up under way does.
    ~TMeshDns();
    TMeshDns(const TMeshDns&) = delete;
    TMeshDns& operator=(const TMeshDns&) = delete;

    void Start();
    // Readable when a changed list waits.
    int WakeFd() const;
    std::optional<std::vector<TTargetEntry>> TakeList();

    // The least and most a look-up waits for the next, whatever the TTL says.
    static constexpr std::chrono::milliseconds ShortestWait{1000};

  private:
    TListThread FThread;
};

}  // namespace ravelto
