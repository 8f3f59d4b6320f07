// One simulated camera: its command channel, its parameters and its image stream. The VQ and Pelko
// families share all of it; they differ in a few parameters, their packet layout and their extras
// (column-balance tables, the "vstor" store).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <array>

#include "../src/bus.h"
#include "firmware.h"
#include "kov/platform.h"

namespace kov_sim::fw {

namespace {

// Firmware reply phrases by index.
const char* const kPhrases[] = {"Success",
                                "Command not found",
                                "Too many arguments",
                                "Not enough arguments",
                                "Invalid command",
                                "Duplicate command",
                                "Command missing in JSON structure",
                                "Initializing",
                                "Command option not supported",
                                "FPGA not programmed",
                                "Width must start even, end odd and be multiple of 4",
                                "Height and/or width out of range",
                                "Parameter out of range",
                                "Command locked",
                                "Camera Running",
                                "Roi and bin combination invalid",
                                "Image data sync failure"};
// Each value is the index of its text in kPhrases, so an entry added or moved there means
// renumbering here. Phrases without a name here are not used as refusals.
enum Phrase {
  kNotFound = 1,
  kTooMany = 2,
  kNotEnough = 3,
  kInvalid = 4,
  kInitializing = 7,
  kNotSupported = 8,
  kWidthRule = 10,
  kOutOfSensor = 11,
  kOutOfRange = 12,
  kLocked = 13,
  kRunning = 14,
  kRoiBin = 15,
};

// The leading "error" is what refused() looks for; get() and set() turn it into their result
// codes, so the two must change together.
std::string refuse(int phrase) { return std::string("error: ") + kPhrases[phrase]; }
bool refused(const std::string& reply) { return reply.compare(0, 5, "error") == 0; }

std::string num(int64_t v) { return std::to_string(v); }

// Runs of blanks and tabs count as one separator and give no empty words. A blank command
// therefore yields an empty list, which execute() and get() test before they read words[0].
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\t') ++j;
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

// Takes an optional minus and decimal digits, nothing else. At most 18 characters means at most
// 999,999,999,999,999,999, which fits in 64 bits, so strtoll cannot overflow. On failure *out
// keeps its old value.
bool parse_int(const std::string& s, int64_t* out) {
  if (s.empty() || s.size() > 18) return false;
  size_t i = s[0] == '-' ? 1 : 0;
  // A lone "-" has no digits.
  if (i == s.size()) return false;
  for (size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return false;
  *out = strtoll(s.c_str(), nullptr, 10);
  return true;
}

// Eight hex digits fill 32 bits exactly. Testing each character first keeps out the sign, the
// blanks and the "0x" that strtoul itself would accept.
bool parse_hex(const std::string& s, uint32_t* out) {
  if (s.empty() || s.size() > 8) return false;
  for (char c : s)
    if (!isxdigit(static_cast<unsigned char>(c))) return false;
  *out = static_cast<uint32_t>(strtoul(s.c_str(), nullptr, 16));
  return true;
}

// A letter, then letters, digits or underscores, 63 characters at most. With no blank in a name,
// the "name value" reply of vstor_command() always splits into two words.
bool is_name(const std::string& s) {
  if (s.empty() || s.size() > 63 || !isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

// Bitwise CRC-32, low bit first. The inversion on entry undoes the one on exit, so a result can be
// passed back in to go on with more data; prnu_command() starts with 0 and feeds one column at a
// time.
uint32_t crc32(uint32_t crc, const uint8_t* data, size_t n) {
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) {
    crc ^= data[i];
    // 0 - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Low byte first whatever the host's byte order: 0x00009090 goes out as 90 90 00 00.
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// Packs four characters so that put32() writes them in reading order. The array type takes only
// literals of four characters plus the terminator, which is why "KOV\0" spells out its fourth
// byte. Going through uint8_t stops a negative char from spreading its sign into the upper bytes.
uint32_t tag(const char (&text)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) | static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(text[3])) << 24;
}

// The Pelko cameras' parameter store: per serial, for the life of the process.
constexpr int kStoreSlots = 16;
// Until the first write sets `used`, the slot reads as "none 0".
struct StoreSlot {
  bool used = false;
  std::string name;
  int64_t value = 0;
};
// Guards store(), which the Camera objects share, so a camera's own lock_ is not enough.
// vstor_command() takes it with lock_ already held; taking the two in the other order could
// deadlock. The mutex is never freed, so it stays usable while the process shuts down.
std::mutex& store_lock() {
  static auto* lock = new std::mutex;
  return *lock;
}
// An entry appears, with all its slots unused, when a serial is first looked up. A Camera created
// later with the same serial finds the values written before.
std::map<std::string, std::array<StoreSlot, kStoreSlots>>& store() {
  static auto* map = new std::map<std::string, std::array<StoreSlot, kStoreSlots>>;
  return *map;
}

// Command log entries kept per camera; past this the oldest gives way to the newest.
constexpr size_t kLogCapacity = 65536;

// Tells the faults used up by a command from those used up by a frame. The range test relies on
// the kinds from REPLY_LATE to ID_DOT being numbered without a frame fault in between.
bool command_fault(int kind) {
  return (kind >= KOV_SIM_CAM_REPLY_LATE && kind <= KOV_SIM_CAM_ID_DOT) || kind == KOV_SIM_CAM_UNPLUG_COMMAND;
}
// The part of the command faults that strikes only the bare "id" command.
bool id_fault(int kind) { return kind >= KOV_SIM_CAM_ID_REFUSED && kind <= KOV_SIM_CAM_ID_DOT; }

}  // namespace

// Fills the two tables that execute() falls back on: a plain parameter added here can be read and
// described without further code. Starting values are not checked against their ranges. The family
// and the sensor kind set some of the ranges, and equal bounds leave a single permitted value.
Camera::Camera(int device, const Config& config) : device_(device), config_(config) {
  const bool vq = config.family == Family::Vq;
  const bool mono = config.kind == KOV_SIM_KIND_MONO;
  add_int("exp", 10000, 10, 3600000000LL);
  add_int("nframes", 0, 0, 65535);
  add_int("gain", 0, 0, vq ? 4 : 480);
  add_int("blklvl", 64, 0, 1023);
  // Anything but a mono VQ gets the range 1 to 1, so binning by 2 is out of range there. kGeometry
  // keeps the range in force for direct writes too.
  add_int("hbin", 1, 1, vq && mono ? 8 : 1, kIdleOnly | kGeometry);
  add_int("vbin", 1, 1, vq && mono ? 8 : 1, kIdleOnly | kGeometry);
  // A VQ takes 10 or 12; int_command() turns away the 11 that this range would let through.
  add_int("pixel_bit_depth", config.bits, 10, vq ? 12 : 10, kIdleOnly | kGeometry);
  add_int("pixel_size", 2, 2, 2, kReadOnly);
  add_int("pixel_width_nm", 3450, 3450, 3450, kReadOnly);
  add_int("pixel_height_nm", 3450, 3450, 3450, kReadOnly);
  add_int("pixel_clock_count_base", 1000000, 1000000, 1000000, kReadOnly);
  add_int("fps", config.fps, 1, 1000);
  add_int("readout_frequency", 0, 0, 1);
  add_int("taps", 1, 0, 2);
  add_int("NIR_boost", 0, 0, mono ? 1 : 0);
  add_int("cooling_mode", 0, 0, 1);
  // The blank in this name means no command word can match it. execute() leads
  // "hot_pixel_correction threshold 50" and the .min and .max queries of "hot_pixel_correction"
  // here.
  add_int("hot_pixel_correction threshold", 100, 0, 1023);
  add_int("frametime", 0, 0, 3600000000LL);  // the least frame time asked for; "frametime" answers the period
  add_int("num_calibration_lines", config.calibration_lines, 0, 64, kReadOnly | kIdleOnly | kGeometry);
  add_int("sfr", 30000, 1000, 1000000);  // thousandths of a frame per second
  // The kind serves directly as the second index, so it has to be 0, 1 or 2 in this order. A mono
  // VQ 2048 pixels wide becomes "VQ-M2048".
  static const char* const models[2][3] = {{"VQ-M", "VQ-C", "VQ-P"}, {"PK-M", "PK-C", "PK-P"}};
  words_["id"] = config.id;
  words_["sernum"] = config.serial;
  words_["model"] = std::string(models[vq ? 0 : 1][config.kind]) + std::to_string(config.width);
  words_["name"] = config.serial;
  words_["ver"] = vq ? "3.2.1" : "2.7.0";
  words_["statusled"] = "on";
  words_["tap_balance_enable"] = "off";
  words_["hot_pixel_correction"] = "off";
  words_["iosetup"] = "ts";
  words_["color"] = config.kind == KOV_SIM_KIND_BAYER ? "bayer" : config.kind == KOV_SIM_KIND_POLAR ? "none polar" : "mono";
  words_["color_filter_phase"] = config.kind == KOV_SIM_KIND_BAYER ? phase_word(config.kind, config.phase) : "not applicable";
  words_["polar_phase"] = config.kind == KOV_SIM_KIND_POLAR ? phase_word(config.kind, config.phase) : "not applicable";
  words_["default_white_balance_matrix"] = "1 0 0 0 1 0 0 0 1";
  words_["color_correction_matrix"] = "1.2 -0.1 -0.1 -0.1 1.2 -0.1 -0.1 -0.1 1.2";
  words_["output_color_space"] = "sRGB";
  // The region's corners are inclusive: a full width of 2048 ends at column 2047.
  x1_ = config.width - 1;
  y1_ = config.height - 1;
}

// The value goes in twice. The second copy stays as it is when the parameter is written, and
// description() reports it as the default.
void Camera::add_int(const char* name, int64_t value, int64_t min, int64_t max, uint32_t flags) {
  ints_[name] = IntParam{value, min, max, flags, value};
}

// An unknown name reads as 0 and adds no entry to the table.
int64_t Camera::value(const char* name) const {
  auto it = ints_.find(name);
  return it == ints_.end() ? 0 : it->second.value;
}

// A snapshot of the settings that shape a frame. draw() compares it field by field with the
// previous one, so a new field that affects the pixels has to be added to that comparison as well.
Geometry Camera::geometry() const {
  Geometry g;
  g.kind = config_.kind;
  g.phase = config_.phase;
  g.bits = static_cast<uint32_t>(value("pixel_bit_depth"));
  g.sensor_width = config_.width;
  g.sensor_height = config_.height;
  g.x0 = x0_;
  g.y0 = y0_;
  g.x1 = x1_;
  g.y1 = y1_;
  g.hbin = static_cast<uint32_t>(value("hbin"));
  g.vbin = static_cast<uint32_t>(value("vbin"));
  return g;
}

// 10 microseconds for each sensor row of the region, or 5 when readout_frequency is not zero: 1000
// rows take 10,000 or 5,000. Binning does not shorten it.
uint64_t Camera::readout_us() const {
  return static_cast<uint64_t>(y1_ - y0_ + 1) * (value("readout_frequency") ? 5 : 10);
}

// Values set directly may lie outside their ranges: negative ones count as 0, and the period stays
// below 2^40 microseconds (about 12 days), so that the stream's clock arithmetic cannot overflow.
uint64_t Camera::period_us() const {
  auto at_least_0 = [&](const char* name) { return static_cast<uint64_t>(std::max<int64_t>(value(name), 0)); };
  // The slowest of the limits sets the period. With exp 10000, 1000 rows and fps 30 the results
  // are 10,000, 10,000 and 33,333, so the period is 33,333; turning sfr on at 25000 raises it to
  // 40,000.
  uint64_t p = std::max<uint64_t>(at_least_0("exp"), readout_us());
  p = std::max<uint64_t>(p, 1000000 / std::max<uint64_t>(at_least_0("fps"), 1));
  p = std::max<uint64_t>(p, at_least_0("frametime"));
  if (sfr_on_) p = std::max<uint64_t>(p, 1000000000ull / std::max<uint64_t>(at_least_0("sfr"), 1));
  // The lower bound of 1 also keeps the division in advance() from dividing by zero.
  return std::clamp<uint64_t>(p, 1, 1ull << 40);
}

// Carries out what the locked code only noted down. Callers run it after releasing lock_, so a bus
// that calls back into the camera does not meet a mutex this thread still holds.
void Camera::act(const Actions& a) {
  if (a.unplug) Bus::get().unplug_later(device_);
  if (a.ready) kov_sim_endpoint_ready(device_, KOV_SIM_EP_ANY);
  if (a.wake) Bus::get().wake_at(device_, a.wake);
}

// ---- Model functions ----

int32_t Camera::out(int endpoint, const uint8_t* data, uint32_t length) {
  if (endpoint != kCommandOut) return KOV_SIM_STALL;
  // The command ends at the first zero byte or at the end of the transfer, so it may come with or
  // without a terminator or padding.
  const std::string command(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), length));
  Actions a;
  {
    std::lock_guard<std::mutex> guard(lock_);
    command_arrived(command, a);
  }
  act(a);
  // The whole transfer counts as taken even when the command is refused; the refusal travels in
  // the reply.
  return static_cast<int32_t>(length);
}

int32_t Camera::in(int endpoint, uint8_t* data, uint32_t capacity) {
  Actions a;
  int32_t n;
  {
    std::lock_guard<std::mutex> guard(lock_);
    const uint64_t now = kp_steady_ms();
    if (endpoint == kReplyIn) {
      n = send_reply(data, capacity, now, a);
    } else if (endpoint == kDataIn) {
      // Brings the queue up to date before it is looked at, so a host that reads late finds the
      // frames that fell due meanwhile, or loses those that did not fit.
      advance(now);
      if (stall_reads_ > 0) {
        // A stalled read leaves the current frame and the queue untouched, so the next good read
        // goes on where the last one ended.
        --stall_reads_;
        n = KOV_SIM_STALL;
      } else if (!frame_active_ && !start_frame(now)) {
        // With no frame to send, the bus is asked to come back when one falls due. next_due_ms()
        // gives 0 when the clock will bring none, and act() then sets no wake-up.
        a.wake = next_due_ms();
        n = KOV_SIM_NOT_READY;
      } else {
        n = send_packets(data, capacity, a);
      }
    } else {
      n = KOV_SIM_STALL;
    }
  }
  act(a);
  return n;
}

void Camera::detach(int endpoint) {
  if (endpoint != kCommandOut) return;  // the command channel's end is the camera's
  std::lock_guard<std::mutex> guard(lock_);
  // From here on plugged() is false and trigger() and fault() answer that there is no device.
  attached_ = false;
  armed_ = false;
  frame_active_ = false;
  queue_.clear();
  replies_.clear();
  // Swapping with an empty vector gives the memory back, which clear() would not do.
  std::vector<uint8_t>().swap(buffer_);
  std::vector<uint8_t>().swap(stream_);
  std::vector<uint16_t>().swap(pixels_);
  // pixels_ is gone, so draw() must not take it for the last frame's picture.
  cached_.valid = false;
}

bool Camera::plugged() {
  std::lock_guard<std::mutex> guard(lock_);
  return attached_;
}

// ---- Command channel ----

void Camera::command_arrived(const std::string& command, Actions& a) {
  const uint64_t now = kp_steady_ms();
  CameraFault f{};
  // The fault is picked before the command runs because an unplug has to keep the command from
  // taking effect. Under every other command fault the command is still carried out and only its
  // reply suffers.
  const bool faulted = take_command_fault(command, &f);
  Reply reply;
  bool send = true;
  if (faulted && f.kind == KOV_SIM_CAM_UNPLUG_COMMAND) {
    send = false;
    a.unplug = true;
  } else {
    reply.text = execute(command, false, a);
  }
  if (faulted) {
    switch (f.kind) {
      case KOV_SIM_CAM_REPLY_LATE: reply.due = now + f.value; break;
      case KOV_SIM_CAM_REPLY_NONE: send = false; break;
      case KOV_SIM_CAM_REPLY_UNTERMINATED: reply.unterminated = true; break;
      case KOV_SIM_CAM_ID_REFUSED: reply.text = refuse(kInitializing); break;
      case KOV_SIM_CAM_ID_EMPTY: reply.text.clear(); break;
      // A value of 0 stands for 300 characters; the length is capped so that the terminator still
      // fits.
      case KOV_SIM_CAM_ID_LONG: reply.text.assign(std::min<uint32_t>(f.value ? f.value : 300, kReplySize - 1), 'L'); break;
      // The comma goes in the middle: "AB1234" becomes "AB1,234". The dot below is placed the same
      // way.
      case KOV_SIM_CAM_ID_COMMA: reply.text.insert(reply.text.size() / 2, ","); break;
      case KOV_SIM_CAM_ID_DOT: reply.text.insert(reply.text.size() / 2, "."); break;
    }
  }
  // Leaves one byte of the reply packet for the terminating zero.
  if (reply.text.size() > kReplySize - 1) reply.text.resize(kReplySize - 1);
  if (log_.size() >= kLogCapacity) log_.pop_front();
  // The log gets the reply as the host will see it, after any fault, or an empty text when none is
  // sent.
  log_.push_back(LogLine{command, send ? reply.text : std::string(), send});
  if (!send) return;
  // A late reply needs its own wake-up only if it is first in line. Behind others, send_reply()
  // sets the wake-up once it reaches the front.
  if (reply.due > now && replies_.empty()) a.wake = reply.due;
  replies_.push_back(std::move(reply));
  a.ready = true;
}

// One read takes one reply, in the order of the commands, so a late reply also holds back the ones
// behind it. The reply is removed even if the buffer was too small for it, and what did not fit is
// lost.
int32_t Camera::send_reply(uint8_t* data, uint32_t capacity, uint64_t now, Actions& a) {
  if (replies_.empty() || capacity == 0) return KOV_SIM_NOT_READY;
  Reply& r = replies_.front();
  if (r.due > now) {
    a.wake = r.due;
    return KOV_SIM_NOT_READY;
  }
  const uint32_t n = std::min(capacity, kReplySize);
  if (r.unterminated) {
    // Filling with 'X' leaves no zero byte behind the text, and the text may use all n bytes.
    memset(data, 'X', n);
    memcpy(data, r.text.data(), std::min<size_t>(r.text.size(), n));
  } else {
    memset(data, 0, n);
    // Copying at most n - 1 bytes keeps the last zero in place; a one-byte read gets only the
    // terminator.
    memcpy(data, r.text.data(), std::min<size_t>(r.text.size(), n - 1));
  }
  replies_.pop_front();
  if (!replies_.empty() && replies_.front().due > now) a.wake = replies_.front().due;
  return static_cast<int32_t>(n);
}

// Searches from the newest fault to the oldest and uses up one count of the first that applies. An
// empty match fits any command. A match of "exp" fits "exp" and "exp 500", but not "exp.max" or
// "exposure".
bool Camera::take_command_fault(const std::string& command, CameraFault* out) {
  for (auto it = faults_.rbegin(); it != faults_.rend(); ++it) {
    if (!command_fault(it->kind) || it->remaining <= 0) continue;
    if (id_fault(it->kind)) {
      // Only the exact text "id" qualifies; "id.max" passes undisturbed.
      if (command != "id") continue;
    } else if (!it->match.empty() && command != it->match && command.compare(0, it->match.size() + 1, it->match + " ") != 0) {
      continue;
    }
    *out = *it;
    // A reverse iterator's base() points one element further on, so the element itself is
    // std::next(it).base(). The erase invalidates `it`, which is harmless only because the
    // function returns right after.
    if (--it->remaining == 0) faults_.erase(std::next(it).base());
    return true;
  }
  return false;
}

// Takes one fault of the given kind, newest first. The count is used up here, before the caller
// looks at `where`: a packet index beyond the frame spends the fault without changing anything.
bool Camera::take_frame_fault(int kind, CameraFault* out) {
  for (auto it = faults_.rbegin(); it != faults_.rend(); ++it) {
    if (it->kind != kind || it->remaining <= 0) continue;
    *out = *it;
    if (--it->remaining == 0) faults_.erase(std::next(it).base());
    return true;
  }
  return false;
}

// ---- Commands ----

std::string Camera::discover_list() const {
  // The override replaces only this text. execute() does not consult the list, so a command
  // missing from it can still be answered.
  if (discover_overridden_) return discover_override_;
  const bool vq = config_.family == Family::Vq;
  std::string s = "gain blklvl statusled eep sfr pixel_clock_count_base cooling_mode";
  s += vq ? " fps taps hot_pixel_correction" : " readout_frequency";
  if (config_.kind == KOV_SIM_KIND_MONO) s += " NIR_boost";
  if (config_.kind == KOV_SIM_KIND_BAYER) s += " color color_filter_phase default_white_balance_matrix color_correction_matrix output_color_space";
  if (config_.kind == KOV_SIM_KIND_POLAR) s += " color polar_phase";
  s += " id sernum model name ver exp frametime nframes roi image_width image_height pixel_bit_depth pixel_size";
  s += " pixel_width_nm pixel_height_nm sensor_readout_time hwtrig iosetup start stop arm";
  s += vq ? " hbin vbin tap_balance_enable prnu" : " num_calibration_lines vstor";
  return s;
}

// Bounds are given as they stand now, including any moved by a direct write, while the default
// stays the starting value. snprintf cuts the text at kReplySize, so a longer description would
// lose its closing braces.
std::string Camera::description(const std::string& name) const {
  char text[kReplySize];
  auto it = ints_.find(name);
  if (it != ints_.end()) {
    const IntParam& p = it->second;
    snprintf(text, sizeof text,
             "{\"%s\": {\"desc\": \"%s\",\"syntax\": \"%s [value]\",\"options\": [{\"value\": \"integer\"}],"
             "\"default\": %lld,\"flags\": \"%s\",\"min\": %lld,\"max\": %lld,\"response\": \"integer\"%s}}",
             name.c_str(), name.c_str(), name.c_str(), static_cast<long long>(p.initial),
             (p.flags & kReadOnly) ? "r" : "ws", static_cast<long long>(p.min), static_cast<long long>(p.max),
             name == "gain" ? ",\"table\": \"gain.table\"" : "");
  } else {
    snprintf(text, sizeof text, "{\"%s\": {\"desc\": \"%s\",\"syntax\": \"%s\",\"flags\": \"ws\",\"response\": \"text\"}}",
             name.c_str(), name.c_str(), name.c_str());
  }
  return text;
}

// Runs one command with lock_ held by the caller. `direct` marks a write from the control API,
// which may change read-only values and settings of a running camera. The order of the tests
// matters: names such as "sfr", "frametime" or "id" also sit in ints_ or words_, and their special
// handling has to come before the two general lookups at the end.
std::string Camera::execute(const std::string& command, bool direct, Actions& a) {
  advance(kp_steady_ms());  // frames due so far fall under the settings they were due with
  const std::vector<std::string> words = split(command);
  if (words.empty()) return refuse(kNotFound);
  std::string head = words[0], suffix;
  // Splits at the first dot: "exp.max" gives "exp" and "max". "exp." leaves an empty suffix and is
  // read as plain "exp".
  if (const size_t dot = head.find('.'); dot != std::string::npos) {
    suffix = head.substr(dot + 1);
    head.resize(dot);
  }
  const std::vector<std::string> args(words.begin() + 1, words.end());
  // The text after the command word, blanks inside kept (a name may hold blanks).
  std::string rest;
  // The inner search finds where the command word begins and the outer one finds the first
  // argument after it. The full words[0] is needed for the length, since head has lost its suffix
  // by now. For "name My camera" the rest is "My camera"; without arguments it stays empty.
  if (const size_t start = command.find_first_not_of(" \t", command.find_first_not_of(" \t") + words[0].size());
      start != std::string::npos)
    rest = command.substr(start);
  const bool vq = config_.family == Family::Vq;

  if (head == "arm" || head == "stop" || head == "start") {
    if (!suffix.empty()) return refuse(kNotSupported);
    if (!args.empty()) return refuse(kTooMany);
    // The control API can change settings but cannot arm, start or stop.
    if (direct) return refuse(kInvalid);
    return action(head, a);
  }
  if (head == "unlock") {
    if (args.empty()) return refuse(kNotEnough);
    if (args.size() > 1) return refuse(kTooMany);
    if (args[0] != "dl") return refuse(kNotSupported);
    // Opens the lock for one write of "name"; text_command() closes it again.
    unlocked_ = true;
    return "ok";
  }
  if (head == "discover") {
    if (!suffix.empty()) return suffix == "disc" ? description(head) : refuse(kNotSupported);
    // A direct write replaces the whole list, keeping the blanks as given. From the command
    // channel an argument is one too many.
    if (direct && !args.empty()) {
      discover_override_ = rest;
      discover_overridden_ = true;
    } else if (!args.empty()) {
      return refuse(kTooMany);
    }
    return discover_list();
  }
  if (head == "id" || head == "sernum" || head == "model" || head == "name" || head == "ver")
    return text_command(head, suffix, args, rest, direct);
  if (head == "roi") return roi_command(suffix, args, direct);
  if (head == "hwtrig") return trigger_command(suffix, args, direct);
  if (head == "sfr") return sfr_command(suffix, args, direct);
  if (head == "eep") return eep_command(suffix, args);
  // One command word serves two parameters: "on" and "off" belong to words_, while a first
  // argument of "threshold" is dropped and the rest goes to the integer parameter.
  if (head == "hot_pixel_correction" && !args.empty() && args[0] == "threshold")
    return int_command("hot_pixel_correction threshold", suffix, std::vector<std::string>(args.begin() + 1, args.end()),
                       direct);
  if (head == "hot_pixel_correction" && (suffix == "min" || suffix == "max"))
    return int_command("hot_pixel_correction threshold", suffix, args, direct);
  // Both sizes follow from the region and the binning, so they can be read but not set. The .max
  // answer is the full sensor, not the current region.
  if (head == "image_width" || head == "image_height") {
    const Geometry g = geometry();
    if (!args.empty()) return refuse(kNotSupported);
    if (suffix == "min") return num(kMinRoi);
    if (suffix == "max") return num(head == "image_width" ? config_.width : config_.height);
    if (suffix == "disc") return description(head);
    if (!suffix.empty()) return refuse(kNotSupported);
    return num(head == "image_width" ? g.width() : g.height());
  }
  // Answers the period in force, not the stored minimum. If the other limits give 33,333, then
  // "frametime 20000" is stored but answered with 33333.
  if (head == "frametime" && suffix.empty() && args.empty()) return num(static_cast<int64_t>(period_us()));
  if (head == "frametime" && suffix.empty()) {
    const std::string r = int_command(head, suffix, args, direct);
    return refused(r) ? r : num(static_cast<int64_t>(period_us()));
  }
  if (head == "sensor_readout_time") {
    if (!args.empty()) return refuse(kNotSupported);
    if (suffix == "disc") return description(head);
    if (!suffix.empty()) return refuse(kNotSupported);
    return num(static_cast<int64_t>(readout_us()));
  }
  if (head == "prnu" && vq && suffix.empty()) return prnu_command(args);
  if (head == "vstor" && !vq && suffix.empty()) return vstor_command(args);
  if (head == "gain" && suffix == "table") {
    if (!args.empty()) return refuse(kTooMany);
    if (!vq) return "not applicable";
    std::string table;
    // One entry for each gain step, 60 apart: a maximum of 4 gives "0 60 120 180 240". The limit
    // of 100 matters because a direct write to gain.max can raise the maximum.
    for (int64_t i = 0; i <= ints_["gain"].max && i < 100; ++i) table += (i ? " " : "") + num(i * 60);
    return table;
  }
  if (words_.count(head)) return word_command(head, suffix, args, direct);
  if (ints_.count(head)) return int_command(head, suffix, args, direct);
  return refuse(kNotFound);
}

// "start" begins a burst only when the camera is armed, not waiting for a hardware trigger and
// done with the previous burst. Otherwise it changes nothing and still answers "ok".
std::string Camera::action(const std::string& word, Actions& a) {
  const uint64_t now = kp_steady_ms();
  if (word == "arm") {
    arm(now);
  } else if (word == "stop") {
    stop();
  } else if (armed_ && hwtrig_mode_ == 0 && burst_left_ == 0) {  // "start": a software trigger
    start_burst(now);
  }
  // Signals the endpoints so that a waiting read is tried again under the new state.
  a.ready = true;
  return "ok";
}

std::string Camera::int_command(const std::string& name, const std::string& suffix, const std::vector<std::string>& args,
                                bool direct) {
  // The subscript would create an entry for an unknown name, so callers pass only names that the
  // constructor has added.
  IntParam& p = ints_[name];
  if (suffix == "min" || suffix == "max") {
    // Direct writes can move a bound. The current value is not checked against the new one.
    int64_t& bound = suffix == "min" ? p.min : p.max;
    if (!args.empty()) {
      int64_t v;
      if (!direct) return refuse(kTooMany);
      if (args.size() > 1 || !parse_int(args[0], &v)) return refuse(kInvalid);
      bound = v;
    }
    return num(bound);
  }
  if (suffix == "disc") return description(name);
  if (!suffix.empty()) return refuse(kNotSupported);
  if (args.empty()) return num(p.value);
  if (args.size() > 1) return refuse(kTooMany);
  int64_t v;
  if (!parse_int(args[0], &v)) return refuse(kInvalid);
  if ((p.flags & kReadOnly) && !direct) return refuse(kNotSupported);
  if ((p.flags & kIdleOnly) && armed_ && !direct) return refuse(kRunning);
  // Direct writes skip the range except for geometry parameters, because those set buffer sizes
  // and pixel packing. An exp of -5 can be stored this way, and period_us() counts it as 0.
  if ((!direct || (p.flags & kGeometry)) && (v < p.min || v > p.max)) return refuse(kOutOfRange);
  if (name == "pixel_bit_depth" && v != 10 && v != 12) return refuse(kOutOfRange);
  if (name == "hbin" || name == "vbin") {
    // The new factor is tried together with the other axis's current one; a refusal leaves both as
    // they were.
    const std::string why = check_geometry(x0_, y0_, x1_, y1_, name == "hbin" ? v : value("hbin"),
                                           name == "vbin" ? v : value("vbin"));
    if (!why.empty()) return why;
  }
  p.value = v;
  return num(p.value);
}

// The three switches can be written by anyone but take only "on" or "off". The other words are
// changed by direct writes alone, and their arguments are joined with single blanks, so longer
// gaps between words are not kept.
std::string Camera::word_command(const std::string& name, const std::string& suffix, const std::vector<std::string>& args,
                                 bool direct) {
  if (suffix == "disc") return description(name);
  if (!suffix.empty()) return refuse(kNotSupported);
  std::string& v = words_[name];
  if (args.empty()) return v;
  const bool on_off = name == "statusled" || name == "tap_balance_enable" || name == "hot_pixel_correction";
  if (on_off) {
    if (args.size() > 1) return refuse(kTooMany);
    if (args[0] != "on" && args[0] != "off") return refuse(kNotSupported);
    v = args[0];
    return v;
  }
  if (!direct) return refuse(kNotSupported);
  v.clear();
  for (size_t i = 0; i < args.size(); ++i) v += (i ? " " : "") + args[i];
  return v;
}

// Stores the text after the command word as it came, inner blanks included. The host may write
// only "name", and only after an unlock; direct writes need none.
std::string Camera::text_command(const std::string& name, const std::string& suffix, const std::vector<std::string>& args,
                                 const std::string& rest, bool direct) {
  const size_t longest = name == "sernum" ? 64 : name == "id" ? 127 : 32;
  if (suffix == "min") return args.empty() ? "1" : refuse(kTooMany);
  if (suffix == "max") return args.empty() ? num(static_cast<int64_t>(longest)) : refuse(kTooMany);
  if (suffix == "disc") return description(name);
  if (!suffix.empty()) return refuse(kNotSupported);
  std::string& v = words_[name];
  if (args.empty()) return v;
  if (name != "name" && !direct) return refuse(kNotSupported);
  if (name == "name" && !direct && !unlocked_) return refuse(kLocked);
  if (rest.size() > longest) return refuse(kOutOfRange);
  // Comes after the length test, so a name that is too long does not spend the unlock and can be
  // corrected and sent again. A direct write closes the lock too.
  if (name == "name") unlocked_ = false;  // one unlock, one write
  v = rest;
  return v;
}

// Returns an empty text when the region and the binning fit together, otherwise the first refusal
// that applies. The order of the tests therefore decides which phrase the host sees.
std::string Camera::check_geometry(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, int64_t hbin, int64_t vbin) const {
  // Has to come first: once x1 >= x0 and y1 >= y0 are known, the unsigned differences below cannot
  // wrap around.
  if (x1 >= config_.width || y1 >= config_.height || x1 < x0 || y1 < y0) return refuse(kOutOfSensor);
  const uint32_t w = x1 - x0 + 1, h = y1 - y0 + 1;
  if (w < kMinRoi || h < kMinRoi) return refuse(kOutOfSensor);
  // Columns 0 to 639 pass with a width of 640. Columns 2 to 639 are refused, as 638 is not a
  // multiple of 4.
  if (x0 % 2 || x1 % 2 == 0 || w % 4) return refuse(kWidthRule);
  if (y0 % 2 || y1 % 2 == 0) return refuse(kOutOfSensor);
  if (hbin < 1 || vbin < 1) return refuse(kOutOfRange);
  const int64_t bw = w / hbin, bh = h / vbin;
  // The packers work on groups of four pixels, so the binned width has to be a multiple of 4 as
  // well. A width of 640 binned by 8 gives 80 and passes; 656 gives 82 and is refused.
  if (bw < 4 || bw % 4 || bh < 1) return refuse(kRoiBin);
  return "";
}

std::string Camera::roi_command(const std::string& suffix, const std::vector<std::string>& args, bool direct) {
  char text[96];
  if (suffix == "min" || suffix == "max") {
    if (!args.empty()) return refuse(kTooMany);
    if (suffix == "min") snprintf(text, sizeof text, "0 0 %u %u", kMinRoi - 1, kMinRoi - 1);
    else snprintf(text, sizeof text, "0 0 %u %u", config_.width - 1, config_.height - 1);
    return text;
  }
  if (suffix == "disc") return description("roi");
  if (!suffix.empty()) return refuse(kNotSupported);
  if (!args.empty()) {
    if (args.size() < 4) return refuse(kNotEnough);
    if (args.size() > 4) return refuse(kTooMany);
    int64_t v[4];
    for (int i = 0; i < 4; ++i)
      if (!parse_int(args[i], &v[i])) return refuse(kInvalid);
    // Tested at 64 bits, before the casts below could turn a negative or huge number into a
    // plausible coordinate.
    for (int64_t x : v)
      if (x < 0 || x >= kMaxSide) return refuse(kOutOfSensor);
    if (armed_ && !direct) return refuse(kRunning);
    const std::string why = check_geometry(static_cast<uint32_t>(v[0]), static_cast<uint32_t>(v[1]),
                                           static_cast<uint32_t>(v[2]), static_cast<uint32_t>(v[3]), value("hbin"),
                                           value("vbin"));
    if (!why.empty()) return why;
    // The corners change only after all the checks have passed, so a refused command leaves the
    // old region whole. After a direct write to a running camera the current frame goes out as
    // built and the next one has the new size.
    x0_ = static_cast<uint32_t>(v[0]);
    y0_ = static_cast<uint32_t>(v[1]);
    x1_ = static_cast<uint32_t>(v[2]);
    y1_ = static_cast<uint32_t>(v[3]);
  }
  snprintf(text, sizeof text, "%u %u %u %u", x0_, y0_, x1_, y1_);
  return text;
}

std::string Camera::trigger_command(const std::string& suffix, const std::vector<std::string>& args, bool direct) {
  // The position in this list is the value of hwtrig_mode_: other code tests for 0, 1 and 2 by
  // number, so the order is fixed.
  static const char* const modes[] = {"none", "std", "bulb"};
  if (suffix == "disc") return description("hwtrig");
  if (!suffix.empty()) return refuse(kNotSupported);
  if (!args.empty()) {
    if (args.size() > 2) return refuse(kTooMany);
    int mode = -1;
    for (int i = 0; i < 3; ++i)
      if (args[0] == modes[i]) mode = i;
    if (mode < 0 || (args.size() == 2 && args[1] != "hi" && args[1] != "lo")) return refuse(kNotSupported);
    if (armed_ && !direct) return refuse(kRunning);
    hwtrig_mode_ = mode;
    // Without a second word the polarity stays: "hwtrig std" after "hwtrig bulb lo" answers "std
    // lo".
    if (args.size() == 2) trigger_low_ = args[1] == "lo";
  }
  return std::string(modes[hwtrig_mode_]) + (trigger_low_ ? " lo" : " hi");
}

// Takes a switch word and a number in either order, as in "on 25000" or "25000 off", or just one
// of them. Both are gathered in locals first, so an error in the second word leaves the first
// without effect.
std::string Camera::sfr_command(const std::string& suffix, const std::vector<std::string>& args, bool direct) {
  if (!suffix.empty()) return int_command("sfr", suffix, args, direct);
  if (args.size() > 2) return refuse(kTooMany);
  bool on = sfr_on_;
  int64_t v = value("sfr");
  for (const std::string& arg : args) {
    if (arg == "on" || arg == "off") {
      on = arg == "on";
    } else if (!parse_int(arg, &v)) {
      return refuse(kInvalid);
    } else if (!direct && (v < ints_["sfr"].min || v > ints_["sfr"].max)) {
      return refuse(kOutOfRange);
    }
  }
  sfr_on_ = on;
  ints_["sfr"].value = v;
  return std::string(on ? "on " : "off ") + num(v);
}

std::string Camera::eep_command(const std::string& suffix, const std::vector<std::string>& args) {
  if (suffix == "disc") return description("eep");
  if (!suffix.empty()) return refuse(kNotSupported);
  if (args.size() > 1) return refuse(kTooMany);
  if (args.size() == 1) {
    if (args[0] != "on" && args[0] != "off") return refuse(kNotSupported);
    eep_on_ = args[0] == "on";
  }
  if (!eep_on_) return "off";
  // Bulb mode is reported ahead of the armed state, so the answer is the same whether or not the
  // camera is armed.
  if (hwtrig_mode_ == 2) return "on bulb";
  return armed_ ? "on active" : "on inactive";
}

std::string Camera::prnu_command(const std::vector<std::string>& args) {
  const int64_t gains = ints_["gain"].max;
  if (args.empty()) return refuse(kNotEnough);
  if (args[0] == "crc") {
    if (args.size() != 2) return refuse(args.size() < 2 ? kNotEnough : kTooMany);
    // One running checksum over the raw float bytes, gain by gain and within each gain from column
    // 0 up. A host has to go through its table in the same order to get the same number.
    uint32_t crc = 0;
    for (int64_t g = 0; g <= gains && g <= 4; ++g)
      for (uint32_t c = 0; c < config_.width; ++c) {
        const float f = column_factor(static_cast<int>(g), c);
        uint8_t bytes[4];
        memcpy(bytes, &f, 4);
        crc = crc32(crc, bytes, 4);
      }
    return num(crc);
  }
  if (args[0] != "r") return refuse(kNotSupported);
  if (args.size() != 4) return refuse(args.size() < 4 ? kNotEnough : kTooMany);
  uint32_t g, first, bytes;
  // These arguments are hexadecimal: "prnu r 1 10 8" asks for gain 1, from column 16, 8 bytes,
  // which is columns 16 and 17.
  if (!parse_hex(args[1], &g) || !parse_hex(args[2], &first) || !parse_hex(args[3], &bytes)) return refuse(kInvalid);
  const uint32_t columns = bytes / 4;
  // Comparing with width - first avoids the sum first + columns, which could wrap; the test of
  // `first` before it keeps that difference from going below zero.
  if (g > gains || g > 4 || bytes % 4 || columns == 0 || columns > 64 || first >= config_.width ||
      columns > config_.width - first)
    return refuse(kOutOfRange);
  std::string out;
  char hex[9];
  for (uint32_t c = first; c < first + columns; ++c) {
    const float f = column_factor(static_cast<int>(g), c);
    uint8_t b[4];
    memcpy(b, &f, 4);
    // The bytes appear in memory order, so on a little-endian host 1.0 reads "0000803F".
    snprintf(hex, sizeof hex, "%02X%02X%02X%02X", b[0], b[1], b[2], b[3]);
    out += hex;
  }
  return out;
}

std::string Camera::vstor_command(const std::vector<std::string>& args) {
  if (args.empty()) return refuse(kNotEnough);
  // One argument reads a slot and three write it; two are refused as too few.
  if (args.size() != 1 && args.size() != 3) return refuse(args.size() < 3 ? kNotEnough : kTooMany);
  int64_t slot, v = 0;
  if (!parse_int(args[0], &slot) || (args.size() == 3 && (!is_name(args[1]) || !parse_int(args[2], &v))))
    return refuse(kInvalid);
  // Values are parsed at 64 bits but have to fit a signed 32-bit integer.
  if (slot < 0 || slot >= kStoreSlots || v < INT32_MIN || v > INT32_MAX) return refuse(kOutOfRange);
  std::lock_guard<std::mutex> guard(store_lock());
  StoreSlot& s = store()[config_.serial][static_cast<size_t>(slot)];
  if (args.size() == 3) {
    s.used = true;
    s.name = args[1];
    s.value = v;
  }
  return s.used ? s.name + " " + num(s.value) : "none 0";
}

// ---- Stream ----

void Camera::arm(uint64_t now) {
  armed_ = true;
  // Frame timestamps count from this moment, and the frame numbers start again at 0.
  arm_us_ = now * 1000;
  frame_counter_ = 0;
  queue_.clear();
  frame_active_ = false;
  early_next_ = false;
  // -1 stands for no unplug, because 0 is a valid packet index.
  unplug_after_ = -1;
  burst_left_ = 0;
  bulb_open_ = false;
  // In the trigger modes the camera stays armed without a burst until trigger() reports a pulse.
  if (hwtrig_mode_ == 0) start_burst(now);
}

void Camera::stop() {
  // Ends the stream at once: queued frames and the unsent packets of the current one are
  // discarded. The totals of dropped and sent frames carry on into the next run.
  armed_ = false;
  burst_left_ = 0;
  queue_.clear();
  frame_active_ = false;
  early_next_ = false;
  bulb_open_ = false;
}

void Camera::start_burst(uint64_t now) {
  const int64_t n = value("nframes");
  // burst_left_ is the number of frames still to come, 0 for no burst and negative for one without
  // end.
  burst_left_ = n == 0 ? -1 : n;
  // The start counts as the previous frame's time, so the first frame falls due one full period
  // later.
  last_us_ = now * 1000;
}

// Frames fall due one period after another from the burst's start; each goes to the queue, or is
// dropped when the queue is full.
void Camera::advance(uint64_t now) {
  // At free rate no frame waits for the clock; start_frame() makes them as they are read and
  // counts the burst down itself.
  if (!armed_ || burst_left_ == 0 || config_.free_rate) return;
  const uint64_t now_us = now * 1000, period = period_us();
  if (now_us < last_us_ + period) return;
  // Several frames may be due at once. With last_us_ 0, a period of 10,000 and now at 35 ms, n is
  // 3, for the times 10,000, 20,000 and 30,000.
  uint64_t n = (now_us - last_us_) / period;
  if (burst_left_ > 0) n = std::min<uint64_t>(n, static_cast<uint64_t>(burst_left_));
  const uint64_t first = last_us_ + period - arm_us_;
  // Moves on by whole periods instead of to the present, so the 5,000 microseconds left over in
  // that example count toward the next frame and the rate does not drift.
  last_us_ += n * period;
  if (burst_left_ > 0) burst_left_ -= static_cast<int64_t>(n);
  // set() can lower queue_frames_ below the number already waiting; the comparison keeps the
  // unsigned subtraction from wrapping.
  const uint64_t room = queue_.size() < queue_frames_ ? queue_frames_ - queue_.size() : 0;
  const uint64_t kept = std::min(n, room);
  for (uint64_t i = 0; i < kept; ++i) queue_.push_back(Slot{frame_counter_++, first + i * period});
  dropped_ += n - kept;
  // Dropped frames still use up numbers. If five are due and two fit, the next frame's number is
  // three higher than it would be without loss, which shows the host the gap.
  frame_counter_ += static_cast<uint32_t>(n - kept);
}

uint64_t Camera::next_due_ms() const {
  if (!armed_ || burst_left_ == 0 || config_.free_rate) return 0;
  // Rounded up to the next millisecond so that the wake-up does not come before the frame is due:
  // 33,333 microseconds gives 34.
  return (last_us_ + period_us() + 999) / 1000;
}

bool Camera::start_frame(uint64_t now) {
  Slot slot{};
  // The frame after one cut short comes first, made on the spot and stamped with the present time,
  // ahead of frames already in the queue.
  if (early_next_) {
    early_next_ = false;
    slot = Slot{frame_counter_++, now * 1000 - arm_us_};
  } else if (!queue_.empty()) {
    slot = queue_.front();
    queue_.pop_front();
  } else if (armed_ && config_.free_rate && burst_left_ != 0) {
    // An endless burst is negative and is not counted down.
    if (burst_left_ > 0) --burst_left_;
    slot = Slot{frame_counter_++, now * 1000 - arm_us_};
  } else {
    return false;
  }
  build_frame(slot.frame_count, slot.timestamp_us);
  return true;
}

void Camera::build_frame(uint32_t frame_count, uint64_t timestamp_us) {
  if (config_.family == Family::Vq)
    build_vq(frame_count);
  else
    build_pelko(frame_count, timestamp_us);
  // Needs the finished packets and their list. The faults that change the tag list or the packet
  // count are taken earlier, during the build.
  apply_frame_faults();
  next_packet_ = 0;
  frame_active_ = true;
}

namespace {

// Writes n bytes of a VQ frame's stream at stream position `at` into its packets: packet i carries the
// stream bytes from i x 16,380 on after its 4-byte lead.
void put_stream(uint8_t* packets, size_t at, const uint8_t* bytes, size_t n) {
  while (n) {
    // A piece may run across packets. With 8 bytes at position 16,376, the first 4 end packet 0
    // and the other 4 follow the lead of packet 1.
    const size_t packet = at / kVqPayload, within = at % kVqPayload;
    const size_t k = std::min<size_t>(n, kVqPayload - within);
    memcpy(packets + packet * kPacketSize + 4 + within, bytes, k);
    at += k;
    bytes += k;
    n -= k;
  }
}

}  // namespace

// Header packet: the word 0x00009090, the tag list, the first pixel bytes; then data packets with a lead
// of 0x9090 and the packet number, each carrying the next 16,380 stream bytes. The stream is written
// straight into the packets. The packets of the last frame stay: a frame in the same layout rewrites only
// the leads, the tag list and the columns where the bar was and is.
void Camera::build_vq(uint32_t frame_count) {
  const Geometry g = geometry();
  const size_t w = g.width(), n = w * g.height();
  const bool packed = config_.packed;
  // Eight pixels take 16 bytes unpacked, 12 bytes packed at 12 bits and 10 bytes packed at 10
  // bits. The width is a multiple of 4, so the divisions leave no remainder.
  const size_t pixel_bytes = !packed ? n * 2 : g.bits == 12 ? n / 2 * 3 : n / 4 * 5;
  CameraFault f{};
  const bool no_endt = take_frame_fault(KOV_SIM_CAM_LIST_NO_ENDT, &f);
  // Without the closing pair the list is 8 bytes shorter and the pixels move up by as much.
  const int pairs = no_endt ? kTagListPairs - 1 : kTagListPairs;
  uint32_t ioff = static_cast<uint32_t>(pairs);
  // Only the number in the IOFF entry changes; the pixels stay where the list really ends.
  if (take_frame_fault(KOV_SIM_CAM_LIST_IOFF, &f)) ioff = f.value;
  const size_t list_bytes = static_cast<size_t>(pairs) * 8;
  const size_t stream_bytes = list_bytes + pixel_bytes;
  size_t count = (stream_bytes + kVqPayload - 1) / kVqPayload;
  // The extra packets carry a lead and zeros. A value of 0 adds one.
  if (take_frame_fault(KOV_SIM_CAM_FRAME_LARGE, &f)) count += f.value ? f.value : 1;
  std::vector<Columns> changed;
  bool partly = draw(g, frame_count, 0, list_bytes, &changed);
  // Another packet count means the old packets cannot be reused. pixels_ is complete either way,
  // so packing everything again gives the right frame.
  if (buffer_.size() != count * kPacketSize) partly = false;
  if (!partly) buffer_.assign(count * kPacketSize, 0);  // what no stream byte covers stays zero
  uint8_t* packets = buffer_.data();

  uint8_t list[kTagListPairs * 8];
  // Only the first `pairs` entries are written, so ENDT has to stay last for the fault above to
  // leave it out. IFMT holds the packed flag in its low byte and the bit depth above it: 0x0C01 is
  // packed 12-bit.
  const uint32_t entries[kTagListPairs][2] = {{tag("KOV\0"), 0},
                                              {tag("FCNT"), frame_count},
                                              {tag("IFMT"), (packed ? 1u : 0u) | g.bits << 8},
                                              {tag("IWID"), g.width()},
                                              {tag("IHEI"), g.height()},
                                              {tag("IOFF"), ioff},
                                              {tag("ENDT"), 0}};
  for (int i = 0; i < pairs; ++i) {
    put32(list + 8 * i, entries[i][0]);
    put32(list + 8 * i + 4, entries[i][1]);
  }
  put_stream(packets, 0, list, list_bytes);
  // Pixels from index `from` on, `count` of them, in the stream's format; the stream has its pixels
  // row after row, and a row starts a whole group of four (its width is a multiple of 4).
  std::vector<uint8_t> scratch;
  // `from` and `pixels` have to be multiples of 4; otherwise the byte position would fall inside a
  // packed group.
  auto pack = [&](size_t from, size_t pixels) {
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "16-bit pixels go out little-endian");
    if (!packed) {
      put_stream(packets, list_bytes + from * 2, reinterpret_cast<const uint8_t*>(pixels_.data() + from), pixels * 2);
    } else if (g.bits == 12) {
      scratch.resize(pixels / 2 * 3);
      pack_vq12(pixels_.data() + from, pixels, scratch.data());
      put_stream(packets, list_bytes + from / 2 * 3, scratch.data(), scratch.size());
    } else {
      scratch.resize(pixels / 4 * 5);
      pack_vq10(pixels_.data() + from, pixels, scratch.data());
      put_stream(packets, list_bytes + from / 4 * 5, scratch.data(), scratch.size());
    }
  };
  if (!partly) {
    for (size_t r = 0; r < g.height(); ++r) pack(r * w, w);
  } else {
    for (const Columns& c : changed) {
      // Widens the changed columns to whole groups of four: 5 up to 10 becomes 4 up to 12.
      const size_t a = c.from & ~3u, b = (c.to + 3) & ~3u;
      for (size_t r = 0; r < g.height(); ++r) pack(r * w + a, b - a);
    }
  }
  packets_.clear();
  for (size_t i = 0; i < count; ++i) {
    // Data packets count 1 to 65535 and then start again at 1, so 0 does not occur. Every lead is
    // written anew for each frame, since a marker fault may have overwritten one in the frame
    // before.
    put32(packets + i * kPacketSize, i == 0 ? kVqHeaderWord : (static_cast<uint32_t>((i - 1) % 65535 + 1) << 16) | kMarker);
    packets_.push_back(Span{i * kPacketSize, kPacketSize});
  }
}

