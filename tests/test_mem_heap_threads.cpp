// test_mem_heap_threads.cpp - (being written)
#include <gtest/gtest.h>
