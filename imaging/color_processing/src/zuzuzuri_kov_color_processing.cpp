// The exported functions of the colour processing library and the module state behind them.
//
// Module state: the module mutex guards the reference count, the module's logger and the binding of the
// look-up-table library. The module counts as initialised while the count is above zero and the binding
// is complete; until then every function but the two module functions answers 1 (or null) and logs
// nothing. The binding is made at every initialise; the library, once loaded, is never unloaded.
#include <stdint.h>

#include <atomic>
#include <mutex>
#include <new>

#include "color_correction.h"
#include "kov/color_processing.h"
#include "kov/imaging/cpu.h"
#include "kov/imaging/module_refs.h"
#include "kov/imaging/scope_timer.h"
#include "kov/platform.h"

namespace {

using kov::ModuleLogger;
using kov::color::color_correction;
using kov::color::color_transform_params;
using kov::color::LutFunctions;
namespace imaging = kov::imaging;

const char* const kFile = kov::base_file_name(__FILE__);
// Names logged by hand for the two shared implementations, so their messages show these names
// instead of the exported function that was called.
constexpr const char* kCreateImpl = "`anonymous-namespace'::create_color_processor_impl";
constexpr const char* kTransformImpl = "`anonymous-namespace'::qm_color_processor_transform_impl";

// Built in this order when the library is loaded, torn down in the reverse order when it is unloaded.
std::mutex g_module_mutex;
imaging::ModuleLoggerReference g_module("ZUZUZURI_KOV_COLOR_PROCESSING");

// The flag is what makes the other members usable without the mutex: the function pointers are
// written before it is first set, and they are not rewritten while it stays true.
struct LutBinding {
  void* library = nullptr;
  LutFunctions functions;
  std::atomic<bool> complete{false};
};
LutBinding g_lut;

// The module's logger while the module is initialised, else null.
ModuleLogger* initialised_logger() {
  // This acquire load pairs with the release store at initialise. A thread that reads true here
  // also sees the function pointers written before that store, which is why the exported calls can
  // use them without taking the mutex.
  if (!g_lut.complete.load(std::memory_order_acquire)) return nullptr;
  return g_module.logger();
}

// Writes out even when the symbol is missing, leaving it null. Callers therefore have to test the
// result and should bind into a scratch record, not the live one.
template <class Fn>
bool bind(void* library, const char* name, Fn& out) {
  out = reinterpret_cast<Fn>(kp_lib_symbol(library, name));
  return out != nullptr;
}

// Loads zuzuzuri_kov_LUT and looks up its six functions in order; true when all six were found.
bool bind_lut_library() {
  void* library = kp_lib_load("zuzuzuri_kov_LUT.dll");
  if (library == nullptr) return false;
  // Three initialises load the library three times and unload it twice, so one reference remains.
  if (g_lut.library == library) {
    kp_lib_unload(library);  // already held: keep one reference, the library is never unloaded
  } else if (g_lut.library == nullptr) {
    g_lut.library = library;
  }
  // The lookups fill a local copy because the chain stops at the first missing name. If the fourth
  // were absent, f would hold three new pointers and be dropped, with the live record unchanged.
  LutFunctions f;
  const bool all = bind(library, "qm_LUT_module_initialize", f.initialize) &&
                   bind(library, "qm_create_LUT_test", f.create) &&
                   bind(library, "qm_LUT_transform_16", f.transform_16) &&
                   bind(library, "qm_get_LUT_data", f.get_data) && bind(library, "qm_destroy_LUT", f.destroy) &&
                   bind(library, "qm_LUT_module_terminate", f.terminate);
  if (!all) return false;
  // A nested initialise finds the same functions; the binding in use is left untouched.
  if (!g_lut.complete.load(std::memory_order_relaxed)) g_lut.functions = f;
  return true;
}

// The line and function come from the caller, so the message points at the entry that received the
// null handle and not at this helper.
void log_null_handle(ModuleLogger& logger, int line, const char* function) {
  logger.log(kov::log_error, kFile, line, function, "%s The specified color processor handle is NULL!", "ERROR: ");
}

// The cast checks nothing. Callers test for null first, and any other value must be a live
// processor obtained from one of the create functions.
color_correction* processor_of(void* handle) { return static_cast<color_correction*>(handle); }

// Null is the answer to every failure: module not initialised, depth out of range, or an exception
// during construction. Only the last two are logged.
void* create_color_processor_impl(int32_t input_bits, int32_t output_bits, bool avx2) {
  ModuleLogger* logger = initialised_logger();
  if (logger == nullptr) return nullptr;
  // Together with the next test this accepts depths 0 to 16 inclusive for both directions.
  if (input_bits < 0 || output_bits < 0) {
    logger->log(kov::log_error, kFile, __LINE__, kCreateImpl, "%s A negative bit depth is invalid!", "ERROR: ");
    return nullptr;
  }
  // A table indexed by a 16-bit sample has 65,536 entries; a depth of 17 would need 131,072.
  if (input_bits > 16 || output_bits > 16) {
    logger->log(kov::log_error, kFile, __LINE__, kCreateImpl, "%s A LUT size greater than 2^16 is invalid!",
                "ERROR: ");
    return nullptr;
  }
  // Exceptions stop here because the callers are exported functions whose interface reports
  // failure by a null handle. The allocation case comes first since a catch-all must be the last
  // handler.
  try {
    return color_correction::create(g_lut.functions, input_bits, output_bits, avx2);
  } catch (const std::bad_alloc&) {
    logger->write(kov::log_error, kFile, __LINE__, kCreateImpl,
                  "Memory allocation failure when trying to create a color correction instance!");
  } catch (...) {
    logger->write(kov::log_error, kFile, __LINE__, kCreateImpl,
                  "An unknown error occurred when trying to create a color correction instance!");
  }
  return nullptr;
}

// The selector returns one channel's table record inside the processor, and the look-up-table
// library turns that record's handle into the data pointer. A null result does not tell an
// uninitialised module from a null handle; only the log does.
template <class Getter>
uint32_t* table_data(void* handle, const char* function, int line, Getter which) {
  ModuleLogger* logger = initialised_logger();
  if (logger == nullptr) return nullptr;
  if (handle == nullptr) {
    log_null_handle(*logger, line, function);
    return nullptr;
  }
  return g_lut.functions.get_data(which(*processor_of(handle)).handle);
}

// Common entry checks for the calls that return a status. Initialisation is tested before the
// handle, so a null handle passed before initialise answers 1, not the null-handle code. fn runs
// only when both tests pass, and its result is returned unchanged.
template <class Fn>
int32_t with_processor(void* handle, const char* function, int line, Fn fn) {
  ModuleLogger* logger = initialised_logger();
  if (logger == nullptr) return imaging::module_not_initialized;
  if (handle == nullptr) {
    log_null_handle(*logger, line, function);
    return imaging::null_processor_handle;
  }
  return fn(*processor_of(handle), *logger);
}

// Sample is deduced from the output pointer, so the exported functions spell out only EightBit.
// The two must agree: true with uint8_t, false with uint16_t.
template <bool EightBit, class Sample>
int32_t qm_color_processor_transform_impl(const char* label, bool alpha, void* handle, const uint16_t* input,
                                          int32_t input_format, int32_t blue_min, int32_t blue_max,
                                          int32_t green_min, int32_t green_max, int32_t red_min, int32_t red_max,
                                          int32_t blue_shift, int32_t green_shift, int32_t red_shift,
                                          Sample* output, int32_t output_format, int32_t pixel_count) {
  ModuleLogger* logger = initialised_logger();
  if (logger == nullptr) return imaging::module_not_initialized;
  if (handle == nullptr) {
    log_null_handle(*logger, __LINE__, kTransformImpl);
    return imaging::null_processor_handle;
  }
  // Created after the checks, so refused calls are not timed. It lives until the return, which
  // places the whole transform inside its scope.
  imaging::ScopeTimer timer(label, *logger, __FILE__, __LINE__, kTransformImpl);
  // Value-initialised so that fields not assigned below, such as the processor pointer, start as
  // null or zero rather than indeterminate.
  color_transform_params p{};
  p.input_buffer = input;
  p.input_format = input_format;
  // The bounds are kept modulo 65,536: 4,095 stays as it is, while -1 becomes 65,535 and 65,536
  // becomes 0. No error is reported for such values.
  p.blue_min = static_cast<uint16_t>(blue_min);
  p.blue_max = static_cast<uint16_t>(blue_max);
  p.green_min = static_cast<uint16_t>(green_min);
  p.green_max = static_cast<uint16_t>(green_max);
  p.red_min = static_cast<uint16_t>(red_min);
  p.red_max = static_cast<uint16_t>(red_max);
  p.blue_shift = blue_shift;
  p.green_shift = green_shift;
  p.red_shift = red_shift;
  p.output_buffer = output;
  p.output_format = output_format;
  p.alpha = alpha;
  // The vector kernels also use this as the plane length of planar buffers. With 1,000 pixels,
  // blue starts at sample 0, green at 1,000 and red at 2,000, so planes must follow each other
  // without padding.
  p.pixel_count = pixel_count;
  color_correction& c = *processor_of(handle);
  // The record carries the output buffer without its sample type, so this choice alone decides how
  // wide the written samples are.
  return EightBit ? c.transform_8(p, g_lut.functions, *logger) : c.transform_16(p, g_lut.functions, *logger);
}

}  // namespace

