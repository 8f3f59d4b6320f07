// The older camera's firmware: datagram parser, sync table, text commands, tap-balance flash, frames.
#include "older_camera.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "kov/plugin_sdk/wire.h"
#include "sha1.h"

namespace kov_sim::older {

namespace w = kov::plugin_sdk;

namespace {

// Lengths in the datagram headers travel high byte first, while table indices and values travel
// low byte first, hence this reader next to le32. The two bytes 01 02 read as 0x0102 here.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
int32_t le32(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                              static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}
// Shifts an unsigned copy, so negative values split into bytes without relying on signed shifts.
// It writes byte by byte, so p needs no alignment; the flash directory has entries at odd
// addresses.
void put_le32(uint8_t* p, int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  p[0] = static_cast<uint8_t>(u);
  p[1] = static_cast<uint8_t>(u >> 8);
  p[2] = static_cast<uint8_t>(u >> 16);
  p[3] = static_cast<uint8_t>(u >> 24);
}
// Appends the float's bit pattern low byte first. The memcpy reads the bits without breaking the
// aliasing rules. Both the table and its digest use this form, so they stay byte for byte
// comparable.
void put_f32(std::vector<uint8_t>* out, float f) {
  uint32_t u;
  memcpy(&u, &f, 4);
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(u >> (8 * i)));
}
// Cuts to cap - 1 characters and terminates. Because it goes through a C string, text after an
// embedded zero byte is lost.
void copy_text(char* dst, size_t cap, const std::string& s) {
  snprintf(dst, cap, "%s", s.c_str());
}

// Accepts the number only when the whole text is used up and the value lies in lo to hi. On
// failure *out keeps what it held, which the callers' defaults rely on.
bool parse_int(const std::string& s, int32_t* out, int32_t lo, int32_t hi) {
  if (s.empty()) return false;
  char* end = nullptr;
  // Base 0 lets the prefix choose the radix: "0x10" is 16 and "010" is 8. A number too large for
  // long is held at the type's limit and then fails the range test.
  const long v = strtol(s.c_str(), &end, 0);
  if (*end != '\0' || v < lo || v > hi) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

// Splits on '+', the list separator of option values.
std::vector<std::string> split_plus(const std::string& s) {
  // Keeps empty parts, unlike split_options: "1++2" gives "1", "" and "2", and an empty text gives
  // one empty part. The callers therefore count the parts and reject empty ones themselves.
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t p = s.find('+', start);
    parts.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) break;
    start = p + 1;
  }
  return parts;
}

// The colour of sensor pixel (x, y) for a phase of pixel (0, 0): 1 red, 2 blue, 3 and 4 green.
int32_t phase_at(int32_t phase, int32_t x, int32_t y) {
  // Each table maps the colour at (0, 0) to the colour one column right, one row down, or both.
  // With phase 1, (1, 0) is 3, (0, 1) is 4 and (1, 1) is 2, so the pattern repeats every two
  // pixels in each direction.
  static const int32_t odd_x[5] = {0, 3, 4, 1, 2}, odd_y[5] = {0, 4, 3, 2, 1}, odd_xy[5] = {0, 2, 1, 4, 3};
  // Phase 0 is an accepted option value, and set_value can store anything, so other phases answer
  // 0. build_source treats a 0 as green.
  if (phase < 1 || phase > 4) return 0;
  const bool ox = x & 1, oy = y & 1;
  return ox && oy ? odd_xy[phase] : ox ? odd_x[phase] : oy ? odd_y[phase] : phase;
}

// A well-mixed value of (frame, x, y, channel): the "noise" scene.
uint32_t noise_sample(uint32_t frame, int32_t x, int32_t y, uint32_t channel) {
  // Depends on nothing but its arguments, so source_frame can rebuild exactly what next_frame
  // sent. Unsigned wrap-around is intended in every multiplication, and channel + 1 keeps channel
  // 0 from dropping its term.
  uint32_t h = frame * 2654435761u ^ static_cast<uint32_t>(y) * 2246822519u ^ static_cast<uint32_t>(x) * 3266489917u ^
               (channel + 1) * 668265263u;
  // These shift and multiply rounds spread each input bit over the word. That matters because the
  // caller keeps just the low bits through a modulo.
  h ^= h >> 15;
  h *= 2246822519u;
  h ^= h >> 13;
  h *= 3266489917u;
  h ^= h >> 16;
  return h;
}

// Stands for "no time known". It has to be the largest value because waits are combined with
// std::min, where it then loses to any real time.
constexpr uint64_t kNever = UINT64_MAX;

}  // namespace

// Skips empty items, so "taps=2//bits=10/" gives two items and an empty text gives none.
std::vector<std::string> split_options(const std::string& options) {
  std::vector<std::string> items;
  size_t start = 0;
  while (start <= options.size()) {
    size_t end = options.find('/', start);
    if (end == std::string::npos) end = options.size();
    if (end > start) items.push_back(options.substr(start, end - start));
    // When the last item ends at the text's end, start becomes size + 1 and the loop stops.
    start = end + 1;
  }
  return items;
}

// ---- Construction and options ----------------------------------------------------------------------

Camera::Camera(int id, int transport, const std::string& serial, const std::string& options, std::string* error)
    : id_(id), transport_(transport), serial_(serial), options_(options) {
  // Both matrices start as the identity, kept as text because their table entries are text
  // entries.
  static const char* const identity[9] = {"1.0", "0.0", "0.0", "0.0", "1.0", "0.0", "0.0", "0.0", "1.0"};
  for (int i = 0; i < 9; ++i) ccm_[i] = dwb_[i] = identity[i];
  reply_event_ = kp_event_create(0, 0);
  frame_event_ = kp_event_create(0, 0);
  bool ok = true;
  // Options apply from left to right, so a repeated key takes its last value, and the first bad
  // one ends the loop. The table and flash are still built afterwards, which leaves a complete
  // object; the failure is reported through error.
  for (const std::string& item : split_options(options))
    if (!set_option(item, error)) {
      ok = false;
      break;
    }
  // Waits until all options are read, since "cfa=" may follow "kind=". From here on the camera
  // counts as a colour camera when cfa_ is not empty; kind_ itself is not consulted for frames or
  // table entries.
  if (ok && kind_ == "bayer" && cfa_.empty()) cfa_ = "Bayer";
  reset_table();
  build_default_flash();
}

Camera::~Camera() {
  // No thread may still be waiting in recv or frame_take when the events go. gone() is what makes
  // such waits return first.
  kp_event_destroy(reply_event_);
  kp_event_destroy(frame_event_);
}

// Checks one item and stores it in the configuration fields, without touching the sync table or
// the flash. Those are derived later by reset_table and build_default_flash, so a caller on a live
// camera goes through change_option. It takes lock_ itself and must not be called with the lock
// held.
bool Camera::set_option(const std::string& item, std::string* error) {
  const size_t eq = item.find('=');
  const std::string key = item.substr(0, eq), value = eq == std::string::npos ? "" : item.substr(eq + 1);
  auto fail = [&](const char* why) {
    if (error) *error = "option \"" + item + "\": " + why;
    return false;
  };
  if (eq == std::string::npos) return fail("not KEY=VALUE");
  std::lock_guard<std::mutex> guard(lock_);
  int32_t n = 0;
  if (key == "kind") {
    if (value != "mono" && value != "bayer") return fail("kind is mono or bayer");
    kind_ = value;
  } else if (key == "size") {
    // Both numbers are parsed into locals first, so a bad height does not leave a new width
    // behind. "640x480" splits at position 3.
    int32_t wv = 0, hv = 0;
    const size_t x = value.find('x');
    if (x == std::string::npos || !parse_int(value.substr(0, x), &wv, 2, 16384) ||
        !parse_int(value.substr(x + 1), &hv, 2, 16384))
      return fail("size is WxH, 2 to 16384 each");
    sensor_w_ = wv;
    sensor_h_ = hv;
  } else if (key == "taps") {
    if (!parse_int(value, &n, 1, 4) || n == 3) return fail("taps is 1, 2 or 4");
    taps_ = n;
  } else if (key == "bits") {
    if (!parse_int(value, &n, 8, 16)) return fail("bits is 8 to 16");
    bits_ = n;
  } else if (key == "clock") {
    if (value != "20" && value != "40") return fail("clock is 20 or 40");
    clock_ = value == "40" ? 40 : 20;
  } else if (key == "rev") {
    // Four characters are the limit because reset_table packs the text into the single 32-bit
    // value of SVN_REVISION.
    if (value.size() > 4) return fail("rev has at most 4 characters");
    rev_ = value;
  } else if (key == "model") {
    if (value.size() > 31) return fail("model has at most 31 characters");
    model_ = value;
  } else if (key == "fpga") {
    fpga_ = value;
  } else if (key == "name") {
    if (value.size() > 31) return fail("name has at most 31 characters");
    name_ = value;
  } else if (key == "cfa") {
    if (value.size() > 31) return fail("cfa has at most 31 characters");
    cfa_ = value;
  } else if (key == "phase") {
    static const char* const words[5] = {"", "red", "blue", "gr", "gb"};
    // The colour words map to 1 to 4 in table order, so "red" equals "1" and "gb" equals "4". A
    // text that matches no word is tried as a number, where 0 is accepted too.
    int32_t p = -1;
    for (int i = 1; i <= 4; ++i)
      if (value == words[i]) p = i;
    if (p < 0 && !parse_int(value, &p, 0, 4)) return fail("phase is 0 to 4, red, blue, gr or gb");
    phase_ = p;
  } else if (key == "ccm" || key == "dwb") {
    const std::vector<std::string> parts = split_plus(value);
    if (parts.size() != 9) return fail("a matrix is 9 numbers joined by '+'");
    for (int i = 0; i < 9; ++i) {
      // strtod serves as a syntax check here and its result is dropped, because the element is
      // kept and sent as the text that was given. The limit of 31 characters leaves a zero byte at
      // the end of the 32-byte entry.
      char* end = nullptr;
      strtod(parts[i].c_str(), &end);
      if (parts[i].empty() || *end != '\0' || parts[i].size() > 31) return fail("a matrix element is a number");
      (key == "ccm" ? ccm_ : dwb_)[i] = parts[i];
    }
  } else if (key == "colorspace") {
    colorspace_ = value.substr(0, 31);
  } else if (key == "ir") {
    ir_ = value.substr(0, 31);
  } else if (key == "tapgain") {
    // Gains land in order, so the first is the left or top left region. Two values on a 4-tap
    // camera leave the third and fourth gains as they were.
    const std::vector<std::string> parts = split_plus(value);
    if (parts.size() != 2 && parts.size() != 4) return fail("tapgain is 2 or 4 numbers joined by '+'");
    for (size_t i = 0; i < parts.size(); ++i) {
      char* end = nullptr;
      const double g = strtod(parts[i].c_str(), &end);
      // Written as a negated range test so that "nan" fails as well: every comparison with NaN is
      // false.
      if (parts[i].empty() || *end != '\0' || !(g > 0.0 && g < 4.0)) return fail("a tap gain lies in (0, 4)");
      tap_gain_[i] = static_cast<float>(g);
    }
  } else if (key == "pagesize") {
    if (!parse_int(value, &n, 16, 65536)) return fail("pagesize is 16 to 65536");
    page_size_ = n;
  } else if (key == "pages") {
    if (!parse_int(value, &n, 1, 65536)) return fail("pages is 1 to 65536");
    pages_ = n;
  } else if (key == "flash") {
    if (value != "table" && value != "erased") return fail("flash is table or erased");
    flash_erased_ = value == "erased";
  } else if (key == "tbrows") {
    // The lower limit also protects build_default_flash, which divides by rows - 1.
    if (!parse_int(value, &n, 4, 1000)) return fail("tbrows is 4 to 1000");
    table_rows_ = n;
  } else if (key == "calc") {
    if (!parse_int(value, &n, -1, 1000000)) return fail("calc is -1 (never) or a poll count");
    calc_polls_ = n;
  } else if (key == "filler") {
    if (value.size() != 3) return fail("filler is 3 characters");
    filler_ = value;
  } else if (key == "fps") {
    if (!parse_int(value, &n, 0, 100000)) return fail("fps is 0 (as fast as read) to 100000");
    fps_ = n;
  } else if (key == "packed") {
    // Once given, this overrides the choice compute_geometry makes from transport and tap count,
    // and no value of the option returns to that automatic choice.
    if (!parse_int(value, &n, 0, 1)) return fail("packed is 0 or 1");
    packed_ = n;
  } else if (key == "hbinshare") {
    if (!parse_int(value, &n, 0, 1)) return fail("hbinshare is 0 or 1");
    hbin_share_ = n == 1;
  } else if (key == "scene") {
    if (value != "default" && value != "noise") return fail("scene is default or noise");
    noise_ = value == "noise";
  } else {
    return fail("unknown key");
  }
  return true;
}

