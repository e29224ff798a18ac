// fault_internal.h - what the backends ask of the fault seams.
#pragma once

#include "platform/platform.h"

// Counts one request of `kind`; true when this is the one armed to fail.
bool PlatformFaultHit(PLATFORM_FAULT kind);
