// Process exit while image transforms run on other threads: the exit-time teardown of the demosaic and the
// colour processing library must leave the AVX2 companion mapped and the loggers alive, or the threads
// still inside a transform crash (or, under AddressSanitizer, use freed memory) while the process ends.
// Each run starts exit_child, which returns from main with its transform threads busy; every run must end
// with status 0, with the AVX2 companion in use and with it switched off (KOV_CPU_DISABLE).
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int kRuns = 40;

// The child's wait status, or -1 when it could not be started.
int run_child(const char* cpu_disable) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::string(*e).rfind("KOV_CPU_DISABLE=", 0) != 0) env.emplace_back(*e);
  if (cpu_disable != nullptr) env.push_back(std::string("KOV_CPU_DISABLE=") + cpu_disable);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = EXIT_CHILD, folder = TEST_FOLDER;
  char* argv[] = {program.data(), folder.data(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

TEST(ImageLibrariesAtExit, ProcessReturnsFromMainWhileTransformsRun) {
  const struct {
    const char* name;
    const char* cpu_disable;
  } cases[] = {{"processor's features", nullptr}, {"AVX2 and FMA switched off", "avx2,fma"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int run = 0; run < kRuns; ++run) {
      const int status = run_child(c.cpu_disable);
      ASSERT_TRUE(WIFEXITED(status)) << "run " << run << ": ended by signal " << WTERMSIG(status);
      ASSERT_EQ(WEXITSTATUS(status), 0) << "run " << run;
    }
  }
}

}  // namespace