// Brings pixels_ to the given frame and returns whether the old picture could be kept. If so,
// `changed` lists the columns drawn again, and it is empty when the frame number is the same. If
// not, everything was drawn and the caller has to pack it all.
bool Camera::draw(const Geometry& g, uint32_t frame_count, uint32_t calibration_lines, size_t stream_offset,
                  std::vector<Columns>* changed) {
  const size_t w = g.width();
  const size_t size = (static_cast<size_t>(calibration_lines) + g.height()) * w;
  const Cached& c = cached_;
  // The stream offset and the packed flag do not alter the pixels, but they move the bytes in the
  // packets, so a change of either rules out a partial update.
  const bool same = c.valid && c.calibration_lines == calibration_lines && c.g.kind == g.kind && c.g.phase == g.phase &&
                    c.g.bits == g.bits && c.g.x0 == g.x0 && c.g.y0 == g.y0 && c.g.x1 == g.x1 && c.g.y1 == g.y1 &&
                    c.g.hbin == g.hbin && c.g.vbin == g.vbin && c.stream_offset == stream_offset &&
                    c.packed == config_.packed && pixels_.size() == size;
  uint16_t* image = pixels_.data() + calibration_lines * w;
  changed->clear();
  if (same) {
    if (c.frame_count != frame_count) {
      // Both column ranges are drawn for the new frame: the old one to restore what the bar
      // covered, the new one to show the bar.
      for (uint32_t frame : {c.frame_count, frame_count}) {
        Columns cols{};
        bar_columns(g, frame, &cols.from, &cols.to);
        if (cols.from < cols.to) {
          render_columns(g, frame_count, cols.from, cols.to, image);
          changed->push_back(cols);
        }
      }
    }
  } else {
    pixels_.resize(size);
    render_calibration(g, calibration_lines, pixels_.data());
    render(g, frame_count, pixels_.data() + calibration_lines * w);
  }
  cached_ = Cached{true, g, frame_count, calibration_lines, stream_offset, config_.packed};
  return same;
}

