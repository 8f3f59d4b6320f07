// ModuleLoader on small test modules, and KernelClient over the kit's kernel and logging stand-in.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kov/kernel_client.h"
#include "kov/module_loader.h"
#include "kov/platform.h"
#include "kov_test/logger_readback.h"
#include "kov_test/symbols.h"

namespace {

// Checks the two ways a module is loaded and held: ModuleLoader on small test modules, then
// KernelClient on the kernel. A loader's function pointers lead into its library while it is
// loaded and to static defaults otherwise. Some loader tests keep a second handle on the module,
// so its counters can still be read after the loader lets go. The kernel tests do likewise with
// the kernel and the logging library, watching clients through the kernel's function count and the
// recorded log entries.
std::string module_path(const char* name) { return std::string(TEST_MODULE_DIR) + "/lib" + name + ".so"; }

// ---- ModuleLoader ----------------------------------------------------------------------------------

void expect_defaults(const kov::ModuleLoader& loader) {
  // Compared by address: a loader that failed, was unloaded or was moved from still has pointers
  // that can be called without a null check.
  EXPECT_EQ(loader.initialize, &kov::ModuleLoader::default_initialize);
  EXPECT_EQ(loader.uninitialize, &kov::ModuleLoader::default_uninitialize);
  EXPECT_EQ(loader.get_function, &kov::ModuleLoader::default_get_function);
  EXPECT_EQ(loader.get_attribute_value, &kov::ModuleLoader::default_get_attribute_value);
  EXPECT_EQ(loader.get_name, &kov::ModuleLoader::default_get_name);
}

TEST(ModuleLoader, MissingLibraryOrNullNameFailsWithDefaults) {
  // The cast gives both list entries the type const char*; with a bare nullptr the loop's list
  // would have no common type.
  for (const char* name : {"no_such_module_anywhere.dll", static_cast<const char*>(nullptr)}) {
    kov::ModuleLoader loader(name);
    EXPECT_EQ(loader.failed, 1);
    EXPECT_EQ(loader.library, nullptr);
    expect_defaults(loader);
    EXPECT_EQ(loader.get_function("x"), nullptr);
    EXPECT_EQ(loader.get_name(), nullptr);
    // Unloading must do no harm without a library, and when repeated.
    loader.unload();
    loader.unload();
  }
}

TEST(ModuleLoader, LibraryWithoutInitialiseCountsAsLoaded) {
  kov::ModuleLoader loader(module_path("test_plain_module").c_str());
  ASSERT_NE(loader.library, nullptr);
  // Having no initialise is not a failure; has_initialize() is what tells the two kinds of loaded
  // module apart.
  EXPECT_EQ(loader.failed, 0);
  EXPECT_FALSE(loader.has_initialize());
  EXPECT_STREQ(loader.get_name(), "TEST_PLAIN_MODULE");
  auto answer = reinterpret_cast<int (*)()>(loader.get_function("answer"));
  ASSERT_NE(answer, nullptr);
  // Called before the unload, since the pointer leads into the library's code.
  EXPECT_EQ(answer(), 7);
  EXPECT_EQ(loader.get_attribute_value("x"), 0) << "missing export keeps the default";
  loader.unload();
  EXPECT_EQ(loader.library, nullptr);
  expect_defaults(loader);
}

TEST(ModuleLoader, FailedInitialiseSetsFailedAndUnloadStillUninitialises) {
  // The test holds the library itself, so its counters outlive the loader's unload.
  std::string path = module_path("test_failing_module");
  void* held = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(held, nullptr);
  auto counts = reinterpret_cast<void (*)(int*, int*)>(dlsym(held, "test_module_counts"));
  ASSERT_NE(counts, nullptr);
  {
    kov::ModuleLoader loader(path.c_str());
    EXPECT_EQ(loader.failed, 1);
    // A failed initialise leaves the library loaded, so `failed` does not mean that `library` is
    // null. The unload below needs it to reach the module's uninitialise.
    EXPECT_NE(loader.library, nullptr);
    int init = 0, uninit = 0;
    counts(&init, &uninit);
    EXPECT_EQ(init, 1) << "initialise runs exactly once";
    EXPECT_EQ(uninit, 0);
    loader.unload();
    counts(&init, &uninit);
    EXPECT_EQ(uninit, 1);
    loader.unload();  // a second unload reaches only the defaults
    counts(&init, &uninit);
    EXPECT_EQ(uninit, 1);
  }
  dlclose(held);
}

TEST(ModuleLoader, TableModuleExportsTheInterfaceFromItsTable) {
  std::string path = module_path("test_table_module");
  void* held = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(held, nullptr);
  for (const char* name :
       {"qm_module_get_type", "qm_module_get_name", "qm_module_get_version", "qm_module_initialize",
        "qm_module_uninitialize", "qm_get_num_mod_attributes", "qm_get_mod_attribute_type",
        "qm_get_mod_attribute_name", "qm_get_mod_attribute_desc", "qm_get_mod_attribute_value",
        "qm_get_mod_functions", "qm_get_function_name", "qm_get_function_prototype",
        "qm_get_function_description", "qm_get_function", "qm_set_function", "qm_get_function_table"})
    EXPECT_NE(dlsym(held, name), nullptr) << name;
  // A balance rather than a total: 1 once the loader has initialised the module, back to 0 after
  // the uninitialise.
  auto init_count = reinterpret_cast<int (*)()>(dlsym(held, "test_table_module_init_count"));
  auto type = reinterpret_cast<const char* (*)()>(dlsym(held, "qm_module_get_type"));
  EXPECT_STREQ(type(), "PROTOCOL");
  {
    kov::ModuleLoader loader(path.c_str());
    EXPECT_EQ(loader.failed, 0);
    EXPECT_EQ(init_count(), 1);
    EXPECT_STREQ(loader.get_name(), "TEST_TABLE_MODULE");
    // 42 comes from the module's table; the default would answer 0.
    EXPECT_EQ(loader.get_attribute_value("answer"), 42);
    auto add = reinterpret_cast<int (*)(int, int)>(loader.get_function("add"));
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add(2, 3), 5);
    // The move hands over the library and leaves the source with the defaults, so only `moved` can
    // still uninitialise the module and the count drops from 1 to 0 once.
    kov::ModuleLoader moved(std::move(loader));
    expect_defaults(loader);
    moved.unload();
    EXPECT_EQ(init_count(), 0);
  }
  dlclose(held);
}

