// Monochrome post-processing steps of KovCameraControlImpl (see the header for the order and the checks).
#include "KovCameraControlImplMono.h"

#include <emmintrin.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <type_traits>

#include "kov/imaging/scope_timer.h"

namespace kov::plugin_sdk::mono {

namespace {

constexpr const char kFile[] = "KovCameraControlImpl";
constexpr const char kSeparator1[] = "\n-------------------------------------------------------------------\n";
constexpr const char kSeparator2[] = "-------------------------------------------------------------------\n";

bool usb_or_camera_link(int32_t type) { return type == CAMERA_INTERFACE_USB || type == CAMERA_INTERFACE_CAMERA_LINK; }

// The image's width x height 16-bit samples lie within its pixel buffer.
bool raster_fits(const KovImageInternal& image) {
  if (!image.m_PixelData || image.m_Width <= 0 || image.m_Height <= 0 || image.m_PixelBufferSize <= 0) return false;
  const int64_t bytes = int64_t{image.m_Width} * image.m_Height * 2;
  return bytes <= image.m_PixelBufferSize;
}

bool refuse_raster(const KovImageInternal& image, ModuleLogger& logger, const char* function) {
  logger.log(log_error, kFile, __LINE__, function,
             "***ERROR***: frame %dx%d does not fit its pixel buffer (%d bytes at %s); image left unchanged",
             image.m_Width, image.m_Height, image.m_PixelBufferSize, image.m_PixelData ? "set" : "null");
  return false;
}

// Truncating division by a fixed divisor d of sums up to max_sum: a multiply by ceil(2^k / d) and a shift by
// k = (bits of max_sum) + ceil(log2 d), exact since sum x (error of the multiplier) stays below 2^k. The
// multiplier fits 32 bits for sums below 2^31 (else `exact` is false and a plain division serves).
struct Divider {
  Divider(uint32_t d, uint64_t max_sum) : divisor(d) {
    uint32_t sum_bits = 1;
    while (sum_bits < 40 && (uint64_t{1} << sum_bits) <= max_sum) ++sum_bits;
    uint32_t d_bits = 0;
    while ((uint64_t{1} << d_bits) < d) ++d_bits;
    shift = sum_bits + d_bits;
    exact = sum_bits <= 31;
    magic = exact ? ((uint64_t{1} << shift) + d - 1) / d : 0;
    exact = exact && magic <= 0xFFFFFFFFu;
  }
  uint32_t operator()(uint32_t sum) const {
    return exact ? static_cast<uint32_t>((uint64_t{sum} * magic) >> shift) : sum / divisor;
  }
  uint32_t divisor;
  uint32_t shift;
  uint64_t magic;
  bool exact;
};

// SSE2 (part of x86-64) helpers on eight 16-bit lanes.
inline __m128i reverse16(__m128i x) {
  x = _mm_shuffle_epi32(x, _MM_SHUFFLE(0, 1, 2, 3));
  x = _mm_shufflelo_epi16(x, _MM_SHUFFLE(2, 3, 0, 1));
  return _mm_shufflehi_epi16(x, _MM_SHUFFLE(2, 3, 0, 1));
}
// The even and the odd samples of a, b (16 samples) as two vectors of eight; the signed packs see only
// sign-extended 16-bit values, so they keep every bit.
inline void split16(__m128i a, __m128i b, __m128i* even, __m128i* odd) {
  *even = _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16), _mm_srai_epi32(_mm_slli_epi32(b, 16), 16));
  *odd = _mm_packs_epi32(_mm_srai_epi32(a, 16), _mm_srai_epi32(b, 16));
}
inline __m128i load(const uint16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store(uint16_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
inline bool aligned16(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 15) == 0; }
// kStream: a streaming store (past the caches, 16-byte aligned address) for output that is not read again
// soon, so that its lines are not fetched first; else a plain store.
template <bool kStream>
inline void put(uint16_t* p, __m128i v) {
  if constexpr (kStream) {
    _mm_stream_si128(reinterpret_cast<__m128i*>(p), v);
  } else {
    store(p, v);
  }
}

// Moves n samples from src down to dst (dst before src, overlap allowed): each 16-byte chunk is read
// before it is written, and a write covers only chunks already read.
void move_down(uint16_t* dst, const uint16_t* src, size_t n) {
  if (dst == src) return;
  if (!aligned16(dst) || n < 64) {
    memmove(dst, src, n * sizeof(uint16_t));
    return;
  }
  size_t i = 0;
  for (; i + 8 <= n; i += 8) put<true>(dst + i, load(src + i));
  for (; i < n; ++i) dst[i] = src[i];
}

}  // namespace

