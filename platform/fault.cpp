// fault.cpp - the fault seams shared by every backend of the platform layer.
#include "platform/platform_internal.h"

int32_t platformFaultArmed[PLATFORM_FAULT_KINDS];        // ordinal that fails; 0 = off
static int32_t platformFaultSeen[PLATFORM_FAULT_KINDS];  // requests since armed
static int32_t platformFaultTurn[PLATFORM_FAULT_KINDS];  // when the last request came
static int32_t platformFaultTurns;                       // requests of armed kinds since the reset

bool PlatformFaultCountHit(PLATFORM_FAULT kind) {
    int32_t armed = __atomic_load_n(&platformFaultArmed[kind], __ATOMIC_RELAXED);
    if (armed == 0) return false;  // disarmed meanwhile
    int32_t seen = __atomic_add_fetch(&platformFaultSeen[kind], 1, __ATOMIC_RELAXED);
    __atomic_store_n(&platformFaultTurn[kind], __atomic_add_fetch(&platformFaultTurns, 1, __ATOMIC_RELAXED),
                     __ATOMIC_RELAXED);
    return seen == armed;
}

void PlatformFaultArm(PLATFORM_FAULT kind, uint32_t ordinal) {
    __atomic_store_n(&platformFaultSeen[kind], 0, __ATOMIC_RELAXED);
    __atomic_store_n(&platformFaultArmed[kind], int32_t(ordinal), __ATOMIC_RELAXED);
}

uint32_t PlatformFaultCount(PLATFORM_FAULT kind) {
    return uint32_t(__atomic_load_n(&platformFaultSeen[kind], __ATOMIC_RELAXED));
}

uint32_t PlatformFaultLastTurn(PLATFORM_FAULT kind) {
    return uint32_t(__atomic_load_n(&platformFaultTurn[kind], __ATOMIC_RELAXED));
}

// Set and run by the tests' own thread only.
static PLATFORM_HOOK_CALL platformHookCalls[PLATFORM_HOOK_KINDS];
static void* platformHookContexts[PLATFORM_HOOK_KINDS];

void PlatformHookSet(PLATFORM_HOOK hook, PLATFORM_HOOK_CALL call, void* context) {
    platformHookCalls[hook] = call;
    platformHookContexts[hook] = context;
}

void PlatformHookRun(PLATFORM_HOOK hook) {
    if (platformHookCalls[hook] != nullptr) platformHookCalls[hook](platformHookContexts[hook]);
}

void PlatformFaultReset() {
    for (int kind = 0; kind < PLATFORM_FAULT_KINDS; kind++) {
        PlatformFaultArm(PLATFORM_FAULT(kind), 0);
        __atomic_store_n(&platformFaultTurn[kind], 0, __ATOMIC_RELAXED);
    }
    __atomic_store_n(&platformFaultTurns, 0, __ATOMIC_RELAXED);
    for (int hook = 0; hook < PLATFORM_HOOK_KINDS; hook++)
        PlatformHookSet(PLATFORM_HOOK(hook), nullptr, nullptr);
}
