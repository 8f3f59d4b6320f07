// Folder: the main library alone, without the kernel.
#include "main_fixture.h"

using namespace main_test;

namespace {

TEST_F(MainLibrary, WithoutTheKernelTheSdkStaysClosed) {
  EXPECT_EQ(qm_open_sdk(), 3);
  expect_closed_answers();
  EXPECT_EQ(qm_open_sdk(), 3);
  EXPECT_EQ(qm_close_sdk(), 0);
  expect_closed_answers();
}

}  // namespace
