// The polarization library (zuzuzuri_kov_polarization_processor): module functions, processors and their
// matrices, and the transform entry with its argument checks.
//
// Module state: the logger reference (its presence marks the library as initialised) and the companion
// reference, built in this order when the library is loaded and torn down in the reverse order. Initialise
// takes the logger and then the companion, terminate releases them in the reverse order.
#include <string.h>

#include <new>

#include "kov/imaging/cpu.h"
#include "kov/imaging/module_refs.h"
#include "kov/imaging/scope_timer.h"
#include "kov/module_logger.h"
#include "kov/platform.h"
#include "kov/polarization/polarization_api.h"
#include "polar_processor.h"
#include "polar_sse_tree.h"

namespace kov::polarization {

// Row-major weights: entries 0..3 form S0, 4..7 S1 and 8..11 S2; the SSE kernels do not read the
// last four. The 45 degree matrix, for example, meets the window P0 = I45, P1 = I90, P2 = I0, P3 =
// I135, so its S1 row 0, -1, 1, 0 gives I0 - I90 and its S2 row 1, 0, 0, -1 gives I45 - I135.
const calibration_matrix kDefaultMatrices[4] = {
    {{1, 1, 1, 1, 1, 0, 0, -1, 0, -1, 1, 0, 0, 0, 0, 0}},   // 0 degrees
    {{1, 1, 1, 1, 0, -1, 1, 0, 1, 0, 0, -1, 0, 0, 0, 0}},   // 45 degrees
    {{1, 1, 1, 1, -1, 0, 0, 1, 0, 1, -1, 0, 0, 0, 0, 0}},   // 90 degrees
    {{1, 1, 1, 1, 0, 1, -1, 0, -1, 0, 0, 1, 0, 0, 0, 0}},   // 135 degrees
};

// The cell sets hold addresses inside this same object, so a processor must stay where it was
// built: a member-wise copy would still point at the matrices of the original. The companion
// reference must outlive the processor, since only its address is kept.
polar_processor::polar_processor(bool avx2, const imaging::CompanionReference* companion)
    : avx2_supported(avx2), companion_holder(companion) {
  memcpy(calibration_matrices, kDefaultMatrices, sizeof calibration_matrices);
  // Phase 0 takes indices 0, 3, 1, 2: the 0 degree matrix top left, 135 top right, 45 bottom left
  // and 90 bottom right.
  for (int phase = 0; phase < 4; ++phase)
    for (int position = 0; position < 4; ++position)
      cell_matrix_sets[phase].position[position] = &calibration_matrices[kCellMatrixIndex[phase][position]];
}

}  // namespace kov::polarization

