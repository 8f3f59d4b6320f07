// A program that returns from main while image transforms run on other threads: the demosaic library (its
// AVX2 companion too, where the processor runs it) and the colour processing library, both initialised and
// never terminated. Its one argument is the folder holding the libraries; it loads them from there by
// path. The process must end with exit status 0 whatever the transforms are doing at that moment.
// test_image_exit runs it many times.
//
// Like an application that finishes its own work at exit (flushing files, say), the program registers an
// exit handler first, so that it runs last: after the libraries' exit-time teardown, it lets the threads
// go on for a few milliseconds, which they spend inside transforms.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kov/color_processing.h"
#include "kov/demosaic/demosaic_api.h"
#include "kov_test/symbols.h"

namespace {

constexpr int kDemosaicThreads = 2, kColorThreads = 2;
std::atomic<int> g_started{0};

void* open(const std::string& folder, const char* name) {
  void* h = dlopen((folder + "/lib" + name + ".so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) fprintf(stderr, "%s\n", dlerror());
  return h;
}

// Buffers live on the heap and are never freed: the threads use them until the process is gone.
void demosaic_loop(qm_demosaic_transform_fn transform) {
  constexpr int w = 64, h = 24;
  auto* in = new std::vector<uint16_t>(w * h, 1000);
  auto* out = new std::vector<uint16_t>(3 * w * h);
  for (int n = 0;; ++n) {
    transform(w, h, 0, 0, n & 3, n % 3, 0, 12, in->data(), out->data());
    if (n == 0) g_started.fetch_add(1);
  }
}

void color_loop(qm_color_transform_16_fn transform, qm_color_processor processor) {
  constexpr int pixels = 1024;
  auto* in = new std::vector<uint16_t>(3 * pixels, 2000);
  auto* out = new std::vector<uint16_t>(3 * pixels);
  for (int n = 0;; ++n) {
    transform(processor, in->data(), 1, 0, 65535, 0, 65535, 0, 65535, 0, 0, 0, out->data(), 1, pixels);
    if (n == 0) g_started.fetch_add(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  atexit([] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
  const std::string folder = argv[1];
  void* demosaic = open(folder, "zuzuzuri_kov_demosaic");
  void* color = open(folder, "zuzuzuri_kov_color_processing");
  using kov_test::symbol;
  auto demosaic_initialize = symbol<qm_demosaic_module_fn>(demosaic, "qm_demosaic_module_initialize");
  auto demosaic_transform = symbol<qm_demosaic_transform_fn>(demosaic, "qm_demosaic_transform_16_to_48");
  auto color_initialize = symbol<int32_t (*)()>(color, "qm_color_processing_module_initialize");
  auto color_create = symbol<qm_color_processor (*)(int32_t, int32_t)>(color, "qm_color_create_color_processor");
  auto color_transform = symbol<qm_color_transform_16_fn>(color, "qm_color_transform_48_to_48");
  if (!demosaic_initialize || !demosaic_transform || !color_initialize || !color_create || !color_transform) return 3;
  if (demosaic_initialize() != 0 || color_initialize() != 0) return 4;

  std::vector<qm_color_processor> processors;
  for (int i = 0; i < kColorThreads; ++i) {
    processors.push_back(color_create(16, 16));
    if (processors.back() == nullptr) return 5;
  }
  for (int i = 0; i < kDemosaicThreads; ++i) std::thread(demosaic_loop, demosaic_transform).detach();
  for (qm_color_processor p : processors) std::thread(color_loop, color_transform, p).detach();
  // Return once every thread is inside its loop: the exit-time teardown then meets running transforms.
  while (g_started.load() < kDemosaicThreads + kColorThreads) std::this_thread::yield();
  return 0;
}
