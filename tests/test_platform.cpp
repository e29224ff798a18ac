// test_platform.cpp - (being written)
#include <gtest/gtest.h>
