// What a stretch of a test writes to standard output, read back as text. From construction until text()
// (or destruction) the process's file descriptor 1 goes to an unnamed temporary file, so C stdio,
// iostreams and direct writes to descriptor 1 (the platform's kp_stdout_*) are all caught.
//
// Threads: one capture at a time in a process; whatever other threads write meanwhile is caught too.
// Owns: the temporary file and a copy of the original descriptor 1, both released when the capture ends.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <iostream>
#include <string>

namespace kov_test {

class StdoutCapture {
 public:
  StdoutCapture() {
    flush();
    file_ = tmpfile();
    saved_ = dup(STDOUT_FILENO);
    if (!file_ || saved_ < 0 || dup2(fileno(file_), STDOUT_FILENO) < 0) {
      ADD_FAILURE() << "cannot capture standard output";
      release();
    }
  }
  ~StdoutCapture() { text(); }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Ends the capture (standard output is restored) and answers what was written; later calls answer the
  // same text.
  const std::string& text() {
    if (saved_ < 0) return text_;
    flush();
    dup2(saved_, STDOUT_FILENO);
    const int fd = fileno(file_);
    char buffer[4096];
    ssize_t n;
    for (off_t at = 0; (n = pread(fd, buffer, sizeof buffer, at)) > 0; at += n)
      text_.append(buffer, static_cast<size_t>(n));
    release();
    return text_;
  }

 private:
  static void flush() {
    std::cout.flush();
    fflush(stdout);
  }
  void release() {
    if (saved_ >= 0) close(saved_);
    if (file_) fclose(file_);
    saved_ = -1;
    file_ = nullptr;
  }

  FILE* file_ = nullptr;
  int saved_ = -1;
  std::string text_;
};

}  // namespace kov_test
