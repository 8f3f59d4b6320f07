// VectorCompanion: the holder of one loaded AVX2 companion library.
//
// vector_companion_create(names) loads "<base name>.dll" by file name (the platform maps it to
// lib<base name>.so and searches as the system does), binds the companion's initialise, work and
// terminate functions by name in that order, stopping at the first one that is missing, and calls
// initialise when all three were found. The holder is complete (unavailable == 0) only when the library
// loaded, all three were found and initialise returned 0. An unavailable holder keeps the library loaded
// and the functions that were found bound until it is released; nothing is logged either way.
//
// vector_companion_release(holder) calls terminate when it was bound (also after a failed initialise),
// clears the three pointers, unloads the library and frees the holder. A null holder is ignored.
//
// Transforms test `unavailable` once per call and then call the work function through work_as<>().
#pragma once

#include <stdint.h>

namespace kov::imaging {

struct CompanionNames {
  const char* base_name;      // e.g. "zuzuzuri_kov_demosaic_vector_avx2"; ".dll" is appended
  const char* initialize;     // no arguments, int result, 0 = success
  const char* work;           // the companion's work function
  const char* terminate;      // no arguments, int result (not looked at)
};

struct VectorCompanion {
  using init_fn = int (*)();
  using term_fn = int (*)();
  using any_fn = void (*)();

  void* library = nullptr;
  uint8_t unavailable = 0;
  init_fn initialize = nullptr;
  any_fn work = nullptr;
  term_fn terminate = nullptr;

  // The work function with its real type.
  template <class Fn>
  Fn work_as() const {
    return reinterpret_cast<Fn>(work);
  }
};

// The holder is allocated on the heap; null only when that memory cannot be had.
VectorCompanion* vector_companion_create(const CompanionNames& names);
void vector_companion_release(VectorCompanion* holder);

}  // namespace kov::imaging
