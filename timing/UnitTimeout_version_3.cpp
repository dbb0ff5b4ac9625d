#include "UnitTimeout_version_3.h"

#include "UnitTiming_version_0_7.h"

namespace ravelto {

bool TimeoutElapsed(uint32_t Start, uint32_t Now, uint32_t Timeout) {
    return TimingDifference(Start, Now) >= static_cast<int64_t>(Timeout);
}

}  // namespace ravelto
