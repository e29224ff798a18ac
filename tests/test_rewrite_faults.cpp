// test_rewrite_faults.cpp - (being written)
#include <gtest/gtest.h>
