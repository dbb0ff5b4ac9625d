// SPDX-License-Identifier: MIT
// The programs as a user starts them: ravelto-cli against ravelto-cli
// --respond-only, each a process with its own defaults, sockets and families,
// also with the responder answering in the kernel (--in-kernel on the
// interface the requests arrive on), beside ping -i 1 to the same address in
// the same rounds, on loopback in a
// network namespace of the bench's own and over a veth pair between two more.
// Each block of one-a-second samples has a back-to-back floor of bare
// busy-polling loops beside it, on the same CPUs and the same path.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Modes.h"
#include "ping/PingDatagram.h"
#include "tests/support/NetworkNamespaces.h"

namespace ravelto::bench {
namespace {

constexpr uint16_t ResponderPort = 7301;
constexpr uint16_t FloorPort = 7302;
constexpr int FloorSamples = 500;
constexpr int FloorWarmUp = 100;
// The first replies of each block are left out: the responder learns a new
// requester's cadence from its first two requests, as a long run does once.
constexpr int LeftOut = 2;

// A place the programs run: the namespaces of the two ends, the address the
// requester sends to and the interface its requests arrive on.
struct Place {
    const char* name;
    std::string requesterSpace, responderSpace;
    const char* address;
    const char* arrival;
};

using test::Shell;

// The namespaces of one run: loopback alone in one, a veth pair between two
// more; named after the process so that runs beside each other do not meet,
// gone again at the end, whatever happened.
class Spaces {
  public:
    Spaces()
        : FLoopback("ravelto-bench-" + test::RunTag() + "-lo"),
          FPair({.A4 = "10.201.0.1", .B4 = "10.201.0.2"}) {
        FLoopbackReady =
            Shell("ip netns add " + FLoopback) && Shell("ip -n " + FLoopback + " link set lo up");
        // Until the link has settled the first datagrams may wait for it.
        FVethReady = FLoopbackReady && FPair.Ready &&
                     Shell("ip netns exec " + FPair.A + " ping -c 1 -W 2 10.201.0.2");
    }
    ~Spaces() { Shell("ip netns delete " + FLoopback); }
    Spaces(const Spaces&) = delete;
    Spaces& operator=(const Spaces&) = delete;
    std::vector<Place> Places() const {
        std::vector<Place> places;
        if (FLoopbackReady) places.push_back({"loopback", FLoopback, FLoopback, "127.0.0.1", "lo"});
        // The responder's end, where the kernel answers.
        if (FVethReady)
            places.push_back({"veth", FPair.A, FPair.B, "10.201.0.2", FPair.LinkB.c_str()});
        return places;
    }

