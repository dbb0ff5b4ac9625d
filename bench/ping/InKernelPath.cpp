// SPDX-License-Identifier: MIT
#include "InKernelPath.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "Shared.h"

namespace ravelto::bench {

namespace {

// Builds a private network namespace on a short-lived thread, brings its loopback interface up and
// attaches the in-kernel responder there. The namespace descriptor is what Run later uses to put a
// fresh thread inside, so the calling thread never changes namespace. A failed step leaves its
// reason in FWhy.
bool LoopbackUp() {
    const int Fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (Fd < 0) return false;
    ifreq Request{};
    std::strncpy(Request.ifr_name, "lo", IFNAMSIZ - 1);
    bool Up = ioctl(Fd, SIOCGIFFLAGS, &Request) == 0;
    Request.ifr_flags = static_cast<short>(Request.ifr_flags | IFF_UP);
    Up = Up && ioctl(Fd, SIOCSIFFLAGS, &Request) == 0;
    close(Fd);
    return Up;
}

}  // namespace

InKernelPath::InKernelPath() {
    // unshare moves only this thread; the namespace lives on through its descriptor.
    std::thread Setup([this] {
        if (unshare(CLONE_NEWNET) != 0) {
            FWhy = std::string("cannot make a network namespace (") + std::strerror(errno) +
                   "): run as root";
            return;
        }
        if (!LoopbackUp()) {
            FWhy = "cannot bring the namespace's lo up";
            return;
        }
        // The thread-self path matters: /proc/self would give the main thread's namespace, which
        // unshare left alone.
        FNamespace = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (FNamespace < 0) {
            FWhy = "cannot hold the namespace open";
            return;
        }
        TInKernelError Error = FResponder.Load();
        FResponder.SetPort(Port);
        // The name "lo" is looked up in the calling thread's namespace, so attaching has to happen
        // on this thread.
        if (!Error) Error = FResponder.Attach("lo");
        if (Error) FWhy = Error.Text;
    });
    Setup.join();
}

InKernelPath::~InKernelPath() {
    FResponder.DetachAll();
    if (FNamespace >= 0) close(FNamespace);
}

void InKernelPath::Run(int cpu, const std::function<void()>& work) {
    std::thread Thread([&] {
        // If the namespace cannot be entered, work is not run and the caller is not told.
        if (setns(FNamespace, CLONE_NEWNET) != 0) return;
        Pin(cpu);
        work();
    });
    Thread.join();
}

}  // namespace ravelto::bench
