// SPDX-License-Identifier: MIT
// How the programs end, for scripts: the numbers of ping and of filters.
#pragma once

#include <csignal>

namespace ravelto {

enum class TExitStatus : int {
    Answered = 0,  // an own request was answered, or a responder was stopped
    NoReply = 1,   // no own request was answered
    Failure = 2,   // a setting cannot work, the test failed, or output was lost
    // Standard output was closed by its reader: the program ends as a filter
    // does, by SIGPIPE; this is the status a shell would show for that.
    OutputClosed = 128 + SIGPIPE,
};

constexpr int StatusCode(TExitStatus Status) {
    return static_cast<int>(Status);
}

}  // namespace ravelto