// Applies one option to a live camera and rebuilds what depends on it. Values the host wrote to
// the table, presence changes and flash contents are lost, while the log, the faults, queued
// replies and the frame counter carry on.
bool Camera::change_option(const std::string& item, std::string* error) {
  if (!set_option(item, error)) return false;
  {
    // set_option has released the lock by now. It must, because std::mutex is not recursive and
    // this block locks it again for the rebuild.
    std::lock_guard<std::mutex> guard(lock_);
    if (kind_ == "bayer" && cfa_.empty()) cfa_ = "Bayer";
    // Clears the colour filter just when the item itself is "kind=mono". Otherwise a mono camera
    // given an explicit "cfa=" would lose it at the next unrelated option.
    if (kind_ == "mono" && item.compare(0, 5, "kind=") == 0) cfa_.clear();
    reset_table();
    build_default_flash();
    armed_ = false;
    pending_frames_ = 0;
  }
  // A host blocked in frame_take looks at the state again. It is woken after the lock is released
  // so that it can take the lock at once.
  wake_frames();
  return true;
}

// The sync table as the firmware starts: values, texts, attributes and which entries exist.
void Camera::reset_table() {
  // Each row gives the start value, the limits that set_entry clamps to, and whether the host may
  // write. The caller holds lock_, except during construction, when no other thread has the
  // camera.
  struct Init {
    int index;
    int32_t value, min, max;
    bool read_only;
  };
  // Maps 1, 2 and 4 taps to 0, 1 and 2. The same number is the entry's maximum below, so a host
  // can select fewer taps than the camera was configured with but not more.
  const int32_t tap_index = taps_ == 4 ? 2 : taps_ == 2 ? 1 : 0;
  const int32_t w_ = sensor_w_, h_ = sensor_h_;
  // The start value also becomes the attribute's default, which CAMERA_RESET returns to. Size and
  // window limits come from the sensor, and FRAME_TIME is in microseconds: 100 fps gives 10000,
  // and 0 fps is tested first to avoid dividing by zero.
  const Init inits[] = {
      {w::HOST_PORT_PROTOCOL, 1, 0, 255, true}, {w::HW_VERSION, 3, 0, 255, true},
      {w::CAMERA_STATE, 0, 0, 2, false}, {w::EXPOSURE_STATE, 0, 0, 1, true}, {w::TRIGGER_STATE, 0, 0, 1, false},
      {w::EXPOSURE_TIME, 10000, 10, 10000000, false}, {w::EXPOSURE_ACTUAL, 10000, 10, 10000000, true},
      {w::CLOCK_SPEED_IDX, clock_ == 40 ? 1 : 0, 0, 1, false},
      {w::CLOCK_SPEED_VAL, clock_ == 40 ? 40000000 : 20000000, 20000000, 40000000, true},
      {w::H_SIZE, w_, 2, w_, false}, {w::V_SIZE, h_, 2, h_, false}, {w::H_BIN, 1, 1, 8, false},
      {w::V_BIN, 1, 1, 4, false}, {w::H_ROI_ORIGIN, 0, 0, w_ - 1, false}, {w::H_ROI_PIXELS, w_, 1, w_, false},
      {w::V_ROI_ORIGIN, 0, 0, h_ - 1, false}, {w::V_ROI_PIXELS, h_, 1, h_, false},
      {w::FRAME_COUNT, 0, 0, 65535, false}, {w::CURRENT_FRAME, 0, 0, 0x7FFFFFFF, true},
      {w::CDS_GAIN_IDX, 0, 0, 3, false}, {w::CDS_GAIN_VAL, 1, 1, 8, true}, {w::VGA_GAIN, 0, 0, 1023, false},
      {w::SENSOR_TEMP, 25, -40, 100, true}, {w::SENSOR_TAPS_IDX, tap_index, 0, tap_index, false},
      {w::SENSOR_TAPS_VAL, taps_, 1, 4, true}, {w::CALC_STATE, 0, 0, 2, false}, {w::PIXEL_SIZE, 74, 0, 1000, true},
      {w::BITS_PER_PIXEL, bits_, 8, 16, false}, {w::BYTES_PER_PIXEL, 2, 2, 2, true},
      {w::FRAME_RATE, fps_, 0, 100000, true}, {w::FRAME_TIME, fps_ ? 1000000 / fps_ : 0, 0, 0x7FFFFFFF, false},
      {w::READOUT_TIME, 5000, 0, 0x7FFFFFFF, true}, {w::CAMERA_RESET, 0, 0, 1, false},
      {w::SVN_REVISION, 0, 0, 0x7FFFFFFF, true}, {w::HW_TRIG_SOURCE, 0, 0, 2, false},
      {w::HW_TRIG_POLARITY, 0, 0, 1, false}, {w::SW_TRIG, 0, 0, 1, false}, {w::H_RO_PIXELS, w_, 0, w_, true},
      {w::V_RO_LINES, h_, 0, h_, true}, {w::HW_SKU, 0, 0, 0x7FFFFFFF, true},
      {w::FEATURESVALID, 0, 0, 0x7FFFFFFF, true}, {w::FEATURELIST, 0, 0, 0x7FFFFFFF, true},
      {w::CFA_PHASE, phase_, 0, 4, true},
  };
  // First pass: every entry is wiped and given its name, type and the wide range 0 to 0x7FFFFFFF.
  // Entries without a row in inits keep that range, so the passes below must come after this one.
  for (int i = 0; i < w::SYNC_TABLE_SELECT_MAX; ++i) {
    Entry& e = table_[i];
    e = Entry{};
    e.is_text = w::sync_table_is_text(i);
    e.attribute.index = i;
    copy_text(e.attribute.name, sizeof e.attribute.name, w::sync_table_index_name(i));
    e.attribute.data_type = e.is_text ? w::SYNC_DATA_TYPE_BYTE : 3;
    e.attribute.min = 0;
    e.attribute.max = 0x7FFFFFFF;
  }
  for (const Init& in : inits) {
    Entry& e = table_[in.index];
    e.value = in.value;
    e.attribute.min = in.min;
    e.attribute.max = in.max;
    e.attribute.def = in.value;
    e.read_only = in.read_only;
  }
  // A revision shorter than four characters is padded with zero bytes. "1234" becomes 0x34333231,
  // so the low byte first on the wire spells the text again.
  uint8_t rev[4] = {};
  memcpy(rev, rev_.data(), std::min<size_t>(rev_.size(), 4));
  table_[w::SVN_REVISION].value = le32(rev);
  // The text fills up to 32 bytes and may have no terminator, so readers limit themselves with
  // strnlen or a precision. The entry's value mirrors the first four bytes: "2.1.0" gives
  // 0x2E312E32.
  auto text = [&](int index, const std::string& s, bool read_only) {
    Entry& e = table_[index];
    memset(e.text, 0, sizeof e.text);
    memcpy(e.text, s.data(), std::min<size_t>(s.size(), sizeof e.text));
    e.value = le32(reinterpret_cast<const uint8_t*>(e.text));
    e.read_only = read_only;
  };
  text(w::FW_VERSION, "2.1.0", true);
  text(w::HW_MODEL, model_, true);
  text(w::SERIAL_NUMBER, serial_, true);
  text(w::CAMERA_NAME, name_, false);
  // One flag decides whether the matrices, the filter entries and the colour space exist at all.
  // Without it they answer BAD INDEX instead of looking like empty texts.
  const bool colour = !cfa_.empty();
  for (int i = 0; i < 9; ++i) {
    text(w::CCM_1_1 + i, ccm_[i], true);
    text(w::DWB_1_1 + i, dwb_[i], true);
    table_[w::CCM_1_1 + i].present = table_[w::DWB_1_1 + i].present = colour;
  }
  text(w::IR_FILTER, ir_, true);
  text(w::CFA_TYPE, cfa_, true);
  text(w::CCM_OUTPUT_COLOR_SPACE, colorspace_, true);
  table_[w::IR_FILTER].present = table_[w::CFA_TYPE].present = table_[w::CFA_PHASE].present =
      table_[w::CCM_OUTPUT_COLOR_SPACE].present = colour;
  // Runs last because the text() calls above also set read_only. The flag just informs the host;
  // set_entry and the SET command enforce the entry's own read_only field.
  for (int i = 0; i < w::SYNC_TABLE_SELECT_MAX; ++i)
    if (table_[i].read_only) table_[i].attribute.flags |= w::SYNC_ATTR_FLAG_READ_ONLY;
  if (hbin_share_) table_[w::H_BIN].attribute.flags |= w::SYNC_ATTR_FLAG_SHARE_V_BIN;
}

