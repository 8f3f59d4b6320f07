// The example libusb-1.0 program, run against simulated cameras given in KOV_SIM_DEVICES.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <string>

namespace {

// Runs the example with the devices and arguments; its standard output and exit status.
std::string run(const char* devices, const char* arguments, int* status) {
  // The assignment before the command sets KOV_SIM_DEVICES for that child alone. devices sits in
  // single quotes and so must not contain one; arguments is left bare for the shell to split.
  const std::string command = std::string("KOV_SIM_DEVICES='") + devices + "' " + LIBUSB_LIST + " " + arguments;
  FILE* p = popen(command.c_str(), "r");
  // status is left untouched here; callers start it at -1, for which WIFEXITED is false, so the
  // test still fails.
  if (!p) return "";
  std::string out;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, p)) out += buffer;
  *status = pclose(p);
  return out;
}

TEST(LibusbExample, ListsOpensReadsAndSendsOnEveryCamera) {
  int status = -1;
  const std::string out = run(":4001:EX1:4;:4002:EX2:2", "", &status);
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  char vendor[8];
  snprintf(vendor, sizeof vendor, "%04x", MAKER_USB_VENDOR_ID);
  const std::string v = vendor;
  const char* expected[] = {
      "2 device(s)\n",
      "speed super\n",
      "  device descriptor: bcdUSB 0300, vendor ",
      "speed high\n",
      "  device descriptor: bcdUSB 0200, vendor ",
      "  bulk OUT 0x02: status 0, 23 of 23 bytes\n",
      "done\n",
  };
  // Searches each text from where the previous one was found, so the order counts. The bulk line
  // is therefore required after the second camera's descriptor line; other output between matches
  // does not matter.
  size_t at = 0;
  for (const char* line : expected) {
    const size_t found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\nin:\n" << out;
    at = found;
  }
  EXPECT_NE(out.find(v + ":4001 speed super"), std::string::npos) << out;
  EXPECT_NE(out.find(v + ":4002 speed high"), std::string::npos) << out;
}

TEST(LibusbExample, HotplugWaitEndsWhenTheRegistrationIsWithdrawn) {
  int status = -1;
  char arguments[64];
  // A wait of 0 seconds and no simulated device: the program has to end through the withdrawal,
  // not through an event.
  snprintf(arguments, sizeof arguments, "--hotplug %04x 4001 0", MAKER_USB_VENDOR_ID);
  const std::string out = run("", arguments, &status);
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_NE(out.find("0 device(s)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("waiting 0 s for "), std::string::npos) << out;
  EXPECT_NE(out.find("done\n"), std::string::npos) << out;
}

}  // namespace
