// The main of every test program: fresh runtime folders, then GoogleTest.
#include <gtest/gtest.h>

#include "platform/testing/test_env.h"

int main(int argc, char** argv) {
  qm::testing::InitTestEnvironment();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