namespace {

using namespace kov::polarization;
using kov::ModuleLogger;

// Module globals, in this order (see module_refs.h).
kov::imaging::ModuleLoggerReference g_module("ZUZUZURI_KOV_POLARIZATION_PROCESSOR");
// Processors keep the address of this object. check_and_run calls the listed work function through
// work_as, so its signature must match polar_companion_transform_fn.
kov::imaging::CompanionReference g_companion({"zuzuzuri_kov_polarization_processor_vector_avx2",
                                              "qm_polarization_processor_vector_avx2_module_initialize",
                                              {"qm_polarization_processor_transform_vector_avx2"},
                                              "qm_polarization_processor_vector_avx2_module_terminate"});

// The file name every error entry carries.
constexpr const char kFile[] = "zuzuzuri_kov_polarization_processor";

// The line number comes from the caller, so the entry names the place of the refusal and not this
// helper.
void log_null_handle(ModuleLogger& logger, int line, const char* function) {
  logger.log(kov::log_error, kFile, line, function, "%s The specified polarization processor handle is NULL!",
             "ERROR: ");
}

// A null handle stays null through the cast, which lets callers test it before or after
// converting.
polar_processor* processor_of(qm_polarization_processor handle) { return static_cast<polar_processor*>(handle); }

// The phase of the image's first pixel from that of the sensor's origin pixel (0..3) and the parities of
// the origin, taken from bit 0 so that negative origins follow the same pattern.
int32_t remap_phase(int32_t phase, int32_t x_origin, int32_t y_origin) {
  // Each row is the cell pattern read at another position: x odd gives the right neighbour's
  // phase, y odd the one below, both the diagonal one. Phase 2 with origin (-3, 4) has parity 1,
  // since -3 & 1 is 1, and gives kRemap[1][2] = 1, a 45 degree pixel. The table has to agree with
  // kCellMatrixIndex, whose columns it repeats.
  static constexpr int32_t kRemap[4][4] = {{0, 1, 2, 3}, {3, 2, 1, 0}, {1, 0, 3, 2}, {2, 3, 0, 1}};
  const int parity = (x_origin & 1) | ((y_origin & 1) << 1);  // x odd: row 1, y odd: row 2, both: row 3
  return kRemap[parity][phase];
}

// Holds the argument checks the kernels rely on, then fills the record and runs one kernel. The
// first failed check decides the returned code, so reordering them changes what callers see for
// input with several faults. No output is written before all of them pass.
int32_t check_and_run(polar_processor* processor, ModuleLogger& logger, int32_t phase, const uint16_t* input,
                      int32_t x_origin, int32_t y_origin, int32_t width, int32_t height, uint32_t bit_depth,
                      uint16_t max_value, float* normalized, uint16_t* s0, uint16_t* s1, uint16_t* s2,
                      uint16_t* azimuth, uint16_t* dolp) {
  if (processor == nullptr) {
    log_null_handle(logger, __LINE__, "qm_polarization_processor_transform");
    return null_processor_handle;
  }
  // Negative phases are refused with the others: they name no polarizer.
  if (phase < 0 || phase >= 4) return invalid_polar_phase;
  // Must follow the range check, because the phase indexes the remap table directly.
  const int32_t first_pixel_phase = remap_phase(phase, x_origin, y_origin);
  if (input == nullptr) return null_input_buffer;

  const void* const outputs[6] = {normalized, s0, s1, s2, azimuth, dolp};
  bool any = false;
  for (const void* out : outputs) {
    if (out == nullptr) continue;
    any = true;
    // Working in place would corrupt the result: the last column and last row mirror to the column
    // before and the row above, whose outputs have already been written when they are read.
    if (out == static_cast<const void*>(input)) return output_is_input;
  }
  if (!any) return no_output_requested;
  // Null entries are left out, otherwise two outputs that were not requested would count as
  // duplicates.
  for (int i = 0; i < 6; ++i)
    for (int j = i + 1; j < 6; ++j)
      if (outputs[i] != nullptr && outputs[i] == outputs[j]) return duplicate_output_buffer;
  // With a single column the mirrored neighbour of column 0 would be column -1, outside the
  // buffer; a single row would likewise reach row -1.
  if (width < 2) return invalid_width;
  if (height < 2) return invalid_height;
  if (max_value == 0) return zero_max_value;
  // Keeps the shift below and the one in kernel_index in range. The parameter is unsigned, so a
  // negative value passed by a caller arrives as a huge one and is refused here too.
  if (bit_depth > 16) return unsupported_bit_depth;

  polar_transform_parameters record{};
  record.height = height;
  record.width = width;
  // The remapped phase, not the caller's: it belongs to the first pixel of this buffer and also
  // selects the cell matrix set.
  record.polar_phase = first_pixel_phase;
  record.input = input;
  record.bit_depth = static_cast<int32_t>(bit_depth);
  // 12 bits give 4095 and 16 bits give 65535; a float holds either exactly, so the conversion does
  // not round.
  record.full_scale_value = static_cast<float>((int32_t{1} << bit_depth) - 1);
  record.max_value_float = static_cast<float>(max_value);
  record.max_value = max_value;
  record.normalized_stokes_output = normalized;
  record.total_intensity_output = s0;
  record.s1_output = s1;
  record.s2_output = s2;
  record.azimuth_output = azimuth;
  record.dolp_output = dolp;
  const cell_matrix_set& set = processor->cell_matrix_sets[first_pixel_phase];

  // The platform caches the processor's features: asking per call costs no CPUID.
  const bool use_sse41 = kov::imaging::cpu_supports(kov::imaging::cpu_sse41 | KP_CPU_SSE2);
  // The creation-time AVX2 flag is tested first, so without AVX2 the companion is not even asked.
  // A null answer is no error: the call falls through to the SSE kernels with the same record and
  // matrices.
  const kov::imaging::VectorCompanion* companion =
      processor->avx2_supported ? processor->companion_holder->usable() : nullptr;
  if (companion != nullptr)
    companion->work_as<polar_companion_transform_fn>()(&record, &set);
  else
    compute_kernel_flags(record, set, use_sse41);
  return success;
}

}  // namespace

KOV_API int32_t qm_polarization_processor_module_initialize(void) {
  g_module.acquire();
  g_companion.acquire();
  return success;
}

// Processors are not destroyed here. Once the logger is gone the destroy entry returns
// module_not_initialized without deleting, so callers should destroy their processors first.
KOV_API int32_t qm_polarization_processor_module_terminate(void) {
  g_companion.release();
  g_module.release();
  return success;
}

