// test_check_pass.cpp - (being written)
#include <gtest/gtest.h>
