// SPDX-License-Identifier: MIT
// Two network namespaces of this run joined by a veth pair, a guard that
// moves the calling thread into one of them (sockets opened and programs
// attached meanwhile belong to that namespace), and a thread that lives in
// one and runs the jobs handed to it, the threads it starts living there too.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace ravelto::test {

// Names unique to this run: the pid and a random tag.
inline std::string RunTag() {
    std::random_device Random;
    char Tag[8];
    snprintf(Tag, sizeof Tag, "%04x", static_cast<unsigned>(Random() & 0xffff));
    return std::to_string(getpid() % 100000) + Tag;
}

inline bool Shell(const std::string& Command) {
    return std::system((Command + " >/dev/null 2>&1").c_str()) == 0;
}

// Moves the calling thread into the named namespace.
inline bool EnterNamespace(const std::string& Name) {
    const int Target = open(("/run/netns/" + Name).c_str(), O_RDONLY | O_CLOEXEC);
    const bool Moved = Target >= 0 && setns(Target, CLONE_NEWNET) == 0;
    if (Target >= 0) close(Target);
    return Moved;
}

class TInNamespace {
  public:
    explicit TInNamespace(const std::string& Name)
        : FHome(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
        if (!EnterNamespace(Name))
            throw std::runtime_error("cannot enter network namespace " + Name);
    }
    ~TInNamespace() {
        setns(FHome, CLONE_NEWNET);
        close(FHome);
    }
    TInNamespace(const TInNamespace&) = delete;
    TInNamespace& operator=(const TInNamespace&) = delete;

  private:
    int FHome;
};

// The addresses of a pair: A's and B's, IPv4 in a /24 with its broadcast
// address .255, IPv6 in a /64. Fixed addresses are safe: nobody else is in
// these namespaces.
struct TPairAddresses {
    std::string A4 = "10.99.0.1", B4 = "10.99.0.2";
    std::string A6 = "fd99::1", B6 = "fd99::2";
};

// A (the requester's side) and B (the responder's), both lo up, each end's
// addresses known to the other.
struct TNamespacePair {
    std::string Tag = RunTag();
    std::string A = "ra" + Tag, B = "rb" + Tag;
    std::string LinkA = "va" + Tag, LinkB = "vb" + Tag;
    // Known to each other from the start: neighbour discovery on a fresh link
    // takes most of a second.
    std::string MacA = "02:99:00:00:00:01", MacB = "02:99:00:00:00:02";
    TPairAddresses Addresses;
    bool Ready = false;

    // Addresses usable at once, the link-local ones too.
    static bool NoDad(const std::string& In) {
        return Shell("ip netns exec " + In + " sysctl -w net.ipv6.conf.default.accept_dad=0");
    }
    // IPv6 takes to a link only once the kernel has seen its carrier, up to a
    // second later; its link-local address says it has. At most 5 s.
    static bool LinkLocal(const std::string& In, const std::string& Link) {
        const std::string Command = "ip -n " + In + " -6 addr show dev " + Link + " scope link";
        for (int Try = 0; Try < 100; ++Try) {
            FILE* Pipe = popen(Command.c_str(), "r");
            if (!Pipe) return false;
            char Line[256];
            bool Found = false;
            while (fgets(Line, sizeof Line, Pipe))
                if (std::strstr(Line, "inet6 fe80")) Found = true;
            pclose(Pipe);
            if (Found) return true;
            usleep(50000);
        }
        return false;
    }
    static bool Neighbour(const std::string& In, const std::string& Link,
                          const std::string& Address, const std::string& Mac) {
        return Shell("ip -n " + In + " neigh replace " + Address + " lladdr " + Mac + " dev " +
                     Link + " nud permanent");
    }

    explicit TNamespacePair(TPairAddresses Given = {}) : Addresses(std::move(Given)) {
        const TPairAddresses& At = Addresses;
        Ready = Shell("ip netns add " + A) && Shell("ip netns add " + B) && NoDad(A) && NoDad(B) &&
                Shell("ip link add " + LinkA + " netns " + A + " address " + MacA +
                      " type veth peer name " + LinkB + " netns " + B + " address " + MacB) &&
                Shell("ip -n " + A + " addr add " + At.A4 + "/24 brd + dev " + LinkA) &&
                Shell("ip -n " + B + " addr add " + At.B4 + "/24 brd + dev " + LinkB) &&
                Shell("ip -n " + A + " addr add " + At.A6 + "/64 nodad dev " + LinkA) &&
                Shell("ip -n " + B + " addr add " + At.B6 + "/64 nodad dev " + LinkB) &&
                Shell("ip -n " + A + " link set " + LinkA + " up") &&
                Shell("ip -n " + B + " link set " + LinkB + " up") &&
                Shell("ip -n " + A + " link set lo up") &&
                Shell("ip -n " + B + " link set lo up") && Neighbour(A, LinkA, At.B4, MacB) &&
                Neighbour(A, LinkA, At.B6, MacB) && Neighbour(B, LinkB, At.A4, MacA) &&
                Neighbour(B, LinkB, At.A6, MacA);
    }
    ~TNamespacePair() {
        Shell("ip netns del " + A);
        Shell("ip netns del " + B);
    }
    TNamespacePair(const TNamespacePair&) = delete;
    TNamespacePair& operator=(const TNamespacePair&) = delete;
};

// A thread in the named namespace that runs each job handed to it, so that
// every socket it opens and every thread it starts lives there.
class TNamespaceThread {
  public:
    explicit TNamespaceThread(const std::string& Name) {
        FThread = std::thread([this, Name] {
            FEntered = EnterNamespace(Name);  // for the thread's whole life
            Signal();
            for (;;) {
                std::function<void()> Job;
                {
                    std::unique_lock<std::mutex> Lock(FMutex);
                    FWake.wait(Lock, [this] { return FJob || FQuit; });
                    if (FQuit && !FJob) return;
                    Job = std::move(*FJob);
                    FJob.reset();
                }
                Job();
                Signal();
            }
        });
        Wait();
    }
    ~TNamespaceThread() {
        {
            std::lock_guard<std::mutex> Lock(FMutex);
            FQuit = true;
        }
        FWake.notify_all();
        FThread.join();
    }
    TNamespaceThread(const TNamespaceThread&) = delete;
    TNamespaceThread& operator=(const TNamespaceThread&) = delete;

    bool Entered() const { return FEntered; }
    // Returns once the job has run.
    void Run(std::function<void()> Job) {
        {
            std::lock_guard<std::mutex> Lock(FMutex);
            FDone = false;
            FJob = std::move(Job);
        }
        FWake.notify_all();
        Wait();
    }

  private:
    void Signal() {
        std::lock_guard<std::mutex> Lock(FMutex);
        FDone = true;
        FWake.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> Lock(FMutex);
        FWake.wait(Lock, [this] { return FDone; });
    }

    std::mutex FMutex;
    std::condition_variable FWake;
    std::optional<std::function<void()>> FJob;
    bool FDone = false, FQuit = false, FEntered = false;
    std::thread FThread;
};

}  // namespace ravelto::test
