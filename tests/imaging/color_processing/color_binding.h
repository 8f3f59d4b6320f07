// Binds the colour processing library's exports and the look-up-table stand-in's test export by name,
// from handles of kp_lib_load or dlopen.
#pragma once

#include <dlfcn.h>

#include <vector>

#include "kov/color_processing.h"
#include "lut.h"

namespace kov_test {

// Looks up functions by name in an already loaded library and keeps them as typed pointers, so
// that tests call the exports without linking to them. ColorLibrary does its look-ups in the
// constructor and counts the hits; LutCounters fills four pointers in its initialiser list and
// wraps them in methods that return structs and vectors. A name that is not found leaves a null
// pointer, so callers check ok() before the first call. Neither struct loads or unloads the
// library: the handle must stay loaded as long as the pointers are used.
struct ColorLibrary {
  using module_fn = int32_t (*)();
  using create_fn = qm_color_processor (*)(int32_t, int32_t);
  using create_test_fn = qm_color_processor (*)(int32_t, int32_t, int32_t);
  using handle_fn = int32_t (*)(qm_color_processor);
  using getter_fn = uint32_t* (*)(qm_color_processor);
  using enable_fn = int32_t (*)(qm_color_processor, int32_t, int32_t, int32_t);
  using append_fn = int32_t (*)(qm_color_processor, const float*);

  explicit ColorLibrary(void* h) : handle(h) {
    bind(initialize, "qm_color_processing_module_initialize");
    bind(terminate, "qm_color_processing_module_terminate");
    bind(create, "qm_color_create_color_processor");
    bind(create_test, "qm_color_create_color_processor_test");
    bind(destroy, "qm_color_destroy_color_processor");
    bind(blue_input, "qm_color_get_blue_input_LUT");
    bind(green_input, "qm_color_get_green_input_LUT");
    bind(red_input, "qm_color_get_red_input_LUT");
    bind(blue_output, "qm_color_get_blue_output_LUT");
    bind(green_output, "qm_color_get_green_output_LUT");
    bind(red_output, "qm_color_get_red_output_LUT");
    bind(enable_input, "qm_color_enable_input_LUTs");
    bind(enable_output, "qm_color_enable_output_LUTs");
    bind(append_matrix, "qm_color_append_matrix");
    bind(clear_matrix, "qm_color_clear_matrix");
    bind(to_48, "qm_color_transform_48_to_48");
    bind(to_64, "qm_color_transform_48_to_64");
    bind(to_24, "qm_color_transform_48_to_24");
    bind(to_32, "qm_color_transform_48_to_32");
  }

  // The constructor makes 19 bind calls, so one missing name gives 18 and false, and a null handle
  // gives 0. A new export needs its bind call and a higher number here.
  bool ok() const { return bound == 19; }

  // The six getters in the order blue, green, red input, then blue, green, red output.
  std::vector<getter_fn> getters() const {
    return {blue_input, green_input, red_input, blue_output, green_output, red_output};
  }

  template <class F>
  void bind(F& out, const char* name) {
    // A null handle is kept away from dlsym, because glibc takes it as RTLD_DEFAULT and would
    // search the libraries already in the process.
    out = handle ? reinterpret_cast<F>(dlsym(handle, name)) : nullptr;
    if (out) ++bound;
  }

  void* handle;
  // Zero before the constructor's body runs, which the counting in bind relies on.
  int bound = 0;
  module_fn initialize, terminate;
  create_fn create;
  create_test_fn create_test;
  handle_fn destroy;
  getter_fn blue_input, green_input, red_input, blue_output, green_output, red_output;
  enable_fn enable_input, enable_output;
  append_fn append_matrix;
  handle_fn clear_matrix;
  qm_color_transform_16_fn to_48, to_64;
  qm_color_transform_8_fn to_24, to_32;
};

// The look-up-table stand-in's counters and destruction record.
struct LutCounters {
  explicit LutCounters(void* h)
      : read_(h ? reinterpret_cast<decltype(read_)>(dlsym(h, "kov_lut_test_read")) : nullptr),
        reset_(h ? reinterpret_cast<decltype(reset_)>(dlsym(h, "kov_lut_test_reset")) : nullptr),
        entries_(h ? reinterpret_cast<decltype(entries_)>(dlsym(h, "kov_lut_test_entry_count")) : nullptr),
        serials_(h ? reinterpret_cast<decltype(serials_)>(dlsym(h, "kov_lut_test_destroyed_serials")) : nullptr) {}
  bool ok() const { return read_ && reset_ && entries_ && serials_; }
  std::vector<int64_t> destroyed_serials() const {
    std::vector<int64_t> out(4096);
    // The number the export answers becomes the length, cutting the 4096-entry buffer down to the
    // recorded serials.
    out.resize(static_cast<size_t>(serials_(out.data(), static_cast<int32_t>(out.size()))));
    return out;
  }
  int32_t entry_count(const uint32_t* data) const { return entries_(data); }
  kov_lut_test_counters counters() const {
    kov_lut_test_counters c{};
    // A null list with capacity 0 asks for the counters alone; destroyed() makes the opposite call
    // on the same export.
    read_(&c, nullptr, 0);
    return c;
  }
  std::vector<uintptr_t> destroyed() const {
    std::vector<uintptr_t> out(4096);
    out.resize(static_cast<size_t>(read_(nullptr, out.data(), static_cast<int32_t>(out.size()))));
    return out;
  }
  void reset() const { reset_(); }

 private:
  int32_t (*read_)(kov_lut_test_counters*, uintptr_t*, int32_t);
  void (*reset_)();
  int32_t (*entries_)(const uint32_t*);
  int32_t (*serials_)(int64_t*, int32_t);
};

}  // namespace kov_test