  private:
    std::string FLoopback;
    test::TNamespacePair FPair;
    bool FLoopbackReady = false, FVethReady = false;
};

// Work on a thread of its own in a named namespace, pinned to cpu.
void InSpace(const std::string& space, int cpu, const std::function<void()>& work) {
    std::thread thread([&] {
        if (!test::EnterNamespace(space)) return;
        Pin(cpu);
        work();
    });
    thread.join();
}

// A process started as a user starts it, in its namespace and on its CPU; its
// standard output is read when it ends.
class Process {
  public:
    Process(const std::string& space, int cpu, const std::vector<std::string>& command) {
        std::vector<std::string> words = {
            "ip", "netns", "exec", space, "taskset", "-c", std::to_string(cpu)};
        words.insert(words.end(), command.begin(), command.end());
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        FStart = NowNs();
        FPid = ::fork();
        if (FPid == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDERR_FILENO);
            std::vector<char*> argv;
            for (std::string& word : words) argv.push_back(word.data());
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        FOut = out[0];
    }
    ~Process() {
        if (FPid > 0 && !FEnded) Stop();
        if (FOut >= 0) ::close(FOut);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Waits for it to end by itself, reading what it prints.
    std::string Wait() {
        std::string text;
        char buffer[4096];
        for (ssize_t got; (got = ::read(FOut, buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<size_t>(got));
        Reap();
        return text;
    }
    // Ends it as ^C does.
    void Stop() {
        if (FPid <= 0 || FEnded) return;
        ::kill(FPid, SIGINT);
        Wait();
    }
    // Its processor time over its lifetime, from start to end: a share of one CPU.
    double CpuShare() const { return FWall > 0 ? FCpu / FWall : 0; }
    double CpuSeconds() const { return FCpu; }
    double WallSeconds() const { return FWall; }

  private:
    void Reap() {
        if (FPid <= 0 || FEnded) return;
        int status = 0;
        rusage usage{};
        ::wait4(FPid, &status, 0, &usage);
        FEnded = true;
        FWall = static_cast<double>(NowNs() - FStart) / 1e9;
        FCpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }

    pid_t FPid = -1;
    int FOut = -1;
    bool FEnded = false;
    int64_t FStart = 0;
    double FCpu = 0, FWall = 0;
};

// "time=0.072 ms" on each reply line, ravelto-cli's and ping's alike.
std::vector<double> RoundTrips(const std::string& output) {
    std::vector<double> found;
    for (size_t at = 0; (at = output.find("time=", at)) != std::string::npos; at += 5) {
        const double ms = std::atof(output.c_str() + at + 5);
        if (ms > 0 || output.compare(at + 5, 1, "0") == 0) found.push_back(ms * 1000);
    }
    return found;
}

enum Tool { Defaults, Ping, Spinning, InKernel, Tools };
const char* const ToolNames[Tools] = {"defaults at both ends", "ping -i 1", "both ends --idle=spin",
                                      "in-kernel responder"};

struct Got {
    std::vector<double> samples;
    double requesterCpu = 0, requesterWall = 0, responderCpu = 0, responderWall = 0;
    bool any = false;
};

// One block: samples round trips at one a second, past the ones left out.
Got RunBlock(Tool tool, const Place& place, int samples, const std::string& cli) {
    Got got;
    const std::string count = std::to_string(samples + LeftOut);
    std::string output;
    if (tool == Ping) {
        Process requester(place.requesterSpace, Roles.requester,
                          {"ping", "-n", "-i", "1", "-c", count, place.address});
        output = requester.Wait();
        got.requesterCpu = requester.CpuSeconds();
        got.requesterWall = requester.WallSeconds();
    } else {
        std::vector<std::string> respond = {cli, "--respond-only", "--quiet", "-r",
                                            std::to_string(ResponderPort)};
        std::vector<std::string> request = {cli, place.address, std::to_string(ResponderPort), "-c",
                                            count};
        if (tool == Spinning) {
            respond.push_back("--idle=spin");
            request.push_back("--idle=spin");
        }
        // Where it cannot attach it says so and ends: that block has no replies.
        if (tool == InKernel) respond.insert(respond.end(), {"--in-kernel", place.arrival});
        Process responder(place.responderSpace, Roles.responder, respond);
        // Until it is listening; a request before that would be lost.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Process requester(place.requesterSpace, Roles.requester, request);
        output = requester.Wait();
        responder.Stop();
        got.requesterCpu = requester.CpuSeconds();
        got.requesterWall = requester.WallSeconds();
        got.responderCpu = responder.CpuSeconds();
        got.responderWall = responder.WallSeconds();
    }
    std::vector<double> all = RoundTrips(output);
    got.any = !all.empty();
    if (all.size() > static_cast<size_t>(LeftOut))
        got.samples.assign(all.begin() + LeftOut, all.end());
    return got;
}

// The floor: a bare echo that busy-polls in the responder's namespace and a
// bare pinger that busy-polls in the requester's, back to back, by the clock.
std::vector<double> Floor(const Place& place) {
    std::atomic<bool> ready{false}, stop{false};
    std::vector<double> times;
    std::thread echo([&] {
        InSpace(place.responderSpace, Roles.responder, [&] {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
            sockaddr_in any{};
            any.sin_family = AF_INET;
            any.sin_port = htons(FloorPort);
            ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
            ready = true;
            uint8_t packet[16];
            while (!stop.load(std::memory_order_relaxed)) {
                sockaddr_in from{};
                socklen_t length = sizeof from;
                if (::recvfrom(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from),
                               &length) != 5)
                    continue;
                packet[0] = PingReply;
                ::sendto(fd, packet, 5, 0, reinterpret_cast<sockaddr*>(&from), length);
            }
            ::close(fd);
        });
        ready = true;
    });
    while (!ready.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    InSpace(place.requesterSpace, Roles.requester, [&] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(FloorPort);
        ::inet_pton(AF_INET, place.address, &to.sin_addr);
        int unanswered = 0;  // in a row: no echo there at all
        for (uint32_t stamp = 1; stamp <= FloorSamples + FloorWarmUp && unanswered < 10; ++stamp) {
            uint8_t packet[5] = {PingRequest};
            std::memcpy(packet + 1, &stamp, 4);
            const int64_t sent = NowNs();
            ::sendto(fd, packet, 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            uint8_t answer[16];
            bool answered = false;
            while (NowNs() - sent < 100'000'000) {
                if (::recv(fd, answer, sizeof answer, 0) == 5 && answer[0] == PingReply &&
                    std::memcmp(answer + 1, packet + 1, 4) == 0) {
                    answered = true;
                    break;
                }
            }
            unanswered = answered ? 0 : unanswered + 1;
            if (answered && stamp > FloorWarmUp)
                times.push_back(static_cast<double>(NowNs() - sent) / 1000.0);
        }
        ::close(fd);
    });
    stop = true;
    echo.join();
    return times;
}

struct Sum {
    std::vector<double> samples;
    double requesterCpu = 0, requesterWall = 0, responderCpu = 0, responderWall = 0;
};

// Every tool on a path against the one floor of all the path's blocks: a floor
// drifts by a few microseconds from block to block, alike for every tool.
double Ratio(const Sum& sum, const std::vector<double>& floors) {
    return sum.samples.empty() || floors.empty() ? 0 : Median(sum.samples) / Median(floors);
}

double Share(double cpu, double wall) {
    return wall > 0 ? 100 * cpu / wall : 0;
}

}  // namespace

void ProgramsAccuracy(const Settings& settings) {
    const std::string cli = settings.cli.empty() ? RAVELTO_CLI : settings.cli;
    const int samples = settings.programSamples;
    const int block = std::min(settings.programBlock, samples);
    const int rounds = (samples + block - 1) / block;
    if (::geteuid() != 0) {
        std::printf("accuracy of the programs: not measured: the namespaces need root\n");
        return;
    }
    Spaces spaces;
    const std::vector<Place> places = spaces.Places();
    if (places.empty()) {
        std::printf("accuracy of the programs: not measured: no network namespace could be made\n");
        return;
    }
    int seconds = 0;
    for (size_t p = 0; p < places.size(); ++p) seconds += rounds * Tools * (block + LeftOut + 1);
    std::printf(
        "The programs as a user starts them, at one request a second: %s against %s"
        " --respond-only (each end a process with its defaults: a dual-stack responder on ::,"
        " IPv4 requests), beside ping -i 1 to the same address, on %s; %d rounds of a block of"
        " %d samples of each, the first %d replies of each block left"
        " out, the order reversed every other round; a back-to-back floor of %d bare"
        " busy-polling round trips after every block (requester CPU %d, responder CPU %d;"
        " about %d s)\n",
        cli.c_str(), cli.c_str(), places.size() > 1 ? "loopback and a veth pair" : "loopback",
        rounds, block, LeftOut, FloorSamples, Roles.requester, Roles.responder, seconds);
    std::vector<std::vector<Sum>> sums(places.size(), std::vector<Sum>(Tools));
    std::vector<std::vector<double>> floors(places.size());
    for (int round = 0; round < rounds; ++round) {
        for (size_t step = 0; step < places.size() * Tools; ++step) {
            const size_t at = BareFirst(round) ? step : places.size() * Tools - 1 - step;
            const size_t p = at / Tools;
            const auto tool = static_cast<Tool>(at % Tools);
            const int64_t began = NowNs();
            const Got got = RunBlock(tool, places[p], block, cli);
            const std::vector<double> floor = Floor(places[p]);
            Sum& sum = sums[p][tool];
            sum.samples.insert(sum.samples.end(), got.samples.begin(), got.samples.end());
            floors[p].insert(floors[p].end(), floor.begin(), floor.end());
            sum.requesterCpu += got.requesterCpu;
            sum.requesterWall += got.requesterWall;
            sum.responderCpu += got.responderCpu;
            sum.responderWall += got.responderWall;
            std::printf("  round %d, %s, %s: %zu replies, median %.1f us; floor %.2f us (%.1f s)\n",
                        round + 1, places[p].name, ToolNames[tool], got.samples.size(),
                        got.samples.empty() ? 0.0 : Median(got.samples),
                        floor.empty() ? 0.0 : Median(floor),
                        static_cast<double>(NowNs() - began) / 1e9);
            if (!got.any)
                std::printf("    no replies: is %s built, and ping installed?\n", cli.c_str());
            std::fflush(stdout);
        }
    }
    std::printf("\n  %-10s %-24s %7s %8s %8s %8s %9s %10s %10s\n", "path", "1 Hz round trip",
                "samples", "p50 us", "p90 us", "floor us", "p50/floor", "requester", "responder");
    for (size_t p = 0; p < places.size(); ++p)
        for (int tool = 0; tool < Tools; ++tool) {
            const Sum& sum = sums[p][tool];
            if (sum.samples.empty()) {
                std::printf("  %-10s %-24s not measured\n", places[p].name, ToolNames[tool]);
                continue;
            }
            char responder[32] = "kernel";
            if (tool != Ping)
                std::snprintf(responder, sizeof responder, "%.2f %%",
                              Share(sum.responderCpu, sum.responderWall));
            std::printf("  %-10s %-24s %7zu %8.1f %8.1f %8.2f %8.2fx %8.2f %% %10s\n",
                        places[p].name, ToolNames[tool], sum.samples.size(), Median(sum.samples),
                        Percentile(sum.samples, 0.9), Median(floors[p]), Ratio(sum, floors[p]),
                        Share(sum.requesterCpu, sum.requesterWall), responder);
        }
    std::printf(
        "  (processor share: each process's own time, start to end, over its lifetime, as one"
        " CPU's share; floor: the median of all the floors on that path, %zu round trips or "
        "more)\n",
        static_cast<size_t>(FloorSamples) * rounds * Tools);
    for (size_t p = 0; p < places.size(); ++p) {
        const std::vector<Sum>& sum = sums[p];
        const char* over = p == 0 ? "" : " over veth";
        std::printf(
            "accuracy, defaults at both ends%s: 1 Hz median / back-to-back floor = %.2fx (ping:"
            " %.2fx)\n",
            over, Ratio(sum[Defaults], floors[p]), Ratio(sum[Ping], floors[p]));
        std::printf(
            "processor share, defaults at both ends%s: requester %.2f %%, responder %.2f %% of"
            " one CPU (ping: %.2f %%)\n",
            over, Share(sum[Defaults].requesterCpu, sum[Defaults].requesterWall),
            Share(sum[Defaults].responderCpu, sum[Defaults].responderWall),
            Share(sum[Ping].requesterCpu, sum[Ping].requesterWall));
        std::printf(
            "accuracy, both ends --idle=spin%s: 1 Hz median / back-to-back floor = %.2fx%s\n", over,
            Ratio(sum[Spinning], floors[p]),
            p == 0 ? (Ratio(sum[Spinning], floors[p]) <= 1.3 ? " (goal <= 1.30x: met)"
                                                             : " (goal <= 1.30x: missed)")
                   : "");
        if (sum[InKernel].samples.empty()) {
            std::printf("accuracy, in-kernel responder%s: not measured (no replies: root, BPF?)\n",
                        over);
            continue;
        }
        std::printf(
            "accuracy, in-kernel responder%s: 1 Hz median / back-to-back floor = %.2fx, p50 %.1f us"
            " p90 %.1f us (defaults at both ends: p50 %.1f us p90 %.1f us), responder %.2f %% of"
            " one CPU\n",
            over, Ratio(sum[InKernel], floors[p]), Median(sum[InKernel].samples),
            Percentile(sum[InKernel].samples, 0.9),
            sum[Defaults].samples.empty() ? 0.0 : Median(sum[Defaults].samples),
            sum[Defaults].samples.empty() ? 0.0 : Percentile(sum[Defaults].samples, 0.9),
            Share(sum[InKernel].responderCpu, sum[InKernel].responderWall));
    }
}

}  // namespace ravelto::bench