// ---- Kernels -----------------------------------------------------------------------------------------

void Unpack12(const uint8_t* src, uint16_t* dst, int64_t n, bool spare) {
  if (n <= 0) return;
  // Backwards, so that the samples of group g (bytes 4g..4g+3) only cover groups already read: the bytes
  // still to be read lie below 3g. Blocks of four groups are read whole before they are written.
  int64_t groups = (n + 1) / 2;
  int64_t g = groups;
  if (n & 1) {  // the last group carries one sample (and the spare)
    --g;
    const uint8_t b0 = src[3 * g], b1 = src[3 * g + 1], b2 = src[3 * g + 2];
    dst[2 * g] = static_cast<uint16_t>((b0 << 4) | (b1 & 0x0F));
    if (spare) dst[2 * g + 1] = static_cast<uint16_t>((b2 << 4) | (b1 >> 4));
  }
  // The blocks read two bytes past their twelve (and ignore them): the last block is followed by a group.
  while (g % 4 || (g == groups && g > 0)) {
    --g;
    const uint8_t b0 = src[3 * g], b1 = src[3 * g + 1], b2 = src[3 * g + 2];
    dst[2 * g] = static_cast<uint16_t>((b0 << 4) | (b1 & 0x0F));
    dst[2 * g + 1] = static_cast<uint16_t>((b2 << 4) | (b1 >> 4));
  }
  // Each 64-bit lane takes two groups b0 b1 b2 b3 b4 b5 (and two bytes it ignores) and yields four samples:
  // b0 << 4 | b1 & 15, bits 12 to 23, b3 << 4 | b4 & 15, bits 36 to 47.
  const __m128i low8 = _mm_set1_epi64x(0xFF), low4 = _mm_set1_epi64x(0xF), low12 = _mm_set1_epi64x(0xFFF);
  while (g > 0) {
    g -= 4;
    const uint8_t* p = src + 3 * g;
    uint64_t lanes[2];
    memcpy(&lanes[0], p, 8);
    memcpy(&lanes[1], p + 6, 8);
    const __m128i x = _mm_set_epi64x(static_cast<int64_t>(lanes[1]), static_cast<int64_t>(lanes[0]));
    const __m128i s0 = _mm_or_si128(_mm_slli_epi64(_mm_and_si128(x, low8), 4), _mm_and_si128(_mm_srli_epi64(x, 8), low4));
    const __m128i s1 = _mm_and_si128(_mm_srli_epi64(x, 12), low12);
    const __m128i y = _mm_srli_epi64(x, 24);
    const __m128i s2 = _mm_or_si128(_mm_slli_epi64(_mm_and_si128(y, low8), 4), _mm_and_si128(_mm_srli_epi64(y, 8), low4));
    const __m128i s3 = _mm_and_si128(_mm_srli_epi64(y, 12), low12);
    const __m128i out = _mm_or_si128(_mm_or_si128(s0, _mm_slli_epi64(s1, 16)),
                                     _mm_or_si128(_mm_slli_epi64(s2, 32), _mm_slli_epi64(s3, 48)));
    store(dst + 2 * g, out);
  }
}

void DeinterleaveRow2(const uint16_t* in, uint16_t* out, int32_t w) {
  const int32_t half = w / 2;
  int32_t k = 0;
  for (; k + 8 <= half; k += 8) {
    __m128i a, b;
    split16(load(in + 2 * k), load(in + 2 * k + 8), &a, &b);
    store(out + k, a);
    store(out + w - 8 - k, reverse16(b));
  }
  for (; k < half; ++k) {
    out[k] = in[2 * k];
    out[w - 1 - k] = in[2 * k + 1];
  }
  if (w & 1) out[half] = in[w - 1];  // the middle column comes last in the row
}

