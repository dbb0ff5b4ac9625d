// SPDX-License-Identifier: MIT
#include "UnitTimeout_version_3.h"

// Everything is inline in the header; this unit keeps the module in the build.
