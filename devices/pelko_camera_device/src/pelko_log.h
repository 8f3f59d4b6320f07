// The Pelko module's lines: console lines on standard output (only while the configuration's console is
// on, or always for the USB layer's command failures) and the per-camera log file.
//
// Log file: "<local application data>/KOV/log_<id>_<Y>_<M>_<D>_<h>_<m>_<s>.txt" (UTC at opening, plain
// decimals), created only while logging is on and the folder exists. Each line is the time since the
// file was opened as "[%2d:%2d:%3d:%3d]" (minutes, seconds, milliseconds, microseconds; counted in 64
// bits, so it does not wrap), the category tag, the message and CR LF, written with one write call.
//
// Threads: every function may be called from any thread; lines of threads never mix. Owns: log_open
// hands out the record, which log_close releases (null is ignored everywhere).
#pragma once

#include <stdint.h>

#include <string>

#include "kov/platform.h"

namespace kov::pelko {

enum LogCategory : int { kLogUsb = 0, kLogPacket = 1, kLogHost = 2 };

// Bytes of one log line, line end included; a longer message is cut.
inline constexpr int kLogLineBytes = 1012;

// The console switch of the configuration in force.
void set_console(bool on);
bool console_on();

// A console line (formatted into 1,024 bytes), written only while the console is on.
void console_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A line written to standard output whatever the console says (the command failures).
void always_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

struct LogFile;
// Opens the log file of a camera; null when LOCALAPPDATA's folder cannot be found or the file cannot be
// created. The caller decides whether logging is on.
LogFile* log_open(const char* device_id);
void log_close(LogFile* log);
void log_write(LogFile* log, int category, const char* format, ...) __attribute__((format(printf, 3, 4)));

// The file name for a camera id opened at a UTC time: "log_<id>_<Y>_<M>_<D>_<h>_<m>_<s>.txt".
std::string log_file_name(const char* device_id, const kp_utc_time& time);

// The time stamp of a line for an elapsed time in microseconds (at least 16 bytes of out).
void log_stamp(uint64_t elapsed_us, char* out, int out_len);

}  // namespace kov::pelko
