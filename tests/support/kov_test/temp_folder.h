// A fresh folder under /tmp for one test, removed with all it holds when the helper goes (also when the
// test stops at a failed assertion).
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace kov_test {

class TempFolder {
 public:
  explicit TempFolder(const char* prefix = "kov_test") {
    std::string pattern = std::string("/tmp/") + prefix + "_XXXXXX";
    if (mkdtemp(pattern.data()))
      path_ = pattern;
    else
      ADD_FAILURE() << "cannot make a folder from " << pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  // Empty when the folder could not be made; every helper below then does nothing.
  const std::string& path() const { return path_; }
  std::string at(const char* name) const { return path_ + "/" + name; }

  // An empty regular file.
  void file(const char* name) const {
    if (path_.empty()) return;
    FILE* f = fopen(at(name).c_str(), "w");
    ASSERT_NE(f, nullptr) << name;
    fclose(f);
  }
  void folder(const char* name) const {
    if (path_.empty()) return;
    ASSERT_EQ(mkdir(at(name).c_str(), 0755), 0) << name;
  }
  void link(const char* name, const char* target) const {
    if (path_.empty()) return;
    ASSERT_EQ(symlink(target, at(name).c_str()), 0) << name;
  }
  void fifo(const char* name) const {
    if (path_.empty()) return;
    ASSERT_EQ(mkfifo(at(name).c_str(), 0600), 0) << name;
  }

 private:
  std::string path_;
};

}  // namespace kov_test
