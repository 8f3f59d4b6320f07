// Starts several threads at once, for tests of calls that race each other.
#pragma once

#include <atomic>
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

}  // namespace kov_test
