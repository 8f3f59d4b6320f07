// The kit's demo: a simulated camera on the simulated USB bus streams 12-bit Bayer frames; the frames are
// read through the USB driver module's queued data channel, demosaicked, colour corrected into 24-bit RGB
// and saved as PNG files.
//
//   kit_demo <output folder> [frames]
//
// Every library is loaded by name, as an application of the kit would.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "kov/camera_sim.h"
#include "kov/platform.h"
#include "kov/usb_driver.h"
#include "stb_image_write.h"

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr uint32_t kFrameBytes = kWidth * kHeight * 2;
constexpr int kTransferSize = 64 * 1024;
constexpr int kDataEndpoint = 0x83;  // IN endpoint of the data channel

[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "kit_demo: %s\n", what);
  exit(1);
}

template <typename F>
F bind(void* library, const char* name) {
  auto f = reinterpret_cast<F>(kp_lib_symbol(library, name));
  if (!f) fail((std::string("missing function ") + name).c_str());
  return f;
}

void* load(const char* name) {
  void* library = kp_lib_load(name);
  if (!library) fail((std::string("cannot load ") + name).c_str());
  return library;
}

// ---- The simulated camera: a colour chart behind an RGGB filter, with a bar that moves per frame. ----

struct Camera {
  std::vector<uint8_t> frame = std::vector<uint8_t>(kFrameBytes);
  uint32_t offset = 0;
  int frame_number = 0;

