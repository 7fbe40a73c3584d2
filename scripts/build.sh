#!/usr/bin/env bash
# Configures and builds Zorv. ZORV_SANITIZE=1 builds with ASan+UBSan into
# build-asan/, ZORV_TSAN=1 with ThreadSanitizer into build-tsan/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
# ZORV_BUILD_DIR picks another build directory, ZORV_JOBS the number of
# compile jobs (all cores by default); extra arguments are targets.
# Every build keeps line tables only (enough for backtraces and reports), and
# the ASan build is optimised a little: that keeps its programs a fraction of
# the size and its tests quicker.
if [ "${ZORV_TSAN:-0}" = 1 ]; then
  dir="${ZORV_BUILD_DIR:-$top/build-tsan}"
  opts=(-DZORV_TSAN=ON -DZORV_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
        "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
elif [ "${ZORV_SANITIZE:-0}" = 1 ]; then
  dir="${ZORV_BUILD_DIR:-$top/build-asan}"
  opts=(-DZORV_SANITIZE=ON -DZORV_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
        "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1")
else
  dir="${ZORV_BUILD_DIR:-$top/build}"
  opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo
        "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
fi
cmake -S "$top" -B "$dir" "${opts[@]}" >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$dir" -j "${ZORV_JOBS:-$(nproc)}" "${targets[@]}"
echo "$dir"
