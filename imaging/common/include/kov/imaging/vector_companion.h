// VectorCompanion: the holder of one loaded AVX2 companion library and its bound functions.
//
// Binding (vector_companion_bind, or vector_companion_create for a holder on the heap) loads
// "<base name>.dll" by file name (the platform maps it to lib<base name>.so and searches as the system
// does), then binds by name, in this order and stopping at the first name that is missing: initialise,
// each work function of the list, terminate. With all of them bound it calls initialise. The holder is
// complete (unavailable == 0) only when the library loaded, every function was found and initialise
// returned 0. An unavailable holder keeps the library loaded and the functions that were found bound until
// it is released; nothing is logged either way.
//
// Release (vector_companion_unbind, or vector_companion_release for a heap holder) calls terminate when it
// was bound (also after a failed initialise), clears the pointers and unloads the library. A null heap
// holder is ignored; unbinding an unbound holder does nothing.
//
// Who holds one: a library that loads its companion once per process keeps it in a CompanionReference
// (kov/imaging/module_refs.h); a library that binds it per processor object (colour processing) embeds a
// VectorCompanion in the object and binds it at creation, unbinds it at destruction.
//
// Threads: binding and release belong to their owner's lifecycle calls; between them the holder is read
// only, so transforms on any number of threads may test `unavailable` and call work_as<>() at once.
//
//   const kov::imaging::CompanionNames kNames{"zodirire_dud_erive_vuzuvuderi_ravezi_riz2",
//       "qm_color_processing_vector_avx2_module_initialize",
//       {"qm_color_processing_transform_8_bit_output_vector_avx2",
//        "qm_color_processing_transform_16_bit_output_vector_avx2"},
//       "qm_color_processing_vector_avx2_module_terminate"};
//   ...
//   if (!holder.unavailable) start = holder.work_as<transform_fn>(1)(&params);
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <initializer_list>
#include <type_traits>

namespace kov::imaging {

// The most work functions one companion offers.
inline constexpr size_t kCompanionMaxWork = 4;

struct CompanionNames {
  // The work list is bound in its order. It holds at most kCompanionMaxWork names: a longer list does not
  // build in a constant expression and otherwise leaves every holder of these names unavailable.
  constexpr CompanionNames(const char* base, const char* initialize_name, std::initializer_list<const char*> work_names,
                           const char* terminate_name)
      : base_name(base), initialize(initialize_name), work_count(work_names.size()), terminate(terminate_name) {
    if (std::is_constant_evaluated() && work_count > kCompanionMaxWork) throw "too many companion work functions";
    size_t i = 0;
    for (const char* name : work_names)
      if (i < kCompanionMaxWork) work[i++] = name;
  }

  const char* base_name;   // e.g. "zuzuzuri_kov_demosaic_vector_avx2"; ".dll" is appended
  const char* initialize;  // no arguments, int result, 0 = success
  const char* work[kCompanionMaxWork] = {};
  size_t work_count;
  const char* terminate;  // no arguments, int result (not looked at)
};

struct VectorCompanion {
  using init_fn = int (*)();
  using term_fn = int (*)();
  using any_fn = void (*)();

  void* library = nullptr;
  uint8_t unavailable = 1;  // 0 only for a complete holder
  init_fn initialize = nullptr;
  any_fn work[kCompanionMaxWork] = {};  // in the order of the names; null from the first one missing
  term_fn terminate = nullptr;

  // Work function `index` (the position of its name in CompanionNames::work) with its real type.
  template <class Fn>
  Fn work_as(size_t index = 0) const {
    return reinterpret_cast<Fn>(work[index]);
  }
};

// In place: `holder` must be unbound (as constructed, or after unbind).
void vector_companion_bind(VectorCompanion& holder, const CompanionNames& names);
void vector_companion_unbind(VectorCompanion& holder);

// On the heap: null only when that memory cannot be had.
VectorCompanion* vector_companion_create(const CompanionNames& names);
void vector_companion_release(VectorCompanion* holder);

}  // namespace kov::imaging
