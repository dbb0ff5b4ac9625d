// SPDX-License-Identifier: MIT
#include "SyncObjs.h"