namespace {
// The row pairs of a 4-tap frame; kStream needs every run of eight on a 16-byte boundary (w a multiple of 8).
template <bool kStream>
void deinterleave4_pairs(const uint16_t* in, uint16_t* out, int32_t w, int32_t h) {
  const int32_t w2 = w / 2, h2 = h / 2;
  const size_t stride = static_cast<size_t>(w);
  for (int32_t r = 0; r < h2; ++r) {
    uint16_t* top = out + static_cast<size_t>(r) * stride;
    uint16_t* bottom = out + static_cast<size_t>(h - 1 - r) * stride;
    const uint16_t* g = in + static_cast<size_t>(r) * w2 * 4;
    int32_t k = 0;
    // Eight groups at a time: a 4 x 4 transpose of 16-bit lanes twice, then the four taps' runs of eight.
    for (; k + 8 <= w2; k += 8, g += 32) {
      auto taps = [](__m128i v0, __m128i v1, __m128i* t01, __m128i* t23) {
        const __m128i t = _mm_unpacklo_epi16(v0, v1), u = _mm_unpackhi_epi16(v0, v1);
        *t01 = _mm_unpacklo_epi16(t, u);  // t0 of four groups, then t1
        *t23 = _mm_unpackhi_epi16(t, u);  // t2, then t3
      };
      __m128i p0, q0, p1, q1;
      taps(load(g), load(g + 8), &p0, &q0);
      taps(load(g + 16), load(g + 24), &p1, &q1);
      put<kStream>(top + k, _mm_unpacklo_epi64(p0, p1));
      put<kStream>(top + w - 8 - k, reverse16(_mm_unpackhi_epi64(p0, p1)));
      put<kStream>(bottom + k, _mm_unpacklo_epi64(q0, q1));
      put<kStream>(bottom + w - 8 - k, reverse16(_mm_unpackhi_epi64(q0, q1)));
    }
    for (; k < w2; ++k, g += 4) {
      top[k] = g[0];
      top[w - 1 - k] = g[1];
      bottom[k] = g[2];
      bottom[w - 1 - k] = g[3];
    }
  }
  if (kStream) _mm_sfence();
}
}  // namespace

void Deinterleave4(const uint16_t* in, uint16_t* out, int32_t w, int32_t h) {
  const int32_t w2 = w / 2, h2 = h / 2;
  const size_t stride = static_cast<size_t>(w);
  if (w % 8 == 0 && aligned16(out)) {
    deinterleave4_pairs<true>(in, out, w, h);
  } else {
    deinterleave4_pairs<false>(in, out, w, h);
  }
  // Then an odd height's middle row, then an odd width's middle column top down (without the middle row).
  const uint16_t* rest = in + static_cast<size_t>(h2) * w2 * 4;
  if (h & 1) {
    memcpy(out + static_cast<size_t>(h2) * stride, rest, stride * sizeof(uint16_t));
    rest += w;
  }
  if (w & 1)
    for (int32_t y = 0; y < h; ++y)
      if (!((h & 1) && y == h2)) out[static_cast<size_t>(y) * stride + w2] = *rest++;
}

// ---- Steps -------------------------------------------------------------------------------------------

bool PostProcessImage(KovImageInternal* image, const MonoSteps& steps) {
  if (!image) return true;
  ModuleLogger& logger = *steps.logger;
  imaging::ScopeTimer timer("PostProcessImage", logger, kFile, __LINE__, "KovCameraControlImpl::PostProcessImage");
  const CameraParameterBlock& block = *steps.block;
  const bool in_order = PostProcessTapBalance(image, steps);
  if (!in_order)
    logger.log(log_error, kFile, __LINE__, "KovCameraControlImpl::PostProcessImage", "Failed to tap balance the image!");
  PostProcessSubImage(image, steps.interface_type, block.m_SubImageLeft, block.m_SubImageTop, block.m_SubImageRight,
                      block.m_SubImageBottom, logger);
  PostProcessBinImage(image, steps.interface_type, block.m_HostYBin, block.m_HostXBin, logger);
  // A frame still packed or in tap order would spoil the mean of the next frames: it stays out of the ring.
  if (in_order && steps.ring && steps.ring->m_ImageAvgFrameCountMax > 0)
    PostProcessAverageImage(image, *steps.ring, logger);
  return true;
}

