// SPDX-License-Identifier: MIT
// Standard output for a thread that must never wait on it: lines are kept up to
// a bound and written as the descriptor takes them; what does not fit is
// counted instead of written. A reader sees whole lines: into a pipe they go
// in writes the kernel takes whole or not at all, and elsewhere a line that
// was begun is finished before any other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ravelto {

class TOutputWriter {
  public:
    static constexpr size_t DefaultKept = 64 * 1024;  // bytes waiting to be written
    explicit TOutputWriter(int Fd, size_t Kept = DefaultKept);
    ~TOutputWriter();
    TOutputWriter(const TOutputWriter&) = delete;
    TOutputWriter& operator=(const TOutputWriter&) = delete;

    int Fd() const { return FFd; }
    // Keeps the line for writing, or counts it when it does not fit; a line
    // asked for (the summary, the figures so far) is kept whatever the bound.
    void Line(const std::string& Text, bool Always = false);
    // Writes what the descriptor takes now, without waiting.
    void Flush();
    // Gives up the kept lines not yet begun, counting them; the rest of a line
    // begun stays, to be finished.
    void DropUnstarted();
    bool Pending() const { return FWritten < FBuffer.size(); }
    size_t KeptBytes() const { return FBuffer.size() - FWritten; }
    // Lines given up on: refused for want of room or after an error.
    uint64_t Refused() const { return FRefused; }
    // Those and the lines still kept, not yet written in full.
    uint64_t Unwritten() const;
    bool Closed() const { return FClosed; }  // the reader went away
    void MarkClosed() {
        FClosed = true;
        Drop();
    }
    bool Failed() const { return FFailed; }  // any other write error

  private:
    void Drop();
    size_t NextWrite() const;

    int FFd = -1;
    bool FPipe = false;
    bool FOwnFd = false;
    int FRestoreFlags = -1;  // the flags to give back to a shared descriptor
    int FSharedFd = -1;
    size_t FKept;
    std::string FBuffer;
    size_t FWritten = 0;
    uint64_t FRefused = 0;
    bool FClosed = false;
    bool FFailed = false;
};

}  // namespace ravelto