// A flash image holding both tap-balance tables: the directory (a count of 2 and one entry per table: rows,
// columns, offset, SHA-1 digest of taps, rows, millivolts and each tap's gains) and the two equal tables of
// rows (millivolts, then each tap's gain).
static std::vector<uint8_t> tap_flash_image(int rows, int taps, const float* millivolts, const float* gains) {
  // One column more than taps, for the millivolts. Ten rows of a 2-tap camera take 10 * 3 * 4 =
  // 120 bytes per table.
  const uint32_t cols = static_cast<uint32_t>(taps) + 1, size = static_cast<uint32_t>(rows) * cols * 4;
  std::vector<uint8_t> table, digest_input;
  uint8_t word[4];
  for (int r = 0; r < rows; ++r) {
    put_f32(&table, millivolts[r]);
    for (int t = 0; t < taps; ++t) put_f32(&table, gains[static_cast<size_t>(r) * taps + t]);
  }
  // The digest does not cover the table bytes as stored. It hashes taps and rows and then goes
  // column by column. For two rows and two taps the table is m0 a0 b0 m1 a1 b1, but the hashed
  // order is m0 m1 a0 a1 b0 b1. A host that checks the digest has to rearrange the same way.
  put_le32(word, taps);
  digest_input.insert(digest_input.end(), word, word + 4);
  put_le32(word, rows);
  digest_input.insert(digest_input.end(), word, word + 4);
  for (int r = 0; r < rows; ++r) put_f32(&digest_input, millivolts[r]);
  for (int t = 0; t < taps; ++t)
    for (int r = 0; r < rows; ++r) put_f32(&digest_input, gains[static_cast<size_t>(r) * taps + t]);
  uint8_t digest[20];
  sha1(digest_input.data(), digest_input.size(), digest);
  std::vector<uint8_t> image(w::TAP_TABLE_DIR_BYTES, 0);
  // The count takes one byte, so the entries start at offset 1 and are unaligned; their fields are
  // therefore written byte by byte.
  image[0] = 2;
  for (int k = 0; k < 2; ++k) {
    uint8_t* e = image.data() + 1 + k * w::TAP_TABLE_ENTRY_BYTES;
    // Rows need two bytes, low one first: 1000 is E8 03. The byte after the column count stays
    // zero.
    e[0] = static_cast<uint8_t>(rows);
    e[1] = static_cast<uint8_t>(rows >> 8);
    e[2] = static_cast<uint8_t>(cols);
    // Offsets count from the start of the flash. The second table starts size bytes after the
    // first, which has to match the two inserts below.
    put_le32(e + 4, static_cast<int32_t>(w::TAP_TABLE_DIR_BYTES + k * size));
    memcpy(e + 8, digest, 20);
  }
  image.insert(image.end(), table.begin(), table.end());
  image.insert(image.end(), table.begin(), table.end());
  return image;
}

// Both tap-balance tables from the camera's own tap gains, unless the flash starts erased.
void Camera::build_default_flash() {
  // Both the flash and the page buffer take their size from the options here, so they must be
  // rebuilt whenever pagesize or pages changes; the tb commands index them with page_size_ and
  // pages_.
  flash_.assign(static_cast<size_t>(page_size_) * static_cast<size_t>(pages_), w::TAP_TABLE_ERASED);
  page_.assign(static_cast<size_t>(page_size_), w::TAP_TABLE_ERASED);
  // A 1-tap camera has nothing to balance, so its flash stays erased as well.
  if (flash_erased_ || taps_ < 2) return;
  const int rows = table_rows_;
  std::vector<float> mv(rows), gains(static_cast<size_t>(rows) * taps_);
  // Spreads the millivolts evenly from 100 to 4100: five rows give 100, 1100, 2100, 3100 and 4100.
  // Each tap has the same gain in every row, the one next_frame applies.
  for (int r = 0; r < rows; ++r) {
    mv[r] = static_cast<float>(r) * 4000.0f / static_cast<float>(rows - 1) + 100.0f;
    for (int t = 0; t < taps_; ++t) gains[static_cast<size_t>(r) * taps_ + t] = tap_gain_[t];
  }
  // No lock yet: the camera is not shared during construction.
  const std::vector<uint8_t> image = tap_flash_image(rows, taps_, mv.data(), gains.data());
  // An image larger than the configured flash is left out without an error, and the flash stays
  // erased. The copy goes straight into flash_ because change_option already holds the lock that
  // flash_build would take.
  if (image.size() <= flash_.size()) std::copy(image.begin(), image.end(), flash_.begin());
}

// The image is computed before the lock is taken, which keeps the hashing out of the way of
// running commands. On any failure the flash is unchanged; on success everything behind the image
// is erased. The page buffer is left alone.
bool Camera::flash_build(int rows, int taps, const float* millivolts, const float* gains) {
  if (rows < 1 || rows > 1000 || (taps != 2 && taps != 4) || !millivolts || !gains) return false;
  const std::vector<uint8_t> image = tap_flash_image(rows, taps, millivolts, gains);
  std::lock_guard<std::mutex> guard(lock_);
  if (image.size() > flash_.size()) return false;
  std::fill(flash_.begin(), flash_.end(), w::TAP_TABLE_ERASED);
  std::copy(image.begin(), image.end(), flash_.begin());
  return true;
}

// ---- Faults and log --------------------------------------------------------------------------------

bool Camera::take_fault(int kind, uint32_t* param, int index) {
  // Searches from the back so the newest fault of a kind wins over older ones. Calling it uses up
  // one occasion, so callers ask at the point where the fault takes effect. The caller holds
  // lock_.
  for (auto it = faults_.rbegin(); it != faults_.rend(); ++it) {
    if (it->kind != kind) continue;
    // A command on another index passes by without using up the fault.
    if (kind == KOV_OLDER_FAULT_BAD_INDEX && static_cast<int>(it->param) != index) continue;
    if (param) *param = it->param;
    // A remaining count of 0 means "until cleared" and is not counted down; a count of 1 drops to
    // 0 and is removed. A reverse iterator's base() points one past its element, hence std::next.
    // The erase invalidates it, so the function returns straight away.
    if (it->remaining > 0 && --it->remaining == 0) faults_.erase(std::next(it).base());
    return true;
  }
  return false;
}

// Prefix faults share the list under kind 0, which no public fault kind uses, so take_fault cannot
// pick them up by accident. An empty prefix matches every text command.
bool Camera::take_text_fault(const std::string& text) {
  for (auto it = faults_.rbegin(); it != faults_.rend(); ++it) {
    if (it->kind != 0 || text.compare(0, it->prefix.size(), it->prefix) != 0) continue;
    if (it->remaining > 0 && --it->remaining == 0) faults_.erase(std::next(it).base());
    return true;
  }
  return false;
}

void Camera::add_fault(const Fault& fault) {
  std::lock_guard<std::mutex> guard(lock_);
  faults_.push_back(fault);
}

void Camera::clear_faults() {
  std::lock_guard<std::mutex> guard(lock_);
  faults_.clear();
}

void Camera::push_log(const kov_older_log_entry& entry) {
  // Drops 4096 entries at once so that a full log does not shift its whole content on each new
  // entry. Positions move when this happens: what was at 4096 is then at 0.
  if (log_.size() >= 65536) log_.erase(log_.begin(), log_.begin() + 4096);  // bounded: the newest stay
  log_.push_back(entry);
}

int Camera::log_count() {
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<int>(log_.size());
}

bool Camera::log_get(int position, kov_older_log_entry* out) {
  std::lock_guard<std::mutex> guard(lock_);
  if (position < 0 || static_cast<size_t>(position) >= log_.size() || !out) return false;
  *out = log_[static_cast<size_t>(position)];
  return true;
}

void Camera::log_clear() {
  std::lock_guard<std::mutex> guard(lock_);
  log_.clear();
}

// Takes lock_ itself, so it must be called without it; code that already holds the lock uses
// push_log.
void Camera::log_note(const char* text) {
  kov_older_log_entry e{};
  e.time_ms = kp_steady_ms();
  e.kind = KOV_OLDER_LOG_NOTE;
  e.index = -1;
  e.exception = -1;
  copy_text(e.text, sizeof e.text, text ? text : "");
  std::lock_guard<std::mutex> guard(lock_);
  push_log(e);
}

void Camera::gone() {
  {
    // The flag is set before the wakes, so a woken thread finds it and returns. Replies still
    // queued are not delivered after this, because take_reply tests the flag first.
    std::lock_guard<std::mutex> guard(lock_);
    gone_ = true;
  }
  wake_replies();
  wake_frames();
}