// Packets with a 16-byte header; the data are the calibration lines, then the image lines, each packed
// and padded.
void Camera::build_pelko(uint32_t frame_count, uint64_t timestamp_us) {
  const Geometry g = geometry();
  const uint32_t w = g.width(), h = g.height();
  const uint32_t calib = static_cast<uint32_t>(value("num_calibration_lines"));
  // Four pixels take 5 bytes, so a line of 640 has 800 bytes before its pad.
  const uint32_t line_bytes = w * 10 / 8, line = line_bytes + pelko_line_pad(w);
  const size_t lines = static_cast<size_t>(calib) + h;
  std::vector<Columns> changed;
  const bool partly = draw(g, frame_count, calib, 0, &changed);
  // With an unchanged layout the size is the same and the old bytes stay, which the partial update
  // below depends on.
  stream_.resize(lines * line);
  if (!partly) {
    for (size_t l = 0; l < lines; ++l) {
      pack_pelko10(pixels_.data() + l * w, w, stream_.data() + l * line);
      memset(stream_.data() + l * line + line_bytes, 0, line - line_bytes);  // the line's pad
    }
  } else {
    for (const Columns& c : changed) {
      const uint32_t a = c.from & ~3u, b = (c.to + 3) & ~3u;
      // Starts below the calibration lines, because draw() redraws only image lines in a partial
      // update.
      for (size_t l = calib; l < lines; ++l) pack_pelko10(pixels_.data() + l * w + a, b - a, stream_.data() + l * line + a / 4 * 5);
    }
  }
  size_t count = (stream_.size() + kPelkoPayload - 1) / kPelkoPayload;
  CameraFault f{};
  if (take_frame_fault(KOV_SIM_CAM_FRAME_LARGE, &f)) count += f.value ? f.value : 1;
  buffer_.resize(count * kPacketSize);
  packets_.clear();
  for (size_t i = 0; i < count; ++i) {
    uint8_t* p = buffer_.data() + i * kPacketSize;
    put16(p, kMarker);
    // The low 15 bits number the packets from 0 and the top bit marks the last one: three packets
    // carry 0x0000, 0x0001 and 0x8002.
    put16(p + 2, static_cast<uint16_t>((i & 0x7FFF) | (i + 1 == count ? 0x8000 : 0)));
    put32(p + 4, frame_count);
    put32(p + 8, static_cast<uint32_t>(timestamp_us));
    put32(p + 12, static_cast<uint32_t>(timestamp_us >> 32));
    // Packets added by the FRAME_LARGE fault lie past the end of the stream; the minimum gives
    // them no data, only zeros.
    const size_t from = std::min(i * kPelkoPayload, stream_.size());
    const size_t n_bytes = std::min<size_t>(kPelkoPayload, stream_.size() - from);
    memcpy(p + kPelkoHeader, stream_.data() + from, n_bytes);
    // buffer_ may still hold an earlier frame, so the unused tail has to be cleared.
    memset(p + kPelkoHeader + n_bytes, 0, kPelkoPayload - n_bytes);
    packets_.push_back(Span{i * kPacketSize, kPacketSize});
  }
}