bool PostProcessTapBalance(KovImageInternal* image, const MonoSteps& steps) {
  if (!image) return false;
  ModuleLogger& logger = *steps.logger;
  imaging::ScopeTimer timer("PostProcessTapBalance", logger, kFile, __LINE__,
                            "KovCameraControlImpl::PostProcessTapBalance");
  const CameraParameterBlock& block = *steps.block;
  const int32_t taps = block.m_NumTaps;  // one reading: the plug-in's thread may rewrite the block
  if (taps <= 1) return true;
  if (!usb_or_camera_link(steps.interface_type) && !PostProcessUnpack(image, steps)) return false;
  if (!DeinterleaveTaps(image, taps, block.m_TapScratchBuffer, block.m_TapScratchSize, *steps.row, logger))
    return false;
  const int32_t clock = block.m_ClockSpeedMHz;
  if (steps.tap.translate && (clock == 20 || clock == 40))
    steps.tap.translate(steps.tap.context, image->m_Width, image->m_Height, taps, clock == 20 ? 0 : 1,
                        image->m_PixelData);
  return true;
}

bool PostProcessUnpack(KovImageInternal* image, const MonoSteps& steps) {
  constexpr const char* kFunction = "KovCameraControlImpl::PostProcessUnpack";
  ModuleLogger& logger = *steps.logger;
  if (!image || !image->m_PixelData || image->m_Width <= 0 || image->m_Height <= 0) {
    logger.log(log_error, kFile, __LINE__, kFunction, "***ERROR***: no packed frame to unpack");
    return false;
  }
  const int64_t n = int64_t{image->m_Width} * image->m_Height;
  const int64_t packed_bytes = (n + 1) / 2 * 3;
  const int64_t total_num_bytes = 2 * n;
  if (packed_bytes > image->m_PixelBufferSize || total_num_bytes + 2 > INT32_MAX) {
    logger.log(log_error, kFile, __LINE__, kFunction,
               "***ERROR***: packed frame %dx%d needs %lld bytes, its buffer holds %d; image left unchanged",
               image->m_Width, image->m_Height, static_cast<long long>(packed_bytes), image->m_PixelBufferSize);
    return false;
  }
  const uint8_t* packed = reinterpret_cast<const uint8_t*>(image->m_PixelData);
  if (total_num_bytes <= image->m_PixelBufferSize) {
    // The buffer holds the samples: unpacked over its own bytes, no buffer changes hands.
    Unpack12(packed, image->m_PixelData, n, total_num_bytes + 2 <= image->m_PixelBufferSize);
    image->m_SizeInBytes = static_cast<int32_t>(total_num_bytes);
    return true;
  }
  uint16_t* fresh = steps.buffers.allocate
                        ? steps.buffers.allocate(steps.buffers.context, static_cast<int32_t>(total_num_bytes + 2))
                        : nullptr;
  if (!fresh) {
    logger.log(log_error, kFile, __LINE__, kFunction,
               "***ERROR***: m_ImageManager.PixelBufferAllocate(total_num_bytes:%d) failed",
               static_cast<int32_t>(total_num_bytes));
    return false;
  }
  Unpack12(packed, fresh, n, true);
  if (steps.buffers.release) steps.buffers.release(steps.buffers.context, image->m_PixelData);
  image->m_PixelData = fresh;
  image->m_SizeInBytes = static_cast<int32_t>(total_num_bytes);
  image->m_PixelBufferSize = static_cast<int32_t>(total_num_bytes);
  return true;
}