bool Camera::is_gone() {
  std::lock_guard<std::mutex> guard(lock_);
  return gone_;
}

void Camera::wake_replies() { kp_event_set(reply_event_); }
void Camera::wake_frames() { kp_event_set(frame_event_); }

// ---- The stream ------------------------------------------------------------------------------------

int32_t Camera::send(const uint8_t* data, int32_t length) {
  // Parses and answers in the sender's own thread: when this returns, the replies to every
  // complete datagram are already queued. A partial datagram stays in input_ until a later send
  // completes it.
  if (!data || length <= 0) return 0;
  bool queued;
  int32_t taken = length;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (gone_) return -1;
    uint32_t param = 0;
    // Param 0 means one byte less than offered, so a one-byte send takes none. The rest is not
    // kept; the host has to send it again.
    if (take_fault(KOV_OLDER_FAULT_SEND_SHORT, &param))
      taken = param ? std::min<int32_t>(length, static_cast<int32_t>(param)) : length - 1;
    // parse_input adds to the reply queue and removes nothing, so a changed size means that
    // something was answered.
    const size_t before = replies_.size();
    input_.insert(input_.end(), data, data + taken);
    parse_input();
    queued = replies_.size() != before;
  }
  if (queued) {
    wake_replies();
    wake_frames();  // a command may have started a stream or fired a trigger
  }
  return taken;
}

// Gives the bytes a time from which they may be read and puts them at the end of the queue. The
// caller holds lock_ and wakes the readers after releasing it.
void Camera::queue_bytes(std::vector<uint8_t> bytes, uint64_t delay_ms) {
  Chunk c;
  c.bytes = std::move(bytes);
  c.ready_ms = kp_steady_ms() + delay_ms;
  replies_.push_back(std::move(c));
}

void Camera::inject(const uint8_t* data, uint32_t length) {
  {
    // The bytes go behind replies that are already queued and still unread.
    std::lock_guard<std::mutex> guard(lock_);
    queue_bytes(std::vector<uint8_t>(data, data + length), 0);
  }
  wake_replies();
}

// One look at the stream without blocking: a positive byte count, 0 for nothing readable yet, or a
// negative result. With 0, *wait_ms says when the first chunk becomes readable, or kNever if none
// is queued.
int32_t Camera::take_reply(uint8_t* out, uint32_t capacity, uint64_t* wait_ms) {
  std::lock_guard<std::mutex> guard(lock_);
  *wait_ms = kNever;
  if (gone_) return KOV_OLDER_E_GONE;
  uint32_t param = 0;
  if (take_fault(KOV_OLDER_FAULT_RECV_NEGATIVE, &param)) return param ? -static_cast<int32_t>(param) : -1;
  const uint64_t now = kp_steady_ms();
  while (!replies_.empty() && replies_.front().position >= replies_.front().bytes.size()) replies_.pop_front();
  if (replies_.empty()) return 0;
  // A delayed chunk at the front holds back later ones even if they are ready, since passing it
  // would break the order of the byte stream.
  if (replies_.front().ready_ms > now) {
    *wait_ms = replies_.front().ready_ms - now;
    return 0;
  }
  uint32_t limit = capacity;
  // A limit of 0 is raised to 1, because a receive of no bytes would look like "nothing yet" to
  // recv.
  if (take_fault(KOV_OLDER_FAULT_PARTIAL, &param)) limit = std::min(limit, std::max<uint32_t>(param, 1));
  uint32_t n = 0;
  // Continues across chunk borders, as the host sees one byte stream: a single receive may end
  // inside one reply or cover several. A half-read chunk keeps its position for the next call.
  while (n < limit && !replies_.empty() && replies_.front().ready_ms <= now) {
    Chunk& c = replies_.front();
    const uint32_t k = std::min<uint32_t>(limit - n, static_cast<uint32_t>(c.bytes.size() - c.position));
    memcpy(out + n, c.bytes.data() + c.position, k);
    c.position += k;
    n += k;
    if (c.position >= c.bytes.size()) replies_.pop_front();
  }
  if (!replies_.empty() && n < limit) *wait_ms = replies_.front().ready_ms > now ? replies_.front().ready_ms - now : 0;
  return static_cast<int32_t>(n);
}

int32_t Camera::recv(uint8_t* out, int32_t length, uint32_t timeout_ms) {
  if (!out || length <= 0) return 0;
  // A timeout of 0 still looks once. Unlike in frame_take, 0xFFFFFFFF is an ordinary limit here,
  // about 49.7 days.
  const uint64_t deadline = kp_steady_ms() + timeout_ms;
  while (true) {
    uint64_t wait = kNever;
    const int32_t n = take_reply(out, static_cast<uint32_t>(length), &wait);
    // Data and errors both end the wait; 0 alone goes on waiting.
    if (n != 0) return n;
    const uint64_t now = kp_steady_ms();
    if (now >= deadline) return 0;
    // Sleeps until the deadline or until the first chunk is due, whichever is earlier. With a
    // reply due in 50 ms and a timeout of 200 ms it sleeps 50 ms and then reads. The cast is
    // capped to stay within 32 bits, and the loop works out any rest.
    uint64_t span = std::min(deadline - now, wait);
    kp_event_wait(reply_event_, static_cast<uint32_t>(std::min<uint64_t>(span, 0xFFFFFFFEu)));
  }
}

// Cuts complete datagrams off the input and answers each.
void Camera::parse_input() {
  // Loops because one send may carry several datagrams. The length field counts the body without
  // the header, so header plus length must have arrived before anything is cut off. The caller
  // holds lock_.
  while (input_.size() >= w::DATAGRAM_HEADER_BYTES) {
    const uint8_t kind = input_[0];
    const uint32_t length = be16(&input_[1]);
    if (kind == w::DATAGRAM_COMMAND) {
      if (length > w::SYNC_TABLE_MAX_BODY) {
        char why[96];
        snprintf(why, sizeof why, "command datagram length %u above %u", length, w::SYNC_TABLE_MAX_BODY);
        // Has to be read before the input is cleared. It is 0 when the command byte has not
        // arrived yet.
        const uint8_t command = input_.size() > 3 ? input_[3] : 0;
        input_.clear();  // no way to resynchronise inside it: drop what arrived
        refuse(why, command);
        return;
      }
      if (input_.size() < w::DATAGRAM_HEADER_BYTES + length) return;  // the rest is still to come
      std::vector<uint8_t> d(input_.begin(), input_.begin() + w::DATAGRAM_HEADER_BYTES + length);
      // The datagram is copied out and removed before it is handled, so the handler's pointer does
      // not refer to input_.
      input_.erase(input_.begin(), input_.begin() + static_cast<long>(d.size()));
      command_datagram(d.data(), static_cast<uint32_t>(d.size()));
    } else if (kind == w::DATAGRAM_TEXT_COMMAND) {
      if (length > w::TEXT_COMMAND_MAX_CHARS) {
        char why[96];
        snprintf(why, sizeof why, "text command of %u characters above %u", length, w::TEXT_COMMAND_MAX_CHARS);
        input_.clear();
        // Answered with a text reply instead of through refuse(), so a host waiting for a text
        // response gets the kind it expects. The entry is logged after queueing because
        // queue_text_reply fills in the reply text and the exception.
        kov_older_log_entry e{};
        e.time_ms = kp_steady_ms();
        e.kind = KOV_OLDER_LOG_REFUSED;
        e.command = w::DATAGRAM_TEXT_COMMAND;
        e.index = -1;
        copy_text(e.text, sizeof e.text, why);
        queue_text_reply("ERR: text too long", &e);
        push_log(e);
        return;
      }
      if (input_.size() < w::DATAGRAM_HEADER_BYTES + length) return;
      std::string text(input_.begin() + w::DATAGRAM_HEADER_BYTES, input_.begin() + w::DATAGRAM_HEADER_BYTES + length);
      input_.erase(input_.begin(), input_.begin() + w::DATAGRAM_HEADER_BYTES + length);
      text_datagram(text);
    } else {
      char why[64];
      snprintf(why, sizeof why, "unknown datagram kind %u", kind);
      // Without a known kind the length field means nothing, so there is no telling where the next
      // datagram starts, and all pending input goes.
      input_.clear();
      refuse(why, 0);
      return;
    }
  }
}

// A refused datagram: an empty reply and the INCOMPLETE DATA exception, as the firmware answers them.
void Camera::refuse(const char* why, uint8_t command) {
  kov_older_log_entry e{};
  e.time_ms = kp_steady_ms();
  e.kind = KOV_OLDER_LOG_REFUSED;
  e.command = command;
  e.index = -1;
  copy_text(e.text, sizeof e.text, why);
  queue_sync_reply(command, nullptr, 0, w::SYNC_TABLE_EXCEPTION_INCOMPLETE_DATA, &e);
  push_log(e);
}

// Builds the reply and its exception datagram as one chunk, so a delay moves both and nothing can
// come between them. It records the exception in *log, which is why callers push their entry
// afterwards.
void Camera::queue_sync_reply(uint8_t command, const uint8_t* data, uint16_t data_length, uint8_t exception,
                              kov_older_log_entry* log) {
  uint32_t param = 0;
  // Tested first: a swallowed reply does not use up delay, exception or length faults, which stay
  // for a later command.
  if (take_fault(KOV_OLDER_FAULT_SILENT, &param)) {
    log->exception = -1;
    return;
  }
  uint32_t delay = 0;
  if (take_fault(KOV_OLDER_FAULT_DELAY, &param)) delay = param;
  // A command that already fails keeps its own code, and the short circuit leaves the fault for a
  // later successful one.
  if (exception == 0 && take_fault(KOV_OLDER_FAULT_EXCEPTION, &param)) exception = static_cast<uint8_t>(param);
  // The 3 covers the command byte and the two bytes of data length. A GET of a number carries 4
  // data bytes, so its header says 7. The length fault alters this field alone; the bytes sent
  // stay the same.
  uint32_t length = 3u + data_length;
  if (take_fault(KOV_OLDER_FAULT_LENGTH, &param)) length = param & 0xFFFF;
  std::vector<uint8_t> b;
  b.push_back(w::DATAGRAM_RESPONSE);
  b.push_back(static_cast<uint8_t>(length >> 8));
  b.push_back(static_cast<uint8_t>(length));
  b.push_back(command);
  b.push_back(static_cast<uint8_t>(data_length >> 8));
  b.push_back(static_cast<uint8_t>(data_length));
  if (data_length) b.insert(b.end(), data, data + data_length);
  b.push_back(w::DATAGRAM_EXCEPTION);
  // The exception datagram is sent on success too, then with length 0. With a code its body is
  // three bytes: the command, a zero and the code.
  if (exception) {
    const uint8_t tail[5] = {0, 3, command, 0, exception};
    b.insert(b.end(), tail, tail + 5);
  } else {
    b.push_back(0);
    b.push_back(0);
  }
  log->exception = exception;
  queue_bytes(std::move(b), delay);
}

