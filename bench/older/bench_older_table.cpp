// Time of one 1,000-row 4-tap table read over the text channel, as the tap-balance download does it:
// "tb g" per page, per row "tb r %x 8" twice and "tb r %x 4", byte by byte across page ends. Reported in
// rows per second (the "px/s" counter of the rate reporter), with the time of one table read and the ratio
// of each transport to the direct flash read.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "kov/older_camera_sim.h"
#include "kov/plugin_sdk/plugin.h"
#include "rate_reporter.h"

namespace {

namespace sdk = kov::plugin_sdk;
// The first row starts at byte 57, an odd address, while rows and pages have even sizes, so a page
// end never falls between two rows: each of the 39 page ends inside the table cuts a row in two.
constexpr int kRows = 1000, kRowBytes = 20, kFirst = 57, kPage = 512;

// The constructor plugs the simulated camera before it asks the plug-in for its camera count. If a
// step fails, camera stays null, so callers must test it before exchange or read.
struct Transport {
  void* handle = nullptr;
  sdk::ICameraInterface* camera = nullptr;
  int sim = 0;
  explicit Transport(const char* plugin, int transport) {
    kov_older_config c{};
    c.transport = transport;
    c.serial = transport == KOV_OLDER_USB ? "BENCHU" : "BENCHN";
    c.options = "taps=4/tbrows=1000";
    sim = kov_older_plug(&c);
    // RTLD_LOCAL keeps each plug-in's symbols out of the global scope, as both export the same
    // entry point names; dlsym looks them up through this handle.
    handle = dlopen((std::string(KIT_PLUGIN_DIR) + "/lib" + plugin + ".so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return;
    auto num = reinterpret_cast<sdk::get_num_cameras_fn>(dlsym(handle, "get_num_cameras"));
    auto create = reinterpret_cast<sdk::create_camera_interface_fn>(dlsym(handle, "create_camera_interface"));
    if (num && create && num() > 0) camera = create(0, nullptr);
    if (camera) camera->Connect();
  }
  // One text exchange: the command out, the 3-byte header and the reply in.
  bool exchange(const char* text, char* reply) {
    // The third byte holds the text length, so "tb r 1f0 8" goes out as 9, 0, 10 and ten
    // characters, 13 bytes in all. The buffer leaves room for 253 characters.
    uint8_t d[256] = {9, 0, static_cast<uint8_t>(strlen(text))};
    memcpy(d + 3, text, d[2]);
    camera->SendData(d[2] + 3, d);
    uint8_t h[3];
    if (!read(h, 3)) return false;
    // The reply length is big-endian in the header's last two bytes. It must stay below 256, the
    // size of the caller's buffer; the terminator then cuts off the last three bytes, and a reply
    // of three bytes or fewer becomes an empty string.
    const int n = h[1] << 8 | h[2];
    return n < 256 && read(reinterpret_cast<uint8_t*>(reply), n) && (reply[n > 3 ? n - 3 : 0] = 0, true);
  }
  // Gathers partial receives until n bytes are in; a call that brings nothing still uses up one of
  // the 20 tries.
  bool read(uint8_t* out, int n) {
    int got = 0;
    for (int tries = 0; got < n && tries < 20; ++tries) {
      const int r = camera->RecvData(n - got, out + got, 500);
      if (r > 0) got += r;
    }
    return got == n;
  }
};

int read_table(Transport& t) {
  char cmd[64], reply[256];
  // No page is selected at first, so every pass over the table sends its own "tb g" commands.
  int page = -1, exchanges = 0;
  for (int row = 0; row < kRows; ++row) {
    const int a = kFirst + row * kRowBytes;
    if (a / kPage != page) {
      page = a / kPage;
      snprintf(cmd, sizeof cmd, "tb g %x", page);
      t.exchange(cmd, reply);
      ++exchanges;
    }
    const int off = a % kPage;
    // Row 22 starts at offset 497 and would end at 517, so it is read bytewise: 15 bytes from page
    // 0, then a page switch and 5 bytes from page 1.
    if (off + kRowBytes <= kPage) {
      for (int k : {0, 8}) {
        snprintf(cmd, sizeof cmd, "tb r %x 8", off + k);
        t.exchange(cmd, reply);
      }
      snprintf(cmd, sizeof cmd, "tb r %x 4", off + 16);
      t.exchange(cmd, reply);
      exchanges += 3;
    } else {
      for (int i = 0; i < kRowBytes; ++i) {
        const int b = a + i;
        if (b / kPage != page) {
          page = b / kPage;
          snprintf(cmd, sizeof cmd, "tb g %x", page);
          t.exchange(cmd, reply);
          ++exchanges;
        }
        snprintf(cmd, sizeof cmd, "tb r %x 1", b % kPage);
        t.exchange(cmd, reply);
        ++exchanges;
      }
    }
  }
  // One pass makes 3,703 exchanges: 961 whole rows at 3, 39 split rows at 20, and 40 page
  // selections.
  return exchanges;
}

void run(benchmark::State& state, const char* plugin, int transport) {
  Transport t(plugin, transport);
  if (!t.camera) {
    state.SkipWithError("plug-in or camera missing");
    return;
  }
  int exchanges = 0;
  for (auto _ : state) exchanges = read_table(t);
  state.counters["exchanges"] = exchanges;
  state.counters["px/s"] = benchmark::Counter(static_cast<double>(kRows) * state.iterations(), benchmark::Counter::kIsRate);
  t.camera->Disconnect();
  kov_older_reset();
}

void BM_TableReadNetwell(benchmark::State& state) { run(state, "netwell", KOV_OLDER_NETWELL); }
void BM_TableReadKovUsb(benchmark::State& state) { run(state, "kov_usb", KOV_OLDER_USB); }
// The peer: the same bytes read from the flash directly, without any exchange.
void BM_FlashReadDirect(benchmark::State& state) {
  kov_older_config c{};
  c.transport = KOV_OLDER_NETWELL;
  c.serial = "BENCHD";
  c.options = "taps=4/tbrows=1000";
  const int cam = kov_older_plug(&c);
  std::vector<uint8_t> buf(kRows * kRowBytes);
  for (auto _ : state) {
    // Uses the same row addresses as read_table, but a row that crosses a page end needs no
    // special handling here.
    for (int row = 0; row < kRows; ++row) kov_older_flash_read(cam, kFirst + row * kRowBytes, buf.data() + row * kRowBytes, kRowBytes);
    benchmark::DoNotOptimize(buf.data());
  }
  state.counters["px/s"] = benchmark::Counter(static_cast<double>(kRows) * state.iterations(), benchmark::Counter::kIsRate);
  kov_older_reset();
}

BENCHMARK(BM_TableReadNetwell)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TableReadKovUsb)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FlashReadDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kov_bench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // UseRealTime adds the "/real_time" suffix to the reported names, so the keys must carry it.
  const double direct = reporter.rates["BM_FlashReadDirect/real_time"];
  for (const char* name : {"BM_TableReadNetwell/real_time", "BM_TableReadKovUsb/real_time"}) {
    const double rows = reporter.rates[name];
    if (rows > 0 && direct > 0)
      printf("%s: one 1,000-row table in %.1f ms; direct flash read %.0f times faster\n", name, 1000.0 * kRows / rows,
             direct / rows);
  }
  benchmark::Shutdown();
  return 0;
}
