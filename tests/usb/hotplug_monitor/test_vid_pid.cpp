// Reading vendor and product ids from device paths, compiled in directly.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "hotplug_log.h"
#include "kov_usb_hotplug_notification_window.h"

namespace kov {
// Entries are not looked at here: the monitor's logger is absent.
ModuleLogger* hotplug_logger() { return nullptr; }
}  // namespace kov

namespace {

struct Case {
  const char* path;
  int vid, pid;
};

const Case kCases[] = {
    {"\\\\?\\USB#VID_ABCD&PID_1234#SER1#{AE18AA60-7F6A-11D4-97DD-00010229B959}", 0xABCD, 0x1234},
    {"\\\\?\\usb#vid_1d6b&pid_4001#ser1#{ae18aa60-7f6a-11d4-97dd-00010229b959}", 0x1D6B, 0x4001},
    {"\\\\?\\UsB#ViD_1d6B&PiD_4002#x", 0x1D6B, 0x4002},
    {"pid_4001#vid_1d6b&", 0x1D6B, 0x4001},                 // order does not matter
    {"\\\\?\\USB#VID_1D6B&XYZ#SER", 0, 0},                   // no pid
    {"\\\\?\\USB#PID_4001#SER", 0, 0},                       // no vid
    {"", 0, 0},
    {"vid", 0, 0},                                           // field would start past the end
    {"pid_1#vid", 0, 0},
    {"pid_1#xvid", 0, 0},                                    // "vid" ends the text: past the end
    {"pid_1#vid_", 0, 1},                                    // empty field: 0
    {"vid_zz&pid_12#", 0, 0x12},                             // no digits: 0
    {"vid_12pid_34#", 0x12, 0x34},                           // no '&': the field runs on
    {"vid_12&pid_34", 0x12, 0x34},                           // no '#': to the end
    {"vid_  -1&pid_ +2f#", -1, 0x2F},                        // blanks and sign as the conversion reads them
    {"vid_0x1d6b&pid_0X4001#", 0x1D6B, 0x4001},              // the conversion's 0x prefix
    {"vid_ffffffffffff&pid_1#", INT_MAX, 1},                 // saturates as a 32-bit long does
    {"vid_-ffffffffffff&pid_1#", INT_MIN, 1},
    {"xvid1234&pid_5#", 0x234, 5},                           // the field starts four after "vid"
    {"vid_1&vid_2&pid_3#pid_4#", 1, 3},                      // the first of each
    {"&&&vid_1d6b&&&pid_4001###", 0x1D6B, 0x4001},
};

TEST(GetVidPid, TableOfPaths) {
  for (const Case& c : kCases) {
    int vid = -7, pid = -7;
    kov::get_vid_pid(c.path, &vid, &pid);
    EXPECT_EQ(vid, c.vid) << c.path;
    EXPECT_EQ(pid, c.pid) << c.path;
  }
}

TEST(GetVidPid, NullAndLongPathsStayInBounds) {
  int vid = -7, pid = -7;
  kov::get_vid_pid(nullptr, &vid, &pid);
  EXPECT_EQ(vid, 0);
  EXPECT_EQ(pid, 0);
  // Long texts, keys at the very end, and a field of digits far longer than any number.
  const std::string filler(100000, 'q');
  for (const std::string& path : {filler, filler + "vid", filler + "pid_1#vid_", "vid_" + std::string(100000, 'f') + "&pid_1#"}) {
    vid = pid = -7;
    kov::get_vid_pid(path.c_str(), &vid, &pid);
    EXPECT_GE(vid, INT_MIN);
  }
}

}  // namespace
