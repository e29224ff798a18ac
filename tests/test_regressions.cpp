// test_regressions.cpp - (being written)
#include <gtest/gtest.h>