void Camera::queue_text_reply(const std::string& body, kov_older_log_entry* log) {
  // Recorded before the silent fault is tested, so the log shows what the camera would have
  // answered.
  copy_text(log->reply_text, sizeof log->reply_text, body);
  uint32_t param = 0;
  if (take_fault(KOV_OLDER_FAULT_SILENT, &param)) {
    log->exception = -1;
    return;
  }
  uint32_t delay = 0;
  if (take_fault(KOV_OLDER_FAULT_DELAY, &param)) delay = param;
  const std::string text = body + filler_;
  // The limit applies to body and filler together, so a very long body loses its filler first.
  uint32_t length = static_cast<uint32_t>(std::min<size_t>(text.size(), w::TEXT_REPLY_MAX_CHARS));
  // Keeps the true count apart, so that a faked length field does not change how many bytes are
  // copied.
  const uint32_t sent = length;
  if (take_fault(KOV_OLDER_FAULT_LENGTH, &param)) length = param & 0xFFFF;
  std::vector<uint8_t> b;
  b.push_back(w::DATAGRAM_TEXT_RESPONSE);
  b.push_back(static_cast<uint8_t>(length >> 8));
  b.push_back(static_cast<uint8_t>(length));
  b.insert(b.end(), text.begin(), text.begin() + sent);
  queue_bytes(std::move(b), delay);
}

// What a host's GET does before answering. Reading can change state, so code that merely wants to
// look uses get_value instead.
int32_t Camera::read_entry(int index) {
  Entry& e = table_[index];
  // Counts polls while a calculation runs. With calc=2 the reads after starting give 1, 1 and then
  // 2; with calc=0 the first read gives 2. A negative count skips this block and the state stays
  // at 1.
  if (index == w::CALC_STATE && e.value == 1 && calc_left_ >= 0) {
    if (calc_left_ == 0)
      e.value = 2;
    else
      --calc_left_;
  }
  // Both values follow from other state, so they are worked out when asked for instead of being
  // kept current on every change.
  if (index == w::V_RO_LINES || index == w::CURRENT_FRAME) {
    int32_t width, height, row0, taps, vbin, bits, packed;
    compute_geometry(&width, &height, &row0, &taps, &vbin, &bits, &packed);
    table_[w::V_RO_LINES].value = height;
    table_[w::CURRENT_FRAME].value = static_cast<int32_t>(frame_number_);
  }
  return e.value;
}

// Writes a value with the firmware's rules; answers the exception code (0 none) and the value in force.
uint8_t Camera::set_entry(int index, int32_t value, int32_t* now) {
  // *now starts as the old value, so a refused write reports what is still in force.
  Entry& e = table_[index];
  *now = e.value;
  if (e.read_only) return w::SYNC_TABLE_EXCEPTION_WRITE_TO_READ_ONLY;
  uint8_t exception = 0;
  int32_t v = value;
  if (!e.is_text) {
    // Out of range is not an error: the value is moved to the nearest limit and CHANGE tells the
    // host. An EXPOSURE_TIME of 5 becomes 10. std::clamp needs min <= max, so attributes replaced
    // through set_attribute must keep that order.
    v = std::clamp(value, e.attribute.min, e.attribute.max);
    if (v != value) exception = w::SYNC_TABLE_EXCEPTION_CHANGE;
  }
  e.value = v;
  switch (index) {
    case w::CALC_STATE:
      // Writing 1 starts the countdown that read_entry runs down.
      if (v == 1) calc_left_ = calc_polls_;
      break;
    case w::SW_TRIG:
      // A FRAME_COUNT of 0 still sends one frame. An unarmed camera, or one with its software
      // trigger off, accepts the write and sends nothing.
      if (v == 1 && armed_ && trig_sw_) fire(std::max(1, table_[w::FRAME_COUNT].value));
      // The entry acts as a push button and reads 0 afterwards, while the reply still reports the
      // value written.
      e.value = 0;
      break;
    case w::CAMERA_RESET:
      // Returns the window, sizes, binning, exposure and camera state to their defaults and
      // disarms. Entries outside the list, such as FRAME_COUNT and the camera name, keep what the
      // host wrote.
      if (v == 1) {
        const int32_t keep_taps = table_[w::SENSOR_TAPS_IDX].value;
        for (int i : {static_cast<int>(w::H_BIN), static_cast<int>(w::V_BIN), static_cast<int>(w::H_ROI_ORIGIN),
                      static_cast<int>(w::V_ROI_ORIGIN), static_cast<int>(w::H_ROI_PIXELS),
                      static_cast<int>(w::V_ROI_PIXELS), static_cast<int>(w::H_SIZE), static_cast<int>(w::V_SIZE),
                      static_cast<int>(w::EXPOSURE_TIME), static_cast<int>(w::CAMERA_STATE)})
          table_[i].value = table_[i].attribute.def;
        table_[w::SENSOR_TAPS_IDX].value = keep_taps;
        armed_ = false;
      }
      e.value = 0;
      break;
    case w::CAMERA_STATE:
      // Makes the first frame of a stream due at once instead of after what is left of an earlier
      // frame period.
      if (v == 2) next_due_ms_ = kp_steady_ms();
      break;
    case w::SENSOR_TAPS_IDX:
      // Index and value entries form a pair: the host writes the index, and the read-only value
      // follows it here. Indices 0, 1 and 2 stand for 1, 2 and 4 taps.
      table_[w::SENSOR_TAPS_VAL].value = v == 2 ? 4 : v == 1 ? 2 : 1;
      break;
    case w::CLOCK_SPEED_IDX:
      table_[w::CLOCK_SPEED_VAL].value = v == 1 ? 40000000 : 20000000;
      break;
    default:
      break;
  }
  *now = index == w::SW_TRIG ? v : e.value;
  return exception;
}

void Camera::command_datagram(const uint8_t* d, uint32_t total) {
  kov_older_log_entry e{};
  e.time_ms = kp_steady_ms();
  e.index = -1;
  // Ten bytes are the shortest command: three of header, the command, two of data length and four
  // of table index. Everything read below up to d[9] depends on this test.
  if (total < 10) {
    refuse("command datagram shorter than 10 bytes", total > 3 ? d[3] : 0);
    return;
  }
  const uint8_t command = d[3];
  const uint32_t data_length = be16(d + 4);
  e.command = command;
  // The data length counts the index and any value bytes, so a GET has 4 and a numeric SET has 8.
  // With at least 4 assured, the subtraction in SET cannot wrap.
  if (data_length + 6 != total || data_length < 4) {
    char why[80];
    snprintf(why, sizeof why, "data length %u does not match the datagram's %u bytes", data_length, total);
    refuse(why, command);
    return;
  }
  const int32_t index = le32(d + 6);
  e.index = index;
  // The order matters: the range is tested before the table is touched, and the fault is asked
  // last, so an index that is bad anyway does not use it up.
  const bool bad = index < 0 || index >= w::SYNC_TABLE_SELECT_MAX || !table_[index].present ||
                   take_fault(KOV_OLDER_FAULT_BAD_INDEX, nullptr, index);
  uint8_t reply[56] = {};
  switch (command) {
    case w::SYNC_TABLE_CMD_GET: {
      e.kind = KOV_OLDER_LOG_GET;
      if (data_length != 4) {
        refuse("GET with data other than an index", command);
        return;
      }
      if (bad) {
        // The answer keeps its normal shape with zero data, so the host can read it like any other
        // and finds the code in the exception datagram.
        queue_sync_reply(command, reply, 4, w::SYNC_TABLE_EXCEPTION_BAD_INDEX, &e);
        break;
      }
      const int32_t v = read_entry(index);
      e.value = v;
      if (table_[index].is_text) {
        memcpy(reply, table_[index].text, w::SYNC_TABLE_TEXT_BYTES);
        // A text may fill all 32 bytes without a terminator, so its length is limited by strnlen.
        // The 33 leaves room for the terminator in the log.
        copy_text(e.reply_text, 33, std::string(table_[index].text, strnlen(table_[index].text, 32)));
        queue_sync_reply(command, reply, static_cast<uint16_t>(w::SYNC_TABLE_TEXT_BYTES), 0, &e);
      } else {
        put_le32(reply, v);
        queue_sync_reply(command, reply, 4, 0, &e);
      }
      break;
    }
    case w::SYNC_TABLE_CMD_SET: {
      const uint32_t n = data_length - 4;
      // The size alone decides: exactly four value bytes count as the value form, even on a text
      // entry.
      e.kind = data_length == 8 ? KOV_OLDER_LOG_SET : KOV_OLDER_LOG_SET_BYTES;
      if (n < 4) {
        refuse("SET with fewer than 4 value bytes", command);
        return;
      }
      const int32_t value = le32(d + 10);
      e.value = value;
      if (e.kind == KOV_OLDER_LOG_SET_BYTES)
        copy_text(e.text, sizeof e.text, std::string(reinterpret_cast<const char*>(d + 10), std::min<uint32_t>(n, 32)));
      if (bad) {
        queue_sync_reply(command, reply, 4, w::SYNC_TABLE_EXCEPTION_BAD_INDEX, &e);
        break;
      }
      uint8_t exception = 0;
      int32_t now = table_[index].value;
      // Text entries are written here and not through set_entry, since they take the raw bytes and
      // have no range. The read-only test is therefore repeated.
      if (table_[index].is_text) {
        if (table_[index].read_only) {
          exception = w::SYNC_TABLE_EXCEPTION_WRITE_TO_READ_ONLY;
        } else {
          memset(table_[index].text, 0, 32);
          memcpy(table_[index].text, d + 10, std::min<uint32_t>(n, 32));
          // Bytes beyond 32 are cut, which is reported with CHANGE just as a clamped number is.
          if (n > 32) exception = w::SYNC_TABLE_EXCEPTION_CHANGE;
          table_[index].value = now = value;
        }
      } else {
        exception = set_entry(index, value, &now);
      }
      e.reply = now;
      put_le32(reply, now);
      queue_sync_reply(command, reply, 4, exception, &e);
      break;
    }
    case w::SYNC_TABLE_CMD_GET_ATTRIBUTES: {
      e.kind = KOV_OLDER_LOG_GET_ATTRIBUTES;
      if (data_length != 4) {
        refuse("GET_ATTRIBUTES with data other than an index", command);
        return;
      }
      if (bad) {
        queue_sync_reply(command, reply, 56, w::SYNC_TABLE_EXCEPTION_BAD_INDEX, &e);
        break;
      }
      const kov_older_attribute& a = table_[index].attribute;
      // The 56 bytes are the index (4), the name (32) and five numbers of 4 each. They are written
      // field by field, so the wire layout does not depend on struct padding or the machine's byte
      // order.
      put_le32(reply, a.index);
      memcpy(reply + 4, a.name, 32);
      put_le32(reply + 36, a.data_type);
      put_le32(reply + 40, a.flags);
      put_le32(reply + 44, a.min);
      put_le32(reply + 48, a.max);
      put_le32(reply + 52, a.def);
      queue_sync_reply(command, reply, 56, 0, &e);
      break;
    }
    default: {
      char why[48];
      snprintf(why, sizeof why, "unknown sync table command %u", command);
      refuse(why, command);
      return;
    }
  }
  // The paths through refuse() return earlier because refuse() logs its own entry; reaching this
  // line with them would log the command twice.
  push_log(e);
}

