#!/usr/bin/env bash
# Installs what is missing, builds Zorv and runs every test.
# ZORV_SANITIZE=1 runs the AddressSanitizer/UndefinedBehaviorSanitizer build.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/setup.sh"
bash "$top/scripts/check-layers.sh"
dir=$(bash "$top/scripts/build.sh" | tail -n 1)
mdir="$dir/munge"
export ZORV_MUNGE_SOCKET=$(bash "$top/scripts/munged.sh" start "$mdir")
trap 'bash "$top/scripts/munged.sh" stop "$mdir"' EXIT
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
cd "$dir"
ctest --output-on-failure -j "$(nproc)" --timeout 300