// Packet faults of this frame. Byte changes first, then changes of the packet list, each by the index
// of the packet as built.
void Camera::apply_frame_faults() {
  CameraFault f{};
  const size_t count = packets_.size();
  auto at = [&](uint32_t where) { return buffer_.data() + packets_[where].offset; };
  if (take_frame_fault(KOV_SIM_CAM_PACKET_MARKER, &f) && f.where < count) {
    at(f.where)[0] = 0x91;
    at(f.where)[1] = 0x91;
  }
  const bool pelko = config_.family == Family::Pelko;
  if (pelko && take_frame_fault(KOV_SIM_CAM_PACKET_SEQUENCE, &f) && f.where < count) {
    uint8_t* p = at(f.where);
    // Keeps the end mark while the number goes up by one, so that only the sequence is wrong.
    const uint16_t last = p[3] & 0x80 ? 0x8000 : 0;
    put16(p + 2, static_cast<uint16_t>(((f.where + 1) & 0x7FFF) | last));
  }
  // The sequence word is little-endian, so its top bit, the end mark, sits in byte 3 of the
  // packet.
  if (pelko && take_frame_fault(KOV_SIM_CAM_PACKET_NO_LAST, &f)) at(static_cast<uint32_t>(count - 1))[3] &= 0x7F;
  if (take_frame_fault(KOV_SIM_CAM_PACKET_SHORT, &f) && f.where < count)
    packets_[f.where].length = std::min<uint32_t>(f.value ? f.value : 512, kPacketSize);
  if (take_frame_fault(KOV_SIM_CAM_UNPLUG_FRAME, &f)) unplug_after_ = f.where;
  if (take_frame_fault(KOV_SIM_CAM_PACKET_DUPLICATE, &f) && f.where < count)
    packets_.insert(packets_.begin() + f.where + 1, packets_[f.where]);
  if (take_frame_fault(KOV_SIM_CAM_PACKET_ORDER, &f) && f.where + 1 < packets_.size())
    std::swap(packets_[f.where], packets_[f.where + 1]);
  if (take_frame_fault(KOV_SIM_CAM_PACKET_LOST, &f) && f.where < packets_.size()) packets_.erase(packets_.begin() + f.where);
  if (take_frame_fault(KOV_SIM_CAM_PACKET_EARLY, &f) && f.where + 1 < packets_.size()) {
    // Cuts the frame off after packet `where`; the flag then makes start_frame() begin another
    // frame without waiting for the clock.
    packets_.resize(f.where + 1);
    early_next_ = true;
  }
}