KOV_API int32_t qm_color_processing_module_initialize(void) {
  std::lock_guard<std::mutex> lock(g_module_mutex);
  g_module.acquire();
  if (!bind_lut_library()) return 1;
  g_lut.complete.store(true, std::memory_order_release);
  g_lut.functions.initialize();
  return 0;
}

// Each call made while the binding is complete also terminates the look-up-table library once,
// matching the initialize made by every successful initialise. A call at count zero changes
// nothing and still answers 0.
KOV_API int32_t qm_color_processing_module_terminate(void) {
  std::lock_guard<std::mutex> lock(g_module_mutex);
  // Has to come before the flag is cleared below, or the last terminate would skip the library's
  // own.
  if (g_lut.complete.load(std::memory_order_relaxed)) g_lut.functions.terminate();
  if (g_module.count() > 0) {
    // Going from 2 to 1 leaves the flag set. Going from 1 to 0 clears it first, so new calls are
    // turned away before the logger's last reference is released.
    if (g_module.count() == 1) g_lut.complete.store(false, std::memory_order_release);
    g_module.release();
  }
  return 0;
}

// The processor's capabilities decide whether vector kernels are used. The trace is written only
// when the module is initialised; the implementation repeats that check and returns null
// otherwise.
KOV_API qm_color_processor qm_color_create_color_processor(int32_t input_bit_depth, int32_t output_bit_depth) {
  if (ModuleLogger* logger = initialised_logger())
    logger->write(kov::log_trace, kFile, __LINE__, "qm_color_create_color_processor",
                  "Creating a color processor instance!");
  return create_color_processor_impl(input_bit_depth, output_bit_depth, imaging::cpu_supports(imaging::cpu_avx2_fma));
}

