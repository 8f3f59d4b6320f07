// The name binder over a library handle and over a module's qm_get_function.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kov/function_binder.h"
#include "kov/platform.h"

namespace {

// Fills typed function pointers from a table of names and checks what each one holds afterwards. A
// table row ties a name to a variable of the test, so binding and unbinding change those variables
// although the table itself is const. Names are looked up in a loaded library or through a
// module's own lookup function. The fixture loads the test module for each test and unloads it
// after, so bound pointers are good only inside the test.
std::string module_path(const char* name) { return std::string(TEST_MODULE_DIR) + "/lib" + name + ".so"; }

using answer_fn = int (*)();
using text_fn = const char* (*)();
using log_fn = int (*)(const char* format, ...);

// Answers -1, unlike the 0 of do_nothing and the 7 of the module, so the answer tells which
// function a slot got.
int fallback_answer() { return -1; }

class Binder : public ::testing::Test {
 protected:
  void SetUp() override {
    library_ = kp_lib_load(module_path("test_plain_module").c_str());
    ASSERT_NE(library_, nullptr);
  }
  void TearDown() override { kp_lib_unload(library_); }
  void* library_ = nullptr;
};

TEST_F(Binder, LibraryHandleFillsFoundNamesAndReportsEveryMissingRequiredOne) {
  text_fn name = nullptr;
  answer_fn first = nullptr, second = nullptr;
  log_fn log = nullptr;
  answer_fn extra = &fallback_answer;
  const kov::Binding table[] = {
      kov::required("qm_module_get_name", name), kov::required("no_such_one", first),
      kov::optional("no_log", log, kov::do_nothing<log_fn>), kov::required("no_such_two", second, &fallback_answer),
      kov::optional("no_extra", extra),
  };
  std::vector<std::string> missing;
  kov::BindResult result = kov::bind_functions(kov::SymbolSource::library(library_), table,
                                               [&](const char* n) { missing.emplace_back(n); });
  EXPECT_FALSE(result.ok());
  // Four names are absent, but only the two required ones count, and no_such_two counts although
  // its fallback fills the slot.
  EXPECT_EQ(result.missing, 2);
  EXPECT_STREQ(result.first_missing, "no_such_one");
  EXPECT_EQ(missing, (std::vector<std::string>{"no_such_one", "no_such_two"})) << "optional names are not reported";
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name(), "TEST_PLAIN_MODULE");
  EXPECT_EQ(first, nullptr) << "a missing name without a fallback is null";
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second(), -1) << "a required name may carry a fallback too";
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(log("%d %s", 1, "x"), 0) << "the do-nothing stand-in of a variadic function answers 0";
  EXPECT_EQ(extra, nullptr) << "an optional name without a fallback is null, whatever the slot held";

  // Unbinding puts each slot back to its fallback, or to null where the row has none.
  kov::unbind_functions(table);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(log, kov::do_nothing<log_fn>);
}

TEST_F(Binder, ModuleFunctionSourceAndEmptySources) {
  auto get_function = reinterpret_cast<kov::qm_get_function_fn>(kp_lib_symbol(library_, "qm_get_function"));
  ASSERT_NE(get_function, nullptr);
  answer_fn answer = nullptr, other = nullptr;
  const kov::Binding table[] = {kov::required("answer", answer),
                                kov::optional("other", other, kov::do_nothing<answer_fn>)};
  // The module answers every name that begins with 'a', and nothing else.
  EXPECT_TRUE(kov::bind_functions(kov::SymbolSource::module(get_function), table).ok());
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 7);
  EXPECT_EQ(other(), 0);

  for (const kov::SymbolSource& empty : {kov::SymbolSource::library(nullptr), kov::SymbolSource::module(nullptr)}) {
    kov::BindResult result = kov::bind_functions(empty, table);
    // One and not two, since `other` is optional. The earlier binding of `answer` is cleared, not
    // kept.
    EXPECT_EQ(result.missing, 1);
    EXPECT_EQ(answer, nullptr);
    EXPECT_EQ(empty.find(nullptr), nullptr);
  }
}

}  // namespace
