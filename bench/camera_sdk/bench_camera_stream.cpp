// Frames streamed in free run through the whole camera road: the camera interface library, the SDK main
// library, the device module, the USB driver module (VQ) or the Pelko USB layer, the simulated bus and the
// simulated camera, which sends as fast as the host reads. Three cameras:
//   VQ 2,048 x 2,048, 12-bit pixels sent unpacked (16 bits each)
//   VQ 2,048 x 2,048, 12-bit packed (the module unpacks)
//   Pelko 1,440 x 1,080, 10-bit packed as the Pelko camera always sends (the module unpacks)
// with the VQ module's column balance off, and the first VQ camera once more with it on (its default),
// each by polling (qm_camera_get_pending_frame_or_null) and by the frame callback. Reported per run: frames
// per second, MB/s of pixel data delivered, dropped frames (gaps in the frame counts and the camera's drop
// counter) and process CPU time per frame. In the same run a plain memcpy of the same bytes per frame; after
// the run each stream's rate is printed as a ratio to it.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kov/camera/camera_sdk.h"
#include "kov/camera_sim.h"
#include "kov/platform.h"
#include "rate_reporter.h"

namespace {

template <class F>
F sdk(const char* name) {
  static void* library = kp_lib_load("zuzuzuri_kov_camera_sdk");
  F f = reinterpret_cast<F>(kp_lib_symbol(library, name));
  if (!f) {
    fprintf(stderr, "bench_camera_stream: no %s in the camera interface library\n", name);
    exit(1);
  }
  return f;
}
#define SDK(name) (sdk<decltype(&::name)>(#name))

struct Camera {
  const char* name;
  const char* model;
  const char* serial;
  uint32_t width, height, bits;
  int packed;
  bool column_balance;  // VQ: the module's column balance left on
  int device = 0;
  void* handle = nullptr;
  size_t pixels = 0;
};

Camera cameras[] = {
    {"VQ_2048x2048_16bit", "vq", "BENCHVQ16", 2048, 2048, 12, 0, false},
    {"VQ_2048x2048_12bit_packed", "vq", "BENCHVQ12", 2048, 2048, 12, 1, false},
    {"Pelko_1440x1080_10bit_packed", "pelko", "BENCHPK10", 1440, 1080, 10, 0, false},
    {"VQ_2048x2048_16bit_column_balance", "vq", "BENCHVQCB", 2048, 2048, 12, 0, true},
};

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Plugs the three cameras in free run, opens the library and each camera by serial number.
bool open_cameras() {
  for (Camera& c : cameras) {
    kov_sim_camera_config k{};
    k.model = c.model;
    k.serial = c.serial;
    k.kind = KOV_SIM_KIND_MONO;
    k.width = c.width;
    k.height = c.height;
    k.bits = c.bits;
    k.packed = c.packed;
    k.free_rate = 1;
    c.device = kov_sim_camera_plug(&k);
    if (c.device <= 0) return false;
  }
  // The modules probe a camera on its arrival; discovery after that finds all three.
  for (int wait = 0; wait < 5000; ++wait) {
    bool probed = true;
    for (const Camera& c : cameras) probed = probed && kov_sim_camera_log_count(c.device) >= 1 && kov_sim_open_count(c.device) == 0;
    if (probed) break;
    kp_sleep_ms(1);
  }
  if (SDK(qm_camera_open_sdk)() != 0) return false;
  char list[1024];
  if (SDK(qm_camera_discover_available_cameras)(list, sizeof list) != 0) return false;
  for (Camera& c : cameras) {
    if (SDK(qm_camera_open_camera)(c.serial, &c.handle) != 0) return false;
    int w = 0, h = 0;
    SDK(qm_camera_get_image_width)(c.handle, &w);
    SDK(qm_camera_get_image_height)(c.handle, &h);
    c.pixels = static_cast<size_t>(w) * static_cast<size_t>(h);
    // The VQ module's column balance is a per-pixel pass on the caller's thread: off, so that the runs
    // measure the delivery, except on the camera that shows what it costs.
    char reply[64];
    if (strcmp(c.model, "vq") == 0 && !c.column_balance) SDK(_internal_command)(c.handle, "ccoff", reply, sizeof reply);
  }
  return true;
}

void close_cameras() {
  for (Camera& c : cameras)
    if (c.handle) SDK(qm_camera_close_camera)(c.handle);
  SDK(qm_camera_close_sdk)();
}

// What the frame callback has seen.
struct Delivery {
  std::mutex mutex;
  std::condition_variable arrived;
  int64_t frames = 0;
  int64_t gaps = 0;
  int last = -1;
};

void on_frame(void*, unsigned short* image, int count, unsigned char*, int, void* context) {
  Delivery* d = static_cast<Delivery*>(context);
  {
    std::lock_guard<std::mutex> lock(d->mutex);
    if (d->last >= 0 && count != d->last + 1) d->gaps += count > d->last ? count - d->last - 1 : 1;
    d->last = count;
    if (image) ++d->frames;
  }
  d->arrived.notify_one();
}

void report(benchmark::State& state, const Camera& c, int64_t frames, int64_t dropped, double cpu) {
  const double bytes = static_cast<double>(c.pixels) * 2;
  state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(frames) * bytes / 1e6, benchmark::Counter::kIsRate);
  state.counters["px/s"] =
      benchmark::Counter(static_cast<double>(frames) * static_cast<double>(c.pixels), benchmark::Counter::kIsRate);
  state.counters["dropped"] = static_cast<double>(dropped);
  state.counters["cpu_ms/frame"] = frames ? cpu * 1e3 / static_cast<double>(frames) : 0.0;
}

