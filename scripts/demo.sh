#!/usr/bin/env bash
# Builds the kit and runs the demo: a simulated camera streamed through the stack, frames processed and saved.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIT_TESTS=OFF >/dev/null
cmake --build build/demo -j"$(nproc)" --target kit_demo
mkdir -p demo_output
# The older cameras' transport plug-in stand-ins live in a folder of their own, found through the search path.
export LD_LIBRARY_PATH="$PWD/build/demo/plugins${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
build/demo/bin/kit_demo demo_output