void Camera::text_datagram(const std::string& text) {
  kov_older_log_entry e{};
  e.time_ms = kp_steady_ms();
  e.kind = KOV_OLDER_LOG_TEXT;
  e.command = w::DATAGRAM_TEXT_COMMAND;
  e.index = -1;
  copy_text(e.text, sizeof e.text, text);
  std::string line = text;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
  // The command runs before the lost-reply fault is tested. The camera thus does the work, a page
  // save for instance, and the host just does not hear of it.
  const std::string body = text_reply(line);
  // Matched against the trimmed line. When it applies, the general silent, delay and length faults
  // are not used up.
  if (take_text_fault(line)) {
    copy_text(e.reply_text, sizeof e.reply_text, body);
    e.exception = -1;
  } else {
    queue_text_reply(body, &e);
  }
  push_log(e);
}

// The reply body of one text command (without the three filler bytes).
std::string Camera::text_reply(const std::string& line) {
  if (line == "name") return "name \"" + std::string(table_[w::CAMERA_NAME].text, strnlen(table_[w::CAMERA_NAME].text, 32)) + "\"";
  if (line.compare(0, 5, "name ") == 0) {
    // Keeps 31 characters so the last byte of the entry stays zero. The reply shows the shortened
    // name.
    const std::string name = line.substr(5, 31);
    memset(table_[w::CAMERA_NAME].text, 0, 32);
    memcpy(table_[w::CAMERA_NAME].text, name.data(), name.size());
    return "name \"" + name + "\"";
  }
  if (line == "info")
    return "info\r\nmodel: " + model_ + "\r\nserial: " + serial_ + "\r\nrev: " + rev_ + "\r\nFPGA: " + fpga_;
  if (line == "arm") {
    // Arming also pauses a free-running stream, since next_frame counts as free-running only while
    // armed_ is false.
    armed_ = true;
    return "arm";
  }
  if (line == "stop") {
    armed_ = false;
    // Frames of an unfinished trigger are dropped as well, so none arrives after the stop.
    pending_frames_ = 0;
    return "stop";
  }
  if (line == "calc") {
    table_[w::CALC_STATE].value = 2;
    return "calc";
  }
  if (line.compare(0, 5, "trig ") == 0) {
    const std::string rest = line.substr(5);
    // Each source has its own flag, so several can be on together. A text that matches none
    // changes nothing and is still echoed.
    auto on_off = [&](const std::string& what, bool* flag) {
      if (rest == what + " on") *flag = true;
      if (rest == what + " off") *flag = false;
    };
    on_off("sw", &trig_sw_);
    on_off("cl", &trig_cl_);
    on_off("a", &trig_a_);
    if (rest == "cl low" || rest == "cl lo" || rest == "a lo") table_[w::HW_TRIG_POLARITY].value = 1;
    if (rest == "cl hi" || rest == "a hi") table_[w::HW_TRIG_POLARITY].value = 0;
    return line;
  }
  if (line.compare(0, 3, "tb ") == 0) return tb_reply(line);
  return "ERR: unknown command";
}

// The "tb" commands over the flash and its one page buffer.
std::string Camera::tb_reply(const std::string& line) {
  std::vector<std::string> words;
  size_t p = 0;
  while (p < line.size()) {
    while (p < line.size() && line[p] == ' ') ++p;
    const size_t q = line.find(' ', p);
    if (p < line.size()) words.push_back(line.substr(p, q == std::string::npos ? std::string::npos : q - p));
    p = q == std::string::npos ? line.size() : q;
  }
  // Numbers in tb commands are hexadecimal without needing a prefix. Eight characters are the most
  // that fit 32 bits, and the whole word must be used up.
  auto hex = [](const std::string& s, uint32_t* out) {
    if (s.empty() || s.size() > 8) return false;
    char* end = nullptr;
    const unsigned long v = strtoul(s.c_str(), &end, 16);
    if (*end != '\0') return false;
    *out = static_cast<uint32_t>(v);
    return true;
  };
  char buf[64];
  const std::string op = words.size() > 1 ? words[1] : "";
  const std::string arg = words.size() > 2 ? words[2] : "";
  uint32_t a = 0, b = 0;
  if (op == "p" && arg == "s" && words.size() == 3) {
    // The answer is hexadecimal too: a page size of 256 is reported as 100.
    snprintf(buf, sizeof buf, "tb p s %x", static_cast<unsigned>(page_size_));
    return buf;
  }
  if (op == "p" && arg == "n" && words.size() == 3) {
    snprintf(buf, sizeof buf, "tb p n %x", static_cast<unsigned>(pages_));
    return buf;
  }
  if (op == "p" && arg == "c" && words.size() == 3) {
    // Erases the page buffer; the flash itself changes just when the buffer is saved with "tb s".
    std::fill(page_.begin(), page_.end(), w::TAP_TABLE_ERASED);
    return line;
  }
  if (op == "f" && arg == "s" && words.size() == 3) return line;
  // "g" loads a flash page into the buffer and "s" stores the buffer into a page. A host changes
  // flash by filling the buffer with "w" and then saving it; without the save, the writes are lost
  // at the next load. "tb g 10" means page 16.
  if ((op == "g" || op == "s") && words.size() == 3 && hex(arg, &a)) {
    if (a >= static_cast<uint32_t>(pages_)) return line + " ERR page";
    uint8_t* page = flash_.data() + static_cast<size_t>(a) * static_cast<size_t>(page_size_);
    if (op == "g")
      std::copy(page, page + page_size_, page_.begin());
    else
      std::copy(page_.begin(), page_.end(), page);
    return line;
  }
  if (op == "r" && words.size() == 4 && hex(arg, &a) && hex(words[3], &b)) {
    std::string reply = line;
    // Stops at the count asked for, the page's end or 64 bytes, whichever comes first. With
    // 256-byte pages "tb r fe 4" returns two values, so a host has to count what it got.
    for (uint32_t i = 0; i < b && a + i < static_cast<uint32_t>(page_size_) && i < 64; ++i) {
      snprintf(buf, sizeof buf, " %x", page_[a + i]);
      reply += buf;
    }
    return reply;
  }
  // Four words carry one value and eleven carry eight, after the offset. Other counts fall through
  // to the general error.
  if (op == "w" && (words.size() == 4 || words.size() == 11) && hex(arg, &a)) {
    for (size_t i = 3; i < words.size(); ++i) {
      if (!hex(words[i], &b) || b > 0xFF) return line + " ERR value";
      // Values behind the page's end are dropped without an error: with 256-byte pages, eight
      // values from offset ff store the first alone.
      if (a + (i - 3) < static_cast<uint32_t>(page_size_)) page_[a + (i - 3)] = static_cast<uint8_t>(b);
    }
    return line;
  }
  return line + " ERR";
}

// ---- Frames ----------------------------------------------------------------------------------------

void Camera::fire(int frames) {
  // Adds to what is still pending, so two triggers in a row send both sets of frames. The caller
  // holds lock_ and has to see that frame waiters are woken.
  pending_frames_ += frames;
  next_due_ms_ = kp_steady_ms();
}

void Camera::trigger() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The software trigger flag does not count here; an edge needs one of the two hardware
    // sources.
    if (!armed_ || !(trig_cl_ || trig_a_)) return;
    fire(std::max(1, table_[w::FRAME_COUNT].value));
  }
  wake_frames();
}