KOV_API qm_color_processor qm_color_create_color_processor_test(int32_t input_bit_depth, int32_t output_bit_depth,
                                                                int32_t avx2) {
  // Asked for or not, vector kernels only on a processor that has AVX2 and FMA: the companion's transforms
  // would fault anywhere else.
  return create_color_processor_impl(input_bit_depth, output_bit_depth,
                                     avx2 != 0 && imaging::cpu_supports(imaging::cpu_avx2_fma));
}

// The processor's tables are given back through the look-up-table library, so destroy processors
// before the final terminate: afterwards this answers 1 and frees nothing. The handle must not be
// used again after success.
KOV_API int32_t qm_color_destroy_color_processor(qm_color_processor processor) {
  return with_processor(processor, "qm_color_destroy_color_processor", __LINE__, [](color_correction& c, auto&) {
    color_correction::destroy(&c, g_lut.functions);
    return int32_t{imaging::success};
  });
}

// direction and channel are member names pasted into the selector, so the first use below reads
// c.input.blue. The explicit reference return type keeps the selector from copying the table
// record, and the function's own name becomes the logged text.
#define KOV_COLOR_TABLE_GETTER(name, direction, channel)                                              \
  KOV_API uint32_t* name(qm_color_processor processor) {                                              \
    return table_data(processor, #name, __LINE__,                                                     \
                      [](color_correction& c) -> kov::color::channel_luts::table& { return c.direction.channel; }); \
  }
KOV_COLOR_TABLE_GETTER(qm_color_get_blue_input_LUT, input, blue)
KOV_COLOR_TABLE_GETTER(qm_color_get_green_input_LUT, input, green)
KOV_COLOR_TABLE_GETTER(qm_color_get_red_input_LUT, input, red)
KOV_COLOR_TABLE_GETTER(qm_color_get_blue_output_LUT, output, blue)
KOV_COLOR_TABLE_GETTER(qm_color_get_green_output_LUT, output, green)
KOV_COLOR_TABLE_GETTER(qm_color_get_red_output_LUT, output, red)
#undef KOV_COLOR_TABLE_GETTER

KOV_API int32_t qm_color_enable_input_LUTs(qm_color_processor processor, int32_t blue, int32_t green, int32_t red) {
  // All three flags are set on each call, so passing 0 switches a channel's table off; there is no
  // value that leaves one as it was. Input tables are applied before the matrix.
  return with_processor(processor, "qm_color_enable_input_LUTs", __LINE__, [&](color_correction& c, auto&) {
    c.input.blue.enabled = blue != 0;
    c.input.green.enabled = green != 0;
    c.input.red.enabled = red != 0;
    return int32_t{imaging::success};
  });
}

