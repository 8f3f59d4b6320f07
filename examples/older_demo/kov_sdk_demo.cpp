// The older camera stack as an application uses it: kov_sdk is loaded by name, the SDK object is created and
// opened, every camera behind the three transport plug-ins is listed with its texts, then each one is
// opened, started, and a few frames are taken by polling; the first frame of each camera is saved as a
// 16-bit TIFF and PNG file with kov_sdk's own writers, and a checksum of the pixels the application received
// is printed beside each file name, so a reader of the files can tell that they hold those frames. A colour
// camera's frames are taken through its colour pipeline as 24-bit sRGB colour and saved as a PNG file.
//
//   kov_sdk_demo <output folder>
//
// The cameras come from KOV_SIM_OLDER_CAMERAS (Camera Link and GigE) and KOV_SIM_DEVICES (USB), the
// plug-ins from the library search path (scripts/demo.sh sets all three).
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "kov/platform.h"
#include "kov/plugin_sdk/kov_sdk.h"
#include "stb_image_write.h"

namespace sdk = kov::plugin_sdk;

namespace {

[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "kov_sdk_demo: %s\n", what);
  exit(1);
}

const char* text(const char* s) { return s ? s : "(none)"; }

// FNV-1a over the samples, low byte first: what the demo's test computes from the saved files.
uint64_t checksum(const sdk::KovImage& image) {
  uint64_t h = 1469598103934665603ull;
  for (int32_t i = 0; i < image.m_Width * image.m_Height; ++i)
    for (int shift : {0, 8}) {
      h ^= static_cast<uint8_t>(image.m_PixelData[i] >> shift);
      h *= 1099511628211ull;
    }
  return h;
}

// FNV-1a over bytes.
uint64_t checksum(const uint8_t* bytes, size_t count) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < count; ++i) {
    h ^= bytes[i];
    h *= 1099511628211ull;
  }
  return h;
}

// Polls the camera's queue for its next frame for up to two seconds.
template <class Take>
auto next_frame(Take take) -> decltype(take()) {
  for (int i = 0; i < 200; ++i) {
    if (auto* image = take()) return image;
    kp_sleep_ms(10);
  }
  return nullptr;
}

// A colour camera: its main pipeline built anew from the camera's correction matrix, its white balance and
// the step to 24-bit sRGB output; three frames taken demosaicked and colour transformed, the first saved as
// a PNG file (the pipeline writes blue, green, red bytes per pixel).
int stream_colour(sdk::KovCameraInternal* camera, int index, const std::string& folder) {
  camera->ClearColorPipeline();
  const int32_t steps[] = {sdk::KOV_COLOR_TRANSFORM_CAMERA_CORRECTION, sdk::KOV_COLOR_TRANSFORM_WHITE_BALANCE,
                           sdk::KOV_COLOR_TRANSFORM_SRGB_24};
  for (int32_t step : steps)
    if (!camera->ConcatenateColorTransformType(step, 12)) {
      printf("  the colour pipeline refused step %" PRId32 "\n", step);
      return 0;
    }
  camera->CommitColorPipeline();
  int saved = 0;
  if (!camera->Start()) {
    printf("  start failed: %s\n", text(camera->GetErrorStr()));
    return 0;
  }
  for (int n = 0; n < 3; ++n) {
    sdk::KovColorImage* image = next_frame([camera] { return camera->GetPendingColorImage(1); });
    if (!image) {
      printf("  no frame within 2 s\n");
      break;
    }
    printf("  colour frame %" PRId32 ": %" PRId32 " x %" PRId32 ", 24-bit sRGB\n", image->m_FrameNumber, image->m_Width,
           image->m_Height);
    if (n == 0 && image->m_ColorData) {
      const size_t pixels = static_cast<size_t>(image->m_Width) * image->m_Height;
      const uint8_t* bgr = reinterpret_cast<const uint8_t*>(image->m_ColorData);
      std::string rgb(pixels * 3, '\0');
      for (size_t i = 0; i < pixels; ++i)
        for (int c = 0; c < 3; ++c) rgb[3 * i + c] = static_cast<char>(bgr[3 * i + 2 - c]);
      const std::string path = folder + "/older_camera_" + std::to_string(index) + "_colour.png";
      if (!stbi_write_png(path.c_str(), image->m_Width, image->m_Height, 3, rgb.data(), image->m_Width * 3))
        fail(("could not save " + path).c_str());
      printf("  saved %s %" PRId32 "x%" PRId32 " rgb fnv=%016" PRIx64 "\n", path.c_str(), image->m_Width,
             image->m_Height, checksum(reinterpret_cast<const uint8_t*>(rgb.data()), rgb.size()));
      ++saved;
    }
    camera->FreeColorImage(image);
  }
  camera->Stop();
  return saved;
}

