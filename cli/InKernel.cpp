// SPDX-License-Identifier: MIT
#include "InKernel.h"

#include <linux/capability.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>

namespace ravelto {

// Attaches the kernel responder to the named interfaces, gives up the capabilities that attaching
// took, and words the kernel's counts for the summary. Attaching is all or nothing, and has to
// come before the capabilities are dropped. The summary only reads the counts handed to it, as one
// JSON line or one text line.
bool AttachInKernel(TInKernelResponder& Kernel, const std::vector<std::string>& Interfaces,
                    uint16_t Port, std::ostream& Err) {
    // Every name checked first, so that a misspelt last one attaches nothing at all.
    for (const std::string& Name : Interfaces)
        if (if_nametoindex(Name.c_str()) == 0) {
            Err << "ravelto-cli: --in-kernel: no interface named " << Name
                << " here: see ip link\n";
            return false;
        }
    TInKernelError Error = Kernel.Load();
    Kernel.SetPort(Port);
    // Stops at the first error, including one from Load, so Error holds the first failure when the
    // loop ends.
    for (size_t I = 0; !Error && I < Interfaces.size(); ++I) Error = Kernel.Attach(Interfaces[I]);
    if (!Error) return true;
    // Undoes the interfaces attached before the one that failed.
    Kernel.DetachAll();
    Err << "ravelto-cli: --in-kernel: " << Error.Text << "\n";
    return false;
}

std::vector<std::string> AttachInKernelWherever(TInKernelResponder& Kernel, uint16_t Port,
                                                std::ostream& Err) {
    std::vector<std::string> Up;
    if (struct if_nameindex* Names = if_nameindex()) {
        const int Fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        for (struct if_nameindex* Each = Names; Fd >= 0 && Each->if_index != 0; ++Each) {
            ifreq Request{};
            std::strncpy(Request.ifr_name, Each->if_name, IFNAMSIZ - 1);
            if (ioctl(Fd, SIOCGIFFLAGS, &Request) == 0 && (Request.ifr_flags & IFF_UP))
                Up.emplace_back(Each->if_name);
        }
        if (Fd >= 0) close(Fd);
        if_freenameindex(Names);
    }
    std::vector<std::string> Attached, Refused;
    const TInKernelError Error = Kernel.Load();
    std::string Why = Up.empty() ? "no interface is up" : Error.Text;
    Kernel.SetPort(Port);
    for (const std::string& Name : Up) {
        if (Error) break;
        const TInKernelError Each = Kernel.Attach(Name, TAttachMode::Generic);
        if (!Each) {
            Attached.push_back(Name);
            continue;
        }
        Refused.push_back(Name);
        if (Why.empty()) Why = Each.Text;
    }
    if (Attached.empty()) {
        Kernel.DetachAll();
        Err << "ravelto-cli: --in-kernel=auto: " << Why << ": answering from the socket alone\n";
    } else if (!Refused.empty()) {
        std::string Names;
        for (const std::string& Name : Refused) Names += (Names.empty() ? "" : ", ") + Name;
        Err << "ravelto-cli: --in-kernel=auto: not on " << Names << " (" << Why
            << "): the socket answers there\n";
    }
    return Attached;
}

void DropAttachCapabilities() {
    // Pid 0 means the calling thread. Version 3 splits the 64 capability bits over two 32-bit
    // words, hence the array.
    __user_cap_header_struct Header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct Data[_LINUX_CAPABILITY_U32S_3]{};
    // The current sets are read first, so that capset writes every other capability back
    // unchanged.
    if (syscall(SYS_capget, &Header, Data) != 0) return;
    for (const int Capability : {CAP_BPF, CAP_NET_ADMIN}) {
        prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_LOWER, Capability, 0, 0);
        // CAP_NET_ADMIN is 12, so bit 12 of word 0; CAP_BPF is 39, so bit 7 of word 1.
        const uint32_t Bit = 1u << (Capability % 32);
        __user_cap_data_struct& Word = Data[Capability / 32];
        Word.effective &= ~Bit;
        Word.permitted &= ~Bit;
        Word.inheritable &= ~Bit;
    }
    syscall(SYS_capset, &Header, Data);
}

std::string InKernelSummary(bool Json, double Time, TSummaryKind Kind,
                            const std::vector<std::string>& Interfaces,
                            const TInKernelCounts& Counts) {
    if (Json) {
        nlohmann::json Passed = nlohmann::json::object();
        for (size_t I = TInKernelCounts::Answered + 1; I < TInKernelCounts::Outcomes; ++I)
            Passed[std::string(TInKernelCounts::Name(I))] = Counts.Of[I];
        const nlohmann::json Line{
            {"type", Kind == TSummaryKind::Final ? "kernel_summary" : "kernel_statistics"},
            {"time", Time},
            {"interfaces", Interfaces},
            {"answered", Counts.Of[TInKernelCounts::Answered]},
            {"passed", Passed},
            {"held_back", {{"source", Counts.HeldBySource}, {"total", Counts.HeldByTotal}}}};
        return Line.dump() + "\n";
    }
    std::string Names;
    for (const std::string& Each : Interfaces) Names += (Names.empty() ? "" : ", ") + Each;
    std::string Text = "in the kernel on " + Names + ": " +
                       std::to_string(Counts.Of[TInKernelCounts::Answered]) + " answered, " +
                       std::to_string(Counts.Passed()) + " passed to the stack";
    if (const uint64_t Held = Counts.HeldBySource + Counts.HeldByTotal; Held > 0)
        Text += ", " + std::to_string(Held) + " held back (" + std::to_string(Counts.HeldBySource) +
                " over the per-source limit, " + std::to_string(Counts.HeldByTotal) +
                " over the total)";
    std::string Reasons;
    for (size_t I = TInKernelCounts::Answered + 1; I < TInKernelCounts::Outcomes; ++I) {
        if (Counts.Of[I] == 0) continue;
        std::string Name(TInKernelCounts::Name(I));
        for (char& C : Name)
            if (C == '_') C = ' ';
        Reasons += (Reasons.empty() ? "" : ", ") + std::to_string(Counts.Of[I]) + " " + Name;
    }
    if (!Reasons.empty()) Text += " (" + Reasons + ")";
    return Text + "\n";
}

}  // namespace ravelto