KOV_API int32_t qm_color_enable_output_LUTs(qm_color_processor processor, int32_t blue, int32_t green, int32_t red) {
  // These tables are looked up with the clamped matrix result, before the shifts.
  return with_processor(processor, "qm_color_enable_output_LUTs", __LINE__, [&](color_correction& c, auto&) {
    c.output.blue.enabled = blue != 0;
    c.output.green.enabled = green != 0;
    c.output.red.enabled = red != 0;
    return int32_t{imaging::success};
  });
}

// Replaces the current matrix C by C x M, both row-major, so M acts on the pixel first. If row 0
// of C is (2, 0, 0) and row 0 of M is (1, 0.5, 0), the new row 0 is (2, 1, 0).
KOV_API int32_t qm_color_append_matrix(qm_color_processor processor, const float* matrix) {
  return with_processor(processor, "qm_color_append_matrix", __LINE__, [&](color_correction& c, ModuleLogger& logger) {
    // A null matrix is refused before anything is written, so the current matrix is kept.
    if (matrix == nullptr) {
      logger.log(kov::log_error, kFile, __LINE__, "qm_color_append_matrix", "%s The specified matrix is NULL!",
                 "ERROR: ");
      return int32_t{imaging::null_input_buffer};
    }
    // Each element needs a whole row of the old matrix. Writing in place would overwrite the row's
    // first coefficient before columns 1 and 2 had read it.
    float product[9];
    for (int r = 0; r < 3; ++r) {
      for (int col = 0; col < 3; ++col) {
        float sum = 0.0f;
        sum += c.matrix[3 * r + 0] * matrix[0 * 3 + col];
        sum += c.matrix[3 * r + 1] * matrix[1 * 3 + col];
        sum += c.matrix[3 * r + 2] * matrix[2 * 3 + col];
        product[3 * r + col] = sum;
      }
    }
    for (int i = 0; i < 9; ++i) c.matrix[i] = product[i];
    return int32_t{imaging::success};
  });
}

// Appending accumulates, so call this first when a new matrix should replace the old one instead
// of being multiplied into it.
KOV_API int32_t qm_color_clear_matrix(qm_color_processor processor) {
  return with_processor(processor, "qm_color_clear_matrix", __LINE__, [](color_correction& c, auto&) {
    c.set_identity();
    return int32_t{imaging::success};
  });
}

KOV_API int32_t qm_color_transform_48_to_48(KOV_COLOR_TRANSFORM_ARGS(uint16_t)) {
  return qm_color_processor_transform_impl<false>("color processing transform 48 to 48", false, processor, input,
                                                  input_format, blue_min, blue_max, green_min, green_max, red_min,
                                                  red_max, blue_shift, green_shift, red_shift, output,
                                                  output_format, pixel_count);
}

// The alpha flag makes each output pixel four 16-bit samples, so the output buffer needs a third
// more room than for 48 bits.
KOV_API int32_t qm_color_transform_48_to_64(KOV_COLOR_TRANSFORM_ARGS(uint16_t)) {
  return qm_color_processor_transform_impl<false>("color processing transform 48 to 64", true, processor, input,
                                                  input_format, blue_min, blue_max, green_min, green_max, red_min,
                                                  red_max, blue_shift, green_shift, red_shift, output,
                                                  output_format, pixel_count);
}

// Bytes are exact only if values lie in 0 to 255 after tables and shifts. A 12-bit 4,095 shifted
// right by 4 gives 255, and 2,048 gives 128.
KOV_API int32_t qm_color_transform_48_to_24(KOV_COLOR_TRANSFORM_ARGS(uint8_t)) {
  return qm_color_processor_transform_impl<true>("color processing transform 48 to 24", false, processor, input,
                                                 input_format, blue_min, blue_max, green_min, green_max, red_min,
                                                 red_max, blue_shift, green_shift, red_shift, output,
                                                 output_format, pixel_count);
}

KOV_API int32_t qm_color_transform_48_to_32(KOV_COLOR_TRANSFORM_ARGS(uint8_t)) {
  return qm_color_processor_transform_impl<true>("color processing transform 48 to 32", true, processor, input,
                                                 input_format, blue_min, blue_max, green_min, green_max, red_min,
                                                 red_max, blue_shift, green_shift, red_shift, output,
                                                 output_format, pixel_count);
}
