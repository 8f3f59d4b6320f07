#!/usr/bin/env bash
# Builds the kit three times (normal with GCC; normal with Clang 14; AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs every test in each. Thread-heavy tests (label "threads") run once more under ThreadSanitizer.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh clang-14 libbenchmark-dev libopencv-dev pkg-config libpng-dev libtiff-dev zlib1g-dev \
  libtiff-tools pngcheck python3-pil python3-numpy || exit 1
jobs=${KIT_JOBS:-$(nproc)}  # KIT_JOBS limits parallel build and test jobs
status=0
passed=0
failed=0

run() {  # run <name> <ctest args...> -- <cmake args...>
  local name=$1; shift
  local ctest_args=()
  while [ "$1" != "--" ]; do ctest_args+=("$1"); shift; done; shift
  local dir="build/ci-$name"
  echo "=== $name build ==="
  if ! cmake -S . -B "$dir" -G Ninja -DKIT_WERROR=ON "$@" >"$dir.configure.log" 2>&1; then
    cat "$dir.configure.log"; status=1; return
  fi
  if ! cmake --build "$dir" -j"$jobs" >"$dir.build.log" 2>&1; then
    grep -E -B2 -A8 'error|FAILED' "$dir.build.log" | head -150; status=1; return
  fi
  echo "=== $name tests ==="
  ctest --test-dir "$dir" -j"$jobs" --output-on-failure "${ctest_args[@]}" 2>&1 | tee "$dir.ctest.log"
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
  # "N% tests passed, F tests failed out of T"
  local line
  line=$(grep -E 'tests failed out of [0-9]+' "$dir.ctest.log" | tail -n 1)
  if [ -n "$line" ]; then
    local f t
    f=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
    t=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")
    passed=$((passed + t - f))
    failed=$((failed + f))
  fi
}

mkdir -p build
run normal -- -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The same configuration with Clang, without debug information: it checks the build and the tests, nothing is
# debugged from it, and that keeps its compile time small.
run clang -- -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run sanitize -- -DCMAKE_BUILD_TYPE=Debug -DKIT_SANITIZE=ON
TSAN_OPTIONS=halt_on_error=1 run tsan -L threads -- -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIT_TSAN=ON
# The benchmarks, briefly, as a smoke check (their figures come from scripts/bench.sh).
echo "=== benchmark smoke run ==="
if cmake -S . -B build/ci-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIT_TESTS=OFF -DKIT_BENCH=ON \
    >build/ci-bench.configure.log 2>&1 && cmake --build build/ci-bench -j"$jobs" >build/ci-bench.build.log 2>&1; then
  for b in build/ci-bench/bin/bench_*; do
    [ -x "$b" ] || continue
    if "$b" --benchmark_min_time=0.001 >"$b.log" 2>&1; then echo "$(basename "$b"): ok"; else
      echo "$(basename "$b"): FAILED"; tail -20 "$b.log"; status=1; fi
  done
else
  echo "benchmark build FAILED"; tail -30 build/ci-bench.build.log; status=1
fi

# One closing line over all test runs.
echo "total: $passed passed, $failed failed"
[ "$passed" -gt 0 ] || status=1
exit $status
