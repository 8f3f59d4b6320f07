// polar_processor: the object behind a processor handle. It owns its four calibration matrices; the four
// cell matrix sets point into them (fixed at creation), so replacing a matrix's contents changes every
// phase that uses it. It does not own the companion binding: it keeps the address of the module's
// companion reference and reads the binding there at every transform.
#pragma once

#include "kov/imaging/module_refs.h"
#include "kov/polarization/polar_transform_parameters.h"

namespace kov::polarization {

struct polar_processor {
  calibration_matrix calibration_matrices[4];  // index k: the k x 45 degree pixels
  cell_matrix_set cell_matrix_sets[4];         // index: phase of the image's first pixel
  bool avx2_supported;                         // read once, at creation
  const imaging::CompanionReference* companion_holder;

  polar_processor(bool avx2, const imaging::CompanionReference* companion);
};

// The defaults: every matrix gives 2 S0 = I0 + I45 + I90 + I135, S1 = I0 - I90, S2 = I45 - I135 with the
// window order (pixel, right, below, below right) of the sensor's cell (0 | 135 over 45 | 90 degrees).
extern const calibration_matrix kDefaultMatrices[4];

// Matrix index of each cell position (top-left, top-right, bottom-left, bottom-right), by phase.
inline constexpr int kCellMatrixIndex[4][4] = {{0, 3, 1, 2}, {1, 2, 0, 3}, {2, 1, 3, 0}, {3, 0, 2, 1}};

}  // namespace kov::polarization
