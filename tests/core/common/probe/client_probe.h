// A test library that builds a KernelClient inside its own folder, so a test can see what a client does
// when the folder holds no kernel.
#pragma once

#include "kov/export.h"

typedef struct client_probe_result {
  int failed;            // loader.failed
  int library_loaded;    // loader.library != null
  int logger_set;        // logger != null
  int mem_alloc_null;    // mem_alloc(16) answered null
  int aligned_alloc_null;
  int load_module_null;  // load_module("zuzuzuri_kov_logger.dll") answered null
  int path_answer;       // get_shared_library_path(null, buffer, 64)
  int path_buffer_kept;  // the buffer kept its contents
  int list_calls;        // callbacks of get_module_list(".")
  int module_id_kept;    // module_id equals the given text, group_id is empty
} client_probe_result;

// Builds a client for module_id, exercises it (the log calls included), destroys it.
KOV_API void client_probe_run(const char* module_id, client_probe_result* out);
typedef void (*client_probe_run_fn)(const char*, client_probe_result*);
