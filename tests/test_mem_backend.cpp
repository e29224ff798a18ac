// test_mem_backend.cpp - what the linked backend reports about its blocks:
// the page-backed allocator counts the usable sizes it is told, so they must
// be the blocks' own, for every size a local or page block can ask for.
#include <gtest/gtest.h>
#include <malloc.h>

#include "runtime/mem_backend.h"

TEST(MemBackend, BlocksReportTheirUsableSize) {
    // Every local size, then page sizes in steps, past where huge pages start.
    for (uint32_t bytes = 1; bytes < (uint32_t(3) << 20);
         bytes += bytes < MemBackendGranularity() ? 1 : 4093) {
        bool page = bytes >= MemBackendGranularity();
        uint32_t actual = 0;
        void* block = page ? MemBackendPageAlloc(bytes, &actual) : MemBackendLocalAlloc(bytes, &actual);
        ASSERT_NE(block, nullptr) << bytes;
        EXPECT_GE(actual, bytes);
        EXPECT_EQ(actual, malloc_usable_size(block)) << bytes;
        if (page) {
            MemBackendPageFree(block, bytes, actual);
        } else {
            MemBackendLocalFree(block, bytes, actual);
        }
        if (HasFailure()) return;
    }
}
