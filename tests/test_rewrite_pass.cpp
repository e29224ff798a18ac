// test_rewrite_pass.cpp - (being written)
#include <gtest/gtest.h>