bool DeinterleaveTaps(KovImageInternal* image, int32_t taps, uint16_t* scratch, int32_t scratch_bytes,
                      std::vector<uint16_t>& row, ModuleLogger& logger) {
  constexpr const char* kFunction = "KovCameraControlImpl::DeinterleaveTaps";
  if (taps != 2 && taps != 4) return true;
  if (!image || !raster_fits(*image)) return image ? refuse_raster(*image, logger, kFunction) : false;
  const int32_t w = image->m_Width, h = image->m_Height;
  uint16_t* pixels = image->m_PixelData;
  if (taps == 2) {
    if (row.size() < static_cast<size_t>(w)) row.resize(static_cast<size_t>(w));
    for (int32_t y = 0; y < h; ++y) {
      uint16_t* line = pixels + static_cast<size_t>(y) * w;
      DeinterleaveRow2(line, row.data(), w);
      memcpy(line, row.data(), static_cast<size_t>(w) * sizeof(uint16_t));
    }
    return true;
  }
  const int64_t bytes = int64_t{w} * h * 2;
  if (!scratch || scratch_bytes < bytes || scratch_bytes < image->m_SizeInBytes) {
    logger.log(log_error, kFile, __LINE__, kFunction,
               "***ERROR***: 4-tap reordering needs %lld bytes of scratch, the block offers %d at %s",
               static_cast<long long>(bytes), scratch_bytes, scratch ? "set" : "null");
    return false;
  }
  Deinterleave4(pixels, scratch, w, h);
  memcpy(pixels, scratch, static_cast<size_t>(bytes));
  return true;
}

bool PostProcessSubImage(KovImageInternal* image, int32_t interface_type, int32_t a, int32_t b, int32_t c,
                         int32_t d, ModuleLogger& logger) {
  constexpr const char* kFunction = "KovCameraControlImpl::PostProcessSubImage";
  if (!image) return false;
  imaging::ScopeTimer timer("PostProcessSubImage", logger, kFile, __LINE__, kFunction);
  const int32_t w = image->m_Width, h = image->m_Height;
  auto refuse_window = [&](int32_t x0, int32_t y0, int64_t ww, int64_t wh) {
    logger.log(log_error, kFile, __LINE__, kFunction,
               "***ERROR***: window x:%d y:%d w:%lld h:%lld reaches past the %dx%d image; image left unchanged",
               x0, y0, static_cast<long long>(ww), static_cast<long long>(wh), w, h);
    return false;
  };
  // Rows y0 .. y0 + out_h - 1, columns x0 .. x0 + out_w - 1, packed from the start of the buffer (each
  // destination lies at or before its source, so a forward move per row is safe).
  auto crop = [&](int32_t x0, int32_t y0, int32_t out_w, int32_t out_h) {
    uint16_t* pixels = image->m_PixelData;
    for (int32_t r = 0; r < out_h; ++r)
      move_down(pixels + static_cast<size_t>(r) * out_w, pixels + (static_cast<size_t>(y0) + r) * w + x0,
                static_cast<size_t>(out_w));
    _mm_sfence();
    image->m_Width = out_w;
    image->m_Height = out_h;
  };

  if (usb_or_camera_link(interface_type)) {
    const int32_t x0 = a, y0 = b;
    const int32_t roi_w = static_cast<int32_t>(static_cast<uint32_t>(c) - static_cast<uint32_t>(a));
    const int32_t roi_h = static_cast<int32_t>(static_cast<uint32_t>(d) - static_cast<uint32_t>(b));
    logger.log(log_trace, kFile, __LINE__, kFunction,
               "PostProcessSubImage(): image_w:%d image_h:%d, [%d:%d, %d:%d] roi_width:%d  roi_height:%d\n", w, h,
               x0, c, y0, d, roi_w, roi_h);
    const bool crop_w = static_cast<uint32_t>(roi_w) < static_cast<uint32_t>(w);
    const bool crop_h = static_cast<uint32_t>(roi_h) < static_cast<uint32_t>(h);
    if (!crop_w && !crop_h) return true;
    if (!raster_fits(*image)) return refuse_raster(*image, logger, kFunction);
    if ((crop_w && (roi_w <= 0 || x0 < 0 || x0 > w - roi_w)) || (crop_h && (roi_h <= 0 || y0 < 0 || y0 > h - roi_h)))
      return refuse_window(x0, y0, roi_w, roi_h);
    if (crop_h) {
      logger.log(log_trace, kFile, __LINE__, kFunction, "PostProcessImage(): roi_height:%d != image->h:%d", roi_h, h);
      logger.log(log_trace, kFile, __LINE__, kFunction,
                 "PostProcessImage(): memcpy(dst, src, num_bytes:%d)  image(size_in_bytes:%d)", w * roi_h * 2,
                 image->m_SizeInBytes);
    }
    crop(crop_w ? x0 : 0, crop_h ? y0 : 0, crop_w ? roi_w : w, crop_h ? roi_h : h);
    return true;  // m_NumPixels and m_SizeInBytes keep the delivered frame's values on these transports
  }
  if (interface_type == CAMERA_INTERFACE_GIGE) {
    if (w == c) return false;
    if (!raster_fits(*image)) return refuse_raster(*image, logger, kFunction);
    if (c <= 0 || d <= 0 || a < 0 || b < 0 || a > w - c || b > h - d) return refuse_window(a, b, c, d);
    crop(a, b, c, d);
    image->m_NumPixels = c * d;
    image->m_SizeInBytes = image->m_NumPixels * image->m_BytesPerPixel;
    return true;
  }
  return true;
}