void Camera::compute_geometry(int32_t* width, int32_t* height, int32_t* row0, int32_t* taps, int32_t* vbin,
                              int32_t* bits, int32_t* packed) {
  // Derives everything about the next frame from the current table. Each value is clamped again
  // although set_entry does so too, because set_value stores numbers without a range check. The
  // caller holds lock_.
  const int32_t vs = std::clamp(table_[w::V_SIZE].value, 1, sensor_h_);
  *width = std::clamp(table_[w::H_SIZE].value, 1, sensor_w_);
  // The order of the next lines matters: packing depends on the tap count, and the bit depth
  // depends on packing. Packed samples have 12 bits at most, and BITS_PER_PIXEL counts for
  // unpacked frames alone.
  const int32_t ti = table_[w::SENSOR_TAPS_IDX].value;
  *taps = ti == 2 ? 4 : ti == 1 ? 2 : 1;
  *vbin = std::max(1, table_[w::V_BIN].value);
  *packed = packed_ >= 0 ? packed_ : (transport_ == KOV_OLDER_NETWELL && *taps > 1);
  *bits = *packed ? std::min(bits_, 12) : std::min(std::max(table_[w::BITS_PER_PIXEL].value, 1), 16);
  int32_t t = std::clamp(table_[w::V_ROI_ORIGIN].value, 0, vs - 1);
  // Keeps at least one row and ends at the image's last row. With 480 rows, origin 470 and 100
  // rows asked for, the window is rows 470 to 479.
  int32_t b = std::clamp(t + std::max(table_[w::V_ROI_PIXELS].value, 1), t + 1, vs);
  if (*taps == 4) {
    // The sensor is read from its middle outward: the window mirrored around the middle row.
    const int32_t h = vs / 2;
    // Takes the larger distance from the middle to either edge and uses it on both sides. With 480
    // rows, origin 100 and 200 rows, the distances are 140 and 60, so the window becomes rows 100
    // to 379, 280 rows. Binning then divides this and drops a remainder.
    const int32_t extent = std::max(std::max(h - t, b - h), 1);
    t = std::max(h - extent, 0);
    b = std::min(h + extent, vs);
  }
  *row0 = t;
  *height = std::max((b - t) / *vbin, 1);
}

int Camera::geometry(kov_older_frame_info* info) {
  std::lock_guard<std::mutex> guard(lock_);
  int32_t row0, vbin;
  compute_geometry(&info->width, &info->height, &row0, &info->taps, &vbin, &info->bits, &info->packed);
  const uint32_t n = static_cast<uint32_t>(info->width) * static_cast<uint32_t>(info->height);
  // Two packed samples take three bytes and an odd count is rounded up: five samples need nine
  // bytes. Unpacked samples take two bytes each.
  info->bytes = info->packed ? (n + 1) / 2 * 3 : n * 2;
  info->frame_number = frame_number_;
  return 0;
}

// The picture in delivered geometry: sensor rows row0 + r * vbin .. + vbin - 1 summed per output row.
void Camera::build_source(uint32_t frame, int32_t width, int32_t height, int32_t row0, int32_t vbin, int32_t bits,
                          std::vector<uint16_t>* out) {
  // The bit depth from compute_geometry is 1 to 16, so the maximum fits the 16-bit output.
  const int32_t maxv = (1 << bits) - 1;
  out->assign(static_cast<size_t>(width) * static_cast<size_t>(height), 0);
  const bool bayer = !cfa_.empty();
  // The bar starts again at the left when it reaches the sensor's width: with 640 columns, frame
  // 79 puts it at 632 and frame 80 at 0.
  const int32_t bar = static_cast<int32_t>((frame * 8u) % static_cast<uint32_t>(sensor_w_));
  for (int32_t r = 0; r < height; ++r) {
    for (int32_t x = 0; x < width; ++x) {
      int32_t sum = 0;
      for (int32_t j = 0; j < vbin; ++j) {
        const int32_t y = row0 + r * vbin + j;
        int32_t s;
        if (noise_) {
          // Each colour of each sensor pixel its own value per frame; a bayer camera samples it through
          // the colour filter phase.
          const int32_t c = bayer ? phase_at(table_[w::CFA_PHASE].value, x, y) : 3;
          const uint32_t channel = c == 1 ? 0 : c == 2 ? 2 : 1;  // red, green, blue
          // The modulo by 2^bits gives 0 to the maximum, both included.
          s = static_cast<int32_t>(noise_sample(frame, x, y, channel) % (static_cast<uint32_t>(maxv) + 1));
        } else if (bayer) {
          // Patches: top left red, top right green, bottom right blue, bottom left grey.
          const bool right = x >= sensor_w_ / 2, bottom = y >= sensor_h_ / 2;
          // At 12 bits these are 3071, 511 and 2047. Levels below the maximum leave room for tap
          // gains before a sample is held at the limit.
          const int32_t hi = maxv * 3 / 4, lo = maxv / 8, mid = maxv / 2;
          int32_t rgb[3];  // red, green, blue
          if (!right && !bottom) rgb[0] = hi, rgb[1] = lo, rgb[2] = lo;
          else if (right && !bottom) rgb[0] = lo, rgb[1] = hi, rgb[2] = lo;
          else if (right && bottom) rgb[0] = lo, rgb[1] = lo, rgb[2] = hi;
          else rgb[0] = rgb[1] = rgb[2] = mid;
          const int32_t c = phase_at(table_[w::CFA_PHASE].value, x, y);
          // Codes 3, 4 and 0 all fall to green.
          s = c == 1 ? rgb[0] : c == 2 ? rgb[2] : rgb[1];
        } else {
          const bool in_bar = x >= bar && x < bar + 8;
          // The bar stands at 7/8 of the maximum and the ramp stays below 3/4, so the bar is
          // visible everywhere: 3583 against less than 3071 at 12 bits.
          s = in_bar ? maxv * 7 / 8
                     : static_cast<int32_t>((static_cast<int64_t>(x) + y) * (maxv * 3 / 4) / (sensor_w_ + sensor_h_));
        }
        // Held at the maximum after each added row, as a full pixel would be: two rows of 3000 at
        // 12 bits give 4095.
        sum = std::min(sum + s, maxv);
      }
      (*out)[static_cast<size_t>(r) * width + x] = static_cast<uint16_t>(sum);
    }
  }
}

// Rebuilds a picture without advancing the counter or using up faults. It uses the geometry of
// this moment, so a comparison with a received frame holds as long as the table has not changed in
// between.
int Camera::source_frame(uint32_t frame_number, uint16_t* out, size_t capacity, kov_older_frame_info* info) {
  std::lock_guard<std::mutex> guard(lock_);
  kov_older_frame_info local{};
  if (!info) info = &local;
  int32_t row0, vbin;
  compute_geometry(&info->width, &info->height, &row0, &info->taps, &vbin, &info->bits, &info->packed);
  const size_t n = static_cast<size_t>(info->width) * static_cast<size_t>(info->height);
  info->bytes = static_cast<uint32_t>(info->packed ? (n + 1) / 2 * 3 : n * 2);
  info->frame_number = frame_number;
  // Tested after info is filled, so a caller can ask with a null buffer, read the size and call
  // again.
  if (!out || capacity < n) return KOV_OLDER_E_TOO_LARGE;
  std::vector<uint16_t> src;
  build_source(frame_number, info->width, info->height, row0, vbin, info->bits, &src);
  std::copy(src.begin(), src.end(), out);
  return static_cast<int>(n);
}

// One attempt without blocking: 1 with a frame, 0 with the time to wait in *wait_ms, or a negative
// result. frame_take supplies the waiting around it.
int Camera::next_frame(std::vector<uint8_t>* bytes, kov_older_frame_info* info, uint64_t* wait_ms) {
  std::lock_guard<std::mutex> guard(lock_);
  *wait_ms = kNever;
  if (gone_) return KOV_OLDER_E_GONE;
  // One cancel ends one call. The flag stays set when nobody is waiting, so the next take returns
  // at once.
  if (cancel_frames_) {
    cancel_frames_ = false;
    return KOV_OLDER_E_CANCELLED;
  }
  const bool free_running = table_[w::CAMERA_STATE].value == 2 && !armed_;
  // Nothing is due and no time is known, so the wait stays kNever until wake_frames is called.
  if (!free_running && pending_frames_ <= 0) return 0;
  const uint64_t now = kp_steady_ms();
  // The frame rate holds back free-running frames alone; triggered ones follow each other as fast
  // as the host takes them.
  if (free_running && fps_ > 0 && next_due_ms_ > now) {
    *wait_ms = next_due_ms_ - now;
    return 0;
  }
  int32_t width, height, row0, taps, vbin, bits, packed;
  compute_geometry(&width, &height, &row0, &taps, &vbin, &bits, &packed);
  std::vector<uint16_t> src;
  build_source(frame_number_, width, height, row0, vbin, bits, &src);
  // Tap gains by region of the raster image, then the readout order.
  const int32_t maxv = (1 << bits) - 1;
  const int32_t w2 = width / 2, h2 = height / 2;
  // Tap -1 marks the middle row or column, which belongs to no tap and passes unscaled. Otherwise
  // the product is rounded half up and held at the maximum: 1001 with gain 1.5 becomes 1502.
  auto gained = [&](int32_t x, int32_t y, int tap) {
    const uint16_t s = src[static_cast<size_t>(y) * width + x];
    if (tap < 0) return s;
    const double v = floor(static_cast<double>(s) * tap_gain_[tap] + 0.5);
    return static_cast<uint16_t>(std::min<double>(v, maxv));
  };
  std::vector<uint16_t> out;
  out.reserve(src.size());
  if (taps == 2) {
    for (int32_t y = 0; y < height; ++y) {
      // Reads from both edges inward. Five columns go out as 0, 4, 1, 3 and then the middle column
      // 2.
      for (int32_t k = 0; k < w2; ++k) {
        out.push_back(gained(k, y, 0));
        out.push_back(gained(width - 1 - k, y, 1));
      }
      if (width & 1) out.push_back(gained(w2, y, -1));
    }
  } else if (taps == 4) {
    for (int32_t r = 0; r < h2; ++r)
      for (int32_t k = 0; k < w2; ++k) {
        out.push_back(gained(k, r, 0));
        out.push_back(gained(width - 1 - k, r, 1));
        // The third sample of a group comes from the bottom left, which is the fourth tap, and the
        // fourth sample from the bottom right, the third tap. The gain indices 3 and 2 are
        // therefore swapped against the readout order.
        out.push_back(gained(k, height - 1 - r, 3));
        out.push_back(gained(width - 1 - k, height - 1 - r, 2));
      }
    if (height & 1)
      for (int32_t x = 0; x < width; ++x) out.push_back(gained(x, h2, -1));
    // The pixel where the middle row and column cross has already gone out with the row. Three by
    // three samples give 4 from the corners, 3 from the row and 2 from the column, 9 in all.
    if (width & 1)
      for (int32_t y = 0; y < height; ++y)
        if (!((height & 1) && y == h2)) out.push_back(gained(w2, y, -1));
  } else {
    // With one tap the picture goes out as built, without any gain.
    out = src;
  }
  bytes->clear();
  if (packed) {
    if (out.size() & 1) out.push_back(0);
    for (size_t i = 0; i < out.size(); i += 2) {
      // For 0xABC and 0x123 the bytes are AB, 3C and 12: the middle byte holds the low four bits
      // of both, the first sample's in its lower half.
      const uint16_t s0 = out[i] & 0xFFF, s1 = out[i + 1] & 0xFFF;
      bytes->push_back(static_cast<uint8_t>(s0 >> 4));
      bytes->push_back(static_cast<uint8_t>((s0 & 0xF) | ((s1 & 0xF) << 4)));
      bytes->push_back(static_cast<uint8_t>(s1 >> 4));
    }
  } else {
    bytes->resize(out.size() * 2);
    for (size_t i = 0; i < out.size(); ++i) {
      (*bytes)[2 * i] = static_cast<uint8_t>(out[i]);
      (*bytes)[2 * i + 1] = static_cast<uint8_t>(out[i] >> 8);
    }
  }
  info->width = width;
  info->height = height;
  info->taps = taps;
  info->bits = bits;
  info->packed = packed;
  // Set before the oversize fault adds its bytes, so the announced size stays honest while the
  // data runs over it.
  info->bytes = static_cast<uint32_t>(bytes->size());
  info->frame_number = frame_number_;
  uint32_t extra = 0;
  if (take_fault(KOV_OLDER_FAULT_FRAME_OVERSIZE, &extra)) bytes->resize(bytes->size() + extra, 0x5A);
  // The frame counts as sent once it is built. If frame_take then finds the buffer too small, the
  // number is used up and the host sees a gap.
  ++frame_number_;
  ++sent_;
  if (!free_running) --pending_frames_;
  // Counts from the later of the due time and now, so a slow host gets no burst of missed frames.
  // At 100 fps, a frame due at 1000 and taken at 1035 puts the next at 1045. The period is whole
  // milliseconds, so rates above 1000 have none.
  if (fps_ > 0) next_due_ms_ = std::max(next_due_ms_, now) + 1000u / static_cast<uint32_t>(fps_);
  return 1;
}

