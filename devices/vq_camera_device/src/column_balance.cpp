// VQ column balance: per-gain tables of column factors downloaded from the camera (and cached per
// camera for the life of the process), prepared for the region and horizontal binning at "arm", and
// applied to every frame handed to the caller.
//
// What the camera answers is checked before it is used: a "gain.max" above 4 (the tables hold gains 0
// to 4), a bin factor below 1 and a region outside the table leave column balance off, and frames pass
// uncorrected. Pixels are clamped to the largest value of the pixel bit depth (4,095 for 12-bit pixels,
// 1,023 for 10-bit ones), so balancing keeps 12-bit data.
#include <stdio.h>
#include <stdlib.h>
#include <emmintrin.h>
#include <string.h>

#include <vector>

#include "camera_jub.h"
#include "kov/device_module.h"
#include "kov/devices/lex.h"

namespace kov::vq {
namespace {

constexpr int kPieceColumns = 64;
constexpr int kHexPerFactor = 8;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One factor of the transfer form: four bytes, least significant first, each as two digits (high digit
// first). The digits are read up to the first character that is not one; the missing ones count 0.
uint32_t factor_word(const char* group) {
  int digits[kHexPerFactor] = {};
  for (int i = 0; i < kHexPerFactor; ++i) {
    const int v = hex_value(group[i]);
    if (v < 0) break;
    digits[i] = v;
  }
  uint32_t word = 0;
  for (int byte = 0; byte < 4; ++byte)
    word |= static_cast<uint32_t>(digits[2 * byte] << 4 | digits[2 * byte + 1]) << (8 * byte);
  return word;
}

// The first tokens of a reply as integers; false when one of them is not an integer.
bool reply_integers(const char* reply, int* out, int count) {
  devices::lex_state s;
  devices::lex_begin(&s, reply);
  for (int i = 0; i < count; ++i) {
    if (devices::vq::lex_next(&s) != devices::LEX_INT) return false;
    out[i] = s.value;
  }
  return true;
}

int command_reply(Camera* cam, const char* text, char* reply, int size) {
  return camera_command(cam, text, static_cast<int>(strlen(text) + 1), reply, size, kCommandTimeoutMs);
}

// Where the pixels of a frame start: after its tag list while frames carry one.
uint32_t pixel_offset(const Camera* cam, const uint8_t* frame) {
  if (!cam->frame_metadata) return 0;
  for (uint32_t at = 0; at + 8 <= kFrameMetadataBytes; at += 8) {
    uint32_t tag;
    memcpy(&tag, frame + at, 4);
    if (tag == kTagEnd) return at + 8;
  }
  return kFrameMetadataBytes;
}

}  // namespace

int column_balance_load(Camera* cam) {
  cam->flags.fetch_and(~CAM_CC_ON);
  {
    std::lock_guard<std::mutex> guard(g_table_lock);
    Slot* s = table_find_id(cam->id);
    if (s && (s->flags & SLOT_TABLES_VALID)) {
      memcpy(cam->raw, s->tables, sizeof cam->raw);
      cam->gain_count = s->gain_count;
      cam->table_width = s->table_width;
      cam->flags.fetch_or(CAM_CC_ON | CAM_CC_LOADED);
      return 1;
    }
  }
  if (cam->flags.load() & CAM_CC_LOADED) return 1;

  char reply[kCommandBytes] = {};
  int crc = 0;
  if (!command_reply(cam, "prnu crc 0", reply, sizeof reply) || !reply_integers(reply, &crc, 1)) return 0;
  if (!command_reply(cam, "image_width.max", reply, sizeof reply)) return 0;
  const int width = atoi(reply);
  if (width < 1 || width > kTableColumns - 1) return 0;
  if (!command_reply(cam, "gain.max", reply, sizeof reply)) return 0;
  const int gain_count = atoi(reply);
  // The tables hold gains 0 to 4: a camera claiming more keeps column balance off.
  if (gain_count < 1 || gain_count > kGains - 1) {
    VQ_LOG("***ERROR***: column_balance_load() - gain.max %d outside 1 to %d\n", gain_count, kGains - 1);
    return 0;
  }
  cam->gain_count = gain_count;

  // Download: per gain, pieces of at most 64 columns, appended to a text of width x 8 characters.
  const size_t capacity = static_cast<size_t>(width) * kHexPerFactor;
  std::vector<std::vector<char>> texts(static_cast<size_t>(gain_count) + 1);
  for (int g = 0; g <= gain_count; ++g) {
    std::vector<char>& text = texts[static_cast<size_t>(g)];
    text.assign(capacity + 1, '\0');
    size_t used = 0;
    for (int c = 0; c < width; c += kPieceColumns) {
      const int k = width - c < kPieceColumns ? width - c : kPieceColumns;
      char command[64];
      snprintf(command, sizeof command, "prnu r %x %x %x", g, c, k * 4);
      if (!command_reply(cam, command, reply, sizeof reply)) return 0;
      const size_t n = strlen(reply);
      if (used + n > capacity) return 0;
      memcpy(text.data() + used, reply, n);
      used += n;
    }
  }
  for (int g = 0; g <= gain_count; ++g)
    for (int x = 0; x < width; ++x)
      cam->raw[g][x] = factor_word(texts[static_cast<size_t>(g)].data() + static_cast<size_t>(x) * kHexPerFactor);
  cam->table_width = width;
  cam->flags.fetch_or(CAM_CC_ON | CAM_CC_LOADED);

  std::lock_guard<std::mutex> guard(g_table_lock);
  if (Slot* s = table_find_id(cam->id)) {
    memcpy(s->tables, cam->raw, sizeof s->tables);
    s->gain_count = cam->gain_count;
    s->table_width = cam->table_width;
    s->flags |= SLOT_TABLES_VALID;
  }
  return 1;
}

int column_balance_prepare(Camera* cam) {
  if (!(cam->flags.load() & CAM_CC_ON)) return 0;
  char reply[kCommandBytes] = {};
  int gain = 0, bin = 0, roi[3] = {};
  const bool ok = command_reply(cam, "gain", reply, sizeof reply) && reply_integers(reply, &gain, 1) &&
                  gain >= 0 && gain < kGains && command_reply(cam, "hbin", reply, sizeof reply) &&
                  reply_integers(reply, &bin, 1) && command_reply(cam, "roi", reply, sizeof reply) &&
                  reply_integers(reply, roi, 3);
  const int x0 = roi[0], x1 = roi[2];
  // The region must lie inside the table, and a bin factor must be at least 1.
  if (!ok || bin < 1 || x0 < 0 || x1 < x0 || x1 >= cam->table_width || gain > cam->gain_count) {
    cam->flags.fetch_and(~CAM_CC_ON);
    return 0;
  }
  cam->gain_index = gain;
  const int width = x1 - x0 + 1;
  for (int g = 0; g <= cam->gain_count; ++g)
    memcpy(cam->prepared[g], &cam->raw[g][x0], static_cast<size_t>(width) * sizeof(float));
  cam->binned_columns = width / bin;
  if (bin <= 1) return 1;
  for (int g = 0; g <= cam->gain_count; ++g)
    for (int j = 0; j < cam->binned_columns; ++j) {
      float sum = 0.0f;
      for (int i = 0; i < bin; ++i) sum += cam->prepared[g][j * bin + i];
      cam->prepared[g][j] = sum / static_cast<float>(bin);
    }
  return 1;
}

namespace {

// One pixel: the factor's product truncated, 0 for products that are not above 0 (NaN too), at most clamp.
inline uint16_t balance_one(uint16_t pixel, float factor, float clamp) {
  const float v = static_cast<float>(pixel) * factor;
  return static_cast<uint16_t>(!(v > 0.0f) ? 0.0f : v < clamp ? v : clamp);
}

// One row, eight pixels at a time with baseline SSE2, the rest one by one; the same values as
// balance_one (max with 0 answers 0 for NaN products, min with the clamp before the truncation).
void balance_row(uint8_t* row, const float* factors, int width, float clamp) {
  const __m128 zero = _mm_setzero_ps(), top = _mm_set1_ps(clamp);
  const __m128i none = _mm_setzero_si128();
  int x = 0;
  for (; x + 8 <= width; x += 8) {
    uint8_t* p = row + static_cast<size_t>(x) * 2;
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128 lo = _mm_cvtepi32_ps(_mm_unpacklo_epi16(in, none));
    __m128 hi = _mm_cvtepi32_ps(_mm_unpackhi_epi16(in, none));
    lo = _mm_min_ps(_mm_max_ps(_mm_mul_ps(lo, _mm_loadu_ps(factors + x)), zero), top);
    hi = _mm_min_ps(_mm_max_ps(_mm_mul_ps(hi, _mm_loadu_ps(factors + x + 4)), zero), top);
    // Values lie in 0 .. 4,095, so the signed pack keeps them.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_packs_epi32(_mm_cvttps_epi32(lo), _mm_cvttps_epi32(hi)));
  }
  for (; x < width; ++x) {
    uint8_t* p = row + static_cast<size_t>(x) * 2;
    const uint16_t out = balance_one(static_cast<uint16_t>(p[0] | p[1] << 8), factors[x], clamp);
    p[0] = static_cast<uint8_t>(out);
    p[1] = static_cast<uint8_t>(out >> 8);
  }
}

}  // namespace

int column_balance_apply(Camera* cam, uint8_t* frame) {
  if (!(cam->flags.load() & CAM_CC_ON) || !frame || cam->width != cam->binned_columns || cam->width <= 0) return 0;
  const int gain = cam->gain_index;
  if (gain < 0 || gain > cam->gain_count || gain >= kGains) return 0;
  const int depth = cam->bit_depth == 12 ? 12 : 10;
  const float clamp = static_cast<float>((1u << depth) - 1u);
  uint8_t* pixels = frame + pixel_offset(cam, frame);
  const float* factors = cam->prepared[gain];
  const int rows = cam->frame_pixels / cam->width;
  const size_t row_bytes = static_cast<size_t>(cam->width) * 2;
  for (int y = 0; y < rows; ++y) balance_row(pixels + static_cast<size_t>(y) * row_bytes, factors, cam->width, clamp);
  return 1;
}

}  // namespace kov::vq