bool PostProcessBinImage(KovImageInternal* image, int32_t interface_type, int32_t fy, int32_t fx,
                         ModuleLogger& logger) {
  constexpr const char* kFunction = "KovCameraControlImpl::PostProcessBinImage";
  if (!image) return false;
  fy = std::max(fy, 1);
  fx = std::max(fx, 1);
  if (fy > 128 || fx > 128) {
    logger.log(log_error, kFile, __LINE__, kFunction, "***ERROR***: bin %d x %d refused (at most 128)", fx, fy);
    return false;
  }
  if (fy == 1 && fx == 1) return true;
  if (image->m_BytesPerPixel != 2) return false;
  const int32_t bits = image->m_BitsPerPixel;
  if (bits < 1 || bits > 16) {
    logger.log(log_error, kFile, __LINE__, kFunction, "***ERROR***: bit depth %d refused (1 to 16)", bits);
    return false;
  }
  if (!raster_fits(*image)) return refuse_raster(*image, logger, kFunction);
  const int32_t w = image->m_Width, h = image->m_Height;
  const int32_t new_w = w / fx, new_h = h / fy;
  if (new_w == 0 || new_h == 0) {
    logger.log(log_error, kFile, __LINE__, kFunction, "***ERROR***: bin %d x %d is larger than the %dx%d image",
               fx, fy, w, h);
    return false;
  }
  const uint32_t max = (uint32_t{1} << bits) - 1;
  uint16_t* pixels = image->m_PixelData;
  if (fx > 1) {
    // Output sample k of row r lands at or before the first sample it reads.
    for (int32_t r = 0; r < h; ++r) {
      const uint16_t* in = pixels + static_cast<size_t>(r) * w;
      uint16_t* out = pixels + static_cast<size_t>(r) * new_w;
      if (fx == 2) {
        // Each store lands at or before the samples the next loads read.
        const __m128i maxv = _mm_set1_epi16(static_cast<int16_t>(max));
        int32_t k = 0;
        auto pairs = [&](auto stream) {
          for (; k + 8 <= new_w; k += 8) {
            __m128i a, b;
            split16(load(in + 2 * k), load(in + 2 * k + 8), &a, &b);
            const __m128i sum = _mm_adds_epu16(a, b);
            put<decltype(stream)::value>(out + k, _mm_sub_epi16(sum, _mm_subs_epu16(sum, maxv)));  // min(sum, max)
          }
        };
        // Streaming only where the row's output starts 16-byte aligned and lies wholly before its input.
        if (aligned16(out) && r > 0) {
          pairs(std::true_type{});
        } else {
          pairs(std::false_type{});
        }
        for (; k < new_w; ++k) {
          const uint32_t s = uint32_t{in[2 * k]} + in[2 * k + 1];
          out[k] = static_cast<uint16_t>(std::min(s, max));
        }
        continue;
      }
      for (int32_t k = 0; k < new_w; ++k) {
        uint32_t s = 0;
        for (int32_t j = 0; j < fx; ++j) s = std::min(s + in[k * fx + j], max);
        out[k] = static_cast<uint16_t>(s);
      }
    }
    _mm_sfence();
    image->m_Width = new_w;
  }
  if (fy > 1) {
    const int32_t cw = image->m_Width;
    for (int32_t r = 0; r < new_h; ++r) {
      uint16_t* out = pixels + static_cast<size_t>(r) * cw;
      for (int32_t col = 0; col < cw; ++col) {
        uint32_t s = 0;
        for (int32_t j = 0; j < fy; ++j) s = std::min(s + pixels[(static_cast<size_t>(r) * fy + j) * cw + col], max);
        out[col] = static_cast<uint16_t>(s);
      }
    }
    image->m_Height = new_h;
  }
  if (usb_or_camera_link(interface_type)) return true;
  image->m_NumPixels = image->m_Width * image->m_Height;
  image->m_SizeInBytes = image->m_NumPixels * image->m_BytesPerPixel;
  return true;
}

