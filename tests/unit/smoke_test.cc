/*
 * Checks that joinWords puts the separator between two words.
 */
#include <gtest/gtest.h>
#include "platform/text.h"
TEST(Smoke, Join) { EXPECT_EQ(dromlin::joinWords({"a", "b"}, ", "), "a, b"); }
