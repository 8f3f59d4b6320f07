// The kit's demo: the camera road as an application walks it. The simulated cameras that KOV_SIM_DEVICES
// lists (scripts/demo.sh sets three) are found by serial number, opened and set up through the camera
// interface library; each streams frames by callback and by polling; the colour camera's frames are
// demosaicked with the phase it reports, colour corrected with its own matrix and saved as PNG files, the
// other cameras' frames as grey PNG files; then a camera is unplugged and plugged in again on the
// simulated bus, and the connect and disconnect callbacks report it.
//
//   kit_demo <output folder>
//
// Every library is loaded by name at run time (through the kit's platform layer, which looks in the kit's
// library folder first) and used only through its exported functions.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kov/camera/camera_sdk.h"
#include "kov/camera_sim.h"
#include "kov/platform.h"
#include "stb_image_write.h"

namespace {

// Ends the process with code 1 without unwinding the callers, so open cameras and loaded libraries
// are left to the system. Being marked as not returning, it lets bind() and load() go on as if
// their pointers were checked.
[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "kit_demo: %s\n", what);
  exit(1);
}

// Looks up one export and casts it to F. It never answers null, because a missing name ends the
// program; the cast is unchecked, so F must match the real signature.
template <typename F>
F bind(void* library, const char* name) {
  auto f = reinterpret_cast<F>(kp_lib_symbol(library, name));
  if (!f) fail((std::string("missing function ") + name).c_str());
  return f;
}

// The handle is never unloaded in this program, so functions bound from it stay valid until the
// process exits.
void* load(const char* name) {
  void* library = kp_lib_load(name);
  if (!library) fail((std::string("cannot load ") + name).c_str());
  return library;
}

// ---- The camera interface library, bound by name ---------------------------------------------------
#define CAMERA_FUNCTIONS(X)                                                                                     \
  X(qm_camera_open_sdk) X(qm_camera_close_sdk) X(qm_camera_get_last_error) X(qm_camera_discover_available_cameras) \
  X(qm_camera_open_camera) X(qm_camera_close_camera) X(qm_camera_get_model) X(qm_camera_get_firmware_version)  \
  X(qm_camera_get_sensor_width) X(qm_camera_get_sensor_height) X(qm_camera_get_bit_depth)                       \
  X(qm_camera_get_usb_port_type) X(qm_camera_get_camera_sensor_type) X(qm_camera_get_color_filter_array_phase)  \
  X(qm_camera_get_polar_phase) X(qm_camera_set_exposure_time) X(qm_camera_get_exposure_time)                    \
  X(qm_camera_set_roi) X(qm_camera_get_roi) X(qm_camera_get_image_width) X(qm_camera_get_image_height)          \
  X(qm_camera_set_gain) X(qm_camera_get_gain) X(qm_camera_convert_gain_to_decibels)                             \
  X(qm_camera_get_color_correction_matrix) X(qm_camera_get_camera_color_correction_matrix_output_color_space)    \
  X(qm_camera_set_frame_available_callback) X(qm_camera_arm) X(qm_camera_disarm)                                \
  X(qm_camera_get_measured_frame_rate) X(qm_camera_get_pending_frame_or_null)                                   \
  X(qm_camera_set_camera_connect_callback) X(qm_camera_set_camera_disconnect_callback)

namespace cam {
// Declares one pointer per listed function, with the same name inside namespace cam. The type is
// taken from the header's declaration by decltype, which does not evaluate its operand, so the
// program needs no link to the library and the signatures cannot drift from the header.
#define KIT_DEMO_DECLARE(name) decltype(&::name) name = nullptr;
CAMERA_FUNCTIONS(KIT_DEMO_DECLARE)
#undef KIT_DEMO_DECLARE
}  // namespace cam

// Fills each pointer in cam from the same list that declared them, so adding a function means
// adding it to CAMERA_FUNCTIONS alone. It must run before the first camera call, check() included,
// since that reads the error text through cam.
void bind_camera_library() {
  void* library = load("zuzuzuri_kov_camera_sdk.dll");
#define KIT_DEMO_BIND(name) cam::name = bind<decltype(cam::name)>(library, #name);
  CAMERA_FUNCTIONS(KIT_DEMO_BIND)
#undef KIT_DEMO_BIND
}

