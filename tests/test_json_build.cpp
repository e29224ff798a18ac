// test_json_build.cpp - (being written)
#include <gtest/gtest.h>
