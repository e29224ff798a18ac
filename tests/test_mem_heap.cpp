// test_mem_heap.cpp - (being written)
#include <gtest/gtest.h>
