#include <gtest/gtest.h>
TEST(R,R){}