  void render() {
    static const uint16_t chart[6][3] = {{3500, 400, 300},  {400, 3300, 500},  {300, 600, 3600},
                                         {3400, 3200, 400}, {500, 3000, 3300}, {3000, 500, 3100}};
    auto* samples = reinterpret_cast<uint16_t*>(frame.data());
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const uint16_t* patch = chart[(x * 3 / kWidth) + 3 * (y * 2 / kHeight)];
        int channel = (y % 2 == 0) ? (x % 2 == 0 ? 0 : 1) : (x % 2 == 0 ? 1 : 2);  // R G / G B
        int value = patch[channel] * (kWidth + x) / (2 * kWidth);                 // gentle gradient
        if (abs(x - (frame_number * 97) % kWidth) < 12) value = 4000;              // moving bar
        samples[y * kWidth + x] = static_cast<uint16_t>(value);
      }
    }
  }

  static int32_t in(void* context, int, int, uint8_t* data, uint32_t capacity) {
    auto* camera = static_cast<Camera*>(context);
    if (camera->offset == 0) camera->render();
    uint32_t n = kFrameBytes - camera->offset;
    if (n > capacity) n = capacity;
    memcpy(data, camera->frame.data() + camera->offset, n);
    camera->offset += n;
    if (camera->offset == kFrameBytes) {
      camera->offset = 0;
      ++camera->frame_number;
    }
    return static_cast<int32_t>(n);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: kit_demo <output folder> [frames]\n");
    return 2;
  }
  const std::string folder = argv[1];
  const int frames = argc > 2 ? atoi(argv[2]) : 5;
  kp_make_directory(folder.c_str());

  // Plug a simulated VQ camera whose data endpoint streams frames.
  void* sim = load(KOV_SIM_LIBRARY);
  auto sim_plug = bind<int (*)(const kov_sim_device_config*)>(sim, "kov_sim_plug");
  auto sim_attach = bind<int (*)(int, int, const kov_sim_model_ops*, void*)>(sim, "kov_sim_attach_model");
  Camera camera;
  kov_sim_device_config config{};
  config.vendor_id = MAKER_USB_VENDOR_ID;
  config.product_id = 0x4001;
  config.speed = 4;
  config.serial = "DEMO0001";
  int id = sim_plug(&config);
  if (id <= 0) fail("cannot plug the simulated camera");
  static const kov_sim_model_ops ops = {nullptr, &Camera::in, nullptr, nullptr};
  if (sim_attach(id, kDataEndpoint, &ops, &camera) < 0) fail("cannot attach the camera model");

  // Find and open it through the USB driver module.
  void* usb = load("zuzuzuri_kov_usb_driver.dll");
  auto initialize = bind<kv_driver_initialize_fn>(usb, "kv_driver_initialize");
  auto count = bind<kv_driver_get_num_devices_fn>(usb, "kv_driver_get_num_devices");
  auto create = bind<kv_driver_device_create_fn>(usb, "kv_driver_device_create");
  auto destroy = bind<kv_driver_device_destroy_fn>(usb, "kv_driver_device_destroy");
  auto dev_open = bind<kv_dev_open_fn>(usb, "kv_dev_open");
  auto dev_read = bind<kv_dev_read_fn>(usb, "kv_dev_read");
  auto dev_ioctl = bind<kv_dev_ioctl_fn>(usb, "kv_dev_ioctl");
  initialize();
  if (count() < 1) fail("no camera found");
  kv_device* device = create(0);
  if (!device) fail("cannot create the device");
  int size = kTransferSize, transfers = 8;
  dev_ioctl(device, DEV_CHANNEL_DATA, DEV_IOCTL_TRANSFER_SIZE, &size, 4, nullptr, 0);
  dev_ioctl(device, DEV_CHANNEL_DATA, DEV_IOCTL_TRANSFER_COUNT, &transfers, 4, nullptr, 0);
  dev_ioctl(device, DEV_CHANNEL_DATA, DEV_IOCTL_READ_LENGTH, &size, 4, nullptr, 0);
  dev_ioctl(device, DEV_CHANNEL_DATA, DEV_IOCTL_QUEUED_MODE, nullptr, 0, nullptr, 0);
  if (dev_open(device) != 1) fail("cannot open the device");
  char speed[8] = "";
  dev_ioctl(device, DEV_CHANNEL_COMM, DEV_IOCTL_USB_SPEED, nullptr, 0, speed, sizeof speed);
  printf("camera DEMO0001 open (%s)\n", speed);

  // Image libraries.
  void* demosaic = load("zuzuzuri_kov_demosaic.dll");
  auto demosaic_init = bind<int32_t (*)()>(demosaic, "qm_demosaic_module_initialize");
  auto demosaic_term = bind<int32_t (*)()>(demosaic, "qm_demosaic_module_terminate");
  auto demosaic_run = bind<int32_t (*)(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                                       const uint16_t*, uint16_t*)>(demosaic, "qm_demosaic_transform_16_to_48");
  void* color = load("zuzuzuri_kov_color_processing.dll");
  auto color_init = bind<int32_t (*)()>(color, "qm_color_processing_module_initialize");
  auto color_term = bind<int32_t (*)()>(color, "qm_color_processing_module_terminate");
  auto color_create = bind<void* (*)(int32_t, int32_t)>(color, "qm_color_create_color_processor");
  auto color_destroy = bind<int32_t (*)(void*)>(color, "qm_color_destroy_color_processor");
  auto color_matrix = bind<int32_t (*)(void*, const float*)>(color, "qm_color_append_matrix");
  auto color_output_lut = bind<uint32_t* (*)(void*)>(color, "qm_color_get_red_output_LUT");
  auto color_output_lut_g = bind<uint32_t* (*)(void*)>(color, "qm_color_get_green_output_LUT");
  auto color_output_lut_b = bind<uint32_t* (*)(void*)>(color, "qm_color_get_blue_output_LUT");
  auto color_enable_out = bind<int32_t (*)(void*, int32_t, int32_t, int32_t)>(color, "qm_color_enable_output_LUTs");
  auto color_run = bind<int32_t (*)(void*, const uint16_t*, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                                    int32_t, int32_t, int32_t, int32_t, uint8_t*, int32_t, int32_t)>(
      color, "qm_color_transform_48_to_24");
  if (demosaic_init() != 0) fail("demosaic initialise failed");
  if (color_init() != 0) fail("colour processing initialise failed");
  void* processor = color_create(12, 12);
  if (!processor) fail("cannot create a colour processor");
  // A mild saturation boost, and a gamma curve on the way to 8 bits (12-bit table, shifted right by 4).
  const float matrix[9] = {1.25f, -0.15f, -0.10f, -0.10f, 1.20f, -0.10f, -0.10f, -0.15f, 1.25f};
  color_matrix(processor, matrix);
  for (uint32_t* table : {color_output_lut_b(processor), color_output_lut_g(processor), color_output_lut(processor)}) {
    for (int v = 0; v < 4096; ++v) {
      double x = v / 4095.0;
      table[v] = static_cast<uint32_t>(4095.0 * (x <= 0.0031308 ? 12.92 * x : 1.055 * pow(x, 1 / 2.4) - 0.055) + 0.5);
    }
  }
  color_enable_out(processor, 1, 1, 1);

  std::vector<uint16_t> raw(kWidth * kHeight), rgb48(3 * kWidth * kHeight);
  std::vector<uint8_t> rgb24(3 * kWidth * kHeight), chunk(kTransferSize);
  for (int f = 0; f < frames; ++f) {
    auto* bytes = reinterpret_cast<uint8_t*>(raw.data());
    for (uint32_t got = 0; got < kFrameBytes; got += kTransferSize) {
      uint32_t n = kFrameBytes - got < kTransferSize ? kFrameBytes - got : kTransferSize;
      if (dev_read(device, DEV_CHANNEL_DATA, kTransferSize, chunk.data(), 5000) != 1) fail("read failed");
      memcpy(bytes + got, chunk.data(), n);
    }
    // RGGB: the origin pixel is red; interleaved RGB output.
    if (demosaic_run(kWidth, kHeight, 0, 0, 0, 2, 0, 12, raw.data(), rgb48.data()) != 0) fail("demosaic failed");
    if (color_run(processor, rgb48.data(), 2, 0, 4095, 0, 4095, 0, 4095, -4, -4, -4, rgb24.data(), 2,
                  kWidth * kHeight) != 0)
      fail("colour transform failed");
    char name[64];
    snprintf(name, sizeof name, "/frame_%03d.png", f);
    std::string path = folder + name;
    if (!stbi_write_png(path.c_str(), kWidth, kHeight, 3, rgb24.data(), kWidth * 3)) fail("cannot write PNG");
    printf("saved %s\n", path.c_str());
  }

  color_destroy(processor);
  color_term();
  demosaic_term();
  destroy(device);
  printf("%d frames streamed, processed and saved\n", frames);
  return 0;
}
