// The demosaic library (zuzuzuri_kov_demosaic): module functions, argument checks and the transform.
//
// A transform validates its arguments in a fixed order (the first failing check decides the result and
// logs its text), then, under a "demosaic" ScopeTimer, runs the interior on the AVX2 companion when the
// call allows the vector path and the companion is available, otherwise the scalar interior, and always
// runs the scalar border pass last.
#include <stdint.h>

#include "demosaic_scalar.h"
#include "kov/imaging/cpu.h"
#include "kov/imaging/image_types.h"
#include "kov/imaging/module_refs.h"
#include "kov/imaging/scope_timer.h"
#include "kov/module_logger.h"

#define KOV_BUILDING_DEMOSAIC
#include "kov/demosaic/demosaic_api.h"

namespace {

using namespace kov::imaging;

// Module globals, built in this order when the library is loaded and torn down in the reverse order.
ModuleLoggerReference g_module("ZUZUZURI_KOV_DEMOSAIC");
CompanionReference g_companion({"zuzuzuri_kov_demosaic_vector_avx2", "qm_demosaic_vector_avx2_module_initialize",
                                {"qm_demosaic_transform_interior_16_to_48_vector_avx2"},
                                "qm_demosaic_vector_avx2_module_terminate"});
// Whether the processor (and the operating system) can run the companion; fixed at load.
const bool g_cpu_has_avx2 = cpu_supports(cpu_avx2);

// The function name every entry of the transform carries.
constexpr const char kFunctionName[] = "`anonymous-namespace'::demosaic_transform_impl";
constexpr const char kErrorPrefix[] = "ERROR: ";

#define KOV_DEMOSAIC_ERROR(format, ...)                                                                 \
  logger->log(kov::log_error, kov::base_file_name(__FILE__), __LINE__, kFunctionName, format, kErrorPrefix, \
              ##__VA_ARGS__)

int32_t demosaic_transform_impl(int32_t width, int32_t height, int32_t x_origin, int32_t y_origin, int32_t phase,
                                int32_t output_format, int32_t color_filter_type, int32_t bit_depth,
                                const uint16_t* input, uint16_t* output, bool use_vector) {
  kov::ModuleLogger* logger = g_module.logger();
  if (logger == nullptr) return module_not_initialized;
  if (width < 2) {
    KOV_DEMOSAIC_ERROR("%s Illegal input image width (%d) specified!", width);
    return invalid_width;
  }
  if (height < 2) {
    KOV_DEMOSAIC_ERROR("%s Illegal input image height (%d) specified!", height);
    return invalid_height;
  }
  if (input == nullptr) {
    KOV_DEMOSAIC_ERROR("%s NULL input buffer pointer specified!");
    return null_input_buffer;
  }
  if (output == nullptr) {
    KOV_DEMOSAIC_ERROR("%s NULL output buffer pointer specified!");
    return null_output_buffer;
  }
  if (static_cast<const void*>(input) == static_cast<const void*>(output)) {
    KOV_DEMOSAIC_ERROR("%s Separate input and output buffers must be specified!");
    return same_input_and_output_buffer;
  }
  if (phase < 0 || phase > 3) {
    KOV_DEMOSAIC_ERROR("%s Invalid color filter array phase specified!");
    return invalid_color_filter_phase;
  }
  if (output_format < 0 || output_format > 2) {
    KOV_DEMOSAIC_ERROR("%s Invalid output color format specified!");
    return invalid_output_format;
  }
  if (color_filter_type != filter_bayer) {
    KOV_DEMOSAIC_ERROR("%s Unknown color filter type - unable to demosaic the image!");
    return unknown_color_filter_type;
  }
  if (bit_depth > 16) {
    KOV_DEMOSAIC_ERROR("%s Unsupported bit depth of %d specified!", bit_depth);
    return unsupported_bit_depth;
  }

  ScopeTimer timer("demosaic", *logger, __FILE__, __LINE__, kFunctionName);
  const VectorCompanion* companion = use_vector ? g_companion.usable() : nullptr;
  if (companion != nullptr) {
    companion->work_as<qm_demosaic_interior_fn>()(width, height, x_origin, y_origin, phase, output_format, input,
                                                  output);
  } else {
    kov::demosaic::scalar::demosaic_interior_scalar(output_format, width, height, x_origin, y_origin, phase, input,
                                                    output);
  }
  kov::demosaic::scalar::demosaic_border_scalar(output_format, width, height, x_origin, y_origin, phase, input,
                                                output);
  return success;
}

}  // namespace

KOV_API int32_t qm_demosaic_module_initialize(void) {
  g_module.acquire();
  g_companion.acquire();
  return success;
}

KOV_API int32_t qm_demosaic_module_terminate(void) {
  g_companion.release();
  g_module.release();
  return success;
}

KOV_API int32_t qm_demosaic_transform_16_to_48(int32_t width, int32_t height, int32_t x_origin, int32_t y_origin,
                                               int32_t color_filter_phase, int32_t output_format,
                                               int32_t color_filter_type, int32_t bit_depth,
                                               const uint16_t* input_buffer, uint16_t* output_buffer) {
  return demosaic_transform_impl(width, height, x_origin, y_origin, color_filter_phase, output_format,
                                 color_filter_type, bit_depth, input_buffer, output_buffer, g_cpu_has_avx2);
}

// use_vector non-zero asks for the companion; it is still used only where the processor and the operating
// system can run AVX2 now (asked per call, so a feature mask set after loading is honoured), since AVX2
// code on a processor without it would end the process.
KOV_API int32_t qm_demosaic_transform_test_16_to_48(int32_t width, int32_t height, int32_t x_origin,
                                                    int32_t y_origin, int32_t color_filter_phase,
                                                    int32_t output_format, int32_t color_filter_type,
                                                    int32_t bit_depth, const uint16_t* input_buffer,
                                                    uint16_t* output_buffer, int32_t use_vector) {
  return demosaic_transform_impl(width, height, x_origin, y_origin, color_filter_phase, output_format,
                                 color_filter_type, bit_depth, input_buffer, output_buffer,
                                 use_vector != 0 && cpu_supports(cpu_avx2));
}