// A camera call that must succeed.
void check(int code, const char* what) {
  // Zero is success. The library's error text is fetched at once, before another call could
  // replace it.
  if (code != 0) {
    fprintf(stderr, "kit_demo: %s failed with %d: %s\n", what, code, cam::qm_camera_get_last_error());
    exit(1);
  }
}

// ---- Connect and disconnect reports, printed as they come --------------------------------------------
struct HotPlugEvents {
  // Guards the two counters and, because the callbacks print while holding it, keeps their report
  // lines from mixing with each other.
  std::mutex mutex;
  std::condition_variable changed;
  // Running totals that are never reset; main() compares them with values it noted before the
  // replug.
  int connects = 0, disconnects = 0;
} events;

// Counts a connection under the lock and then wakes main(), whose wait tests the counters under
// the same mutex, so the change cannot slip past it.
void on_connect(const char* serial, int port_type, void*) {
  std::lock_guard<std::mutex> lock(events.mutex);
  printf("[connect] %s on USB port type %d\n", serial, port_type);
  fflush(stdout);
  ++events.connects;
  events.changed.notify_all();
}

void on_disconnect(const char* serial, void*) {
  std::lock_guard<std::mutex> lock(events.mutex);
  printf("[disconnect] %s\n", serial);
  fflush(stdout);
  ++events.disconnects;
  events.changed.notify_all();
}

// ---- Frames ----------------------------------------------------------------------------------------
struct Stream {
  // Guards the counts and the first picture, which the acquisition thread writes and show_camera()
  // reads.
  std::mutex mutex;
  std::vector<int> counts;
  std::vector<uint16_t> first;  // the first frame's pixels
  // Pixels per frame, which on_frame() uses as the copy length. It has to be set before the
  // callback is registered.
  size_t pixels = 0;
};

// Notes each frame's count and copies the pixels of the first frame only, which keeps the work on
// the acquisition thread small. Should the first call come without an image, its count is still
// noted, so no later frame is copied and show_camera() ends with "no frames".
void on_frame(void*, unsigned short* image, int frame_count, unsigned char*, int, void* context) {
  Stream* s = static_cast<Stream*>(context);
  std::lock_guard<std::mutex> lock(s->mutex);
  if (s->counts.empty() && image) s->first.assign(image, image + s->pixels);
  s->counts.push_back(frame_count);
}

// Puts a space before each number, so the text can directly follow a word: counts 1, 2 and 3 give
// " 1 2 3", and an empty list gives an empty text.
std::string counts_text(const std::vector<int>& counts) {
  std::string text;
  for (int c : counts) text += " " + std::to_string(c);
  return text;
}

// ---- Image processing: the demosaic and colour processing libraries --------------------------------
struct Imaging {
  // The signatures of these two libraries are written out here instead of being taken from a
  // header, so the compiler cannot check them against the exports. A changed parameter list must
  // be changed here too.
  int32_t (*demosaic)(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, const uint16_t*,
                      uint16_t*) = nullptr;
  int32_t (*transform)(void*, const uint16_t*, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                       int32_t, int32_t, int32_t, uint8_t*, int32_t, int32_t) = nullptr;
  void* (*create)(int32_t, int32_t) = nullptr;
  int32_t (*destroy)(void*) = nullptr;
  int32_t (*append_matrix)(void*, const float*) = nullptr;
  // The output table getters in the order blue, green, red. save_colour() fills all three with the
  // same curve, so the order makes no difference there.
  uint32_t* (*output_table[3])(void*) = {};
  int32_t (*enable_output)(void*, int32_t, int32_t, int32_t) = nullptr;
  int32_t (*demosaic_terminate)() = nullptr;
  int32_t (*color_terminate)() = nullptr;

