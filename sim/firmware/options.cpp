// Camera configurations: the option text of a model ("vq/kind=bayer/size=640x480") and its checks.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "firmware.h"

namespace kov_sim::fw {

namespace {

// The index is the phase number kept in Config::phase, so the order matters: phase_word reads by
// index and parse_options searches for the index of a word.
const char* const kBayerPhases[4] = {"red", "blue", "green_left_of_red", "green_left_of_blue"};
const char* const kPolarPhases[4] = {"0", "45", "90", "135"};

bool parse_uint(const std::string& s, uint32_t* out) {
  // At most nine digits, so the largest value, 999999999, fits in 32 bits. The digit check also
  // keeps out the signs and blanks that strtoul would accept.
  if (s.empty() || s.size() > 9) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  *out = static_cast<uint32_t>(strtoul(s.c_str(), nullptr, 10));
  return true;
}

// Characters a device id or serial of a camera may not hold: the device id lists are split on ',', '.'
// and ':', and the option text on '/' and '='.
bool id_text_ok(const std::string& s) {
  if (s.empty() || s.size() > 127) return false;
  for (unsigned char c : s)
    if (c <= ' ' || c >= 0x7F || strchr(",.:/=#\\", c)) return false;
  return true;
}

}  // namespace

const char* phase_word(int kind, int phase) {
  if (phase < 0 || phase > 3) return "";
  if (kind == KOV_SIM_KIND_BAYER) return kBayerPhases[phase];
  if (kind == KOV_SIM_KIND_POLAR) return kPolarPhases[phase];
  return "";
}

// The prefix adds three characters, so a serial of 125 to 127 characters passes its own check but
// needs an explicit id to pass the id check.
std::string default_id(const Config& c) {
  return (c.family == Family::Vq ? "VQ-" : "PK-") + c.serial;
}

// Zero or empty fields count as unset and are filled in as the checks proceed, so a refused record
// may already be partly changed. Each refusal uses the comma operator to store the reason and
// return false.
bool complete_config(Config* c, std::string* why) {
  const bool vq = c->family == Family::Vq;
  if (!id_text_ok(c->serial)) return *why = "a camera serial holds 1 to 127 characters, none of , . : / = # \\ or blank", false;
  if (c->kind < KOV_SIM_KIND_MONO || c->kind > KOV_SIM_KIND_POLAR) return *why = "unknown kind", false;
  if (c->phase < 0 || c->phase > 3) return *why = "phase out of range", false;
  if (c->kind == KOV_SIM_KIND_MONO && c->phase != 0) return *why = "a mono camera has no phase", false;
  // Defaults apply only when both sides are unset; a single zero side falls through and is refused
  // as too small.
  if (!c->width && !c->height) {
    c->width = vq ? 2048 : 1440;
    c->height = vq ? 1536 : 1080;
  }
  // The pixel limit binds separately from the side limits: 16384x4096 is exactly 2^26 pixels and
  // passes, 16384x4098 does not.
  if (c->width % 4 || c->height % 2 || c->width < kMinRoi || c->height < kMinRoi || c->width > kMaxSide ||
      c->height > kMaxSide || static_cast<uint64_t>(c->width) * c->height > kMaxPixels) {
    char text[160];
    snprintf(text, sizeof text, "size %ux%u: the width must be a multiple of 4, the height even, each 32 to %u",
             c->width, c->height, kMaxSide);
    return *why = text, false;
  }
  if (!c->bits) c->bits = vq ? 12 : 10;
  if (c->bits != 10 && c->bits != 12) return *why = "bits must be 10 or 12", false;
  if (!vq && c->bits != 10) return *why = "a pelko camera sends 10-bit pixels", false;
  if (!vq && c->packed) return *why = "packed is for vq cameras (pelko pixels are always packed)", false;
  if (vq && c->calibration_lines) return *why = "calib is for pelko cameras", false;
  if (c->calibration_lines > 64) return *why = "calib must be 0 to 64", false;
  if (!c->fps) c->fps = 30;
  if (c->fps > 1000) return *why = "fps must be 1 to 1000", false;
  if (c->id.empty()) c->id = default_id(*c);
  if (!id_text_ok(c->id)) return *why = "an id holds 1 to 127 characters, none of , . : / = # \\ or blank", false;
  if (!vq && c->id.compare(0, 2, "id") == 0) return *why = "a pelko id never begins with \"id\"", false;
  if (!c->product_id) c->product_id = vq ? kVqProduct : kPelkoProduct;
  return true;
}

// Reads syntax and words only; ranges and family rules are left to complete_config. Keys not given
// keep what out already held, a repeated key overwrites the earlier one, and out may be partly
// filled on failure.
bool parse_options(const char* text, Config* out, std::string* why) {
  if (!text) return *why = "no model", false;
  std::string all(text);
  size_t slash = all.find('/');
  const std::string name = all.substr(0, slash);
  if (name == "vq")
    out->family = Family::Vq;
  else if (name == "pelko")
    out->family = Family::Pelko;
  else
    return *why = "unknown model \"" + name + "\"", false;
  bool have_phase = false;
  std::string phase_text;
  while (slash != std::string::npos) {
    const size_t next = all.find('/', slash + 1);
    // In "vq/kind=bayer/size=640x480" the slashes are at 2 and 13, so the first option is the 10
    // characters from 3, "kind=bayer". A trailing slash yields an empty option, refused below for
    // lacking '='.
    const std::string option = all.substr(slash + 1, next == std::string::npos ? std::string::npos : next - slash - 1);
    slash = next;
    const size_t eq = option.find('=');
    if (eq == std::string::npos) return *why = "option \"" + option + "\" is not KEY=VALUE", false;
    const std::string key = option.substr(0, eq), value = option.substr(eq + 1);
    uint32_t n = 0;
    bool ok = true;
    if (key == "kind") {
      if (value == "mono") out->kind = KOV_SIM_KIND_MONO;
      else if (value == "bayer") out->kind = KOV_SIM_KIND_BAYER;
      else if (value == "polar") out->kind = KOV_SIM_KIND_POLAR;
      else ok = false;
    } else if (key == "phase") {
      have_phase = true;
      phase_text = value;
    } else if (key == "size") {
      // An explicit zero is refused here because complete_config would take it as unset. A second
      // 'x' stays in the height text and fails the digit check.
      const size_t x = value.find('x');
      ok = x != std::string::npos && parse_uint(value.substr(0, x), &out->width) &&
           parse_uint(value.substr(x + 1), &out->height) && out->width && out->height;
    } else if (key == "bits") {
      ok = parse_uint(value, &out->bits) && out->bits;
    } else if (key == "packed") {
      ok = (value == "0" || value == "1");
      out->packed = value == "1";
    } else if (key == "calib") {
      ok = parse_uint(value, &out->calibration_lines);
    } else if (key == "id") {
      out->id = value;
      ok = !value.empty();
    } else if (key == "fps") {
      ok = parse_uint(value, &n) && n > 0;
      out->fps = n;
    } else if (key == "rate") {
      ok = value == "free";
      out->free_rate = ok;
    } else {
      return *why = "unknown key \"" + key + "\"", false;
    }
    if (!ok) return *why = "bad value for " + key + ": \"" + value + "\"", false;
  }
  if (have_phase) {  // read after kind, whichever comes first
    // -1 marks no match. The mono test is needed because phase_word gives "" for mono, which an
    // empty "phase=" would otherwise equal.
    out->phase = -1;
    for (int i = 0; i < 4; ++i)
      if (out->kind != KOV_SIM_KIND_MONO && phase_text == phase_word(out->kind, i)) out->phase = i;
    if (out->phase < 0) return *why = "bad phase \"" + phase_text + "\" for this kind", false;
  }
  return true;
}

// Expects a record that passed complete_config: kind indexes the table unchecked, and the bounded
// id keeps the text within the buffer. The serial and the vendor and product ids are not written.
std::string format_options(const Config& c) {
  static const char* const kinds[] = {"mono", "bayer", "polar"};
  char text[512];
  int n = snprintf(text, sizeof text, "%s/kind=%s/size=%ux%u/bits=%u/fps=%u/id=%s",
                   c.family == Family::Vq ? "vq" : "pelko", kinds[c.kind], c.width, c.height, c.bits, c.fps,
                   c.id.c_str());
  std::string s(text, n > 0 ? static_cast<size_t>(n) : 0);
  // Left out for mono, since parse_options refuses any phase there.
  if (c.kind != KOV_SIM_KIND_MONO) s += std::string("/phase=") + phase_word(c.kind, c.phase);
  if (c.family == Family::Vq) s += c.packed ? "/packed=1" : "/packed=0";
  if (c.family == Family::Pelko) s += "/calib=" + std::to_string(c.calibration_lines);
  if (c.free_rate) s += "/rate=free";
  return s;
}

}  // namespace kov_sim::fw
