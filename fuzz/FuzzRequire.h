// SPDX-License-Identifier: MIT
// A broken rule stops the fuzzer with its name, so that the crash says which.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace ravelto {

inline void Require(bool Condition, const char* What) {
    if (Condition) return;
    std::fprintf(stderr, "broken: %s\n", What);
    std::abort();
}

}  // namespace ravelto