// Whole packets while they fit (a read shorter than a packet takes its first bytes); a short packet
// ends the read, as on a bulk endpoint.
int32_t Camera::send_packets(uint8_t* data, uint32_t capacity, Actions& a) {
  uint32_t written = 0;
  while (frame_active_ && next_packet_ < packets_.size()) {
    const Span s = packets_[next_packet_];
    // A packet that does not fit behind others waits for the next read. The first packet of a read
    // is always taken, and if the buffer is smaller, the rest of that packet is lost.
    if (written && s.length > capacity - written) break;
    const uint32_t n = std::min(s.length, capacity - written);
    memcpy(data + written, buffer_.data() + s.offset, n);
    written += n;
    // The packet at this position still reaches the host; the camera goes away right after it.
    if (unplug_after_ >= 0 && next_packet_ == static_cast<size_t>(unplug_after_)) {
      a.unplug = true;
      frame_active_ = false;
      armed_ = false;
      return static_cast<int32_t>(written);
    }
    ++next_packet_;
    if (s.length < kPacketSize || written == capacity) break;
  }
  // Also reached when a lost packet has left the list empty: the frame then ends with nothing
  // written and counts as sent.
  if (next_packet_ >= packets_.size()) {
    frame_active_ = false;
    ++sent_;
    a.ready = early_next_;  // the next frame is due at once
  }
  return static_cast<int32_t>(written);
}

