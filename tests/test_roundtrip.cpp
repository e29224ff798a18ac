// test_roundtrip.cpp - (being written)
#include <gtest/gtest.h>
