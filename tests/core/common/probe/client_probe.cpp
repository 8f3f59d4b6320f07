/*
 * Takes one KernelClient from construction to deletion and turns what it observes into plain ints.
 * The result is cleared first, then filled in step by step, and the log calls come last with
 * nothing recorded: they only have to return. The caller owns the result struct and judges the
 * values.
 */
#include "client_probe.h"

#include <string.h>

#include "kov/kernel_client.h"

namespace {
void count_call(void* context, const char*) { ++*static_cast<int*>(context); }
}  // namespace

KOV_API void client_probe_run(const char* module_id, client_probe_result* out) {
  *out = client_probe_result{};
  auto* client = new kov::KernelClient(module_id);
  out->failed = client->loader.failed;
  out->library_loaded = client->loader.library != nullptr;
  out->logger_set = client->logger != nullptr;
  out->mem_alloc_null = client->mem_alloc(16) == nullptr;
  out->aligned_alloc_null = client->aligned_mem_alloc(16, 16) == nullptr;
  out->load_module_null = client->load_module("zuzuzuri_kov_logger.dll") == nullptr;
  // Known contents, so that a write by the path call shows up in the comparison below.
  char buffer[64] = "untouched";
  out->path_answer = client->get_shared_library_path(nullptr, buffer, sizeof buffer) ? 1 : 0;
  out->path_buffer_kept = strcmp(buffer, "untouched") == 0;
  client->get_module_list(".", count_call, &out->list_calls);
  // A null module_id is expected to be kept as an empty text.
  out->module_id_kept = client->module_id == (module_id ? module_id : "") && client->group_id.empty();
  client->log_error(__FILE__, __LINE__, "client_probe_run", "value %d", 5);
  client->log_trace(__FILE__, __LINE__, "client_probe_run", "%s", "trace");
  client->log_information(__FILE__, __LINE__, "client_probe_run", "information");
  client->kernel_log_error(client->logger, __FILE__, __LINE__, "client_probe_run", "direct");
  delete client;
}
