// SPDX-License-Identifier: MIT
// The in-kernel responder from user space: loads the XDP program once, attaches
// it to interfaces by name, sets the port, reads the kernel's counts, detaches.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "probe/AnswerLimiter.h"

namespace ravelto {

// What the kernel did with the frames it saw, summed over every processor and
// every interface the program is attached to.
struct TInKernelCounts {
    enum TOutcome : size_t {
        Answered,
        OtherPort,
        OtherSize,
        NotRequest,
        IpOptions,
        Fragment,
        NotUnicast,
        NotThisHost,
        Vlan,
        OtherProtocol,
        BadSource,
        BadChecksum,
        Malformed,
        Outcomes
    };
    std::array<uint64_t, Outcomes> Of{};
    // Requests dropped unanswered for a limit, by the source's or the total's.
    uint64_t HeldBySource = 0;
    uint64_t HeldByTotal = 0;

    uint64_t Passed() const;
    // The outcome's name as reports and metrics spell it: "answered", "other_port", ...
    static std::string_view Name(size_t Outcome);
};

// Why the program could not be loaded or attached, so that a front end can say
// what to do about it.
enum class TInKernelFailure {
    None,
    NoPrivilege,  // no CAP_BPF / CAP_NET_ADMIN
    NoBpf,        // the kernel has no BPF, or not the program's kind
    NoInterface,  // no interface of that name in this network namespace
    Occupied,     // another XDP program is attached there
    HeldByOther,  // another instance of this program answers there
    Other,
};

enum class TAttachMode { Native, Generic };

struct TInKernelError {
    TInKernelFailure Failure = TInKernelFailure::None;
    std::string Text;  // one line: which, why and what to do, without a program prefix
    explicit operator bool() const { return Failure != TInKernelFailure::None; }
};

class TInKernelResponder {
  public:
    TInKernelResponder();
    // Detaches from every interface.
    ~TInKernelResponder();
    TInKernelResponder(const TInKernelResponder&) = delete;
    TInKernelResponder& operator=(const TInKernelResponder&) = delete;

    // Loads the program into the kernel; nothing is attached yet.
    TInKernelError Load();
    // The UDP port requests come to; 0 answers none.
    void SetPort(uint16_t Port);
    uint16_t Port() const;
    // After Load, at any time; the buckets as they stand are kept.
    void SetAnswerLimits(const TAnswerLimits& Limits);
    // Native XDP where the interface's driver has it and answers through it,
    // generic XDP otherwise. A program of this name that nobody holds any more
    // (left by an instance that was killed before it could detach, or attached
    // by hand) is replaced; any other program there is left alone and refused.
    // Mode: this one only, where a caller knows better.
    TInKernelError Attach(const std::string& Interface,
                          std::optional<TAttachMode> Mode = std::nullopt);
    // Takes in this host's addresses again: the program answers only requests
    // to an address it knows, and never one to a broadcast address.
    TInKernelError RefreshAddresses();
    void Detach(const std::string& Interface);
    void DetachAll();

    struct TAttached {
        std::string Interface;
        uint32_t Index;
        TAttachMode Mode;
    };
    const std::vector<TAttached>& Attached() const { return FAttached; }
    TInKernelCounts Counts() const;

    // Whether an XDP program of this name is attached to the interface now.
    static bool ProgramAttached(const std::string& Interface);

  private:
    struct TState;
    std::unique_ptr<TState> FState;
    std::vector<TAttached> FAttached;
};

}  // namespace ravelto
