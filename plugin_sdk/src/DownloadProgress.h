// The download progress display of the tap-balance start-up: a window of two status lines and a bar with
// its "%d %% Complete" label, kept by a thread of its own, while tables are downloaded from the camera.
//
// There is no windowing system here: the window is a headless record whose paint writes one text line to
// a sink chosen by the environment variable KOV_SDK_PROGRESS: unset or empty, silent; "stderr", one line
// redrawn in place on standard error; "file:<path>", one line per paint appended to the file (a file that
// cannot be opened means the window cannot be created). A repaint is asked for only when a line or the
// percent changes, and painted by the window thread in its 50 ms loop.
//
// Threads: OpenDownloadProgress, SetProgressText, ReportDownloadProgress and CloseDownloadProgress run on
// the connecting thread; the window thread only paints. The window's fields are shared under its lock.
// Owns: the DownloadProgress owns its thread and, once published, the ProgressWindow, which owns its
// ProgressBar and sink. CloseDownloadProgress clears running, wakes and joins the thread and frees all of
// them: no thread of the display outlives it.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <mutex>

#include "kov/platform.h"

namespace kov::plugin_sdk {

inline constexpr const char* kProgressTitle = "KOV Camera Data Download";
inline constexpr const char* kProgressEnv = "KOV_SDK_PROGRESS";

struct ProgressBar {
  uint32_t m_FillColour = 0x00FF0000;  // the fill's colour value (blue)
  int32_t m_Percent = 0;
  char m_Text[256] = {};
  int32_t m_TextLength = 0;
};

struct ProgressWindow {
  // The sink stands for the main window: 0 silent, 1 standard error, 2 a file.
  int m_Sink = 0;
  FILE* m_File = nullptr;
  char m_Title[256] = {};
  char m_Lines[2][64] = {};
  int32_t m_LineLengths[2] = {0, 0};
  ProgressBar* m_Bar = nullptr;
  std::mutex m_Lock;          // the fields above, between the connecting thread and the paint
  bool m_RepaintPending = false;
  int32_t m_RepaintRequests = 0;  // repaints asked for so far
  int32_t m_Paints = 0;           // repaints done so far
  kp_event* m_Wake = nullptr;     // set with each request and at closing
};

struct DownloadProgress {
  char m_Title[256] = {};
  uint64_t m_ThreadId = 0;
  kp_thread* m_Thread = nullptr;
  std::atomic<uint8_t> m_Running{0};
  std::atomic<ProgressWindow*> m_Window{nullptr};
  std::atomic<bool> m_ThreadEnded{false};
};

// Opens the display (the window thread publishes its window; polled every 100 ms). Null when the record,
// the thread or the window cannot be made: the caller goes on without a display.
DownloadProgress* OpenDownloadProgress();
// Clears running, wakes and joins the window thread, frees every record. Null is allowed.
void CloseDownloadProgress(DownloadProgress* progress);
// Shows text in line 0 or 1 (cut to 63 characters); 0 for a null record, a line other than 0 or 1, or a
// display without a window; 1 otherwise.
int32_t SetProgressText(DownloadProgress* progress, int32_t line, const char* text);
// The download's PercentCompleteCallback: context is the address of the camera control's DownloadProgress
// pointer (its m_ProgressWindow). Percent = row x 100 / rows; the bar and its label change, and a repaint
// is asked for, only when the percent changes.
void ReportDownloadProgress(uintptr_t context, int32_t row, int32_t rows);

}  // namespace kov::plugin_sdk