  // Binds everything first and then initialises both modules, where 0 means success. This must
  // come before save_colour() and terminate(), whose pointers are null until then.
  void load_libraries() {
    void* d = load("zuzuzuri_kov_demosaic.dll");
    void* c = load("zuzuzuri_kov_color_processing.dll");
    demosaic = bind<decltype(demosaic)>(d, "qm_demosaic_transform_16_to_48");
    demosaic_terminate = bind<decltype(demosaic_terminate)>(d, "qm_demosaic_module_terminate");
    transform = bind<decltype(transform)>(c, "qm_color_transform_48_to_24");
    create = bind<decltype(create)>(c, "qm_color_create_color_processor");
    destroy = bind<decltype(destroy)>(c, "qm_color_destroy_color_processor");
    append_matrix = bind<decltype(append_matrix)>(c, "qm_color_append_matrix");
    output_table[0] = bind<uint32_t* (*)(void*)>(c, "qm_color_get_blue_output_LUT");
    output_table[1] = bind<uint32_t* (*)(void*)>(c, "qm_color_get_green_output_LUT");
    output_table[2] = bind<uint32_t* (*)(void*)>(c, "qm_color_get_red_output_LUT");
    enable_output = bind<decltype(enable_output)>(c, "qm_color_enable_output_LUTs");
    color_terminate = bind<decltype(color_terminate)>(c, "qm_color_processing_module_terminate");
    if (bind<int32_t (*)()>(d, "qm_demosaic_module_initialize")() != 0) fail("demosaic initialise failed");
    if (bind<int32_t (*)()>(c, "qm_color_processing_module_initialize")() != 0) fail("colour processing initialise failed");
  }

  // Demosaics a colour-filter-array frame with the camera's phase, applies the camera's colour correction
  // matrix and an sRGB curve on the way to 8 bits, and writes an RGB PNG.
  void save_colour(const std::string& path, const std::vector<uint16_t>& raw, int width, int height, int bits,
                   int phase, const float matrix[9]) {
    // Widening one factor first makes the product a size_t calculation. The buffers below hold
    // three samples for each of the n pixels, 16-bit before the colour transform and 8-bit after
    // it.
    const size_t n = static_cast<size_t>(width) * height;
    std::vector<uint16_t> rgb48(3 * n);
    std::vector<uint8_t> rgb24(3 * n);
    if (demosaic(width, height, 0, 0, phase, 2, 0, bits, raw.data(), rgb48.data()) != 0) fail("demosaic failed");
    void* processor = create(bits, bits);
    if (!processor) fail("cannot create a colour processor");
    append_matrix(processor, matrix);
    // The largest pixel value: 4,095 for 12 bits, 1,023 for 10 bits. It is both the last table
    // index and the upper clamp of each channel in the transform below.
    const int top = (1 << bits) - 1;
    for (auto table_of : output_table) {
      uint32_t* table = table_of(processor);
      // The bound is inclusive, so top + 1 entries are written, one for each value a pixel can
      // have.
      for (int v = 0; v <= top; ++v) {
        const double x = static_cast<double>(v) / top;
        // The sRGB curve, scaled back to 0 to top, with 0.5 added so that the cast rounds. For 12
        // bits, v = 12 lies on the straight part and gives 155; v = 2,048 lies on the power part
        // and gives 3,012, which becomes 188 after the shift to 8 bits.
        table[v] = static_cast<uint32_t>(top * (x <= 0.0031308 ? 12.92 * x : 1.055 * pow(x, 1 / 2.4) - 0.055) + 0.5);
      }
    }
    enable_output(processor, 1, 1, 1);
    // Negative for deeper pixels, meaning a shift to the right: 12 bits give -4, so 4,095 ends as
    // 255, and 10 bits give -2.
    const int shift = 8 - bits;  // to 8 bits
    // Runs after the matrix was appended and the tables were filled and enabled, since the
    // processor carries these settings. The last argument counts pixels, not samples.
    if (transform(processor, rgb48.data(), 2, 0, top, 0, top, 0, top, shift, shift, shift, rgb24.data(), 2,
                  static_cast<int32_t>(n)) != 0)
      fail("colour transform failed");
    destroy(processor);
    if (!stbi_write_png(path.c_str(), width, height, 3, rgb24.data(), width * 3)) fail("cannot write a PNG file");
  }

  // Ends both modules and needs load_libraries() to have run. A save_colour() call may not follow
  // it.
  void terminate() {
    color_terminate();
    demosaic_terminate();
  }
};

