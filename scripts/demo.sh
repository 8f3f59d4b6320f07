#!/usr/bin/env bash
# Builds the kit and runs the demo: three simulated cameras found by serial number, set up and streamed
# through the camera interface library, their frames processed and saved under demo_output/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIT_TESTS=OFF >/dev/null
cmake --build build/demo -j"$(nproc)" --target kit_demo kov_sdk_demo
mkdir -p demo_output
# The cameras on the simulated bus: a VQ colour-filter-array camera (12-bit packed), a VQ monochrome
# camera and a Pelko polarizer camera.
export KOV_SIM_DEVICES="::VQ1001:4:vq/kind=bayer/phase=red/size=2048x1536/bits=12/packed=1,::VQ1002:4:vq/kind=mono/size=1440x1080,::PK2001:4:pelko/kind=polar/size=1440x1080/calib=2"
# The older cameras' transport plug-in stand-ins live in a folder of their own, found through the search path.
export LD_LIBRARY_PATH="$PWD/build/demo/plugins${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
build/demo/bin/kit_demo demo_output
# The older camera stack: a Camera Link camera with one tap, a GigE camera with two (12-bit packed), a USB
# camera with four and a Camera Link colour camera, each streamed through kov_sdk; the first frames saved as
# TIFF and PNG files, the colour camera's as a 24-bit sRGB PNG file.
KOV_SIM_OLDER_CAMERAS="grabwell:GW01:older/taps=1/size=640x480,netwell:NW01:older/taps=2/size=640x480/packed=1,grabwell:GC01:older/kind=bayer/phase=red/size=640x480" \
KOV_SIM_DEVICES="::OU01:2:older/taps=4/size=640x480" build/demo/bin/kov_sdk_demo demo_output
