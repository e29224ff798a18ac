// heap_system.cpp - the allocators' blocks from the system's own services:
// the backend of the Windows programs (HeapAlloc for json-check, LocalAlloc
// and VirtualAlloc for the rewriters) and of the Linux sanitizer, fuzz and
// memcheck builds (the C library's heap, every block of which those tools see).
//
// Build switches: JSON_SYSTEM_HEAP on (set by JSON_SANITIZE and JSON_FUZZ,
// given by the memcheck step and one of the two ThreadSanitizer builds, and
// always on Windows).
// Tuning: none; the system places and sizes the blocks as it sees fit.
#include "platform/platform.h"
#include "runtime/mem_backend.h"

void* MemBackendHeapAlloc(uint32_t bytes, bool zero) {
    return PlatformHeapAlloc(bytes, zero);
}

bool MemBackendHeapFree(void* block, uint32_t bytes) {
    return PlatformHeapFree(block, bytes);
}

void* MemBackendLocalAlloc(uint32_t bytes, uint32_t* actual) {
    return PlatformLocalAlloc(bytes, actual);
}

void* MemBackendPageAlloc(uint32_t bytes, uint32_t* actual) {
    return PlatformPageAlloc(bytes, actual);
}

void MemBackendLocalFree(void* block, uint32_t bytes, uint32_t actual) {
    (void)bytes;
    PlatformLocalFree(block, actual);
}

void MemBackendPageFree(void* block, uint32_t bytes, uint32_t actual) {
    (void)bytes;
    PlatformPageFree(block, actual);
}

// The system's services have no fast path apart from their calls.
void* MemBackendTryAlloc(uint32_t bytes, uint32_t* actual) {
    (void)bytes;
    (void)actual;
    return nullptr;
}

bool MemBackendTryFree(void* block, uint32_t bytes) {
    (void)block;
    (void)bytes;
    return false;
}

uint32_t MemBackendGranularity() {
    return PlatformAllocationGranularity();
}
