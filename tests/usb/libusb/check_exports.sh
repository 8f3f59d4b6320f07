#!/usr/bin/env bash
# The library's dynamic symbol table defines exactly the libusb-1.0 functions it offers, each name once.
#   check_exports.sh <library> <list of names>
set -u
actual=$(nm -D --defined-only "$1" | awk '{print $NF}' | sort) || exit 1
expected=$(grep -v '^#' "$2" | sort)
if [ "$actual" != "$expected" ]; then
  echo "exports differ (< expected, > exported):"
  diff <(echo "$expected") <(echo "$actual")
  exit 1
fi
echo "$(wc -l <<<"$actual") exports: ok"
