// SPDX-License-Identifier: MIT
// The responder's part in the kernel: attached for the run, detached before it
// ends, and its counts in the summary.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "Output.h"
#include "bpf/InKernelResponder.h"

namespace ravelto {

// Loads the program and attaches it to every interface, answering on Port.
// False, said in one line on Err, when any of them fails; then nothing stays
// attached.
bool AttachInKernel(TInKernelResponder& Kernel, const std::vector<std::string>& Interfaces,
                    uint16_t Port, std::ostream& Err);

// --in-kernel=auto: every interface that is up, by generic XDP, which never
// makes a driver reset its rings under traffic. The ones it attached to, in
// order; an interface that refuses is left to the socket, said in one line on
// Err with the first reason; none at all, and the socket answers alone.
inline constexpr const char* InKernelWherever = "auto";
std::vector<std::string> AttachInKernelWherever(TInKernelResponder& Kernel, uint16_t Port,
                                                std::ostream& Err);

// Gives up CAP_BPF and CAP_NET_ADMIN in the calling thread, and so in the
// threads it starts afterwards: an attached program stays, and its links and
// maps need neither. Any other capability is kept (a port below 1024).
void DropAttachCapabilities();

// The kernel's counts as the summary's last line, text or JSON; Time: the wall
// clock's seconds, as the other JSON lines carry it.
std::string InKernelSummary(bool Json, double Time, TSummaryKind Kind,
                            const std::vector<std::string>& Interfaces,
                            const TInKernelCounts& Counts);

}  // namespace ravelto
