// Bilinear demosaic, interleaved and planar forms (the planar interior is in the *_avx2 unit).
//
// Phases of one call: check the image against its buffers, the interior (16 scalar kernels or the AVX2
// planar interior), then the four edges and the four corners by scalar code, each pixel by its phase.
#include "KovCameraControlImplDemosaic.h"

#include <string.h>

#include "DemosaicPixelRule.h"
#include "kov/imaging/cpu.h"
#include "kov/imaging/scope_timer.h"

namespace kov::plugin_sdk::detail {
namespace {

constexpr const char kSource[] = "KovCameraControlImpl";
constexpr const char kFunction[] = "KovCameraControlImpl::DemosaicColorImageImpl";

inline void Put(uint16_t* out, Bgr v) {
  out[0] = v.b;
  out[1] = v.g;
  out[2] = v.r;
}

// ---- Interleaved interior: 16 kernels --------------------------------------------------------------

// One interior pixel of kind Kind from the up + down sums of its three columns and the samples left,
// here and right in its row: a column's sum is the 4-neighbour pair of the pixel in it and half the
// diagonal sum of the pixels beside it. The values are held in 32 bits for packing; each fits 16 bits (a
// sum of four 16-bit samples shifted right by 2, of two shifted by 1, or a sample).
struct Bgr32 {
  uint32_t b, g, r;
};
template <int32_t Kind>
inline Bgr32 CellPixel(uint32_t v_left, uint32_t v_here, uint32_t v_right, uint32_t left, uint32_t own,
                       uint32_t right) {
  const uint32_t across = left + right;
  if constexpr (Kind == 1 || Kind == 2) {
    const uint32_t green = (v_here + across) >> 2, opposite = (v_left + v_right) >> 2;
    return Kind == 1 ? Bgr32{opposite, green, own} : Bgr32{own, green, opposite};
  } else {
    const uint32_t h = across >> 1, v = v_here >> 1;
    return Kind == 3 ? Bgr32{v, own, h} : Bgr32{h, own, v};
  }
}

// Two neighbouring pixels' 12 output bytes (blue, green, red, blue, green, red) as an 8-byte and a 4-byte
// store, where six 16-bit stores would be.
inline void PutCell(uint16_t* out, const Bgr32& a, const Bgr32& b) {
  const uint64_t first = a.b | a.g << 16 | uint64_t{a.r | b.b << 16} << 32;
  const uint32_t second = b.g | b.r << 16;
  memcpy(out, &first, sizeof first);
  memcpy(out + 4, &second, sizeof second);
}

// One interior row from column 1 to w-2, kinds KindA, KindB alternating from column 1; the last column
// alone when the interior's width (w-2) is odd. Each column's up + down sum is formed once and serves
// the pixel above it as its 4-neighbour sum and the pixels beside it as their diagonal sums.
template <int32_t KindA, int32_t KindB, bool OddWidth>
inline void InteriorRow(const uint16_t* row, ptrdiff_t w, uint16_t* out) {
  const uint16_t* up = row - w;
  const uint16_t* down = row + w;
  uint32_t v0 = uint32_t{up[0]} + down[0], m0 = row[0];
  uint32_t v1 = uint32_t{up[1]} + down[1], m1 = row[1];
  uint16_t* o = out + 3;
  ptrdiff_t c = 1;
  for (; c + 1 <= w - 2; c += 2) {
    const uint32_t v2 = uint32_t{up[c + 1]} + down[c + 1], m2 = row[c + 1];
    const uint32_t v3 = uint32_t{up[c + 2]} + down[c + 2], m3 = row[c + 2];
    PutCell(o, CellPixel<KindA>(v0, v1, v2, m0, m1, m2), CellPixel<KindB>(v1, v2, v3, m1, m2, m3));
    v0 = v2, v1 = v3, m0 = m2, m1 = m3;
    o += 6;
  }
  if constexpr (OddWidth) {
    const uint32_t v2 = uint32_t{up[c + 1]} + down[c + 1], m2 = row[c + 1];
    const Bgr32 v = CellPixel<KindA>(v0, v1, v2, m0, m1, m2);
    o[0] = static_cast<uint16_t>(v.b), o[1] = static_cast<uint16_t>(v.g), o[2] = static_cast<uint16_t>(v.r);
  }
}

// The kernel of phase Q at (1, 1): rows two at a time in 2 x 2 cells, raster order, a single last row
// when the interior's height (h-2) is odd.
template <int32_t Q, bool OddHeight, bool OddWidth>
void InteriorKernel(const uint16_t* source, int32_t h, int32_t w, uint16_t* out) {
  constexpr int32_t k00 = Q, k01 = RemapColumn(Q), k10 = RemapRow(Q), k11 = RemapBoth(Q);
  const ptrdiff_t stride = w;
  ptrdiff_t r = 1;
  for (; r + 1 <= h - 2; r += 2) {
    InteriorRow<k00, k01, OddWidth>(source + r * stride, stride, out + 3 * r * stride);
    InteriorRow<k10, k11, OddWidth>(source + (r + 1) * stride, stride, out + 3 * (r + 1) * stride);
  }
  if constexpr (OddHeight) InteriorRow<k00, k01, OddWidth>(source + r * stride, stride, out + 3 * r * stride);
}

using InteriorKernelFn = void (*)(const uint16_t*, int32_t, int32_t, uint16_t*);

template <int32_t Q>
constexpr InteriorKernelFn kKernelsOfPhase[2][2] = {
    {InteriorKernel<Q, false, false>, InteriorKernel<Q, false, true>},
    {InteriorKernel<Q, true, false>, InteriorKernel<Q, true, true>}};

// [phase - 1][h odd][w odd]: odd h and w mean an odd number of interior rows and columns.
constexpr const InteriorKernelFn (*kInteriorKernels[4])[2] = {kKernelsOfPhase<1>, kKernelsOfPhase<2>,
                                                               kKernelsOfPhase<3>, kKernelsOfPhase<4>};

// The planar interior pixel by pixel, where the processor cannot run the AVX2 unit.
void PlanarInteriorScalar(const uint16_t* source, int32_t h, int32_t w, uint16_t* const planes[3], int32_t q) {
  for (int32_t r = 1; r <= h - 2; ++r) {
    const int32_t first = (r & 1) ? q : RemapRow(q);
    for (int32_t c = 1; c <= w - 2; ++c) {
      const ptrdiff_t i = ptrdiff_t{r} * w + c;
      const Bgr v = InteriorPixelOfKind((c & 1) ? first : RemapColumn(first), source + i, w);
      planes[0][i] = v.b;
      planes[1][i] = v.g;
      planes[2][i] = v.r;
    }
  }
}

// ---- Edges and corners -----------------------------------------------------------------------------

// One border pixel from the neighbours that lie inside the image: red or blue takes the mean of its
// 4-neighbours (/3 on an edge, >>1 in a corner) and of its diagonals (>>1, or the one); green takes the
// pair of a colour along the edge (>>1) or its single neighbour. A green corner other than (0, 0) also
// averages its own sample with its diagonal neighbour. A pixel without a colour phase is black.
Bgr BorderPixel(const uint16_t* s, int32_t w, int32_t h, int32_t r, int32_t c, int32_t kind) {
  if (!IsColourPhase(kind)) return Bgr{0, 0, 0};
  const ptrdiff_t stride = w;
  const uint16_t* p = s + r * stride + c;
  const bool up = r > 0, down = r < h - 1, left = c > 0, right = c < w - 1;
  const uint16_t own = p[0];
  if (kind == 1 || kind == 2) {
    uint32_t cross = 0, n_cross = 0, diagonal = 0, n_diagonal = 0;
    if (up) cross += p[-stride], ++n_cross;
    if (down) cross += p[stride], ++n_cross;
    if (left) cross += p[-1], ++n_cross;
    if (right) cross += p[1], ++n_cross;
    if (up && left) diagonal += p[-stride - 1], ++n_diagonal;
    if (up && right) diagonal += p[-stride + 1], ++n_diagonal;
    if (down && left) diagonal += p[stride - 1], ++n_diagonal;
    if (down && right) diagonal += p[stride + 1], ++n_diagonal;
    // n_cross is 2 or 3 and n_diagonal 1 or 2 on a border of an image of at least 2 x 2.
    const auto green = static_cast<uint16_t>(n_cross == 3 ? cross / 3 : cross >> 1);
    const auto opposite = static_cast<uint16_t>(n_diagonal == 2 ? diagonal >> 1 : diagonal);
    return kind == 1 ? Bgr{opposite, green, own} : Bgr{own, green, opposite};
  }
  const auto mean_or_one = [](bool first, uint16_t a, bool second, uint16_t b) -> uint16_t {
    if (first && second) return static_cast<uint16_t>((uint32_t{a} + b) >> 1);
    return first ? a : b;
  };
  const uint16_t across = mean_or_one(left, left ? p[-1] : 0, right, right ? p[1] : 0);
  const uint16_t along = mean_or_one(up, up ? p[-stride] : 0, down, down ? p[stride] : 0);
  uint16_t green = own;
  const bool corner = (!up || !down) && (!left || !right);
  if (corner && (r != 0 || c != 0)) {
    const uint16_t diagonal = p[(up ? -stride : stride) + (left ? -1 : 1)];
    green = static_cast<uint16_t>((uint32_t{own} + diagonal) >> 1);
  }
  return kind == 3 ? Bgr{along, green, across} : Bgr{across, green, along};
}

// Writes one output pixel to the interleaved buffer or to the three planes.
struct Output {
  uint16_t* interleaved;
  uint16_t* const* planes;
  void put(ptrdiff_t i, Bgr v) const {
    if (interleaved) {
      Put(interleaved + 3 * i, v);
    } else {
      planes[0][i] = v.b;
      planes[1][i] = v.g;
      planes[2][i] = v.r;
    }
  }
};

void Borders(const uint16_t* s, int32_t w, int32_t h, const DemosaicGeometry& g, const Output& out) {
  const auto pixel = [&](int32_t r, int32_t c) {
    out.put(ptrdiff_t{r} * w + c, BorderPixel(s, w, h, r, c, PhaseAt(g.phase, g.x_origin, g.y_origin, r, c)));
  };
  for (int32_t r = 1; r <= h - 2; ++r) pixel(r, 0);
  for (int32_t r = 1; r <= h - 2; ++r) pixel(r, w - 1);
  for (int32_t c = 1; c <= w - 2; ++c) pixel(0, c);
  for (int32_t c = 1; c <= w - 2; ++c) pixel(h - 1, c);
  pixel(0, 0);
  pixel(0, w - 1);
  pixel(h - 1, 0);
  pixel(h - 1, w - 1);
}

bool AllPlanesAt(const ColorPlaneSet& planes) {
  return planes.m_Planes[0] && planes.m_Planes[1] && planes.m_Planes[2];
}

// Zeros what the form's output buffer holds, as the colour buffer's byte count or the planes' sample
// count describes it.
void ZeroOutput(KovImageInternal& image, DemosaicForm form) {
  if (form == DemosaicForm::interleaved) {
    if (image.m_ColorData && image.m_ColorSizeInBytes > 0)
      memset(image.m_ColorData, 0, static_cast<size_t>(image.m_ColorSizeInBytes));
  } else if (AllPlanesAt(image.m_ColorPlanes) && image.m_ColorPlanes.m_NumPixels > 0) {
    for (uint16_t* plane : image.m_ColorPlanes.m_Planes)
      memset(plane, 0, 2 * static_cast<size_t>(image.m_ColorPlanes.m_NumPixels));
  }
}

// Why the image cannot be demosaicked in this form, or null when it can.
const char* Refusal(const KovImageInternal& image, DemosaicForm form) {
  const int64_t w = image.m_Width, h = image.m_Height, n = w * h;
  if (w < 2 || h < 2) return "narrower or lower than 2 pixels";
  if (!image.m_PixelData || n > image.m_NumPixels || 2 * n > image.m_SizeInBytes)
    return "larger than its pixel data";
  if (form == DemosaicForm::interleaved) {
    if (!image.m_ColorData || 6 * n > image.m_ColorSizeInBytes) return "larger than its colour buffer";
  } else {
    if (!AllPlanesAt(image.m_ColorPlanes) || n > image.m_ColorPlanes.m_NumPixels)
      return "larger than its colour planes";
    if (image.m_BitsPerPixel > kPlanarMaxBits) return "deeper than 14 bits for the planar form";
  }
  return nullptr;
}

}  // namespace

int32_t PhaseAt(int32_t phase, int32_t x_origin, int32_t y_origin, int32_t row, int32_t column) {
  // |a - b| has the parity of a - b; unsigned differences keep every origin defined.
  const bool odd_row = ((static_cast<uint32_t>(row) - static_cast<uint32_t>(y_origin)) & 1u) != 0;
  const bool odd_column = ((static_cast<uint32_t>(column) - static_cast<uint32_t>(x_origin)) & 1u) != 0;
  if (!odd_row && !odd_column) return phase;
  if (!odd_row) return RemapColumn(phase);
  if (!odd_column) return RemapRow(phase);
  return RemapBoth(phase);
}

bool FrameTakesVectorPath(const KovImageInternal& image, bool vector_flag, int32_t mode) {
  return vector_flag && mode == 1 && image.m_BitsPerPixel <= kPlanarMaxBits;
}

void DemosaicInterior(const uint16_t* source, int32_t h, int32_t w, uint16_t* interleaved,
                      const DemosaicGeometry& geometry) {
  const int32_t q = PhaseAt(geometry.phase, geometry.x_origin, geometry.y_origin, 1, 1);
  if (!IsColourPhase(q) || h < 3 || w < 3) return;
  kInteriorKernels[q - 1][h & 1][w & 1](source, h, w, interleaved);
}

bool DemosaicColorImageImpl(KovImageInternal& image, const DemosaicGeometry& geometry, DemosaicForm form,
                            ModuleLogger& logger) {
  imaging::ScopeTimer timer("Demosaic", logger, kSource, __LINE__, kFunction);

  // Check: a refused image gets zeros wherever its output buffer reaches, never a read or write past it.
  if (const char* why = Refusal(image, form)) {
    logger.log(log_error, kSource, __LINE__, kFunction, "***ERROR*** image of %d x %d pixels is %s: not demosaicked",
               image.m_Width, image.m_Height, why);
    ZeroOutput(image, form);
    return false;
  }
  const int32_t w = image.m_Width, h = image.m_Height;
  const uint16_t* source = image.m_PixelData;

  // Interior.
  if (form == DemosaicForm::interleaved) {
    DemosaicInterior(source, h, w, image.m_ColorData, geometry);
  } else {
    const int32_t q = PhaseAt(geometry.phase, geometry.x_origin, geometry.y_origin, 1, 1);
    if (IsColourPhase(q) && h >= 3 && w >= 3) {
      if (imaging::cpu_supports(imaging::cpu_avx2))
        DemosaicInteriorPlanarAvx2(source, h, w, image.m_ColorPlanes.m_Planes, q);
      else
        PlanarInteriorScalar(source, h, w, image.m_ColorPlanes.m_Planes, q);
    }
  }

  // Edges, then corners.
  const Output out{form == DemosaicForm::interleaved ? image.m_ColorData : nullptr, image.m_ColorPlanes.m_Planes};
  Borders(source, w, h, geometry, out);
  return true;
}

}  // namespace kov::plugin_sdk::detail
