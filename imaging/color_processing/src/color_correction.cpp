#include "color_correction.h"

#include <string.h>
#include <xmmintrin.h>

#include <new>

#include "kov/platform.h"
#include "scalar_kernels.h"

namespace kov::color {

namespace {

const char* const kFile = base_file_name(__FILE__);
constexpr const char* kTransformFunction = "color_correction::transform";

void* create_table(const LutFunctions& lut, int32_t entry_count, bool avx2) {
  void* handle = lut.create(entry_count, avx2 ? 1 : 0);
  if (handle == nullptr) throw std::bad_alloc();
  uint32_t* data = lut.get_data(handle);
  if (data == nullptr) {
    lut.destroy(handle);
    throw std::bad_alloc();
  }
  memset(data, 0, static_cast<size_t>(entry_count) * sizeof(uint32_t));
  return handle;
}

}  // namespace

void channel_luts::create(const LutFunctions& lut, int32_t entry_count, bool avx2) {
  table* const order[3] = {&blue, &green, &red};
  int created = 0;
  try {
    for (; created < 3; ++created) {
      order[created]->handle = create_table(lut, entry_count, avx2);
      order[created]->enabled = false;
    }
  } catch (...) {
    while (created > 0) {
      --created;
      lut.destroy(order[created]->handle);
      order[created]->handle = nullptr;
    }
    throw;
  }
}

void channel_luts::destroy(const LutFunctions& lut) {
  for (table* t : {&red, &green, &blue}) {
    if (t->handle != nullptr) lut.destroy(t->handle);
    t->handle = nullptr;
  }
}

constinit const imaging::CompanionNames kCompanionNames{
    "zodirire_dud_erive_vuzuvuderi_ravezi_riz2", "qm_color_processing_vector_avx2_module_initialize",
    {"qm_color_processing_transform_8_bit_output_vector_avx2", "qm_color_processing_transform_16_bit_output_vector_avx2"},
    "qm_color_processing_vector_avx2_module_terminate"};

void color_correction::set_identity() {
  for (float& m : matrix) m = 0.0f;
  matrix[0] = matrix[4] = matrix[8] = 1.0f;
}

color_correction* color_correction::create(const LutFunctions& lut, int32_t input_bits, int32_t output_bits,
                                           bool avx2) {
  color_correction* c = new color_correction{};
  c->set_identity();
  const int32_t input_entries = int32_t{1} << input_bits;
  const int32_t output_entries = int32_t{1} << output_bits;
  try {
    c->input.create(lut, input_entries, avx2);
    try {
      c->output.create(lut, output_entries, avx2);
    } catch (...) {
      c->input.destroy(lut);
      throw;
    }
  } catch (...) {
    delete c;
    throw;
  }
  c->avx2 = avx2;
  c->output_lut_size = output_entries;
  c->input_lut_last_index = static_cast<uint32_t>(input_entries - 1);
  imaging::vector_companion_bind(c->companion, kCompanionNames);
  return c;
}

void color_correction::destroy(color_correction* c, const LutFunctions& lut) {
  imaging::vector_companion_unbind(c->companion);
  c->output.destroy(lut);
  c->input.destroy(lut);
  delete c;
}

namespace {

// The scalar pixel work runs in the default floating-point environment, whatever the caller's: round to
// nearest, exceptions masked, no flush to zero. The kernels' single-precision conversion of "add one half
// and truncate" equals the specified rule only under round to nearest; under a caller's downward or
// toward-zero rounding, results at exact halves and at the clamp bound would come out one lower. The caller's control and status word is restored afterwards (flags raised inside are dropped).
class DefaultFloatEnvironment {
 public:
  DefaultFloatEnvironment() : caller_(_mm_getcsr()) {
    if ((caller_ & ~kFlags) != kDefault) _mm_setcsr(kDefault);
    else caller_ = kUnchanged;
  }
  ~DefaultFloatEnvironment() {
    if (caller_ != kUnchanged) _mm_setcsr(caller_);
  }
  DefaultFloatEnvironment(const DefaultFloatEnvironment&) = delete;
  DefaultFloatEnvironment& operator=(const DefaultFloatEnvironment&) = delete;