// Repeats next_frame until it yields a frame, an error or the timeout. No lock is held while
// waiting or copying, so commands from other threads go on and can change what the next attempt
// finds.
int32_t Camera::frame_take(uint8_t* buffer, uint32_t capacity, uint32_t timeout_ms, kov_older_frame_info* info) {
  const bool forever = timeout_ms == 0xFFFFFFFFu;
  const uint64_t deadline = forever ? kNever : kp_steady_ms() + timeout_ms;
  kov_older_frame_info local{};
  if (!info) info = &local;
  std::vector<uint8_t> bytes;
  while (true) {
    uint64_t wait = kNever;
    const int rc = next_frame(&bytes, info, &wait);
    if (rc < 0) return rc;
    if (rc == 1) {
      // A null buffer still uses up the frame but does not count it as refused.
      if (!buffer) return static_cast<int32_t>(bytes.size());  // taken and dropped by the host
      if (bytes.size() > capacity) {
        // Must be called without the lock, as frame_refused takes it twice in turn.
        frame_refused(*info, capacity);
        return KOV_OLDER_E_TOO_LARGE;
      }
      memcpy(buffer, bytes.data(), bytes.size());
      // Replaces the announced size with the bytes really delivered, which differ when an oversize
      // fault applied and the buffer had room.
      info->bytes = static_cast<uint32_t>(bytes.size());
      return static_cast<int32_t>(bytes.size());
    }
    const uint64_t now = kp_steady_ms();
    if (!forever && now >= deadline) return 0;
    const uint64_t span = std::min(forever ? kNever : deadline - now, wait);
    // Waits without limit just when neither a deadline nor a due time exists. Any other span is
    // cut to fit 32 bits and the loop waits again for the rest.
    kp_event_wait(frame_event_, span == kNever ? KP_INFINITE : static_cast<uint32_t>(std::min<uint64_t>(span, 0xFFFFFFFEu)));
  }
}

void Camera::frame_cancel() {
  {
    // The flag is set before the wake, so a woken frame_take finds it in next_frame instead of
    // going back to sleep.
    std::lock_guard<std::mutex> guard(lock_);
    cancel_frames_ = true;
  }
  wake_frames();
}

void Camera::frame_refused(const kov_older_frame_info& info, uint32_t capacity) {
  char text[128];
  snprintf(text, sizeof text, "frame %u of %u bytes refused: the host's buffer holds %u", info.frame_number,
           info.bytes, capacity);
  // Comes before the guard because log_note locks the same mutex, and locking it twice in one
  // thread is not allowed.
  log_note(text);
  std::lock_guard<std::mutex> guard(lock_);
  ++refused_;
}

int Camera::frames_sent() {
  std::lock_guard<std::mutex> guard(lock_);
  return sent_;
}

int Camera::frames_refused() {
  std::lock_guard<std::mutex> guard(lock_);
  return refused_;
}

// ---- Direct access ---------------------------------------------------------------------------------

bool Camera::get_value(int index, int32_t* value) {
  std::lock_guard<std::mutex> guard(lock_);
  // Answers the stored value without the side effects of a GET: CALC_STATE polls are not counted,
  // and values derived at read time are not renewed.
  if (index < 0 || index >= w::SYNC_TABLE_SELECT_MAX || !value) return false;
  *value = table_[index].value;
  return true;
}

bool Camera::set_value(int index, int32_t value) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (index < 0 || index >= w::SYNC_TABLE_SELECT_MAX) return false;
    // Bypasses range, read-only and the follow-up actions of set_entry: writing SW_TRIG fires
    // nothing, and SENSOR_TAPS_VAL does not follow its index. The two lines below repeat just the
    // start of a calculation and of a stream.
    table_[index].value = value;
    if (index == w::CALC_STATE && value == 1) calc_left_ = calc_polls_;
    if (index == w::CAMERA_STATE && value == 2) next_due_ms_ = kp_steady_ms();
  }
  wake_frames();  // a waiting host may see a stream begin
  return true;
}

bool Camera::set_text(int index, const char* text) {
  std::lock_guard<std::mutex> guard(lock_);
  if (index < 0 || index >= w::SYNC_TABLE_SELECT_MAX || !text) return false;
  Entry& e = table_[index];
  memset(e.text, 0, sizeof e.text);
  // Copies at most the size of the entry. A text that fills it leaves no terminator, which the
  // readers allow for.
  memcpy(e.text, text, strnlen(text, sizeof e.text));
  e.value = le32(reinterpret_cast<const uint8_t*>(e.text));
  return true;
}

bool Camera::get_text(int index, char* out, size_t out_len) {
  std::lock_guard<std::mutex> guard(lock_);
  if (index < 0 || index >= w::SYNC_TABLE_SELECT_MAX || !out || out_len == 0) return false;
  // The precision stops the read at 32 bytes even without a terminator, and the output is cut to
  // out_len and terminated.
  snprintf(out, out_len, "%.*s", 32, table_[index].text);
  return true;
}

bool Camera::get_attribute(int index, kov_older_attribute* out) {
  std::lock_guard<std::mutex> guard(lock_);
  if (index < 0 || index >= w::SYNC_TABLE_SELECT_MAX || !out) return false;
  *out = table_[index].attribute;
  return true;
}

bool Camera::set_attribute(int index, const kov_older_attribute& attribute) {
  std::lock_guard<std::mutex> guard(lock_);
  if (index < 0 || index >= w::SYNC_TABLE_SELECT_MAX) return false;
  // The new limits apply to the next SET and the new default to the next CAMERA_RESET. The
  // read-only flag in the attribute is what the host sees; whether writes are refused does not
  // change with it.
  table_[index].attribute = attribute;
  return true;
}

bool Camera::set_present(int index, bool present) {
  std::lock_guard<std::mutex> guard(lock_);
  if (index < 0 || index >= w::SYNC_TABLE_SELECT_MAX) return false;
  // Lasts until an option change rebuilds the table.
  table_[index].present = present;
  return true;
}

void Camera::flash_geometry(int32_t* page_size, int32_t* pages) {
  std::lock_guard<std::mutex> guard(lock_);
  if (page_size) *page_size = page_size_;
  if (pages) *pages = pages_;
}

bool Camera::flash_read(uint32_t address, void* out, uint32_t length) {
  std::lock_guard<std::mutex> guard(lock_);
  // The sum is made in 64 bits, since address 0xFFFFFFFF plus length 2 would wrap to 1 in 32 bits
  // and pass. The range may cross page borders.
  if (!out || static_cast<uint64_t>(address) + length > flash_.size()) return false;
  memcpy(out, flash_.data() + address, length);
  return true;
}

bool Camera::flash_write(uint32_t address, const void* data, uint32_t length) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!data || static_cast<uint64_t>(address) + length > flash_.size()) return false;
  // Goes straight to the flash, past the page buffer. A page loaded earlier keeps its old content,
  // and a later "tb s" would write that back.
  memcpy(flash_.data() + address, data, length);
  return true;
}

void Camera::flash_erase() {
  std::lock_guard<std::mutex> guard(lock_);
  // The page buffer is not erased with it.
  std::fill(flash_.begin(), flash_.end(), w::TAP_TABLE_ERASED);
}

}  // namespace kov_sim::older
