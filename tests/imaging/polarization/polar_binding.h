// Binds the polarization library's exports by name, from a handle of kp_lib_load or dlopen.
#pragma once

#include "kov/polarization/polarization_api.h"
#include "kov_test/symbols.h"

namespace kov_test {

// Looks up each export once, at construction, and keeps the results as plain function pointers, so
// a test calls the library through the members. There is no destructor: copies share one handle,
// and whoever opened it must unload it, after which the pointers dangle.
struct PolarLibrary {
  // Each export name is a string paired by hand with its function type, so the compiler can't
  // catch a mismatch between them.
  explicit PolarLibrary(void* h)
      : handle(h),
        initialize(symbol<qm_polarization_module_fn>(h, "qm_polarization_processor_module_initialize")),
        terminate(symbol<qm_polarization_module_fn>(h, "qm_polarization_processor_module_terminate")),
        create(symbol<qm_polarization_create_fn>(h, "qm_polarization_processor_create_polarization_processor")),
        destroy(symbol<qm_polarization_destroy_fn>(h, "qm_polarization_processor_destroy_polarization_processor")),
        set(symbol<qm_polarization_set_coefficients_fn>(
            h, "qm_polarization_processor_set_custom_calibration_coefficients")),
        get(symbol<qm_polarization_get_coefficients_fn>(
            h, "qm_polarization_processor_get_custom_calibration_coefficients")),
        transform(symbol<qm_polarization_transform_fn>(h, "qm_polarization_processor_transform")) {}

  // Check this before calling through a member; one null pointer, or a null handle, makes it
  // false.
  bool ok() const { return handle && initialize && terminate && create && destroy && set && get && transform; }

  void* handle;
  qm_polarization_module_fn initialize;
  qm_polarization_module_fn terminate;
  qm_polarization_create_fn create;
  qm_polarization_destroy_fn destroy;
  qm_polarization_set_coefficients_fn set;
  qm_polarization_get_coefficients_fn get;
  qm_polarization_transform_fn transform;
};

}  // namespace kov_test
