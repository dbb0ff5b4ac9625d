// SPDX-License-Identifier: MIT
#include "InKernel.h"

#include <linux/capability.h>
#include <net/if.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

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
        // Relies on Answered coming before the outcomes that pass a packet on. Outcomes with a
        // count of zero are written too, so the keys stay the same from line to line; the text
        // form leaves them out.
        for (size_t I = TInKernelCounts::Answered + 1; I < TInKernelCounts::Outcomes; ++I)
            Passed[std::string(TInKernelCounts::Name(I))] = Counts.Of[I];
        const nlohmann::json Line{
            {"type", Kind == TSummaryKind::Final ? "kernel_summary" : "kernel_statistics"},
            {"time", Time},
            {"interfaces", Interfaces},
            {"answered", Counts.Of[TInKernelCounts::Answered]},
            {"passed", Passed}};
        return Line.dump() + "\n";
    }
    std::string Names;
    for (const std::string& Each : Interfaces) Names += (Names.empty() ? "" : ", ") + Each;
    std::string Text = "in the kernel on " + Names + ": " +
                       std::to_string(Counts.Of[TInKernelCounts::Answered]) + " answered, " +
                       std::to_string(Counts.Passed()) + " passed to the stack";
    std::string Reasons;
    for (size_t I = TInKernelCounts::Answered + 1; I < TInKernelCounts::Outcomes; ++I) {
        if (Counts.Of[I] == 0) continue;
        std::string Name(TInKernelCounts::Name(I));
        // Outcome names double as JSON keys; in text, a count of 2 for a_b reads "2 a b".
        for (char& C : Name)
            if (C == '_') C = ' ';
        Reasons += (Reasons.empty() ? "" : ", ") + std::to_string(Counts.Of[I]) + " " + Name;
    }
    if (!Reasons.empty()) Text += " (" + Reasons + ")";
    return Text + "\n";
}

}  // namespace ravelto