 private:
  static constexpr unsigned kDefault = 0x1F80;  // all exceptions masked, round to nearest, no FTZ or DAZ
  static constexpr unsigned kFlags = 0x3F;      // the sticky exception flags
  static constexpr unsigned kUnchanged = ~0u;   // not a control word: bits 16 and up are reserved
  unsigned caller_;
};

template <bool EightBit>
int32_t transform(color_correction& c, color_transform_params& p, const LutFunctions& lut, ModuleLogger& logger) {
  auto fail = [&](int32_t code, int line, const char* format) {
    logger.log(log_error, kFile, line, kTransformFunction, format, "ERROR: ");
    return code;
  };
  if (p.input_buffer == nullptr)
    return fail(imaging::null_input_buffer, __LINE__, "%s The specified input buffer is NULL!");
  if (p.output_buffer == nullptr)
    return fail(imaging::null_output_buffer, __LINE__, "%s The specified output buffer is NULL!");
  if (static_cast<const void*>(p.input_buffer) == p.output_buffer)
    return fail(imaging::same_input_and_output_buffer, __LINE__,
                "%s Different input and output buffer must be specified.");
  if (p.input_format < 0 || p.input_format > 2)
    return fail(imaging::invalid_input_format, __LINE__, "%s Invalid input buffer format specified!");
  if (p.blue_shift < -15 || p.blue_shift > 15)
    return fail(imaging::invalid_shift_distance, __LINE__, "%s Invalid blue shift distance specified!");
  if (p.green_shift < -15 || p.green_shift > 15)
    return fail(imaging::invalid_shift_distance, __LINE__, "%s Invalid green shift distance specified!");
  if (p.red_shift < -15 || p.red_shift > 15)
    return fail(imaging::invalid_shift_distance, __LINE__, "%s Invalid red shift distance specified!");
  const int32_t last_output = c.output_lut_size - 1;
  if (p.blue_min > p.blue_max || (c.output.blue.enabled && p.blue_max > last_output))
    return fail(imaging::invalid_clamp_range, __LINE__,
                "%s a max value less than the min was specified for the blue channel or max clamp value exceeds "
                "enabled output LUT size!");
  if (p.green_min > p.green_max || (c.output.green.enabled && p.green_max > last_output))
    return fail(imaging::invalid_clamp_range, __LINE__,
                "%s a max value less than the min was specified for the green channel or max clamp value exceeds "
                "enabled output LUT size!");
  if (p.red_min > p.red_max || (c.output.red.enabled && p.red_max > last_output))
    return fail(imaging::invalid_clamp_range, __LINE__,
                "%s a max value less than the min was specified for the red channel or max clamp value exceeds "
                "enabled output LUT size!");
  if (p.output_format < 0 || p.output_format > 2)
    return fail(imaging::invalid_output_format, __LINE__, "%s Invalid output buffer format specified!");

  p.blue_input_lut = lut.get_data(c.input.blue.handle);
  p.blue_input_lut_enabled = c.input.blue.enabled;
  p.green_input_lut = lut.get_data(c.input.green.handle);
  p.green_input_lut_enabled = c.input.green.enabled;
  p.red_input_lut = lut.get_data(c.input.red.handle);
  p.red_input_lut_enabled = c.input.red.enabled;
  p.blue_output_lut = lut.get_data(c.output.blue.handle);
  p.blue_output_lut_enabled = c.output.blue.enabled;
  p.green_output_lut = lut.get_data(c.output.green.handle);
  p.green_output_lut_enabled = c.output.green.enabled;
  p.red_output_lut = lut.get_data(c.output.red.handle);
  p.red_output_lut_enabled = c.output.red.enabled;
  p.processor = &c;
  p.input_lut_last_index = c.input_lut_last_index;

  // The companion runs in the caller's floating-point environment: its conversions, products and fused
  // multiply-adds follow the caller's rounding mode and flush-to-zero settings, as specified for it.
  int32_t start = 0;
  if (c.avx2 && !c.companion.unavailable) {
    start = c.companion.work_as<companion_transform_fn>(EightBit ? kCompanionTransform8 : kCompanionTransform16)(&p);
    // The scalar pass continues where the companion stopped. A count outside 0..pixel_count would make it
    // write outside the image, so such a count is not followed: the scalar pass then does every pixel.
    if (start < 0 || start > p.pixel_count) start = 0;
  }
  // The scalar kernels' conversion is mode-independent: they run in the default environment.
  const DefaultFloatEnvironment environment;
  if (EightBit) scalar::transform_dispatch_8(&p, start);
  else scalar::transform_dispatch_16(&p, start);
  return imaging::success;
}

}  // namespace

int32_t color_correction::transform_16(color_transform_params& p, const LutFunctions& lut, ModuleLogger& logger) {
  return transform<false>(*this, p, lut, logger);
}

int32_t color_correction::transform_8(color_transform_params& p, const LutFunctions& lut, ModuleLogger& logger) {
  return transform<true>(*this, p, lut, logger);
}

}  // namespace kov::color
