// test_mem_page_threads.cpp - (being written)
#include <gtest/gtest.h>
