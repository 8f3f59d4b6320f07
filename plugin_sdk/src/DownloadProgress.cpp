// The headless progress window: records, window thread, paint into the chosen sink, open and close.
#include "DownloadProgress.h"

#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>

namespace kov::plugin_sdk {

namespace {

// The window and its bar, or null when the sink cannot be had (a file that does not open).
ProgressWindow* CreateProgressWindow(const char* title) {
  // Every part is made before the window is handed out; a missing bar, event or file undoes the
  // rest and gives null. A value that is neither "stderr" nor starts with "file:" leaves m_Sink at
  // 0, so the window exists but paints nothing.
  auto* w = new (std::nothrow) ProgressWindow;
  if (!w) return nullptr;
  auto* bar = new (std::nothrow) ProgressBar;
  kp_event* wake = kp_event_create(0, 0);
  const char* sink = getenv(kProgressEnv);
  bool ok = bar && wake;
  if (ok && sink && strcmp(sink, "stderr") == 0) {
    w->m_Sink = 1;
  } else if (ok && sink && strncmp(sink, "file:", 5) == 0) {
    w->m_Sink = 2;
    w->m_File = fopen(sink + 5, "a");
    ok = w->m_File != nullptr;
  }
  // No open file can be left behind here: fopen is the last step that can fail, and then m_File is
  // null.
  if (!ok) {
    if (wake) kp_event_destroy(wake);
    delete bar;
    delete w;
    return nullptr;
  }
  snprintf(w->m_Title, sizeof w->m_Title, "%s", title);
  w->m_Bar = bar;
  w->m_Wake = wake;
  return w;
}

// Call this only after the window thread has been joined, because that thread uses the event, bar
// and sink without further checks.
void DestroyProgressWindow(ProgressWindow* w) {
  if (w->m_File) fclose(w->m_File);
  if (w->m_Sink == 1) fputs("\n", stderr);
  kp_event_destroy(w->m_Wake);
  delete w->m_Bar;
  delete w;
}

// Paints the window: title, both lines and the bar's label, as one text line.
void PaintProgressWindow(ProgressWindow* w) {
  std::string text;
  {
    // The text is copied under the lock and written after it is released, so a slow sink does not
    // hold up the connecting thread. Several requests made before one paint give a single line.
    std::lock_guard<std::mutex> guard(w->m_Lock);
    if (!w->m_RepaintPending) return;
    w->m_RepaintPending = false;
    ++w->m_Paints;
    text = std::string(w->m_Title) + ": " + std::string(w->m_Lines[0], static_cast<size_t>(w->m_LineLengths[0]));
    if (w->m_LineLengths[1] > 0) text += " | " + std::string(w->m_Lines[1], static_cast<size_t>(w->m_LineLengths[1]));
    if (w->m_Bar->m_TextLength > 0)
      text += " [" + std::string(w->m_Bar->m_Text, static_cast<size_t>(w->m_Bar->m_TextLength)) + "]";
  }
  if (w->m_Sink == 1) {
    // The carriage return goes back to the line's start, and the escape sequence erases what a
    // longer earlier text left on the right.
    fprintf(stderr, "\r%s\x1b[K", text.c_str());
    fflush(stderr);
  } else if (w->m_Sink == 2) {
    fprintf(w->m_File, "%s\n", text.c_str());
    fflush(w->m_File);
  }
}

void RequestRepaint(ProgressWindow* w) {
  // The caller holds w->m_Lock.
  w->m_RepaintPending = true;
  ++w->m_RepaintRequests;
  kp_event_set(w->m_Wake);
}

void ProgressWindowThread(void* arg) {
  auto* d = static_cast<DownloadProgress*>(arg);
  d->m_ThreadId = kp_thread_id();
  ProgressWindow* w = CreateProgressWindow(d->m_Title);
  if (!w) {
    d->m_ThreadEnded = true;
    return;
  }
  d->m_Window = w;
  while (d->m_Running.load()) {
    PaintProgressWindow(w);
    kp_event_wait(w->m_Wake, 50);
  }
  // Paints once more for text set between the loop's last paint and the clearing of m_Running.
  PaintProgressWindow(w);
  d->m_ThreadEnded = true;
}

}  // namespace

DownloadProgress* OpenDownloadProgress() {
  auto* d = new (std::nothrow) DownloadProgress;
  if (!d) return nullptr;
  snprintf(d->m_Title, sizeof d->m_Title, "%s", kProgressTitle);
  // Must be set before the thread starts, or its loop could end before the first pass.
  d->m_Running = 1;
  d->m_Thread = kp_thread_start(ProgressWindowThread, d, "kov_progress");
  if (!d->m_Thread) {
    delete d;
    return nullptr;
  }
  while (!d->m_Window.load() && !d->m_ThreadEnded.load()) kp_sleep_ms(100);
  if (!d->m_Window.load()) {
    kp_thread_join(d->m_Thread, KP_INFINITE);
    kp_thread_close(d->m_Thread);
    delete d;
    return nullptr;
  }
  return d;
}

void CloseDownloadProgress(DownloadProgress* d) {
  if (!d) return;
  d->m_Running = 0;
  ProgressWindow* w = d->m_Window.load();
  if (w) kp_event_set(w->m_Wake);
  // The join has to come before the frees below, since the thread reads both d and w until it
  // returns.
  kp_thread_join(d->m_Thread, KP_INFINITE);
  kp_thread_close(d->m_Thread);
  if (w) DestroyProgressWindow(w);
  delete d;
}

int32_t SetProgressText(DownloadProgress* d, int32_t line, const char* text) {
  if (!d || line < 0 || line > 1) return 0;
  ProgressWindow* w = d->m_Window.load();
  if (!w) return 0;
  std::lock_guard<std::mutex> guard(w->m_Lock);
  snprintf(w->m_Lines[line], sizeof w->m_Lines[line], "%s", text ? text : "");
  // Measured from the stored copy because snprintf returns the uncut length: a text of 70
  // characters is stored as 63, and a length of 70 would make the paint read past it.
  w->m_LineLengths[line] = static_cast<int32_t>(strlen(w->m_Lines[line]));
  RequestRepaint(w);
  return 1;
}

void ReportDownloadProgress(uintptr_t context, int32_t row, int32_t rows) {
  auto* slot = reinterpret_cast<DownloadProgress**>(context);
  DownloadProgress* d = slot ? *slot : nullptr;
  ProgressWindow* w = d ? d->m_Window.load() : nullptr;
  if (!w || !w->m_Bar || rows <= 0) return;
  // The product needs 64 bits: row 30,000,000 gives 3,000,000,000, beyond int32_t. The division
  // truncates, so row 3 of 8 is 37.
  const int32_t percent = static_cast<int32_t>(int64_t(row) * 100 / rows);
  std::lock_guard<std::mutex> guard(w->m_Lock);
  ProgressBar* bar = w->m_Bar;
  // m_Percent starts at 0, so the length test is what lets a first report of 0 percent through.
  if (percent == bar->m_Percent && bar->m_TextLength > 0) return;
  bar->m_Percent = percent;
  bar->m_TextLength = snprintf(bar->m_Text, sizeof bar->m_Text, "%d %% Complete", percent);
  RequestRepaint(w);
}

}  // namespace kov::plugin_sdk