void save_grey(const std::string& path, const std::vector<uint16_t>& raw, int width, int height, int bits) {
  std::vector<uint8_t> grey(raw.size());
  // Keeps the top 8 bits: at 12 bits the shift is 4, so 4,095 becomes 255 and 2,048 becomes 128.
  // The depth must be at least 8, as a negative shift is undefined.
  for (size_t i = 0; i < raw.size(); ++i) grey[i] = static_cast<uint8_t>(raw[i] >> (bits - 8));
  if (!stbi_write_png(path.c_str(), width, height, 1, grey.data(), width)) fail("cannot write a PNG file");
}

// These four lists are indexed by the numbers the camera library reports, so their order matters.
// The callers mask or reduce the index to the length of the list.
const char* const kSensorTypes[] = {"monochrome", "colour filter array", "monochrome with polarizer array"};
const char* const kFilterPhases[] = {"red", "blue", "green_left_of_red", "green_left_of_blue"};
const char* const kPolarPhases[] = {"0", "45", "90", "135"};
const char* const kPortTypes[] = {"USB 1.0", "USB 2.0", "USB 3.0", "other"};

// One camera: open, describe, set up, stream by callback and by polling, save its pictures, close.
void show_camera(const std::string& serial, const std::string& folder, Imaging& imaging) {
  // Each step below goes through check(), which ends the program on an error; the camera is
  // therefore closed only when the whole walk succeeds.
  void* camera = nullptr;
  check(cam::qm_camera_open_camera(serial.c_str(), &camera), "open");
  char model[64] = "", firmware[64] = "";
  int width = 0, height = 0, bits = 0, port = 0, type = 0, phase = 0;
  check(cam::qm_camera_get_model(camera, model, sizeof model), "model");
  check(cam::qm_camera_get_firmware_version(camera, firmware, sizeof firmware), "firmware version");
  check(cam::qm_camera_get_sensor_width(camera, &width), "sensor width");
  check(cam::qm_camera_get_sensor_height(camera, &height), "sensor height");
  check(cam::qm_camera_get_bit_depth(camera, &bits), "bit depth");
  check(cam::qm_camera_get_usb_port_type(camera, &port), "USB port type");
  check(cam::qm_camera_get_camera_sensor_type(camera, &type), "sensor type");
  printf("\n%s: model %s, firmware %s\n", serial.c_str(), model, firmware);
  // The mask and the remainder keep the two look-ups inside their lists of four and three names.
  // The line is left open because the filter or polar phase may be added to it.
  printf("  sensor %d x %d, %d bits, USB port type %d (%s), sensor type %d (%s)", width, height, bits, port,
         kPortTypes[port & 3], type, kSensorTypes[type % 3]);
  // The phase is asked for only where the sensor type has one. A plain monochrome camera keeps the
  // initial 0, which is not used later.
  if (type == KOV_CAMERA_BAYER) {
    check(cam::qm_camera_get_color_filter_array_phase(camera, &phase), "colour filter phase");
    printf(", colour filter phase %d (%s)", phase, kFilterPhases[phase & 3]);
  } else if (type == KOV_CAMERA_MONOCHROME_POLARIZED) {
    check(cam::qm_camera_get_polar_phase(camera, &phase), "polar phase");
    printf(", polar phase %d (%s degrees)", phase, kPolarPhases[phase & 3]);
  }
  printf("\n");

  // Exposure, region and gain, read back as the camera holds them. The colour camera keeps its whole
  // sensor, so that its picture shows every test patch; the others take the centre half.
  const int region_w = type == KOV_CAMERA_BAYER ? width : width / 2, region_h = type == KOV_CAMERA_BAYER ? height : height / 2;
  // Centres the region. A 1440 x 1080 sensor with a half-size region of 720 x 540 gives x0 = 360
  // and y0 = 270.
  const int x0 = (width - region_w) / 2, y0 = (height - region_h) / 2;
  check(cam::qm_camera_set_exposure_time(camera, 5000), "set exposure");
  // The last two corners are inclusive, hence the -1: a region 720 wide from column 360 ends at
  // column 1,079.
  check(cam::qm_camera_set_roi(camera, x0, y0, x0 + region_w - 1, y0 + region_h - 1), "set region");
  check(cam::qm_camera_set_gain(camera, 1), "set gain");
  long long exposure = 0;
  int rx0 = 0, ry0 = 0, rx1 = 0, ry1 = 0, gain = 0;
  double decibels = 0;
  check(cam::qm_camera_get_exposure_time(camera, &exposure), "exposure");
  check(cam::qm_camera_get_roi(camera, &rx0, &ry0, &rx1, &ry1), "region");
  // From here on width and height are those of the image, no longer of the sensor. The buffer
  // sizes and the PNG files below depend on these values, so they are read after the region was
  // set.
  check(cam::qm_camera_get_image_width(camera, &width), "image width");
  check(cam::qm_camera_get_image_height(camera, &height), "image height");
  check(cam::qm_camera_get_gain(camera, &gain), "gain");
  check(cam::qm_camera_convert_gain_to_decibels(camera, gain, &decibels), "gain in decibels");
  printf("  exposure %lld us, region (%d, %d)-(%d, %d): image %d x %d, gain %d (%.1f dB)\n", exposure, rx0, ry0, rx1,
         ry1, width, height, gain, decibels);

  // Frames by callback, on the library's acquisition thread, for a little more than a second so that the
  // measured frame rate is in.
  Stream stream;
  // Set before the callback is registered, because on_frame() reads it to know how much to copy.
  stream.pixels = static_cast<size_t>(width) * height;
  // The library now holds a pointer to a local variable. The callback is cleared further down,
  // before this function returns and the stream goes away.
  check(cam::qm_camera_set_frame_available_callback(camera, on_frame, &stream), "set frame callback");
  check(cam::qm_camera_arm(camera, 4), "arm");
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  double rate = 0;
  // Read while the camera is still armed, after enough streaming for a measurement.
  check(cam::qm_camera_get_measured_frame_rate(camera, &rate), "measured frame rate");
  check(cam::qm_camera_disarm(camera), "disarm");
  {
    std::lock_guard<std::mutex> lock(stream.mutex);
    printf("  callback: %zu frames, counts%s\n", stream.counts.size(), counts_text(stream.counts).c_str());
  }
  printf("  measured frame rate %.1f frames/s\n", rate);

  // Frames by polling.
  check(cam::qm_camera_set_frame_available_callback(camera, nullptr, nullptr), "clear frame callback");
  // Armed a second time, now without a callback, so the frames are fetched by the loop below. The
  // region is unchanged, so stream.pixels is still the right length.
  check(cam::qm_camera_arm(camera, 4), "arm");
  std::vector<int> polled;
  std::vector<uint16_t> last;
  int tag_bytes = 0;
  // Stops after five frames or 100 polls, whichever comes first. A poll without a frame uses up an
  // attempt, so a camera that delivers nothing cannot hold the program here by endless empty
  // answers.
  for (int attempt = 0; attempt < 100 && polled.size() < 5; ++attempt) {
    unsigned short* image = nullptr;
    unsigned char* metadata = nullptr;
    int frame_count = 0;
    check(cam::qm_camera_get_pending_frame_or_null(camera, &image, &frame_count, &metadata, &tag_bytes), "poll");
    if (!image) continue;
    polled.push_back(frame_count);
    // Each frame replaces the one before, so the last one polled remains for the picture.
    last.assign(image, image + stream.pixels);  // valid until the next poll
  }
  check(cam::qm_camera_disarm(camera), "disarm");
  printf("  polling: counts%s, tag list %d bytes\n", counts_text(polled).c_str(), tag_bytes);

  // Pictures.
  if (stream.first.empty() || last.empty()) fail("no frames");
  if (type == KOV_CAMERA_BAYER) {
    float matrix[9];
    // The call is given no buffer length, so this array has to be large enough for whatever name
    // the library writes.
    char space[4096] = "";
    check(cam::qm_camera_get_color_correction_matrix(camera, matrix), "colour correction matrix");
    check(cam::qm_camera_get_camera_color_correction_matrix_output_color_space(camera, space), "output colour space");
    printf("  colour correction matrix %g %g %g / %g %g %g / %g %g %g, output colour space %s\n", matrix[0], matrix[1],
           matrix[2], matrix[3], matrix[4], matrix[5], matrix[6], matrix[7], matrix[8], space);
    // Saves one picture from each road, the first callback frame and the last polled frame, with
    // the same phase and matrix, so that the two can be compared.
    for (int i = 0; i < 2; ++i) {
      const std::string path = folder + "/" + serial + (i == 0 ? "_first_frame.png" : "_polled_frame.png");
      imaging.save_colour(path, i == 0 ? stream.first : last, width, height, bits, phase, matrix);
      printf("  saved %s (demosaicked, colour corrected)\n", path.c_str());
    }
  } else {
    // Only the callback frame is saved for these cameras. The polled one was needed above as proof
    // that polling delivered frames.
    const std::string path = folder + "/" + serial + "_first_frame.png";
    save_grey(path, stream.first, width, height, bits);
    printf("  saved %s (grey)\n", path.c_str());
  }
  check(cam::qm_camera_close_camera(camera), "close");
}

}  // namespace

