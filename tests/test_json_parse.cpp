// test_json_parse.cpp - (being written)
#include <gtest/gtest.h>
