// The unit tests' main: the process set up as zolt's own main sets it up.

#include <gtest/gtest.h>

#include "byte_number.h"

int main(int argc, char** argv) {
  byte_number_setup();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