// Exit codes: 0 when the whole walk succeeded, 2 for a missing argument and 1 for any failure
// reported by fail() or check().
int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: kit_demo <output folder>\n");
    return 2;
  }
  const std::string folder = argv[1];
  // The result is not looked at. If the folder cannot be used, that shows later as a failure to
  // write a PNG file.
  kp_make_directory(folder.c_str());
  setvbuf(stdout, nullptr, _IOLBF, 0);
  bind_camera_library();
  Imaging imaging;
  imaging.load_libraries();

  // 1. The library, the cameras' serial numbers, and the hot-plug reports.
  check(cam::qm_camera_open_sdk(), "open the camera interface library");
  char list[1024] = "";
  check(cam::qm_camera_discover_available_cameras(list, sizeof list), "discovery");
  printf("cameras found: %s\n", list);
  // Registered before the cameras are streamed, long before the replug, so both reports have
  // somewhere to go when the camera moves.
  check(cam::qm_camera_set_camera_connect_callback(on_connect, nullptr), "set connect callback");
  check(cam::qm_camera_set_camera_disconnect_callback(on_disconnect, nullptr), "set disconnect callback");

  // 2 to 5. Each camera.
  std::vector<std::string> serials;
  // strtok writes terminators into the list, which is why it was printed first. The serial numbers
  // are copied into strings; neighbouring spaces give no empty entries.
  for (char* p = strtok(list, " "); p; p = strtok(nullptr, " ")) serials.push_back(p);
  if (serials.empty()) fail("no camera found: set KOV_SIM_DEVICES (scripts/demo.sh does)");
  // One camera at a time: show_camera() closes each before the next is opened, and the replug
  // below finds them all closed.
  for (const std::string& serial : serials) show_camera(serial, folder, imaging);

  // 6. Pull a camera out and plug it in again on the simulated bus.
  void* sim = load(KOV_SIM_LIBRARY);
  auto sim_find = bind<int (*)(const char*)>(sim, "kov_sim_find");
  auto sim_replug = bind<int (*)(int, const char*)>(sim, "kov_sim_camera_replug");
  // Takes the second camera when there is one, otherwise the only one. The list was checked for
  // being empty above, so serials[0] exists.
  const std::string& moved = serials.size() > 1 ? serials[1] : serials[0];
  int connects, disconnects;
  {
    std::lock_guard<std::mutex> lock(events.mutex);
    // Noted before the replug, so that reports which came earlier are not mistaken for the ones
    // expected now.
    connects = events.connects;
    disconnects = events.disconnects;
  }
  printf("\nunplugging %s and plugging it in again\n", moved.c_str());
  // The index found for the serial number goes straight into the replug call, whose answer must be
  // above 0.
  if (sim_replug(sim_find(moved.c_str()), nullptr) <= 0) fail("cannot replug the camera");
  {
    std::unique_lock<std::mutex> lock(events.mutex);
    // The condition is tested before the first wait, so reports that arrived between the replug
    // and this line are not missed. Both counters must have grown, in either order; after 10
    // seconds without that the program fails.
    if (!events.changed.wait_for(lock, std::chrono::seconds(10), [&] {
          return events.connects > connects && events.disconnects > disconnects;
        }))
      fail("no connect and disconnect reports");
  }
  // Closed while the event counters and the imaging libraries still exist, so a late callback
  // finds its state intact. The imaging modules are ended afterwards.
  check(cam::qm_camera_close_sdk(), "close the camera interface library");
  imaging.terminate();
  printf("done: %zu cameras streamed, pictures in %s\n", serials.size(), folder.c_str());
  return 0;
}