// ---- KernelClient ----------------------------------------------------------------------------------

// The logging stand-in's read-back, and the kernel as the test sees it.
class KernelClientTest : public ::testing::Test {
 protected:
  // Recording starts before any client is built, because the traces of a client's construction are
  // part of what is checked. Loading the kernel here does not initialise it, so its function count
  // shows only what clients do.
  void SetUp() override {
    logger_ = kp_lib_load("zuzuzuri_kov_logger.dll");
    ASSERT_NE(logger_, nullptr);
    ASSERT_TRUE(log_.bind(logger_));
    log_.start();
    kernel_ = kp_lib_load(kov::kKernelLibraryName);
    ASSERT_NE(kernel_, nullptr);
    kernel_functions_ = kov_test::symbol<int (*)()>(kernel_, "qm_get_mod_functions");
    kernel_function_ = kov_test::symbol<void* (*)(const char*)>(kernel_, "qm_get_function");
  }
  // Clients are locals of the test bodies and are gone by now, so no client outlives the fixture's
  // handles.
  void TearDown() override {
    kp_lib_unload(kernel_);
    kp_lib_unload(logger_);
  }

  void* logger_ = nullptr;
  void* kernel_ = nullptr;
  kov_test::LoggerReadBack log_;
  // Answers 14 while at least one client holds the kernel initialised, and 0 when none does.
  int (*kernel_functions_)() = nullptr;
  void* (*kernel_function_)(const char*) = nullptr;
};

