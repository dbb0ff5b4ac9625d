// SPDX-License-Identifier: MIT
// The exporter's figures, on loopback.
//
//   bench_exporter --scale[=N] [--seconds=S] [--cpus=A,B]     N targets (1000), S s (60)
//   bench_exporter --accuracy [--samples=N] [--cpus=A,B]       N one-a-second samples (40)
//   bench_exporter --page[=N] [--cpus=A,B]                     N targets (10000)
//   bench_exporter --compare=N,N,... --baseline=PATH [--seconds=S] [--cpus=A,B]
//   bench_exporter --drops[=N,N,...] [--baseline=PATH] [--seconds=S] [--cpus=A,B]
//
// Drops: the scale run at 100,000 and 50,000 targets (or each N), then one line
// each: the datagrams the exporter's own socket dropped (the kernel's count), the
// requests lost and its processor use; with a baseline, that build's line too
// and the ratio of processor use, the two taking turns.
//
// --link=veth (root) runs the scale, compare and drops runs between two hosts
// (see TTwoHosts) instead of on loopback, the receiving on a third CPU (C of
// --cpus=A,B,C, or the third least busy); --link=both the drops runs on
// loopback, then between two hosts. CPU in the drops lines is the exporter
// process's own processor time, user and system.
//
// Compare: the scale run for each N with this build's exporter and with the one
// at PATH (an earlier build), in turns, then both side by side: resident memory
// before any scrape and after seven, the peak, a scrape's time and processor time.
//
// Scale: one ravelto-exporter process (pinned to CPU A) measures N targets, each a
// different address in 127.0.0.0/8 on one port, all answered by one responder in
// a second ravelto-exporter with no targets (--responder=engine: in this process,
// the engine as the command line's responder runs it: waiting when idle,
// answering from the address a request arrived at); pinned to CPU B. After a
// warm-up it prints the lost requests over S seconds, the exporter's processor use
// and resident memory, and how long a scrape of all series takes.
//
// Page: the exporter with N targets twice, its page off (--web.page.minutes=0)
// and on (the default 180 minutes, each 1 s long here, so that after 65 s the
// last 60 of them are full, as an hour of 60 s minutes is): the resident memory
// the page's minutes cost, against the figure a target the code states, and how
// long the summary at / over those 60 minutes takes to come.
//
// Accuracy: the requester for many targets, at one request a second to one target,
// against the busy-polled back-to-back floor of the same run, both against one
// busy-polling bare echo. Blocks of floor, kernel-stamped and clock-timed
// (no ancillary data, as on a kernel without receive stamps) samples take turns.
//
// Without --cpus the two CPUs least busy at the start are taken; the busy share of
// both during the run is printed, and a figure taken while others ran there says so.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "exporter/targets/History.h"
#include "metrics.pb.h"
#include "net/UnitWinsockStartStop_v2.h"
#include "ping/EngineModules.h"
#include "ping/MultiTargetRequester.h"
#include "ping/UnitPingTest.h"
#include "platform/SocketCalls.h"
#include "tests/support/NetworkNamespaces.h"
#include "timing/UnitTiming_version_0_7.h"

namespace ravelto {
namespace {

// Measures a separate exporter process and the in-process requester over loopback and prints the
// figures. The entry point turns the arguments into up to three runs, picks two CPUs and brackets
// the runs with module and socket start-up and shutdown. Scale forks the exporter against a
// responder in this process and takes its figures as differences between readings of /proc, the
// scrape text and the monotonic clock; CompareScale calls it twice for each target count. Accuracy
// sets Floor against OneHertz, both answered by one TBareEcho thread. Started threads inherit
// their starter's CPU, so each run pins itself before it starts them.
int64_t NowNs() {
    timespec Now{};
    clock_gettime(CLOCK_MONOTONIC, &Now);
    return static_cast<int64_t>(Now.tv_sec) * 1'000'000'000 + Now.tv_nsec;
}

// Sorts its own copy, so the caller's order survives. An even count gives the mean of the middle
// two: {9, 1, 4, 2} gives (2 + 4) / 2 = 3. An empty list gives 0, which keeps runs without samples
// printable.
double Median(std::vector<double> Values) {
    if (Values.empty()) return 0;
    std::sort(Values.begin(), Values.end());
    const size_t Middle = Values.size() / 2;
    return Values.size() % 2 ? Values[Middle] : (Values[Middle - 1] + Values[Middle]) / 2;
}

// --- CPUs: busy time per CPU from /proc/stat.

std::map<int, std::pair<uint64_t, uint64_t>> CpuTimes() {  // cpu -> (busy, total) ticks
    std::map<int, std::pair<uint64_t, uint64_t>> Times;
    std::ifstream Stat("/proc/stat");
    std::string Line;
    while (std::getline(Stat, Line)) {
        int Cpu = 0;
        uint64_t V[8] = {};
        if (std::sscanf(Line.c_str(), "cpu%d %lu %lu %lu %lu %lu %lu %lu %lu", &Cpu, &V[0], &V[1],
                        &V[2], &V[3], &V[4], &V[5], &V[6], &V[7]) != 9)
            continue;
        // The eight columns end before the guest times, which the kernel already counts within
        // user time. Ticks of 100 0 50 800 50 0 0 0 make a total of 1000 and, less idle and
        // iowait, 150 busy.
        uint64_t Total = 0;
        for (const uint64_t Ticks : V) Total += Ticks;
        Times[Cpu] = {Total - V[3] - V[4], Total};  // idle and iowait are not busy
    }
    return Times;
}

// The counters grow from boot, so only the difference of two snapshots tells the load of a span:
// busy 150 to 200 while total goes 1000 to 1100 is 50 %. Cpu must be in both maps, as at() throws
// otherwise; a span too short for a tick gives 0.
double BusyPercent(const std::map<int, std::pair<uint64_t, uint64_t>>& Before,
                   const std::map<int, std::pair<uint64_t, uint64_t>>& After, int Cpu) {
    const auto& [BusyA, TotalA] = Before.at(Cpu);
    const auto& [BusyB, TotalB] = After.at(Cpu);
    return TotalB > TotalA ? 100.0 * static_cast<double>(BusyB - BusyA) / (TotalB - TotalA) : 0;
}

// Ranks the CPUs by their load over half a second. It must run before PinTo, because it reads the
// calling thread's affinity mask, and a pinned thread would find just its own CPU there.
std::vector<int> QuietestCpus(size_t Count) {
    cpu_set_t Allowed;
    sched_getaffinity(0, sizeof Allowed, &Allowed);
    const auto Before = CpuTimes();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto After = CpuTimes();
    std::vector<std::pair<double, int>> Ranked;
    // A CPU outside the mask is left out because pinning to it would not work.
    for (const auto& [Cpu, Times] : After)
        if (CPU_ISSET(Cpu, &Allowed) && Before.count(Cpu))
            Ranked.push_back({BusyPercent(Before, After, Cpu), Cpu});
    // Pairs sort by load first and by CPU number on a tie.
    std::sort(Ranked.begin(), Ranked.end());
    std::vector<int> Cpus;
    for (const auto& [Busy, Cpu] : Ranked) Cpus.push_back(Cpu);
    while (Cpus.size() < Count && !Cpus.empty()) Cpus.push_back(Cpus.front());
    // With too few CPUs the loop above has repeated the quietest, so a lone CPU 3 gives {3, 3} for
    // a count of 2. With none ranked, resize fills the list with CPU 0.
    Cpus.resize(Count);
    return Cpus;
}

void PinTo(int Cpu) {
    cpu_set_t Set;
    CPU_ZERO(&Set);
    CPU_SET(Cpu, &Set);
    sched_setaffinity(0, sizeof Set, &Set);  // this thread; threads it starts inherit it
}

// --- Two hosts: the exporter and its targets' responder each in a network
// namespace of its own, joined by a veth pair, as two machines with a NIC
// each: both sides' receiving runs in NAPI threads on a CPU of its own, away
// from both programs, as a NIC's interrupt and poll run on cores of their own,
// taking what came in batches. Neither program is then charged with the
// other's receiving, which on loopback the sender's CPU does. (Receive packet
// steering instead would cost an interrupt between CPUs a datagram, which a
// NIC does not.) veth takes the NAPI path only from a sender without TSO.
// Where the bench has no third CPU, each side's NAPI thread shares that side's
// program's CPU, and its ring (256 datagrams, fixed) overflows while the
// program sends a burst: the drops are counted and printed.

// What a command prints, empty where it failed.
std::string Output(const std::string& Command) {
    std::string Text;
    if (FILE* Pipe = popen((Command + " 2>/dev/null").c_str(), "r")) {
        char Line[512];
        while (fgets(Line, sizeof Line, Pipe)) Text += Line;
        pclose(Pipe);
    }
    return Text;
}

// Datagrams the backlog queues of all CPUs dropped (/proc/net/softnet_stat's
// second column): the path a NIC's receive takes without NAPI.
double BacklogDrops() {
    std::ifstream In("/proc/net/softnet_stat");
    double Drops = 0;
    for (std::string Line; std::getline(In, Line);) {
        std::istringstream Fields(Line);
        std::string Processed, Dropped;
        if (Fields >> Processed >> Dropped) Drops += std::strtoul(Dropped.c_str(), nullptr, 16);
    }
    return Drops;
}

class TTwoHosts {
  public:
    // Root only; Up() false where the namespaces could not be made. ReceiveCpu
    // the NAPI threads', or -1 for each on its side's program's CPU.
    TTwoHosts(int ExporterCpu, int ResponderCpu, int ReceiveCpu)
        : FPair(test::TPairAddresses{"192.0.2.1", "192.0.2.2", "fd99::1", "fd99::2"}),
          FReceiveCpu(ReceiveCpu) {
        const std::string Names[2] = {FPair.A, FPair.B};
        const std::string Link[2] = {FPair.LinkA, FPair.LinkB};
        const int Cpu[2] = {ReceiveCpu >= 0 ? ReceiveCpu : ExporterCpu,
                            ReceiveCpu >= 0 ? ReceiveCpu : ResponderCpu};
        bool Ok = geteuid() == 0 && FPair.Ready;
        for (int Side = 0; Ok && Side < 2; ++Side) {
            const std::string Exec = "ip netns exec " + Names[Side] + " ";
            // The thread's name is cut at 15 characters.
            const std::string Thread = ("napi/" + Link[Side]).substr(0, 15);
            Ok =
                test::Shell(Exec + "ethtool -K " + Link[Side] + " gro on tso off") &&
                test::Shell(Exec + "sh -c 'echo 1 > /sys/class/net/" + Link[Side] + "/threaded'") &&
                // Interrupts coalesced, as a NIC does: a poll that found work
                // polls again 20 us later, the sender waking no one, until two
                // in a row found nothing.
                test::Shell(Exec + "sh -c 'echo 20000 > /sys/class/net/" + Link[Side] +
                            "/gro_flush_timeout && echo 2 > /sys/class/net/" + Link[Side] +
                            "/napi_defer_hard_irqs'") &&
                test::Shell("sh -c \"for P in \\$(pgrep '^" + Thread + "'); do taskset -pc " +
                            std::to_string(Cpu[Side]) + " \\$P || exit 1; done; pgrep '^" + Thread +
                            "'\"");
        }
        // The targets: 198.18.0.0/15, kept for benchmarks, all local to the responder.
        Ok = Ok && test::Shell("ip -n " + FPair.A + " route add 198.18.0.0/15 via 192.0.2.2") &&
             test::Shell("ip -n " + FPair.B + " route add local 198.18.0.0/15 dev lo");
        FUp = Ok;
    }
    bool Up() const { return FUp; }
    int ReceiveCpu() const { return FReceiveCpu; }
    // This thread into side 0 (the exporter's) or 1, or back home with -1.
    void Enter(int Side) const {
        if (Side < 0)
            setns(FHome, CLONE_NEWNET);
        else
            test::EnterNamespace(Side == 0 ? FPair.A : FPair.B);
    }
    // What the link dropped so far: both ends' counts of datagrams dropped on
    // the way in or out (veth counts a full ring as its sender's drop).
    double LinkDrops() const {
        double Drops = 0;
        const std::string Names[2] = {FPair.A, FPair.B};
        const std::string Link[2] = {FPair.LinkA, FPair.LinkB};
        for (int Side = 0; Side < 2; ++Side)
            for (const char* Count : {"rx_dropped", "tx_dropped"})
                Drops += std::atof(Output("ip netns exec " + Names[Side] + " cat /sys/class/net/" +
                                          Link[Side] + "/statistics/" + Count)
                                       .c_str());
        return Drops;
    }
    ~TTwoHosts() { close(FHome); }
    TTwoHosts(const TTwoHosts&) = delete;
    TTwoHosts& operator=(const TTwoHosts&) = delete;

