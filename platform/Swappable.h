// SPDX-License-Identifier: MIT
// A process-wide table of platform calls that a test can replace for one scope.
#pragma once

namespace ravelto {

template <typename Table>
class TScopedSwap {
  public:
    TScopedSwap(Table& current, const Table& replacement) : FCurrent(current), FSaved(current) {
        FCurrent = replacement;
    }
    ~TScopedSwap() { FCurrent = FSaved; }
    TScopedSwap(const TScopedSwap&) = delete;
    TScopedSwap& operator=(const TScopedSwap&) = delete;

  private:
    Table& FCurrent;
    Table FSaved;
};

}  // namespace ravelto