bool PostProcessAverageImage(KovImageInternal* image, ImageAverageRing& ring, ModuleLogger& logger) {
  constexpr const char* kFunction = "KovCameraControlImpl::PostProcessAverageImage";
  if (!image) return false;
  imaging::ScopeTimer timer("PostProcessAverageImage", logger, kFile, __LINE__, kFunction);
  if (ring.m_ImageAvgFrameCountMax == 0 || !ring.allocated()) return true;
  logger.write(log_trace, kFile, __LINE__, kFunction, kSeparator1);
  logger.write(log_trace, kFile, __LINE__, kFunction, kSeparator2);
  // The frame's bytes as far as its buffer holds them; its samples as far as those bytes hold them.
  const int32_t bytes = std::clamp(image->m_SizeInBytes, 0, std::max(image->m_PixelBufferSize, 0));
  const int32_t samples = std::clamp(image->m_NumPixels, 0, bytes / 2);
  if (!image->m_PixelData || bytes == 0) {
    logger.log(log_error, kFile, __LINE__, kFunction, "***ERROR***: no frame data to average (size_in_bytes:%d)",
               image->m_SizeInBytes);
    return true;
  }
  if (!ring.Average(image->m_PixelData, samples, bytes)) {
    logger.log(log_error, kFile, __LINE__, kFunction, "***ERROR***: no memory for averaging frames of %d bytes", bytes);
    return true;
  }
  logger.log(log_trace, kFile, __LINE__, kFunction, "m_ImageAvgFrameCount:%4d  m_ImageAvgFrameIndex:%4d ",
             ring.m_ImageAvgFrameCount, ring.m_ImageAvgFrameIndex);
  logger.write(log_trace, kFile, __LINE__, kFunction, kSeparator1);
  logger.write(log_trace, kFile, __LINE__, kFunction, kSeparator2);
  return true;
}

// ---- Averaging ring ----------------------------------------------------------------------------------

bool ImageAverageRing::Reset(int32_t n, int32_t slot_bytes) {
  m_ImageAvgFrameCount = 0;
  m_ImageAvgFrameIndex = 0;
  frame_bytes_ = -1;
  slots_.clear();
  m_ImageAvgFrameCountMax = 0;
  if (n < 0 || slot_bytes < 0) return false;
  if (n == 0) return true;
  try {
    slots_.resize(static_cast<size_t>(n));
    for (auto& slot : slots_) slot.resize((static_cast<size_t>(slot_bytes) + 1) / 2);
  } catch (const std::bad_alloc&) {
    slots_.clear();
    return false;
  }
  m_ImageAvgFrameCountMax = n;
  return true;
}

