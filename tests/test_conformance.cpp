// test_conformance.cpp - (being written)
#include <gtest/gtest.h>
