// The log time stamp.
#include "kov/devices/time_stamp.h"

#include "kov/platform.h"

namespace kov::devices {
namespace {

void two_digits(char* out, int value) {
  value %= 100;
  out[0] = static_cast<char>('0' + value / 10);
  out[1] = static_cast<char>('0' + value % 10);
}

}  // namespace

const char* GetLogTimeStamp() {
  // One buffer per thread: several threads stamping lines at once never see each other's text.
  thread_local char stamp[13];
  kp_utc_time now{};
  kp_utc_now(&now);
  two_digits(stamp, now.hour);
  stamp[2] = ':';
  two_digits(stamp + 3, now.minute);
  stamp[5] = ':';
  two_digits(stamp + 6, now.second);
  stamp[8] = ':';
  const int ms = now.millisecond % 1000;
  stamp[9] = static_cast<char>('0' + ms / 100);
  stamp[10] = static_cast<char>('0' + ms / 10 % 10);
  stamp[11] = static_cast<char>('0' + ms % 10);
  stamp[12] = '\0';
  return stamp;
}

}  // namespace kov::devices
