// test_cli_rewrite.cpp - (being written)
#include <gtest/gtest.h>