void ImageAverageRing::SetDepth(int32_t n) {
  slots_.clear();
  frame_bytes_ = -1;
  m_ImageAvgFrameCountMax = std::max(n, 0);
  m_ImageAvgFrameCount = 0;
  m_ImageAvgFrameIndex = 0;
}

bool ImageAverageRing::Average(uint16_t* pixels, int32_t samples, int32_t bytes) {
  const int32_t n = m_ImageAvgFrameCountMax;
  if (bytes != frame_bytes_) {
    // Another geometry: the frames held do not average with this one.
    const size_t need = (static_cast<size_t>(bytes) + 1) / 2;
    try {
      for (auto& slot : slots_)
        if (slot.size() < need) slot.resize(need);
    } catch (const std::bad_alloc&) {
      return false;
    }
    frame_bytes_ = bytes;
    m_ImageAvgFrameCount = 0;
    m_ImageAvgFrameIndex = 0;
  }
  if (m_ImageAvgFrameIndex >= n) m_ImageAvgFrameIndex = 0;
  uint16_t* slot = slots_[static_cast<size_t>(m_ImageAvgFrameIndex)].data();
  if (m_ImageAvgFrameCount < n) ++m_ImageAvgFrameCount;
  const int32_t count = m_ImageAvgFrameCount;
  if (count == 1) {
    memcpy(slot, pixels, static_cast<size_t>(bytes));
  } else {
    // One pass: each sample goes into its slot and is replaced by the mean of the slots in use (the frame
    // itself standing for its own slot). Division by multiply and shift, exact for these sums.
    memcpy(reinterpret_cast<uint8_t*>(slot) + 2 * static_cast<size_t>(samples),
           reinterpret_cast<const uint8_t*>(pixels) + 2 * static_cast<size_t>(samples),
           static_cast<size_t>(bytes) - 2 * static_cast<size_t>(samples));
    std::vector<const uint16_t*> others;
    for (int32_t s = 0; s < count; ++s)
      if (s != m_ImageAvgFrameIndex) others.push_back(slots_[static_cast<size_t>(s)].data());
    const Divider divide(static_cast<uint32_t>(count), static_cast<uint64_t>(count) * 65535u);
    int32_t i = 0;
    if (divide.exact) {
      const __m128i zero = _mm_setzero_si128(), magic = _mm_set1_epi32(static_cast<int32_t>(divide.magic));
      const __m128i shift = _mm_cvtsi32_si128(static_cast<int32_t>(divide.shift)), bias = _mm_set1_epi32(0x8000);
      const __m128i bias16 = _mm_set1_epi16(static_cast<int16_t>(0x8000));
      auto quotient = [&](__m128i sum) {
        const __m128i even = _mm_srl_epi64(_mm_mul_epu32(sum, magic), shift);
        const __m128i odd = _mm_srl_epi64(_mm_mul_epu32(_mm_srli_epi64(sum, 32), magic), shift);
        return _mm_sub_epi32(_mm_or_si128(even, _mm_slli_epi64(odd, 32)), bias);  // ready for a signed pack
      };
      for (; i + 8 <= samples; i += 8) {
        const __m128i v = load(pixels + i);
        store(slot + i, v);
        __m128i lo = _mm_unpacklo_epi16(v, zero), hi = _mm_unpackhi_epi16(v, zero);
        for (const uint16_t* other : others) {
          const __m128i o = load(other + i);
          lo = _mm_add_epi32(lo, _mm_unpacklo_epi16(o, zero));
          hi = _mm_add_epi32(hi, _mm_unpackhi_epi16(o, zero));
        }
        store(pixels + i, _mm_xor_si128(_mm_packs_epi32(quotient(lo), quotient(hi)), bias16));
      }
    }
    for (; i < samples; ++i) {
      uint32_t sum = pixels[i];
      slot[i] = pixels[i];
      for (const uint16_t* other : others) sum += other[i];
      pixels[i] = static_cast<uint16_t>(divide(sum));
    }
  }
  ++m_ImageAvgFrameIndex;
  return true;
}

}  // namespace kov::plugin_sdk::mono
