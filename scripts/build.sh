#!/usr/bin/env bash
# Configures and builds Zorv. ZORV_SANITIZE=1 builds with ASan+UBSan into build-asan/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
if [ "${ZORV_SANITIZE:-0}" = 1 ]; then
  dir="$top/build-asan"; opts="-DZORV_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug"
else
  dir="$top/build"; opts="-DCMAKE_BUILD_TYPE=RelWithDebInfo"
fi
cmake -S "$top" -B "$dir" $opts >/dev/null
cmake --build "$dir" -j "$(nproc)"
echo "$dir"