// Module state is tested before anything else because the later refusals need the logger to report
// themselves. On success the caller owns the handle and gives it back through the destroy entry.
KOV_API int32_t qm_polarization_processor_create_polarization_processor(qm_polarization_processor* processor) {
  constexpr const char* kFunction = "qm_polarization_processor_create_polarization_processor";
  ModuleLogger* logger = g_module.logger();
  if (logger == nullptr) return module_not_initialized;
  if (!kov::imaging::cpu_supports(KP_CPU_SSE)) {
    logger->write(kov::log_error, kFile, __LINE__, kFunction,
                  "SSE is required for this component but is not supported on this CPU.");
    return processor_creation_failed;
  }
  if (processor == nullptr) {
    log_null_handle(*logger, __LINE__, kFunction);
    return null_processor_handle;
  }
  // Exceptions are turned into return codes here so that none crosses the exported function. The
  // handle is assigned only after construction succeeds; on failure the caller's variable keeps
  // its old value.
  try {
    *processor = new polar_processor(kov::imaging::cpu_supports(kov::imaging::cpu_avx2), &g_companion);
    return success;
  } catch (const std::bad_alloc&) {
    logger->write(kov::log_error, kFile, __LINE__, kFunction,
                  "Memory allocation failure when trying to create a polar processor instance!");
    return out_of_memory;
  } catch (...) {
    logger->write(kov::log_error, kFile, __LINE__, kFunction,
                  "An unknown error occurred when trying to create a polar_processor instance!");
    return processor_creation_failed;
  }
}

// Handles are not tracked: after success the value dangles and must be neither used nor destroyed
// again. Null is reported as an error, although delete itself would accept it.
KOV_API int32_t qm_polarization_processor_destroy_polarization_processor(qm_polarization_processor processor) {
  ModuleLogger* logger = g_module.logger();
  if (logger == nullptr) return module_not_initialized;
  if (processor == nullptr) {
    log_null_handle(*logger, __LINE__, "qm_polarization_processor_destroy_polarization_processor");
    return null_processor_handle;
  }
  delete processor_of(processor);
  return success;
}

// A null pointer leaves that matrix as it is, which may be an earlier custom one and not the
// default. Each non-null source must supply a full calibration_matrix in row-major order. The new
// values apply from the next transform, with nothing to rebuild.
KOV_API int32_t qm_polarization_processor_set_custom_calibration_coefficients(qm_polarization_processor processor,
                                                                              const float* matrix_0,
                                                                              const float* matrix_45,
                                                                              const float* matrix_90,
                                                                              const float* matrix_135) {
  ModuleLogger* logger = g_module.logger();
  if (logger == nullptr) return module_not_initialized;
  if (processor == nullptr) {
    log_null_handle(*logger, __LINE__, "qm_polarization_processor_set_custom_calibration_coefficients");
    return null_processor_handle;
  }
  const float* const sources[4] = {matrix_0, matrix_45, matrix_90, matrix_135};
  for (int k = 0; k < 4; ++k)
    if (sources[k] != nullptr)
      memcpy(processor_of(processor)->calibration_matrices[k].m, sources[k], sizeof(calibration_matrix));
  return success;
}

// Mirrors the setter: same order and layout, null destinations skipped. Before any custom matrix
// is set, it returns the defaults.
KOV_API int32_t qm_polarization_processor_get_custom_calibration_coefficients(qm_polarization_processor processor,
                                                                              float* matrix_0, float* matrix_45,
                                                                              float* matrix_90, float* matrix_135) {
  ModuleLogger* logger = g_module.logger();
  if (logger == nullptr) return module_not_initialized;
  if (processor == nullptr) {
    log_null_handle(*logger, __LINE__, "qm_polarization_processor_get_custom_calibration_coefficients");
    return null_processor_handle;
  }
  float* const destinations[4] = {matrix_0, matrix_45, matrix_90, matrix_135};
  for (int k = 0; k < 4; ++k)
    if (destinations[k] != nullptr)
      memcpy(destinations[k], processor_of(processor)->calibration_matrices[k].m, sizeof(calibration_matrix));
  return success;
}

// Unlike its siblings, this entry leaves the null handle test to check_and_run, so that refusal is
// timed as well. Only the missing logger is handled earlier, because the timer needs it.
KOV_API int32_t qm_polarization_processor_transform(qm_polarization_processor processor, int32_t polar_phase,
                                                    const uint16_t* input, int32_t x_origin, int32_t y_origin,
                                                    int32_t width, int32_t height, uint32_t bit_depth,
                                                    uint16_t max_value, float* normalized_stokes_output,
                                                    uint16_t* total_intensity_output, uint16_t* s1_output,
                                                    uint16_t* s2_output, uint16_t* azimuth_output,
                                                    uint16_t* dolp_output) {
  ModuleLogger* logger = g_module.logger();
  if (logger == nullptr) return module_not_initialized;
  // Timed from here, refusals included.
  kov::imaging::ScopeTimer timer("transform", *logger, __FILE__, __LINE__, "qm_polarization_processor_transform");
  return check_and_run(processor_of(processor), *logger, polar_phase, input, x_origin, y_origin, width, height,
                       bit_depth, max_value, normalized_stokes_output, total_intensity_output, s1_output,
                       s2_output, azimuth_output, dolp_output);
}
