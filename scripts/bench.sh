#!/usr/bin/env bash
# Builds and runs the benchmarks; each prints the kit's paths as ratios to a peer measured in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh libbenchmark-dev libopencv-dev libpng-dev libtiff-dev zlib1g-dev
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIT_TESTS=OFF -DKIT_BENCH=ON >/dev/null
cmake --build build/bench -j"$(nproc)"
for b in build/bench/bin/bench_*; do
  [ -x "$b" ] && "$b" "$@"
done
