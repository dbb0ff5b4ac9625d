#include "SyncObjs.h"
