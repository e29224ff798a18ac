// test_ptr_vector.cpp - (being written)
#include <gtest/gtest.h>
