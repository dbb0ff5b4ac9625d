// SPDX-License-Identifier: MIT
// The exporter as a member of a fleet: the members from the lists it reads
// and from DNS, itself found among them, and the mesh plan's share of this
// host as the targets to measure. Run loop's thread only, but for the DNS
// look-ups, which run on a thread of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "MeshDns.h"
#include "MeshPlan.h"
#include "exporter/ExporterOptions.h"
#include "exporter/Log.h"
#include "exporter/targets/TargetParsing.h"

namespace ravelto {

// This host's addresses, as text in their plain form.
std::vector<std::string> LocalAddresses();

// The member that is this host: the one named Self (its name or HOST:PORT)
// when Self is given, else the one at one of Addresses on ReceivePort.
std::optional<size_t> FindSelf(const std::vector<TTargetEntry>& Members, const std::string& Self,
                               const std::vector<std::string>& Addresses, uint16_t ReceivePort);

// The listed members with those from DNS that no list names already.
std::vector<TTargetEntry> WithDnsMembers(std::vector<TTargetEntry> Listed,
                                         const std::vector<TTargetEntry>& FromDns);

class TMesh {
  public:
    // Log outlives this.
    TMesh(const TExporterOptions& Options, TLog& Log);

    // Starts the DNS look-ups, if any.
    void Start();
    // Readable when DNS brought a changed list; -1 without DNS.
    int WakeFd() const;
    // True when the DNS list changed: the plan is to be derived again.
    bool TakeDns();
    // True once each period, when its representatives are due.
    bool PeriodTurned(int64_t UnixSeconds);

    // This host's targets from the listed members and DNS's last list, in the
    // period at UnixSeconds.
    std::vector<TTargetEntry> Targets(const std::vector<TTargetEntry>& Listed, uint16_t ReceivePort,
                                      int64_t UnixSeconds);

  private:
    const TExporterOptions& FOptions;
    TLog& FLog;
    std::unique_ptr<TMeshDns> FDns;
    std::vector<TTargetEntry> FDnsMembers;
    int64_t FEpoch = INT64_MIN;
    std::string FSelfReported;  // the last self logged, "-" for none
};

// --mesh.plan: reads the members as the exporter would, once, and prints
// what the plan costs and covers. Status 0, or 2 with a line on Errors.
int PrintMeshPlan(const TExporterOptions& Options, std::ostream& Out, std::ostream& Errors);

}  // namespace ravelto