TEST_F(KernelClientTest, BindsAllFourteenFunctionsAndTracesEachFetch) {
  // Held by pointer so the test can end the client's life with reset() and look at the kernel
  // afterwards.
  auto client = std::make_unique<kov::KernelClient>("ZUZUZURI_UNIFIED_SDK_MAIN");
  EXPECT_FALSE(client->failed());
  ASSERT_NE(client->logger, nullptr);
  EXPECT_EQ(kernel_functions_(), 14) << "the client holds one initialise of the kernel";

  // The rows stand in the order in which the client fetches the functions, and the loop below
  // compares by index. A change of the client's binding order has to be made here too.
  const std::pair<const char*, void*> bound[] = {
      {"load_module", reinterpret_cast<void*>(client->load_module)},
      {"unload_module", reinterpret_cast<void*>(client->unload_module)},
      {"get_module_function", reinterpret_cast<void*>(client->get_module_function)},
      {"get_logger", reinterpret_cast<void*>(client->get_logger)},
      {"free_logger", reinterpret_cast<void*>(client->free_logger)},
      {"mem_alloc", reinterpret_cast<void*>(client->mem_alloc)},
      {"mem_free", reinterpret_cast<void*>(client->mem_free)},
      {"aligned_mem_alloc", reinterpret_cast<void*>(client->aligned_mem_alloc)},
      {"aligned_mem_free", reinterpret_cast<void*>(client->aligned_mem_free)},
      {"get_module_list", reinterpret_cast<void*>(client->get_module_list)},
      {"get_shared_library_path", reinterpret_cast<void*>(client->get_shared_library_path)},
      {"log_trace", reinterpret_cast<void*>(client->kernel_log_trace)},
      {"log_information", reinterpret_cast<void*>(client->kernel_log_information)},
      {"log_error", reinterpret_cast<void*>(client->kernel_log_error)},
  };
  std::vector<std::string> fetched;
  for (auto& e : log_.entries_of("ZUZUZURI_UNIFIED_SDK_KERNEL"))
    if (e.function == "get_mod_func") fetched.push_back(e.text);
  ASSERT_EQ(fetched.size(), 14u);
  // The kernel_function_ calls in this loop are fetches as well, but `fetched` was filled before
  // them, so they do not disturb the count of 14.
  for (size_t i = 0; i < 14; ++i) {
    EXPECT_EQ(fetched[i], std::string("Getting module function: ") + bound[i].first) << "fetch order";
    EXPECT_EQ(bound[i].second, kernel_function_(bound[i].first)) << bound[i].first;
  }

  // Taken and given back through the same client, before reset() gives up the kernel.
  void* block = client->mem_alloc(32);
  EXPECT_NE(block, nullptr);
  EXPECT_EQ(client->mem_free(block), 0);
  client.reset();
  EXPECT_EQ(kernel_functions_(), 0) << "destruction uninitialised the kernel";
}

TEST_F(KernelClientTest, LogCallsFormatAndReachTheKernelAtTheirLevel) {
  auto client = std::make_unique<kov::KernelClient>("ZUZUZURI_KOV_CAMERA_SDK");
  // Drops what was recorded while the client was built, so the three entries counted below come
  // from the three calls.
  log_.clear();
  client->log_error("/src/a.cpp", 10, "fn_error", "value %d", 5);
  client->log_information("/src/a.cpp", 11, "fn_info", "%s and %s", "this", "that");
  // Formatted even without arguments, so the doubled percent sign is written as one.
  client->log_trace("/src/a.cpp", 12, "fn_trace", "100%% done");
  auto written = log_.entries_of("ZUZUZURI_KOV_CAMERA_SDK");
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[0].text, "value 5");
  // The levels rise with detail: 0 for errors, 1 for information, 2 for traces.
  EXPECT_EQ(written[0].level, 0);
  EXPECT_EQ(written[0].function, "fn_error");
  EXPECT_EQ(written[0].file, "/src/a.cpp");
  EXPECT_EQ(written[1].text, "this and that");
  EXPECT_EQ(written[1].level, 1);
  EXPECT_EQ(written[2].text, "100% done");
  EXPECT_EQ(written[2].level, 2);
  // The log calls take no group, so the entry carries an empty one.
  EXPECT_EQ(written[2].group_id, "");
}

TEST_F(KernelClientTest, TwoClientsWithOneModuleIdHaveLoggersOfTheirOwn) {
  auto first = std::make_unique<kov::KernelClient>("ZUZUZURI_UNIFIED_SDK_MAIN");
  auto second = std::make_unique<kov::KernelClient>("ZUZUZURI_UNIFIED_SDK_MAIN");
  ASSERT_NE(first->logger, nullptr);
  ASSERT_NE(second->logger, nullptr);
  // Were the logger shared through the module id, the end of the first client would take it from
  // the second.
  EXPECT_NE(first->logger, second->logger);
  first.reset();
  // Initialises are counted per client: one client ended out of two leaves 14, where ending a sole
  // client gives 0.
  EXPECT_EQ(kernel_functions_(), 14) << "the second client still holds the kernel";
  // Cleared after the first client has ended, so anything written during its destruction is not
  // counted with the one entry expected.
  log_.clear();
  second->log_error(__FILE__, __LINE__, "after", "still %s", "working");
  auto written = log_.entries_of("ZUZUZURI_UNIFIED_SDK_MAIN");
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].text, "still working");
}

}  // namespace
