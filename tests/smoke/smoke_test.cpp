/*
 * Checks that pointers are 8 bytes under _WIN64, 4 otherwise.
 */
#include <gtest/gtest.h>
#include <windows.h>
TEST(Smoke, PointerWidth) {
#ifdef _WIN64
  EXPECT_EQ(sizeof(void*), 8u);
#else
  EXPECT_EQ(sizeof(void*), 4u);
#endif
}
