// Starts several threads at once, for tests of calls that race each other; counts the process's threads by
// name.
#pragma once

#include <dirent.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kov_test {

// Runs fn(i) for every i below n, each on a thread of its own; the threads wait at a gate that opens once
// all of them are started, so the calls meet. Returns when every thread has ended.
template <class F>
void run_together(int n, F fn) {
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      fn(i);
    });
  go = true;
  for (auto& t : threads) t.join();
}

// Threads of this process, as /proc lists them now, whose name is `name` (or begins with it, for a prefix).
// A joined thread can stay listed for a moment after its join returns: wait for counts with eventually.
inline int threads_named(const char* name, bool prefix = false) {
  int n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return -1;
  const size_t length = strlen(name);
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string path = std::string("/proc/self/task/") + e->d_name + "/comm";
    char comm[64] = {};
    if (FILE* f = fopen(path.c_str(), "r")) {
      if (!fgets(comm, sizeof comm, f)) comm[0] = 0;
      fclose(f);
    }
    comm[strcspn(comm, "\n")] = 0;
    n += prefix ? strncmp(comm, name, length) == 0 : strcmp(comm, name) == 0;
  }
  closedir(dir);
  return n;
}

}  // namespace kov_test