void stream_polling(benchmark::State& state, Camera* c) {
  SDK(qm_camera_set_frame_available_callback)(c->handle, nullptr, nullptr);
  if (SDK(qm_camera_arm)(c->handle, 8) != 0) {
    state.SkipWithError("arm failed");
    return;
  }
  const int64_t camera_drops = kov_sim_camera_dropped(c->device);
  const double cpu0 = process_cpu_seconds();
  int64_t frames = 0, gaps = 0;
  int last = -1;
  for (auto _ : state) {
    unsigned short* image = nullptr;
    unsigned char* metadata = nullptr;
    int count = 0, bytes = 0;
    while (!image) {
      if (SDK(qm_camera_get_pending_frame_or_null)(c->handle, &image, &count, &metadata, &bytes) != 0) {
        state.SkipWithError("poll failed");
        break;
      }
    }
    if (last >= 0 && count != last + 1) gaps += count > last ? count - last - 1 : 1;
    last = count;
    ++frames;
  }
  const double cpu = process_cpu_seconds() - cpu0;
  SDK(qm_camera_disarm)(c->handle);
  report(state, *c, frames, gaps + kov_sim_camera_dropped(c->device) - camera_drops, cpu);
}

void stream_callback(benchmark::State& state, Camera* c) {
  Delivery d;
  SDK(qm_camera_set_frame_available_callback)(c->handle, on_frame, &d);
  if (SDK(qm_camera_arm)(c->handle, 8) != 0) {
    state.SkipWithError("arm failed");
    return;
  }
  const int64_t camera_drops = kov_sim_camera_dropped(c->device);
  const double cpu0 = process_cpu_seconds();
  int64_t frames = 0;
  for (auto _ : state) {
    std::unique_lock<std::mutex> lock(d.mutex);
    d.arrived.wait(lock, [&] { return d.frames > frames; });
    ++frames;
  }
  const double cpu = process_cpu_seconds() - cpu0;
  SDK(qm_camera_disarm)(c->handle);
  SDK(qm_camera_set_frame_available_callback)(c->handle, nullptr, nullptr);
  std::lock_guard<std::mutex> lock(d.mutex);
  report(state, *c, frames, d.gaps + kov_sim_camera_dropped(c->device) - camera_drops, cpu);
}

// The peer: one plain memcpy of a frame's pixel bytes per iteration. The stream writes its frames into an
// area of eight frames and the camera reads from its own, so neither stays in the processor's caches; the
// peer therefore copies between frame-sized buffers taken in turn from two areas of at least 64 MB each
// (twice a 32 MB last-level cache), so that every copy reads and writes memory as the stream does, and a
// peer whose buffers stay in the cache does not make the stream look slower than it is.
void copy_frame(benchmark::State& state, Camera* c) {
  const size_t bytes = c->pixels * 2;
  constexpr size_t kAreaBytes = size_t{64} << 20;
  const size_t frames = std::max<size_t>(2, (kAreaBytes + bytes - 1) / bytes);
  std::unique_ptr<unsigned char[]> from(new unsigned char[bytes * frames]), to(new unsigned char[bytes * frames]);
  memset(from.get(), 0x5A, bytes * frames);
  memset(to.get(), 0, bytes * frames);
  size_t next = 0;
  for (auto _ : state) {
    memcpy(to.get() + next * bytes, from.get() + next * bytes, bytes);
    benchmark::DoNotOptimize(to.get());
    benchmark::ClobberMemory();
    next = next + 1 == frames ? 0 : next + 1;
  }
  const int64_t copies = static_cast<int64_t>(state.iterations());
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(copies) * static_cast<double>(bytes) / 1e6,
                                              benchmark::Counter::kIsRate);
  state.counters["px/s"] = benchmark::Counter(static_cast<double>(copies) * static_cast<double>(c->pixels),
                                              benchmark::Counter::kIsRate);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!open_cameras()) {
    fprintf(stderr, "bench_camera_stream: the simulated cameras could not be opened\n");
    return 1;
  }
  for (Camera& c : cameras) {
    const std::string name = c.name;
    benchmark::RegisterBenchmark(("memcpy/" + name).c_str(), copy_frame, &c)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("poll/" + name).c_str(), stream_polling, &c)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("callback/" + name).c_str(), stream_callback, &c)->UseRealTime()->Unit(benchmark::kMillisecond);
  }
  kov_bench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  close_cameras();

  printf("\nStream rate as a ratio to memcpy of the same bytes per frame (goal for VQ 16-bit: at least 0.20)\n");
  for (const Camera& c : cameras) {
    const double peer = reporter.rates["memcpy/" + std::string(c.name) + "/real_time"];
    for (const char* mode : {"poll", "callback"}) {
      const std::string name = std::string(mode) + "/" + c.name;
      const auto rate = reporter.rates.find(name + "/real_time");
      if (peer > 0 && rate != reporter.rates.end()) printf("  %-44s %.3f\n", name.c_str(), rate->second / peer);
    }
  }
  benchmark::Shutdown();
  return 0;
}
