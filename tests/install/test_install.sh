#!/usr/bin/env bash
# The installed tree: `cmake --install` into a temporary prefix; every library of the build's output folder
# (and nothing else) lies in the kit's one library folder, the public headers and the pkg-config file are
# there; a program built with pkg-config against the installed tree alone loads the installed kernel by
# name and runs; the installed demo runs from there.
#
#   test_install.sh <cmake> <build dir> <output folder> <libdir> <includedir> <bindir> <c++ compiler> <probe source>
#                   [<libusb-1.0 program source>]
set -u
cmake=$1 build=$2 output=$3 libdir=$4 includedir=$5 bindir=$6 cxx=$7 probe=$8
prefix=$(mktemp -d "${TMPDIR:-/tmp}/kit_install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

if ! out=$("$cmake" --install "$build" --prefix "$prefix" 2>&1); then
  echo "$out"
  fail "cmake --install"
fi
libs="$prefix/$libdir/kov-camera-kit"

# One library folder holding exactly the build's libraries.
expected=$(cd "$output" && ls lib*.so | sort)
installed=$(cd "$libs" && ls | sort)
[ "$expected" = "$installed" ] ||
  fail "installed libraries differ from the build's: $(diff <(echo "$expected") <(echo "$installed") | tr '\n' ' ')"
for l in "$libs"/*.so; do
  readelf -d "$l" | grep -q 'RUNPATH.*\[\$ORIGIN\]' || fail "$(basename "$l") lacks RUNPATH \$ORIGIN"
done
[ -z "$(find "$prefix" -name '*.so' -not -path "$libs/*")" ] || fail "libraries outside $libs"

# Headers and the pkg-config file.
for h in kov/platform.h kov/device_module.h kov/kernel_client.h kov/usb_driver.h kov/demosaic/demosaic_api.h; do
  [ -f "$prefix/$includedir/kov-camera-kit/$h" ] || fail "header $h not installed"
done
[ -z "$(find "$prefix/$includedir" -name '*.cpp')" ] || fail "sources among the headers"
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
pkg-config --exists kov-camera-kit || fail "kov-camera-kit.pc not found"
[ "$(pkg-config --variable=libdir kov-camera-kit)" -ef "$libs" ] || fail "pkg-config libdir is not $libs"

# A program against the installed tree alone.
flags=$(pkg-config --cflags --libs kov-camera-kit) || fail "pkg-config --cflags --libs"
"$cxx" -std=c++20 -Wall -Wextra -Werror -o "$prefix/install_probe" "$probe" $flags || fail "building the probe"
"$prefix/install_probe" "$libs" || fail "the probe"

# The installed demo, run from there.
if [ -x "$prefix/$bindir/kit_demo" ]; then
  (cd "$prefix" && KOV_SIM_DEVICES='::INST1:4:vq/kind=bayer/size=256x128' "$prefix/$bindir/kit_demo" \
    "$prefix/demo_output" >/dev/null 2>&1) || fail "the installed demo"
  [ -s "$prefix/demo_output/INST1_first_frame.png" ] || fail "the installed demo wrote no frames"
fi
# A libusb-1.0 program built with the kit's libusb-1.0.pc (given as the ninth argument) lists a simulated camera:
# the file names Debian's libusb-1.0 header and the kit's installed library, never Debian's library.
libusb_pc=$(find "$prefix" -name libusb-1.0.pc)
if [ -n "${9:-}" ] && [ -n "$libusb_pc" ]; then
  usb_includes=$(PKG_CONFIG_PATH=$(dirname "$libusb_pc") pkg-config --variable=includedir libusb-1.0)
  [ -f "$usb_includes/libusb.h" ] || fail "libusb-1.0.pc: no libusb.h in '$usb_includes'"
  flags=$(PKG_CONFIG_PATH=$(dirname "$libusb_pc") pkg-config --cflags --libs libusb-1.0) || fail "pkg-config libusb-1.0"
  "$cxx" -x c -Wall -Wextra -Werror -o "$prefix/libusb_list" "$9" -x none $flags -lpthread || fail "building libusb_list"
  needed=$(readelf -d "$prefix/libusb_list" | grep NEEDED)
  grep -q 'libzuzuzuri_kov_libusb\.so' <<<"$needed" && ! grep -q 'libusb-1\.0' <<<"$needed" ||
    fail "libusb_list is not linked against the kit's library alone: $needed"
  out=$(KOV_SIM_DEVICES=':4001:INSTALLED' "$prefix/libusb_list") || fail "libusb_list: $out"
  grep -q '^1 device(s)$' <<<"$out" || fail "libusb_list saw no camera: $out"
fi
echo "installed tree: ok"