int stream(sdk::KovSDK* kov, sdk::KovCamera* camera, int index, const std::string& folder) {
  if (!camera->Open()) {
    printf("  open failed: %s\n", text(camera->GetErrorStr()));
    return 0;
  }
  // Every camera object of kov_sdk is an internal camera object: its colour operations follow KovCamera's.
  auto* internal = static_cast<sdk::KovCameraInternal*>(camera);
  if (internal->IsColorCamera()) {
    const int saved = stream_colour(internal, index, folder);
    camera->Close();
    return saved;
  }
  int saved = 0;
  if (!camera->Start()) {
    printf("  start failed: %s\n", text(camera->GetErrorStr()));
  } else {
    for (int n = 0; n < 3; ++n) {
      sdk::KovImage* image = next_frame([camera] { return camera->GetPendingImage(); });
      if (!image) {
        printf("  no frame within 2 s\n");
        break;
      }
      printf("  frame %" PRId32 ": %" PRId32 " x %" PRId32 ", %" PRId32 " bits\n", image->m_FrameNumber,
             image->m_Width, image->m_Height, image->m_BitsPerPixel);
      if (n == 0) {
        const std::string base = folder + "/older_camera_" + std::to_string(index);
        for (const std::string& path : {base + ".tif", base + ".png"}) {
          const bool ok = path.back() == 'f' ? kov->GetUtil()->SaveTiff16(path.c_str(), image)
                                             : kov->GetUtil()->SavePng16(path.c_str(), image);
          if (!ok) fail(("could not save " + path).c_str());
          printf("  saved %s %" PRId32 "x%" PRId32 " fnv=%016" PRIx64 "\n", path.c_str(), image->m_Width,
                 image->m_Height, checksum(*image));
          ++saved;
        }
      }
      camera->FreeImage(image);
    }
    camera->Stop();
  }
  camera->Close();
  return saved;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: kov_sdk_demo <output folder>\n");
    return 2;
  }
  const std::string folder = argv[1];
  kp_make_directory(folder.c_str());
  void* library = kp_lib_load("kov_sdk");
  if (!library) fail("cannot load libkov_sdk.so");
  auto create = reinterpret_cast<sdk::kov_create_sdk_fn>(kp_lib_symbol(library, "kov_create_sdk"));
  auto destroy = reinterpret_cast<sdk::kov_destroy_sdk_fn>(kp_lib_symbol(library, "kov_destroy_sdk"));
  auto version = reinterpret_cast<sdk::kov_get_version_str_fn>(kp_lib_symbol(library, "get_version_str"));
  if (!create || !destroy || !version) fail("libkov_sdk.so lacks its entry points");

  sdk::KovSDK* kov = create();
  if (!kov || !kov->Open()) fail("the SDK object did not open");
  printf("%s\n", text(version()));
  const int32_t count = kov->GetNumberOfCameras();
  printf("%" PRId32 " older cameras\n", count);
  int saved = 0, streamed = 0;
  for (int32_t i = 0; i < count; ++i) {
    printf("camera %" PRId32 ": %s, serial %s, %s at %s\n", i, text(kov->GetCameraName(i)),
           text(kov->GetCameraSerialNumStr(i)), text(kov->GetCameraInterfaceTypeStr(i)),
           text(kov->GetCameraAddressStr(i, 0)));
    if (sdk::KovCamera* camera = kov->GetCamera(i)) {
      const int files = stream(kov, camera, i, folder);
      saved += files;
      streamed += files > 0;
    }
  }
  kov->Close();
  destroy(kov);
  printf("done: %d files in %s\n", saved, folder.c_str());
  return count > 0 && streamed == count ? 0 : 1;
}
