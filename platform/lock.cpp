// lock.cpp - the wait for a held spin lock, the same on every backend.
#include "platform/platform_internal.h"

// Out of line and cold, so that no taker of the lock saves a register for it.
__attribute__((noinline, cold)) void PlatformLockWait(int32_t* word) {
    constexpr uint32_t spins = 100;
    do {
        for (uint32_t look = 0; PlatformAtomicLoad(word) != 0; look++) {
            if (look < spins) {
                PlatformSpinPause();
            } else {
                PlatformYield();
            }
        }
    } while (!PlatformLockTry(word));
}