  private:
    test::TNamespacePair FPair;
    int FReceiveCpu;
    int FHome = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    bool FUp = false;
};

// Where the scale run puts its two programs: both on this host's loopback, or
// with --link=veth two hosts where they can be made.
bool TwoHostsWanted = false;
bool BothLinks = false;  // --drops on loopback, then between two hosts
const TTwoHosts* Hosts = nullptr;

// --- A plain HTTP fetch of one page over loopback, for the scrape's time.

std::string Fetch(uint16_t Port, const std::string& Path, double& Seconds,
                  const std::string& Accept = "", int Side = 0) {
    const int64_t Start = NowNs();
    if (Hosts) Hosts->Enter(Side);
    const int Fd = socket(AF_INET, SOCK_STREAM, 0);
    if (Hosts) Hosts->Enter(-1);
    sockaddr_in To{};
    To.sin_family = AF_INET;
    To.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    To.sin_port = htons(Port);
    std::string Body;
    if (connect(Fd, reinterpret_cast<sockaddr*>(&To), sizeof To) == 0) {
        const std::string Request = "GET " + Path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" +
                                    (Accept.empty() ? "" : "Accept: " + Accept + "\r\n") + "\r\n";
        send(Fd, Request.data(), Request.size(), 0);
        char Block[65536];
        for (ssize_t Got; (Got = recv(Fd, Block, sizeof Block, 0)) > 0;)
            Body.append(Block, static_cast<size_t>(Got));
    }
    close(Fd);
    Seconds = static_cast<double>(NowNs() - Start) / 1e9;
    const size_t Head = Body.find("\r\n\r\n");
    return Head == std::string::npos ? std::string() : Body.substr(Head + 4);
}

// Per target: the value of one family's sample, from the scrape's text.
std::map<std::string, double> PerTarget(const std::string& Scrape, const std::string& Family,
                                        const std::string& Extra = "") {
    std::map<std::string, double> Values;
    std::istringstream Lines(Scrape);
    std::string Line;
    // The brace ends the family's name, so a longer name that begins the same way does not match.
    const std::string Prefix = Family + "{";
    while (std::getline(Lines, Line)) {
        if (Line.rfind(Prefix, 0) != 0 || (!Extra.empty() && Line.find(Extra) == std::string::npos))
            continue;
        // The 8 skipped characters are target=" itself. Without a match Name + 8 wraps round to 7,
        // which does no harm because Name is tested before it is used.
        const size_t Name = Line.find("target=\"");
        const size_t End = Line.find('"', Name + 8);
        if (Name == std::string::npos || End == std::string::npos) continue;
        // The value follows the last space: f{target="t5"} 12 stores 12 under t5. A later line for
        // the same target replaces the earlier one, which is what Extra is for when a family has
        // several lines per target.
        Values[Line.substr(Name + 8, End - Name - 8)] = std::atof(Line.c_str() + Line.rfind(' '));
    }
    return Values;
}

// The loopback port the system gave the socket.
uint16_t BindLoopback(int Fd) {
    // The port stays 0, which makes bind choose a free one; getsockname then overwrites the same
    // structure with the choice.
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Length = sizeof Address;
    bind(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address);
    getsockname(Fd, reinterpret_cast<sockaddr*>(&Address), &Length);
    return ntohs(Address.sin_port);
}

// The socket is closed again because the port is for someone else to bind: the responder for UDP,
// the exporter for TCP. Type matters, as the two protocols have separate port spaces.
uint16_t FreePort(int Type) {
    const int Fd = socket(AF_INET, Type, 0);
    const uint16_t Port = BindLoopback(Fd);
    close(Fd);
    return Port;
}

// Processor seconds and resident kilobytes of a process.
double ProcessCpuSeconds(pid_t Pid) {
    std::ifstream Stat("/proc/" + std::to_string(Pid) + "/stat");
    std::string Text((std::istreambuf_iterator<char>(Stat)), std::istreambuf_iterator<char>());
    // The second field is the program's name in parentheses and may hold spaces or parentheses
    // itself, so counting starts after the last one. The skipped two characters are that
    // parenthesis and a space, which makes field 3 the first one read.
    std::istringstream Fields(Text.substr(Text.rfind(')') + 2));
    std::string Field;
    uint64_t User = 0, System = 0;
    for (int Index = 3; Fields >> Field; ++Index) {
        if (Index == 14) User = std::stoull(Field);
        if (Index == 15) {
            System = std::stoull(Field);
            break;
        }
    }
    // Fields 14 and 15 are user and system time in clock ticks: 250 ticks at 100 a second are 2.5
    // s. Differences of two readings are therefore no finer than a tick.
    return static_cast<double>(User + System) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Key carries its colon, as in "VmRSS:", so that the number follows it directly; atol skips the
// blanks and stops at the unit. The result is -1 when there is no such line, as for a process that
// has gone.
long StatusKilobytes(pid_t Pid, const char* Key) {
    std::ifstream Status("/proc/" + std::to_string(Pid) + "/status");
    std::string Line;
    while (std::getline(Status, Line))
        if (Line.rfind(Key, 0) == 0) return std::atol(Line.c_str() + std::strlen(Key));
    return -1;
}

// How often the threads of a process went to sleep, all of them together.
long ThreadSleeps(pid_t Pid) {
    long Sleeps = 0;
    const std::string Tasks = "/proc/" + std::to_string(Pid) + "/task";
    std::istringstream Ids(Output("ls " + Tasks));
    for (std::string Id; Ids >> Id;) {
        std::ifstream Status(Tasks + "/" + Id + "/status");
        for (std::string Line; std::getline(Status, Line);)
            if (Line.rfind("voluntary_ctxt_switches:", 0) == 0)
                Sleeps += std::atol(Line.c_str() + std::strlen("voluntary_ctxt_switches:"));
    }
    return Sleeps;
}

// What the kernel counts as dropped for want of room, over every UDP socket
// bound to the port in the namespace of process Pid: the exporter's own
// socket, whatever its build counts.
double SocketDrops(pid_t Pid, uint16_t Port) {
    double Drops = 0;
    for (const char* Table : {"/net/udp", "/net/udp6"}) {
        std::ifstream In("/proc/" + std::to_string(Pid) + Table);
        std::string Line;
        std::getline(In, Line);  // the heading
        while (std::getline(In, Line)) {
            std::istringstream Fields(Line);
            std::string Slot, Local, Field, Last;
            Fields >> Slot >> Local;
            const size_t Colon = Local.rfind(':');
            if (Colon == std::string::npos ||
                std::strtoul(Local.c_str() + Colon + 1, nullptr, 16) != Port)
                continue;
            while (Fields >> Field) Last = Field;
            Drops += std::atof(Last.c_str());
        }
    }
    return Drops;
}

double Sum(const std::map<std::string, double>& Values) {
    double Total = 0;
    for (const auto& [Name, Value] : Values) Total += Value;
    return Total;
}

// The N-th target's address: 127.1.0.1 on, never a .0 or .255; between two
// hosts 198.18.0.1 on.
std::string TargetAddress(int Index) {
    if (Hosts)
        return "198." + std::to_string(18 + Index / 254 / 256) + "." +
               std::to_string(Index / 254 % 256) + "." + std::to_string(Index % 254 + 1);
    return "127." + std::to_string(1 + Index / 62500) + "." + std::to_string(Index / 250 % 250) +
           "." + std::to_string(Index % 250 + 1);
}

// What one run of the scale bench measured.
struct TScaleFigures {
    double Lost = 0;
    double OwnDrops = 0;        // the kernel's count for the exporter's socket
    double ResponderDrops = 0;  // and for the responder's
    double Unjudged = 0;        // requests the exporter did not judge for its own drops
    bool CountsUnjudged = false;
    double CpuPercent = 0;         // over the counted span, no scrape in it
    double CpuBusy = 0;            // the exporter's CPU's busy share over that span
    double LostUnscraped = 0;      // the counted span's alone, before the scrapes
    double OwnDropsUnscraped = 0;  // likewise
    double LinkDrops = 0;          // between two hosts, what the veth pair dropped
    double BacklogDrops = 0;       // and what the CPUs' backlog queues dropped
    double ReceiveBusy = -1;       // the NAPI threads' CPU's busy share, where they have one
    double RssBeforeMb = 0;        // after the warm-up, before any scrape
    double RssAfterMb = 0;         // after seven scrapes
    double PeakMb = 0;             // the most it was resident
    double ScrapeMs = 0;           // median of 5
    double ScrapeCpuMs = 0;        // processor time a scrape costs, above measuring
    size_t Bytes = 0;
    bool Ok = false;
};

// This build's exporter, as the responder; or the engine, one datagram a call.
std::string ResponderProgram = RAVELTO_EXPORTER;
bool EngineResponder = false;

TScaleFigures Scale(int Targets, int Seconds, const std::vector<int>& Cpus,
                    const std::string& Exporter) {
    TScaleFigures Figures;
    const int ExporterCpu = Cpus[0], ResponderCpu = Cpus[1];
    std::printf(
        "Scale: %s, %d targets at one request a second, %d s counted after a 6 s warm-up;\n"
        "exporter on CPU %d, responder on CPU %d\n",
        Exporter.c_str(), Targets, Seconds, ExporterCpu, ResponderCpu);
    std::fflush(stdout);
    const uint16_t UdpPort = FreePort(SOCK_DGRAM);
    // The responder: by default a second exporter with no targets, which takes
    // the requests in batches; with --responder=engine the engine as the
    // command line's --respond-only runs it, one datagram a call, which at
    // 100,000 targets falls behind and drops requests on its own socket.
    std::atomic<uint64_t> Answered{0};
    std::unique_ptr<TpingTest> Engine;
    pid_t ResponderChild = -1;
    const std::string Empty = "/tmp/ravelto-bench-responder-" + std::to_string(getpid());
    const uint16_t ResponderWebPort = FreePort(SOCK_STREAM);
    if (EngineResponder) {
        PinTo(ResponderCpu);
        Engine = std::make_unique<TpingTest>();
        TpingOptions Options;
        Options.RespondOnly = true;
        Options.IdleWaitMs = 10;
        Options.ReplyFromArrivalAddress = true;
        Engine->SetOptions(Options);
        Engine->UDPSocket().SetInterfacePort(std::to_string(UdpPort));
        Engine->OnRequestAnswered = [&](TpingTest*, const TEndpoint&, bool) { ++Answered; };
        Engine->Resume();
    } else {
        std::ofstream(Empty).flush();
        const std::string Listen = "127.0.0.1:" + std::to_string(ResponderWebPort);
        const std::string Port = std::to_string(UdpPort);
        ResponderChild = fork();
        if (ResponderChild == 0) {
            if (Hosts) Hosts->Enter(1);
            PinTo(ResponderCpu);
            execl(ResponderProgram.c_str(), ResponderProgram.c_str(), "--targets-file",
                  Empty.c_str(), "--web.listen-address", Listen.c_str(), "--receive-port",
                  Port.c_str(), "--log.level", "warn", static_cast<char*>(nullptr));
            _exit(127);
        }
    }

    const std::string File = "/tmp/ravelto-bench-targets-" + std::to_string(getpid());
    {
        std::ofstream Out(File);
        for (int Index = 0; Index < Targets; ++Index)
            Out << "t" << Index << "=" << TargetAddress(Index) << ":" << UdpPort << "\n";
    }
    const uint16_t WebPort = FreePort(SOCK_STREAM);
    const std::string Listen = "127.0.0.1:" + std::to_string(WebPort);
    const uint16_t ReceivePort = FreePort(SOCK_DGRAM);
    const std::string Receive = std::to_string(ReceivePort);
    const pid_t Child = fork();
    if (Child == 0) {
        if (Hosts) Hosts->Enter(0);
        PinTo(ExporterCpu);
        execl(Exporter.c_str(), Exporter.c_str(), "--targets-file", File.c_str(),
              "--web.listen-address", Listen.c_str(), "--receive-port", Receive.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::seconds(6));
    const long RssBefore = StatusKilobytes(Child, "VmRSS:");
    double Took = 0;
    const std::string First = Fetch(WebPort, "/metrics", Took);
    const auto SentBefore = PerTarget(First, "ravelto_requests_sent_total");
    const auto LostBefore = PerTarget(First, "ravelto_requests_lost_total");
    const auto UnjudgedBefore = PerTarget(First, "ravelto_requests_unjudged_total");
    const double OwnDropsBefore = SocketDrops(Child, ReceivePort);
    const double ResponderDropsBefore =
        SocketDrops(ResponderChild > 0 ? ResponderChild : getpid(), UdpPort);
    const double LinkDropsBefore = Hosts ? Hosts->LinkDrops() : 0;
    const double BacklogDropsBefore = BacklogDrops();
    const auto CpuBefore = CpuTimes();
    const double ExporterBefore = ProcessCpuSeconds(Child);
    const long SleepsBefore = ThreadSleeps(Child);
    const int64_t WallBefore = NowNs();
    std::this_thread::sleep_for(std::chrono::seconds(Seconds));
    const double ExporterAfter = ProcessCpuSeconds(Child);
    const long SleepsAfter = ThreadSleeps(Child);
    const int64_t WallAfter = NowNs();
    const auto CpuAfter = CpuTimes();
    const double LinkDropsUnscraped = Hosts ? Hosts->LinkDrops() - LinkDropsBefore : 0;
    // The span's requests judged once the timeout (3 s) has passed, before the
    // scrapes below: five in a row on the exporter's one CPU hold its sending
    // back, and the requests it then sends to catch up come in a burst that a
    // single responder standing for all the targets may not take.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    const double LostUnscraped =
        Sum(PerTarget(Fetch(WebPort, "/metrics", Took), "ravelto_requests_lost_total")) -
        Sum(LostBefore);
    const double OwnDropsUnscraped = SocketDrops(Child, ReceivePort) - OwnDropsBefore;
    // The scrapes, while it runs on: the median of 5 and the slowest.
    std::vector<double> Scrapes;
    std::string Last;
    size_t Bytes = 0;
    // The scrapes' own peak: the high-water mark set back to the resident
    // size just before them.
    const long RssBeforeScrapes = StatusKilobytes(Child, "VmRSS:");
    {
        std::ofstream Clear("/proc/" + std::to_string(Child) + "/clear_refs");
        Clear << "5";
    }
    const double ScrapesCpuBefore = ProcessCpuSeconds(Child);
    const int64_t ScrapesBefore = NowNs();
    for (int Scrape = 0; Scrape < 5; ++Scrape) {
        Last = Fetch(WebPort, "/metrics", Took);
        Scrapes.push_back(Took);
        Bytes = Last.size();
    }
    const long ScrapePeak = StatusKilobytes(Child, "VmHWM:");
    // The processor time of the scrapes: what the span took above the rate of
    // measuring alone, just measured.
    const double ScrapesWall = static_cast<double>(NowNs() - ScrapesBefore) / 1e9;
    const double MeasuringRate =
        (ExporterAfter - ExporterBefore) / (static_cast<double>(WallAfter - WallBefore) / 1e9);
    const double ScrapeCpu =
        std::max(0.0, ProcessCpuSeconds(Child) - ScrapesCpuBefore - MeasuringRate * ScrapesWall) /
        5;
    // The requests of the counted span are lost or not once the timeout (3 s) has passed.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    Last = Fetch(WebPort, "/metrics", Took);
    const double OwnDrops = SocketDrops(Child, ReceivePort) - OwnDropsBefore;
    const double ResponderDrops =
        SocketDrops(ResponderChild > 0 ? ResponderChild : getpid(), UdpPort) - ResponderDropsBefore;
    const auto UnjudgedAfter = PerTarget(Last, "ravelto_requests_unjudged_total");
    Figures.LinkDrops = Hosts ? Hosts->LinkDrops() - LinkDropsBefore : 0;
    Figures.BacklogDrops = BacklogDrops() - BacklogDropsBefore;
    const long Rss = StatusKilobytes(Child, "VmRSS:");
    const long Peak = StatusKilobytes(Child, "VmHWM:");
    kill(Child, SIGTERM);
    int Status = 0;
    waitpid(Child, &Status, 0);
    if (Engine) {
        Engine->Terminate();
        Engine->WaitFor();
    } else {
        std::istringstream Lines(Fetch(ResponderWebPort, "/metrics", Took, "", 1));
        for (std::string Line; std::getline(Lines, Line);)
            if (Line.rfind("ravelto_requests_answered_total{where=\"socket\"}", 0) == 0)
                Answered = static_cast<uint64_t>(std::atof(Line.c_str() + Line.rfind(' ')));
        kill(ResponderChild, SIGTERM);
        waitpid(ResponderChild, nullptr, 0);
        std::remove(Empty.c_str());
    }
    std::remove(File.c_str());

    const auto SentAfter = PerTarget(Last, "ravelto_requests_sent_total");
    const auto LostAfter = PerTarget(Last, "ravelto_requests_lost_total");
    double Sent = 0, Lost = 0;
    int TargetsWithLoss = 0, Seen = 0;
    for (const auto& [Name, Value] : SentAfter) {
        ++Seen;
        Sent += Value - (SentBefore.count(Name) ? SentBefore.at(Name) : 0);
        const double TargetLost =
            LostAfter.count(Name)
                ? LostAfter.at(Name) - (LostBefore.count(Name) ? LostBefore.at(Name) : 0)
                : 0;
        Lost += TargetLost;
        TargetsWithLoss += TargetLost > 0;
    }
    const double Wall = static_cast<double>(WallAfter - WallBefore) / 1e9;
    const double ProcessPercent = 100.0 * (ExporterAfter - ExporterBefore) / Wall;
    const double CpuBusy = BusyPercent(CpuBefore, CpuAfter, ExporterCpu);
    // The process's own processor time, user and system, its system calls
    // with all the kernel did in them (on loopback also the responder's
    // receiving); between two hosts the NAPI threads' is the receive CPU's.
    const double CpuPercent = ProcessPercent;
    if (Hosts && Hosts->ReceiveCpu() >= 0)
        Figures.ReceiveBusy = BusyPercent(CpuBefore, CpuAfter, Hosts->ReceiveCpu());
    std::printf("  targets in the scrape        %d of %d\n", Seen, Targets);
    std::printf("  requests sent since warm-up  %.0f, %.3f a second per target\n", Sent,
                Sent / std::max(Seen, 1) / (Wall + 4 + 5 * Median(Scrapes)));
    std::printf(
        "  lost                         %.0f requests, %d targets with any loss; %.0f of them "
        "in the counted span, before the scrapes\n",
        Lost, TargetsWithLoss, LostUnscraped);
    std::printf("  exporter processor use      %.2f %% of one CPU over %.1f s (%s)\n", CpuPercent,
                Wall, Hosts ? "two hosts" : "loopback");
    // Each sleep of its thread is one wait in the kernel that found nothing queued.
    std::printf("  exporter's sleeps            %.0f a second (all its threads)\n",
                static_cast<double>(SleepsAfter - SleepsBefore) / Wall);
    std::printf(
        "  exporter resident memory     %.1f MB before any scrape, %.1f MB after 7 (%.2fx), "
        "%.1f MB at most\n",
        RssBefore / 1024.0, Rss / 1024.0, static_cast<double>(Rss) / std::max(RssBefore, 1L),
        Peak / 1024.0);
    std::printf("  scrape of all series         %.1f ms median of 5, %.1f ms slowest, %zu bytes\n",
                Median(Scrapes) * 1e3, *std::max_element(Scrapes.begin(), Scrapes.end()) * 1e3,
                Bytes);
    std::printf("  processor time of a scrape   %.1f ms (above measuring)\n", ScrapeCpu * 1e3);
    std::printf("exporter, %d targets: scrape peak / resident before = %.2fx (%.1f MB, %.1f MB)\n",
                Targets, static_cast<double>(ScrapePeak) / std::max(RssBeforeScrapes, 1L),
                ScrapePeak / 1024.0, RssBeforeScrapes / 1024.0);
    std::printf("  responder (%s) answered %lu\n", EngineResponder ? "the engine" : "an exporter",
                static_cast<unsigned long>(Answered.load()));
    std::printf("  CPU %d busy %.1f %% (the exporter's own share %.1f %%), CPU %d busy %.1f %%",
                ExporterCpu, CpuBusy, ProcessPercent, ResponderCpu,
                BusyPercent(CpuBefore, CpuAfter, ResponderCpu));
    if (Figures.ReceiveBusy >= 0)
        std::printf(", receive CPU %d busy %.1f %%", Hosts->ReceiveCpu(), Figures.ReceiveBusy);
    std::printf("\n");
    if (Hosts)
        std::printf(
            "  link's drops                 %.0f in the veth pair (%.0f of them before the "
            "scrapes), %.0f in the backlogs\n",
            Figures.LinkDrops, LinkDropsUnscraped, Figures.BacklogDrops);
    if ((!Hosts || Hosts->ReceiveCpu() >= 0) && CpuBusy > ProcessPercent + 5)
        std::printf(
            "  NOTE: other processes ran on the exporter's CPU; the processor figure "
            "is not clean\n");
    const double Unjudged = Sum(UnjudgedAfter) - Sum(UnjudgedBefore);
    std::printf(
        "  own socket's drops           %.0f by the kernel's count; %s; the responder's "
        "socket dropped %.0f\n",
        OwnDrops,
        UnjudgedAfter.empty()
            ? "this build does not count unjudged requests"
            : ("requests unjudged for them " + std::to_string(static_cast<long>(Unjudged))).c_str(),
        ResponderDrops);
    std::printf("scale: %d targets, %.0f lost, %.2f %% CPU, %.1f MB resident, scrape %.1f ms\n",
                Targets, Lost, CpuPercent, Rss / 1024.0, Median(Scrapes) * 1e3);
    std::fflush(stdout);
    Figures.Lost = Lost;
    Figures.LostUnscraped = LostUnscraped;
    Figures.OwnDropsUnscraped = OwnDropsUnscraped;
    Figures.OwnDrops = OwnDrops;
    Figures.ResponderDrops = ResponderDrops;
    Figures.Unjudged = Unjudged;
    Figures.CountsUnjudged = !UnjudgedAfter.empty();
    Figures.CpuPercent = CpuPercent;
    Figures.CpuBusy = CpuBusy;
    Figures.RssBeforeMb = RssBefore / 1024.0;
    Figures.RssAfterMb = Rss / 1024.0;
    Figures.PeakMb = Peak / 1024.0;
    Figures.ScrapeMs = Median(Scrapes) * 1e3;
    Figures.ScrapeCpuMs = ScrapeCpu * 1e3;
    Figures.Bytes = Bytes;
    Figures.Ok = WIFEXITED(Status) && WEXITSTATUS(Status) == 0;
    return Figures;
}

// --- Series a target, as Prometheus stores them: each sample line of the text
// format; in protobuf, a native histogram is one series, a classic one its
// buckets, +Inf, sum and count.

size_t TextSeries(const std::string& Scrape, const std::string& Target) {
    size_t Count = 0;
    std::istringstream Lines(Scrape);
    for (std::string Line; std::getline(Lines, Line);)
        Count += Line[0] != '#' && Line.find("target=\"" + Target + "\"") != std::string::npos;
    return Count;
}

size_t ProtobufSeries(const std::string& Scrape, const std::string& Target) {
    size_t Count = 0;
    google::protobuf::io::ArrayInputStream Raw(Scrape.data(), static_cast<int>(Scrape.size()));
    google::protobuf::io::CodedInputStream In(&Raw);
    for (uint32_t Size = 0; In.ReadVarint32(&Size);) {
        io::prometheus::client::MetricFamily Family;
        const auto Limit = In.PushLimit(static_cast<int>(Size));
        if (!Family.ParseFromCodedStream(&In)) break;
        In.PopLimit(Limit);
        for (const auto& Metric : Family.metric()) {
            bool Ours = false;
            for (const auto& Label : Metric.label())
                Ours = Ours || (Label.name() == "target" && Label.value() == Target);
            if (!Ours) continue;
            if (!Metric.has_histogram())
                ++Count;
            else if (Metric.histogram().has_schema())
                ++Count;
            else
                Count += Metric.histogram().bucket_size() + 3;
        }
    }
    return Count;
}

// One exporter a budget, one target each, asked for text and for protobuf.
bool SeriesATarget(const std::string& Exporter) {
    const char* const Protobuf =
        "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
        "encoding=delimited";
    size_t Figures[3] = {};  // classic, native, lean
    for (const bool Lean : {false, true}) {
        const uint16_t WebPort = FreePort(SOCK_STREAM);
        const std::string Listen = "127.0.0.1:" + std::to_string(WebPort);
        const pid_t Child = fork();
        if (Child == 0) {
            execl(Exporter.c_str(), Exporter.c_str(), "--web.listen-address", Listen.c_str(),
                  "--series", Lean ? "lean" : "full", "t=127.0.0.1:9", static_cast<char*>(nullptr));
            _exit(127);
        }
        double Took = 0;
        std::string Text;
        for (int Try = 0; Try < 50 && Text.empty(); ++Try) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            Text = Fetch(WebPort, "/metrics", Took);
        }
        const std::string Native = Fetch(WebPort, "/metrics", Took, Protobuf);
        kill(Child, SIGTERM);
        waitpid(Child, nullptr, 0);
        if (Lean) {
            Figures[2] = ProtobufSeries(Native, "t");
        } else {
            Figures[0] = TextSeries(Text, "t");
            Figures[1] = ProtobufSeries(Native, "t");
        }
    }
    std::printf("exporter, series a target: classic = %zu, native = %zu, lean = %zu\n", Figures[0],
                Figures[1], Figures[2]);
    std::fflush(stdout);
    return Figures[0] > 0 && Figures[1] > 0 && Figures[2] > 0;
}

struct TScaleRow {
    int Targets;
    TScaleFigures New, Old;
};

// Each count of targets run with this build and, given one, the baseline, the
// order swapped from one count to the next, the same CPUs for the same roles.
std::vector<TScaleRow> ScaleRows(const std::vector<int>& Counts, int Seconds,
                                 const std::vector<int>& Cpus, const std::string& Exporter,
                                 const std::string& Baseline, bool& Ok) {
    std::vector<TScaleRow> Rows;
    Ok = true;
    for (size_t Index = 0; Index < Counts.size(); ++Index) {
        TScaleRow Row{Counts[Index], {}, {}};
        for (int Turn = 0; Turn < (Baseline.empty() ? 1 : 2); ++Turn) {
            const bool RunNew = Baseline.empty() || (Turn == 0) == (Index % 2 == 1);
            TScaleFigures& Into = RunNew ? Row.New : Row.Old;
            Into = Scale(Counts[Index], Seconds, Cpus, RunNew ? Exporter : Baseline);
            Ok = Ok && Into.Ok;
        }
        Rows.push_back(Row);
    }
    return Rows;
}

// Both programs at each count of targets, then one table.
int CompareScale(const std::vector<int>& Counts, int Seconds, const std::vector<int>& Cpus,
                 const std::string& Exporter, const std::string& Baseline) {
    bool Ok = true;
    const std::vector<TScaleRow> Rows = ScaleRows(Counts, Seconds, Cpus, Exporter, Baseline, Ok);
    std::printf(
        "\nresident MB before scrapes -> after 7 scrapes (after/before), peak MB; scrape ms "
        "median; processor ms a scrape; CPU %% measuring\n");
    std::printf("%8s  %-9s %28s %8s %10s %10s %8s %7s\n", "targets", "program", "resident", "peak",
                "scrape", "scrape CPU", "CPU %", "lost");
    for (const TScaleRow& Row : Rows)
        for (const auto& [Name, F] : {std::pair{"baseline", Row.Old}, std::pair{"this", Row.New}}) {
            char Resident[64];
            std::snprintf(Resident, sizeof Resident, "%.1f -> %.1f (%.2fx)", F.RssBeforeMb,
                          F.RssAfterMb, F.RssAfterMb / std::max(F.RssBeforeMb, 0.1));
            std::printf("%8d  %-9s %28s %8.1f %10.1f %10.1f %8.2f %7.0f\n", Row.Targets, Name,
                        Resident, F.PeakMb, F.ScrapeMs, F.ScrapeCpuMs, F.CpuPercent, F.Lost);
        }
    return Ok ? 0 : 1;
}

// --- The page at /

struct TPageRun {
    long RssKb = 0;     // after the warm-up, before any page
    long BeforeKb = 0;  // just before the first page
    long PeakKb = 0;    // after the pages
    std::vector<double> Seconds;
    size_t Bytes = 0;
    bool Ok = false;
};

TPageRun PageRun(int Targets, bool Page, int WaitSeconds, const std::vector<int>& Cpus,
                 const std::string& Exporter) {
    TPageRun Run;
    PinTo(Cpus[1]);
    const uint16_t UdpPort = FreePort(SOCK_DGRAM);
    TpingTest Responder;
    TpingOptions Options;
    Options.RespondOnly = true;
    Options.IdleWaitMs = 10;
    Options.ReplyFromArrivalAddress = true;
    Responder.SetOptions(Options);
    Responder.UDPSocket().SetInterfacePort(std::to_string(UdpPort));
    Responder.Resume();
    const std::string File = "/tmp/ravelto-bench-page-" + std::to_string(getpid());
    {
        std::ofstream Out(File);
        for (int Index = 0; Index < Targets; ++Index)
            Out << "t" << Index << "=" << TargetAddress(Index) << ":" << UdpPort << "\n";
    }
    const uint16_t WebPort = FreePort(SOCK_STREAM);
    const std::string Listen = "127.0.0.1:" + std::to_string(WebPort);
    const std::string Minutes = Page ? "--web.page.minutes=180" : "--web.page.minutes=0";
    const pid_t Child = fork();
    if (Child == 0) {
        PinTo(Cpus[0]);
        execl(Exporter.c_str(), Exporter.c_str(), "--targets-file", File.c_str(),
              "--web.listen-address", Listen.c_str(), Minutes.c_str(), "--web.page.resolution=1s",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::seconds(8));
    Run.RssKb = StatusKilobytes(Child, "VmRSS:");
    std::this_thread::sleep_for(std::chrono::seconds(WaitSeconds));
    Run.BeforeKb = StatusKilobytes(Child, "VmHWM:");
    for (int Turn = 0; Page && Turn < 5; ++Turn) {
        double Took = 0;
        Run.Bytes = Fetch(WebPort, "/?span=60s&sort=-p99", Took).size();
        Run.Seconds.push_back(Took);
    }
    Run.PeakKb = StatusKilobytes(Child, "VmHWM:");
    kill(Child, SIGTERM);
    int Status = 0;
    waitpid(Child, &Status, 0);
    Responder.Terminate();
    Responder.WaitFor();
    std::remove(File.c_str());
    Run.Ok = WIFEXITED(Status) && WEXITSTATUS(Status) == 0;
    return Run;
}

int PageFigures(int Targets, const std::vector<int>& Cpus, const std::string& Exporter) {
    std::printf("Page: %s, %d targets, page off then on; exporter on CPU %d, responder on CPU %d\n",
                Exporter.c_str(), Targets, Cpus[0], Cpus[1]);
    std::fflush(stdout);
    const auto CpuBefore = CpuTimes();
    const TPageRun Off = PageRun(Targets, false, 0, Cpus, Exporter);
    const TPageRun On = PageRun(Targets, true, 65, Cpus, Exporter);
    const auto CpuAfter = CpuTimes();
    // What the code allots a target: its ring of 180 minutes and the minute under way.
    const double Stated = static_cast<double>(TTargetHistory::MemoryBytes(180));
    const double Measured = 1024.0 * (On.RssKb - Off.RssKb) / Targets;
    std::printf("  resident after the warm-up   %.1f MB page off, %.1f MB page on\n",
                Off.RssKb / 1024.0, On.RssKb / 1024.0);
    std::printf("  peak before the pages        %.1f MB, with them served %.1f MB (page on)\n",
                On.BeforeKb / 1024.0, On.PeakKb / 1024.0);
    std::printf("  summary of 60 minutes        %.0f ms median of 5, %.0f ms slowest, %zu bytes\n",
                Median(On.Seconds) * 1e3,
                *std::max_element(On.Seconds.begin(), On.Seconds.end()) * 1e3, On.Bytes);
    std::printf("  CPU %d busy %.1f %%, CPU %d busy %.1f %%\n", Cpus[0],
                BusyPercent(CpuBefore, CpuAfter, Cpus[0]), Cpus[1],
                BusyPercent(CpuBefore, CpuAfter, Cpus[1]));
    std::printf("exporter, page history: %.0f bytes a target\n", Stated);
    std::printf("exporter, page history measured: %.0f bytes a target resident (%d targets)\n",
                Measured, Targets);
    std::printf(
        "exporter, page summary's peak above the peak before it: %.0f bytes a target "
        "(%d targets)\n",
        1024.0 * (On.PeakKb - On.BeforeKb) / Targets, Targets);
    std::printf("exporter, page summary at %d targets: %.0f ms\n", Targets,
                Median(On.Seconds) * 1e3);
    return Off.Ok && On.Ok && !On.Seconds.empty() ? 0 : 1;
}

// Each count in one run, this build's line for each; with a baseline, both
// builds in turns and the ratio.
int Drops(const std::vector<int>& Counts, int Seconds, const std::vector<int>& Cpus,
          const std::string& Exporter, const std::string& Baseline) {
    bool Ok = true;
    const std::vector<TScaleRow> Rows = ScaleRows(Counts, Seconds, Cpus, Exporter, Baseline, Ok);
    std::printf(
        "\n%s: CPU = the exporter process's own processor time (user and system, all it does in "
        "its system calls), as a share of one core\n",
        Hosts ? "Two hosts (veth)" : "Loopback");
    for (const TScaleRow& Row : Rows) {
        if (!Baseline.empty())
            std::printf(
                "baseline, %d targets: own-socket drops = %.0f, lost = %.0f, CPU = %.1f %% of "
                "one core\n",
                Row.Targets, Row.Old.OwnDropsUnscraped, Row.Old.LostUnscraped, Row.Old.CpuPercent);
        std::printf(
            "exporter, %d targets: own-socket drops = %.0f, lost = %.0f, CPU = %.1f %% of one "
            "core\n",
            Row.Targets, Row.New.OwnDropsUnscraped, Row.New.LostUnscraped, Row.New.CpuPercent);
        std::printf(
            "  (%s; over the counted span, no scrape in it; with the five scrapes after it and "
            "4 s more: own-socket drops = %.0f, lost = %.0f; unjudged = %.0f, the responder's "
            "socket dropped %.0f, the exporter's CPU busy %.1f %%",
            Hosts ? "veth" : "loopback, with the responder's receiving", Row.New.OwnDrops,
            Row.New.Lost, Row.New.Unjudged, Row.New.ResponderDrops, Row.New.CpuBusy);
        if (Hosts)
            std::printf("; the link dropped %.0f (veth), the backlogs %.0f", Row.New.LinkDrops,
                        Row.New.BacklogDrops);
        if (Row.New.ReceiveBusy >= 0)
            std::printf("; receive CPU %d busy %.1f %%", Hosts->ReceiveCpu(), Row.New.ReceiveBusy);
        if (!Baseline.empty() && Row.Old.CpuPercent > 0)
            std::printf("; CPU this / baseline = %.2fx", Row.New.CpuPercent / Row.Old.CpuPercent);
        std::printf(")\n");
    }
    return Ok ? 0 : 1;
}

// --- Accuracy while idle

class TBareEcho {
  public:
    // Answers five-byte requests on a thread of its own that never sleeps, so neither side's
    // figures contain the wake-up of the answering end. The socket is bound and non-blocking
    // before the thread starts, and the port can be read once the constructor returns.
    explicit TBareEcho(int Cpu) : FFd(socket(AF_INET, SOCK_DGRAM, 0)) {
        FPort = BindLoopback(FFd);
        // Without this the thread could sit in recvfrom with nothing arriving and never see FStop,
        // and the destructor's join would hang.
        fcntl(FFd, F_SETFL, O_NONBLOCK);
        FThread = std::thread([this, Cpu] {
            PinTo(Cpu);
            uint8_t Data[16];
            // Relaxed order is enough, as the flag announces no other data and the join does the
            // synchronizing.
            while (!FStop.load(std::memory_order_relaxed)) {
                sockaddr_in From{};
                socklen_t Size = sizeof From;
                const ssize_t Got =
                    recvfrom(FFd, Data, sizeof Data, 0, reinterpret_cast<sockaddr*>(&From), &Size);
                // An empty socket gives -1 and goes straight round again. The buffer is larger
                // than a request so that a longer datagram is not cut to 5 bytes and taken for
                // one.
                if (Got != 5 || Data[0] != PingRequest) continue;
                Data[0] = PingReply;
                // The four bytes after the type go back unchanged; the sender recognises its
                // request by them.
                sendto(FFd, Data, 5, 0, reinterpret_cast<sockaddr*>(&From), Size);
            }
        });
    }
    ~TBareEcho() {
        // The order matters: the socket may be closed only after the thread that reads it has
        // ended.
        FStop = true;
        FThread.join();
        close(FFd);
    }
    uint16_t Port() const { return FPort; }

  private:
    int FFd;
    uint16_t FPort = 0;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

// Back to back, busy-polled: the floor that no requester can go under here.
std::vector<double> Floor(uint16_t Port, int Count) {
    // Sends the next request as soon as the last is answered and spins on the socket in between,
    // so no sleep or wake-up enters the times, which are in microseconds.
    const int Fd = socket(AF_INET, SOCK_DGRAM, 0);
    fcntl(Fd, F_SETFL, O_NONBLOCK);
    sockaddr_in To{};
    To.sin_family = AF_INET;
    To.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    To.sin_port = htons(Port);
    std::vector<double> Times;
    // The first 200 exchanges warm up caches and the network path and are not recorded. A request
    // without an answer leaves no entry, so the result can be shorter than Count.
    for (int Sample = 0; Sample < Count + 200; ++Sample) {
        uint8_t Data[5] = {PingRequest, 0, 0, 0, 0};
        // The sample number goes in host byte order, which is enough because it is merely compared
        // with its own echo.
        std::memcpy(Data + 1, &Sample, 4);
        const int64_t Start = NowNs();
        sendto(Fd, Data, 5, 0, reinterpret_cast<sockaddr*>(&To), sizeof To);
        uint8_t Back[16];
        // Gives up after 100 ms so that one lost datagram cannot stop the run. Comparing the
        // number keeps a late answer to an earlier sample from ending the present one.
        for (const int64_t Give = Start + 100'000'000; NowNs() < Give;)
            if (recv(Fd, Back, sizeof Back, 0) == 5 && std::memcmp(Back + 1, Data + 1, 4) == 0) {
                if (Sample >= 200) Times.push_back(static_cast<double>(NowNs() - Start) / 1000.0);
                break;
            }
    }
    close(Fd);
    return Times;
}

// Gathers the requester's round trips for OneHertz. The lock is needed because replies can be
// reported on the requester's thread while the waiting thread asks for the list; the callbacks
// that do nothing are there because the interface requires them.
class TCollecting final : public TMultiTargetObserver {
  public:
    void RequestSent(uint64_t, uint32_t, bool) override {}
    void ReplyReceived(uint64_t, uint32_t, uint32_t RoundTrip, bool KernelStamp) override {
        std::lock_guard<std::mutex> Guard(FLock);
        FTimes.push_back(RoundTrip);
        // Adds 1 for a reply timed by the kernel's receive stamp and 0 for one timed by the clock.
        FStamped += KernelStamp;
    }
    void ForeignReply(const TEndpoint&) override {}
    void RequestAnswered(bool) override {}
    // Returns a copy, so the caller can go through it while further replies arrive.
    std::vector<double> Times() {
        std::lock_guard<std::mutex> Guard(FLock);
        return FTimes;
    }
    size_t Stamped() {
        std::lock_guard<std::mutex> Guard(FLock);
        return FStamped;
    }

  private:
    std::mutex FLock;
    std::vector<double> FTimes;
    size_t FStamped = 0;
};

// Receives as usual, then declares the ancillary data empty, so a reader looking for a control
// message finds no stamp. The datagram and the result stay as they were.
ssize_t StamplessRecvmsg(int Fd, msghdr* Message, int Flags) {
    const ssize_t Result = RealSocketCalls.recvmsg(Fd, Message, Flags);
    Message->msg_controllen = 0;
    return Result;
}

int StamplessRecvmmsg(int Fd, mmsghdr* Messages, unsigned int Count, int Flags, timespec* Timeout) {
    const int Result = RealSocketCalls.recvmmsg(Fd, Messages, Count, Flags, Timeout);
    for (int Index = 0; Index < Result; ++Index) Messages[Index].msg_hdr.msg_controllen = 0;
    return Result;
}

// One-a-second round trips of the requester; the first is left out, as it
// leaves right after the start.
std::vector<double> OneHertz(uint16_t Port, int Count, bool Stamped, size_t& KernelStamped) {
    TSocketCalls Calls = RealSocketCalls;
    if (!Stamped) {
        Calls.recvmsg = StamplessRecvmsg;
        Calls.recvmmsg = StamplessRecvmmsg;
    }
    TScopedSocketCalls Guard(SocketCalls, Calls);
    TCollecting Observer;
    TMultiTargetRequester Requester(Observer);
    Requester.UDPSocket().SetInterfacePort("0");
    if (!Requester.Open()) return {};
    Requester.SetTargets({{1, TEndpoint::V4(htonl(INADDR_LOOPBACK), Port)}});
    Requester.Resume();
    for (const int64_t End = NowNs() + (Count + 3) * 1'000'000'000LL;
         Observer.Times().size() < static_cast<size_t>(Count) + 1 && NowNs() < End;)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Requester.Terminate();
    Requester.WaitFor();
    KernelStamped = Observer.Stamped();
    std::vector<double> Times = Observer.Times();
    if (!Times.empty()) Times.erase(Times.begin());
    return Times;
}

int Accuracy(int Samples, const std::vector<int>& Cpus) {
    const int Block = 10;
    // Rounds up to whole blocks: 40 samples make 4 rounds and 41 make 5, which is then 50 samples
    // of each kind.
    const int Rounds = std::max(1, (Samples + Block - 1) / Block);
    std::printf(
        "Accuracy while idle: the requester at one request a second to one target, %d "
        "rounds of %d samples each kind; requester CPU %d, echo CPU %d\n",
        Rounds, Block, Cpus[0], Cpus[1]);
    std::printf(
        "Each round: a floor of 2000 back-to-back busy-polled round trips, then the "
        "kernel-stamped and the clock-timed blocks, their order swapped each round.\n");
    // Comes before the echo and the requesters are created, so their threads inherit this CPU; the
    // echo's thread then moves itself to its own.
    PinTo(Cpus[0]);
    TBareEcho Echo(Cpus[1]);
    std::vector<double> Floors, Stamped, Clocked, StampedRatios, ClockedRatios;
    const auto CpuBefore = CpuTimes();
    for (int Round = 0; Round < Rounds; ++Round) {
        // Measured anew each round, so that a change in the machine's speed affects the floor and
        // the blocks compared with it alike.
        const std::vector<double> FloorTimes = Floor(Echo.Port(), 2000);
        const double FloorMedian = Median(FloorTimes);
        Floors.insert(Floors.end(), FloorTimes.begin(), FloorTimes.end());
        double Medians[2] = {};
        for (int Step = 0; Step < 2; ++Step) {
            // Round 0 takes the stamped block first, since both comparisons are true in step 0; in
            // round 1 the second is false, so step 0 is clock-timed.
            const bool Kernel = (Step == 0) == (Round % 2 == 0);
            size_t KernelStamped = 0;
            const std::vector<double> Got = OneHertz(Echo.Port(), Block, Kernel, KernelStamped);
            auto& Into = Kernel ? Stamped : Clocked;
            Into.insert(Into.end(), Got.begin(), Got.end());
            // The place depends on the kind and not on the step, so index 0 is the stamped median
            // in either order.
            Medians[Kernel ? 0 : 1] = Median(Got);
            // Got lacks the dropped first reply while KernelStamped counts it, hence the added 1
            // in the message: 10 kept and 8 stamped mean 11 - 8 = 3 timed by the clock.
            if (Kernel && KernelStamped < Got.size())
                std::printf(
                    "  (round %d: %zu of the kernel-stamped block fell back to the clock)\n",
                    Round + 1, Got.size() + 1 - KernelStamped);
        }
        // The ratio is formed within the round, 30 us over a floor of 20 us being 1.5, and the
        // median is taken over the rounds, so a single disturbed round hardly moves the result.
        StampedRatios.push_back(Medians[0] / FloorMedian);
        ClockedRatios.push_back(Medians[1] / FloorMedian);
        std::printf(
            "  round %d: floor %.2f us | kernel-stamped median %.2f us, clock-timed %.2f us\n",
            Round + 1, FloorMedian, Medians[0], Medians[1]);
        std::fflush(stdout);
    }
    const auto CpuAfter = CpuTimes();
    std::printf("  floor        %zu samples, median %.2f us\n", Floors.size(), Median(Floors));
    std::printf("  stamped      %zu samples, median %.2f us, %.2fx the floor (median of rounds)\n",
                Stamped.size(), Median(Stamped), Median(StampedRatios));
    std::printf("  clock-timed  %zu samples, median %.2f us, %.2fx the floor (median of rounds)\n",
                Clocked.size(), Median(Clocked), Median(ClockedRatios));
    std::printf("  CPU %d busy %.1f %%, CPU %d busy %.1f %% (the echo busy-polls: about 100 %%)\n",
                Cpus[0], BusyPercent(CpuBefore, CpuAfter, Cpus[0]), Cpus[1],
                BusyPercent(CpuBefore, CpuAfter, Cpus[1]));
    std::printf(
        "accuracy: requester 1 Hz median / back-to-back floor = %.2fx kernel-stamped, "
        "%.2fx clock-timed\n",
        Median(StampedRatios), Median(ClockedRatios));
    // The figures are reported and not judged, so this run does not fail on a high ratio.
    return 0;
}

}  // namespace
}  // namespace ravelto

int main(int argc, char* argv[]) {
    using namespace ravelto;
    int Targets = 0, Seconds = 60, Samples = 40, PageTargets = 0;
    bool Accurate = false;
    std::vector<int> Cpus;
    std::string Exporter = RAVELTO_EXPORTER;
    std::string Baseline;
    std::vector<int> Counts, DropCounts;
    for (int Index = 1; Index < argc; ++Index) {
        const std::string Argument = argv[Index];
        if (Argument == "--scale")
            Targets = 1000;
        else if (Argument.rfind("--scale=", 0) == 0)
            Targets = std::max(1, std::atoi(Argument.c_str() + 8));
        else if (Argument.rfind("--seconds=", 0) == 0)
            Seconds = std::max(1, std::atoi(Argument.c_str() + 10));
        else if (Argument == "--page")
            PageTargets = 10000;
        else if (Argument.rfind("--page=", 0) == 0)
            PageTargets = std::max(1, std::atoi(Argument.c_str() + 7));
        else if (Argument == "--drops")
            DropCounts = {100000, 50000};
        else if (Argument.rfind("--drops=", 0) == 0) {
            std::stringstream List(Argument.substr(8));
            for (std::string Item; std::getline(List, Item, ',');)
                DropCounts.push_back(std::max(1, std::atoi(Item.c_str())));
        } else if (Argument == "--accuracy")
            Accurate = true;
        else if (Argument.rfind("--samples=", 0) == 0)
            Samples = std::max(1, std::atoi(Argument.c_str() + 10));
        else if (Argument.rfind("--exporter=", 0) == 0)
            Exporter = ResponderProgram = Argument.substr(11);
        else if (Argument == "--responder=engine")
            EngineResponder = true;
        else if (Argument == "--responder=exporter")
            EngineResponder = false;
        else if (Argument == "--link=loopback" || Argument == "--link=veth" ||
                 Argument == "--link=both") {
            TwoHostsWanted = Argument != "--link=loopback";
            BothLinks = Argument == "--link=both";
        } else if (Argument.rfind("--baseline=", 0) == 0)
            Baseline = Argument.substr(11);
        else if (Argument.rfind("--compare=", 0) == 0) {
            std::stringstream List(Argument.substr(10));
            for (std::string Item; std::getline(List, Item, ',');)
                Counts.push_back(std::max(1, std::atoi(Item.c_str())));
        } else if (int A = 0, B = 0, C = 0; Argument.rfind("--cpus=", 0) == 0) {
            const int Given = std::sscanf(Argument.c_str() + 7, "%d,%d,%d", &A, &B, &C);
            if (Given < 2) {
                std::fprintf(stderr, "%s: --cpus=A,B[,C]\n", argv[0]);
                return 2;
            }
            Cpus = Given == 3 ? std::vector<int>{A, B, C} : std::vector<int>{A, B};
        } else {
            std::fprintf(
                stderr,
                "usage: %s --scale[=N] [--seconds=S] [--cpus=A,B] [--exporter=PATH] "
                "[--link=veth|loopback|both] [--cpus=A,B[,C]]\n"
                "       %s --drops[=N,N,...] [--baseline=PATH] [--seconds=S] [--cpus=A,B]\n"
                "       %s --compare=N,N,... --baseline=PATH [--seconds=S] [--cpus=A,B]\n"
                "       %s --accuracy [--samples=N] [--cpus=A,B]\n"
                "       %s --page[=N] [--cpus=A,B]\n",
                argv[0], argv[0], argv[0], argv[0], argv[0]);
            return 2;
        }
    }
    if (!Counts.empty() && DropCounts.empty() && Baseline.empty()) {
        std::fprintf(stderr, "%s: --compare needs --baseline=PATH\n", argv[0]);
        return 2;
    }
    if (Targets == 0 && !Accurate && Counts.empty() && PageTargets == 0 && DropCounts.empty()) {
        std::fprintf(stderr, "%s: --scale, --drops, --page or --accuracy (see the file's header)\n",
                     argv[0]);
        return 2;
    }
    // Between two hosts a third CPU for the receiving, where the mask has one.
    if (Cpus.empty()) Cpus = QuietestCpus(TwoHostsWanted ? 3 : 2);
    const bool OwnReceiveCpu =
        Cpus.size() > 2 && Cpus[2] != Cpus[0] && Cpus[2] != Cpus[1] && Cpus[0] != Cpus[1];
    InitializeModules(EngineModules);
    WinsockStart();
    int Status = 0;
    std::unique_ptr<TTwoHosts> Made;
    if (TwoHostsWanted && !EngineResponder &&
        (Targets > 0 || !Counts.empty() || !DropCounts.empty())) {
        Made = std::make_unique<TTwoHosts>(Cpus[0], Cpus[1], OwnReceiveCpu ? Cpus[2] : -1);
        if (Made->Up() && OwnReceiveCpu)
            std::printf(
                "Two hosts: the exporter (CPU %d) and the responder (CPU %d) in network namespaces "
                "of their own, joined by a veth pair; both sides' receiving in NAPI threads on CPU "
                "%d, as a NIC's on cores of their own\n",
                Cpus[0], Cpus[1], Cpus[2]);
        else if (Made->Up())
            std::printf(
                "Two hosts: the exporter (CPU %d) and the responder (CPU %d) in network namespaces "
                "of their own, joined by a veth pair; NOTE: no third CPU, so each side's NAPI "
                "thread shares its program's CPU, whose sending then holds the receiving back "
                "(the link's drops say how much)\n",
                Cpus[0], Cpus[1]);
        else
            std::printf(
                "NOTE: no network namespaces here (root only); both programs on loopback, where "
                "each CPU also receives for the other\n");
    }
    if (Targets > 0) Status |= SeriesATarget(Exporter) ? 0 : 1;
    Hosts = Made && Made->Up() ? Made.get() : nullptr;
    if (Targets > 0) Status |= Scale(Targets, Seconds, Cpus, Exporter).Ok ? 0 : 1;
    if (!Counts.empty()) Status |= CompareScale(Counts, Seconds, Cpus, Exporter, Baseline);
    if (!DropCounts.empty()) {
        // Both links: loopback first, then the two hosts.
        if (BothLinks && Hosts) {
            Hosts = nullptr;
            Status |= Drops(DropCounts, Seconds, Cpus, Exporter, Baseline);
            Hosts = Made.get();
        }
        Status |= Drops(DropCounts, Seconds, Cpus, Exporter, Baseline);
    }
    Hosts = nullptr;
    if (Accurate) Status |= Accuracy(Samples, Cpus);
    if (PageTargets > 0) Status |= PageFigures(PageTargets, Cpus, Exporter);
    WinsockStop();
    FinalizeModules(EngineModules);
    return Status;
}
