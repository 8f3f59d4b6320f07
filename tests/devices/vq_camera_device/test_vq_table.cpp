// The device table's eight slots, in a process of their own: a ninth distinct camera is listed but
// cannot be opened.
#include "vq_fixture.h"

using namespace vq_test;

namespace {

TEST_F(VqModule, ANinthCameraIsListedButCannotBeOpened) {
  // Eight cameras fill the table (the driver also enumerates eight devices at most).
  std::string expected;
  int first = 0;
  for (int i = 1; i <= 8; ++i) {
    const std::string n = std::to_string(i);
    const int device = plug({"S-" + n, "VQ" + n});
    if (i == 1) first = device;
    expected += "VQ" + n + ",";
  }
  EXPECT_EQ(vq_ids(), expected + ".");
  for (int i = 1; i <= 8; ++i) {
    void* h = open(("VQ" + std::to_string(i)).c_str());
    EXPECT_NE(h, nullptr) << i;
    if (h) close(h);
  }
  // A ninth distinct camera in the place of the first: listed, but there is no slot to open it from.
  kov_sim_unplug(first);
  plug({"S-9", "VQ9"});
  EXPECT_EQ(vq_ids(), "VQ2,VQ3,VQ4,VQ5,VQ6,VQ7,VQ8,VQ9,.");
  EXPECT_EQ(open("VQ9"), nullptr);
  EXPECT_NE(open("VQ2"), nullptr);
}

// Ids that together outrun the 256-byte part: discovery stops before the id that would not fit.
TEST_F(VqModule, TheIdListStopsBeforeAnIdThatDoesNotFit) {
  std::string expected;
  for (int i = 1; i <= 3; ++i) {
    const std::string id = "VQ" + std::to_string(i) + std::string(100, 'L');
    plug({"S-" + std::to_string(i), id});
    if (i <= 2) expected += id + ",";
  }
  EXPECT_EQ(vq_ids(), expected + ".");
}

}  // namespace
