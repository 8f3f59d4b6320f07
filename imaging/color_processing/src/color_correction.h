// color_correction: one colour processor: six look-up tables held by the outside look-up-table library, a
// 3x3 colour matrix, and the processor's own binding of the AVX2 companion library.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <type_traits>

#include "kov/color_transform_params.h"
#include "kov/imaging/vector_companion.h"
#include "kov/module_logger.h"

namespace kov::color {

// The six functions of the look-up-table library zuzuzuri_kov_LUT, bound by name at module initialise.
struct LutFunctions {
  int32_t (*initialize)() = nullptr;
  void* (*create)(int32_t entry_count, int32_t avx2) = nullptr;
  void (*transform_16)() = nullptr;  // required to exist, never called
  uint32_t* (*get_data)(void* table) = nullptr;
  int32_t (*destroy)(void* table) = nullptr;  // result not used
  int32_t (*terminate)() = nullptr;           // result not used
};

// Three tables of one direction, in the order blue, green, red.
struct channel_luts {
  struct table {
    void* handle = nullptr;
    bool enabled = false;
  };
  table blue, green, red;

  // Creates the three tables of entry_count zero-filled entries. A table the library cannot create (or
  // whose entries it cannot give) throws std::bad_alloc after the tables created before it are destroyed.
  void create(const LutFunctions& lut, int32_t entry_count, bool avx2);
  // qm_destroy_LUT on red, then green, then blue; each handle is cleared.
  void destroy(const LutFunctions& lut);
};

// The per-processor binding of the AVX2 companion zodirire_dud_erive_vuzuvuderi_ravezi_riz2: a VectorCompanion
// with the two work functions below, bound at creation whatever the AVX2 flag and unbound at destruction.
// Whatever fails in binding leaves the processor on its scalar kernels; nothing is logged.
extern const imaging::CompanionNames kCompanionNames;
inline constexpr size_t kCompanionTransform8 = 0;   // work function index of the 8-bit output transform
inline constexpr size_t kCompanionTransform16 = 1;  // and of the 16-bit output transform
using companion_transform_fn = int32_t (*)(const color_transform_params*);

struct color_correction {
  // First member: the companion reads these nine floats at the object's own address. Row-major; rows give
  // output red, green, blue; columns weigh input red, green, blue.
  float matrix[9];
  channel_luts input;
  channel_luts output;
  int32_t output_lut_size;  // 2^(output bit depth), 1 to 65,536
  bool avx2;                // transforms may hand their leading pixels to the companion
  imaging::VectorCompanion companion;
  uint32_t input_lut_last_index;  // 2^(input bit depth) - 1: the kernels bound input samples by it

  // Builds a processor (bit depths 0 to 16, checked by the caller). Throws std::bad_alloc when memory or a
  // table cannot be had, after releasing what was created.
  static color_correction* create(const LutFunctions& lut, int32_t input_bits, int32_t output_bits, bool avx2);
  // Companion terminate and unload, output tables, input tables, then the object.
  static void destroy(color_correction* processor, const LutFunctions& lut);

  void set_identity();

  // Checks the record in the fixed order (the first failure is logged and answered), completes it with the
  // processor's tables, lets the companion do its leading pixels and runs the scalar kernel on the rest.
  int32_t transform_16(color_transform_params& params, const LutFunctions& lut, ModuleLogger& logger);
  int32_t transform_8(color_transform_params& params, const LutFunctions& lut, ModuleLogger& logger);
};

static_assert(std::is_standard_layout_v<color_correction>);
static_assert(offsetof(color_correction, matrix) == 0, "the companion reads the matrix at the object's address");

}  // namespace kov::color
