// The wall-clock stamp of the device modules' error lines (and of the older camera SDK's): "hh:mm:ss:mmm"
// of the current UTC time from the platform clock, so the test clock drives it.
//
// Threads: any thread. Owns: the text lies in a buffer of the calling thread, valid until that thread's
// next call (each thread has its own, so callers on several threads need no lock).
#pragma once

namespace kov::devices {

const char* GetLogTimeStamp();

}  // namespace kov::devices
