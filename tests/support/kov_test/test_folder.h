// The libraries of one test folder (kit_test_folder), for standalone tests that load them by path so that
// the process sees exactly what the folder holds. Names are bare library names: "kov_platform" is
// <folder>/libkov_platform.so.
#pragma once

#include <dlfcn.h>

#include <string>

namespace kov_test {

class FolderLibraries {
 public:
  explicit FolderLibraries(std::string folder) : folder_(std::move(folder)) {}

  std::string path(const char* name) const { return folder_ + "/lib" + name + ".so"; }
  // One more load of the library (null when the folder does not hold it).
  void* open(const char* name) const { return dlopen(path(name).c_str(), RTLD_NOW | RTLD_LOCAL); }
  // True while the library is loaded in the process; takes no load of its own.
  bool is_loaded(const char* name) const {
    void* h = dlopen(path(name).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
  }

 private:
  std::string folder_;
};

}  // namespace kov_test
