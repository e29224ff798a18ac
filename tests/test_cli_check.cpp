// test_cli_check.cpp - (being written)
#include <gtest/gtest.h>
