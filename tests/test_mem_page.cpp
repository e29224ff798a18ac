// test_mem_page.cpp - (being written)
#include <gtest/gtest.h>
