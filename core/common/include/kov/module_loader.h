// ModuleLoader: one module library loaded by file name, with its five module-interface functions bound.
//
// Construction loads the library through the system's library search ("x.dll" names libx.so), binds
// qm_module_initialize, qm_module_uninitialize, qm_get_function, qm_get_mod_attribute_value and
// qm_module_get_name (each one missing keeps a default that does nothing and answers 0 or null), and
// calls qm_module_initialize once. A library without qm_module_initialize counts as initialised.
// The owner reads `failed` afterwards: 1 when the library could not be loaded or its initialise answered
// non-zero.
//
// unload() calls the uninitialise (also after a failed initialise, so every initialise is matched) and
// releases the library; afterwards every slot holds its default again, so a second unload() or a late
// call through a slot is harmless. Destroying a loader does not unload its library: the owner decides
// when (and whether) to call unload(). A loader is built and unloaded on one thread.
#pragma once

#include "kov/module_interface.h"

namespace kov {

class ModuleLoader {
 public:
  using initialize_fn = qm_module_initialize_fn;
  using uninitialize_fn = qm_module_uninitialize_fn;
  using get_function_fn = qm_get_function_fn;
  using get_attribute_value_fn = qm_get_mod_attribute_value_fn;
  using get_name_fn = qm_module_get_text_fn;

  // A null file name loads nothing (failed is 1).
  explicit ModuleLoader(const char* file_name);
  ModuleLoader(ModuleLoader&& other) noexcept;
  ModuleLoader& operator=(ModuleLoader&& other) noexcept;  // the target's library is not unloaded
  ModuleLoader(const ModuleLoader&) = delete;
  ModuleLoader& operator=(const ModuleLoader&) = delete;
  ~ModuleLoader() = default;

  void unload();

  // True while `initialize` is the library's own function.
  bool has_initialize() const { return initialize != &default_initialize; }

  unsigned char failed = 0;
  void* library = nullptr;
  initialize_fn initialize = &default_initialize;
  uninitialize_fn uninitialize = &default_uninitialize;
  get_function_fn get_function = &default_get_function;
  get_attribute_value_fn get_attribute_value = &default_get_attribute_value;
  get_name_fn get_name = &default_get_name;

  // The defaults: no effect, answer 0 (null where a pointer is expected).
  static int default_initialize();
  static int default_uninitialize();
  static void* default_get_function(const char* name);
  static int32_t default_get_attribute_value(const char* name);
  static const char* default_get_name();

 private:
  void reset_slots();
};

}  // namespace kov