// ---- Control API ----

int Camera::get(const std::string& name, std::string* reply) {
  const std::vector<std::string> words = split(name);
  // Keeps a query from changing the stream's state. Other names run under the rules of the command
  // channel, so "exp 500" passed here does write. Neither get() nor set() adds to the log or uses
  // up command faults.
  if (words.empty() || words[0] == "arm" || words[0] == "stop" || words[0] == "start") {
    *reply = refuse(kInvalid);
    return KOV_SIM_E_REFUSED;
  }
  Actions a;
  {
    std::lock_guard<std::mutex> guard(lock_);
    *reply = execute(name, false, a);
  }
  act(a);
  return refused(*reply) ? KOV_SIM_E_REFUSED : static_cast<int>(reply->size());
}

int Camera::set(const std::string& name, const std::string& value, std::string* reply) {
  Actions a;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // A setting of the simulator, not of the camera, so it is handled before execute() and the
    // command channel cannot reach it. Lowering it does not remove frames already queued.
    if (name == "sim.queue_frames") {
      int64_t v;
      if (!parse_int(value, &v) || v < 1 || v > 4096) {
        *reply = refuse(kOutOfRange);
      } else {
        queue_frames_ = static_cast<size_t>(v);
        *reply = value;
      }
    } else {
      *reply = execute(name + " " + value, true, a);
    }
  }
  act(a);
  return refused(*reply) ? KOV_SIM_E_REFUSED : KOV_SIM_OK;
}

