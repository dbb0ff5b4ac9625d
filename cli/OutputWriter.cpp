// SPDX-License-Identifier: MIT
#include "OutputWriter.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace ravelto {

namespace {

bool IsPipeOrDevice(int Fd) {
    struct stat Status {};
    return fstat(Fd, &Status) == 0 && (S_ISFIFO(Status.st_mode) || S_ISCHR(Status.st_mode));
}

bool IsPipe(int Fd) {
    struct stat Status {};
    return fstat(Fd, &Status) == 0 && S_ISFIFO(Status.st_mode);
}

}  // namespace

TOutputWriter::TOutputWriter(int Fd, size_t Kept) : FPipe(IsPipe(Fd)), FKept(Kept) {
    // O_NONBLOCK belongs to the open file, which a terminal or pipe shares with
    // the shell and the other commands of a pipeline: a descriptor of our own
    // on the same pipe or device leaves theirs as it was.
    if (IsPipeOrDevice(Fd)) {
        const std::string Path = "/proc/self/fd/" + std::to_string(Fd);
        FFd = open(Path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        FOwnFd = FFd >= 0;
    }
    if (!FOwnFd) {
        FFd = Fd;
        const int Flags = fcntl(Fd, F_GETFL);
        if (Flags >= 0 && (Flags & O_NONBLOCK) == 0 &&
            fcntl(Fd, F_SETFL, Flags | O_NONBLOCK) == 0) {
            FRestoreFlags = Flags;
            FSharedFd = Fd;
        }
    }
}

TOutputWriter::~TOutputWriter() {
    if (FOwnFd) close(FFd);
    if (FSharedFd >= 0) fcntl(FSharedFd, F_SETFL, FRestoreFlags);
}

void TOutputWriter::Line(const std::string& Text, bool Always) {
    if (Text.empty()) return;
    if (FClosed || FFailed || (!Always && FBuffer.size() - FWritten + Text.size() > FKept)) {
        ++FRefused;
        return;
    }
    if (FWritten > 0 && FWritten == FBuffer.size()) {
        FBuffer.clear();
        FWritten = 0;
    }
    FBuffer += Text;
}

// How much of the kept text the next write offers.
size_t TOutputWriter::NextWrite() const {
    const size_t Left = FBuffer.size() - FWritten;
    // A line begun elsewhere than a pipe: its rest before anything else.
    if (FWritten > 0 && FBuffer[FWritten - 1] != '\n') {
        const size_t End = FBuffer.find('\n', FWritten);
        return End == std::string::npos ? Left : End + 1 - FWritten;
    }
    if (!FPipe) return Left;
    // Up to PIPE_BUF bytes a non-blocking pipe takes whole or refuses: as many
    // whole lines as fit, or a longer line alone.
    if (Left <= PIPE_BUF) return Left;
    const size_t Last = FBuffer.rfind('\n', FWritten + PIPE_BUF - 1);
    if (Last != std::string::npos && Last >= FWritten) return Last + 1 - FWritten;
    const size_t End = FBuffer.find('\n', FWritten);
    return End == std::string::npos ? Left : End + 1 - FWritten;
}

void TOutputWriter::Flush() {
    while (Pending() && !FClosed && !FFailed) {
        const ssize_t Written = write(FFd, FBuffer.data() + FWritten, NextWrite());
        if (Written > 0) {
            FWritten += static_cast<size_t>(Written);
            continue;
        }
        if (Written < 0 && errno == EINTR) continue;
        if (Written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        (Written < 0 && errno == EPIPE ? FClosed : FFailed) = true;
        Drop();
    }
    // Keep the buffer from growing by its written front; the written part of a
    // line begun stays, to mark it as begun.
    if (FWritten > FKept) {
        const size_t LineEnd = FBuffer.rfind('\n', FWritten - 1);
        const size_t Cut = LineEnd == std::string::npos ? 0 : LineEnd + 1;
        FBuffer.erase(0, Cut);
        FWritten -= Cut;
    }
}

void TOutputWriter::DropUnstarted() {
    size_t Keep = FWritten;
    if (FWritten > 0 && FBuffer[FWritten - 1] != '\n') {
        const size_t End = FBuffer.find('\n', FWritten);
        Keep = End == std::string::npos ? FBuffer.size() : End + 1;
    }
    FRefused += static_cast<uint64_t>(
        std::count(FBuffer.begin() + static_cast<std::ptrdiff_t>(Keep), FBuffer.end(), '\n'));
    FBuffer.resize(Keep);
}

void TOutputWriter::Drop() {
    FRefused = Unwritten();
    FBuffer.clear();
    FWritten = 0;
}

uint64_t TOutputWriter::Unwritten() const {
    // A line partly written counts as not written.
    const auto Kept = static_cast<uint64_t>(
        std::count(FBuffer.begin() + static_cast<std::ptrdiff_t>(FWritten), FBuffer.end(), '\n'));
    return FRefused + Kept;
}

}  // namespace ravelto