int Camera::log_count() {
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<int>(log_.size());
}

// Index 0 is the oldest entry still kept. Returns 1 if the command got a reply and 0 if it got
// none.
int Camera::log_get(int index, LogLine* out) {
  std::lock_guard<std::mutex> guard(lock_);
  if (index < 0 || static_cast<size_t>(index) >= log_.size()) return KOV_SIM_E_ARGUMENT;
  *out = log_[static_cast<size_t>(index)];
  return out->replied ? 1 : 0;
}

void Camera::log_clear() {
  std::lock_guard<std::mutex> guard(lock_);
  log_.clear();
}

int Camera::trigger(int level) {
  Actions a;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!attached_) return KOV_SIM_E_NO_DEVICE;
    const bool high = level != 0;
    // Only a change of level acts; repeating the same level is no new pulse.
    if (high == line_level_) return KOV_SIM_OK;
    line_level_ = high;
    // The pulse is active at high level, or at low level once "lo" is set.
    const bool active = high != trigger_low_;
    const uint64_t now = kp_steady_ms();
    // Frames already due are counted first, so a burst that has just run out no longer blocks this
    // pulse.
    advance(now);
    // A pulse that arrives during a burst is ignored.
    if (armed_ && hwtrig_mode_ == 1 && active && burst_left_ == 0) {
      start_burst(now);
    } else if (armed_ && hwtrig_mode_ == 2) {
      if (active) {
        bulb_open_ = true;
      } else if (bulb_open_) {  // the exposure ends with the pulse: one frame
        // bulb_open_ is set only while armed, so the end of a pulse that began before arming gives
        // no frame.
        bulb_open_ = false;
        if (queue_.size() < queue_frames_) {
          queue_.push_back(Slot{frame_counter_++, now * 1000 - arm_us_});
        } else {
          ++dropped_;
          ++frame_counter_;
        }
      }
    }
    a.ready = true;
  }
  act(a);
  return KOV_SIM_OK;
}

uint64_t Camera::dropped() {
  std::lock_guard<std::mutex> guard(lock_);
  // Counts in the frames that have overflowed the queue since the last read.
  advance(kp_steady_ms());
  return dropped_;
}

uint64_t Camera::frames_sent() {
  std::lock_guard<std::mutex> guard(lock_);
  // A frame counts once its last listed packet has been handed over, so frames cut off by stop()
  // are not included.
  return sent_;
}

// Renders into its own buffer and leaves pixels_ and cached_ alone, so asking for a picture does
// not disturb the stream. `count` is in pixels, and a smaller buffer gets the first part. The
// result is the full size, so a null `out` serves to ask for it.
int Camera::picture(uint32_t frame_count, uint32_t flags, uint16_t* out, size_t count) {
  std::lock_guard<std::mutex> guard(lock_);
  const Geometry g = geometry();
  const size_t image = static_cast<size_t>(g.width()) * g.height();
  const size_t calib = (flags & KOV_SIM_PICTURE_CALIBRATION) && config_.family == Family::Pelko
                           ? static_cast<size_t>(value("num_calibration_lines")) * g.width()
                           : 0;
  std::vector<uint16_t> all(calib + image);
  render_calibration(g, static_cast<uint32_t>(calib / g.width()), all.data());
  render(g, frame_count, all.data() + calib);
  if (out) memcpy(out, all.data(), std::min(count, all.size()) * 2);
  return static_cast<int>(all.size());
}

int Camera::fault(const CameraFault& f) {
  const bool vq = config_.family == Family::Vq;
  // `remaining` has to be at least 1, because the search functions skip faults without a count
  // left.
  if (f.kind < KOV_SIM_CAM_REPLY_LATE || f.kind > KOV_SIM_CAM_UNPLUG_FRAME || f.remaining < 1) return KOV_SIM_E_ARGUMENT;
  // The tag list exists only in VQ frames, the sequence word and end mark only in Pelko packets. A
  // fault of the other family would wait in the list without ever being taken.
  if (!vq && (f.kind == KOV_SIM_CAM_LIST_NO_ENDT || f.kind == KOV_SIM_CAM_LIST_IOFF)) return KOV_SIM_E_ARGUMENT;
  if (vq && (f.kind == KOV_SIM_CAM_PACKET_SEQUENCE || f.kind == KOV_SIM_CAM_PACKET_NO_LAST)) return KOV_SIM_E_ARGUMENT;
  std::lock_guard<std::mutex> guard(lock_);
  if (!attached_) return KOV_SIM_E_NO_DEVICE;
  // Stalls are a plain counter tested on each data read, so several requests add up.
  if (f.kind == KOV_SIM_CAM_DATA_STALL)
    stall_reads_ += f.remaining;
  else
    faults_.push_back(f);
  return KOV_SIM_OK;
}

// Removes what has not struck yet. Faults already built into the current frame stay in its
// packets.
void Camera::fault_clear() {
  std::lock_guard<std::mutex> guard(lock_);
  faults_.clear();
  stall_reads_ = 0;
}

int Camera::column_balance(int gain, float* out, uint32_t columns) {
  if (config_.family != Family::Vq || gain < 0) return KOV_SIM_E_ARGUMENT;
  // A buffer wider than the sensor is filled only up to the sensor's width, and the result tells
  // how many entries were written.
  const uint32_t n = std::min(columns, config_.width);
  for (uint32_t c = 0; c < n; ++c) out[c] = column_factor(gain, c);
  return static_cast<int>(n);
}

}  // namespace kov_sim::fw
