#!/usr/bin/env bash
# Runs every fuzz target (or the ones named) for SECONDS each, one after the
# other, in a clang build with libFuzzer, ASan and UBSan (build-fuzz/).
#   bash scripts/fuzz.sh [SECONDS] [TARGET ...]     targets: request element containers config expr args cmrequests
# Inputs that reach new code go to build-fuzz/corpus/<target>/ (the committed
# corpus in tests/fuzz/corpus/ is only read); crashes to
# build-fuzz/artifacts/<target>/. Exits 1 when a target failed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(request element containers config expr args cmrequests)

bash "$top/scripts/setup.sh"
# clang and its libFuzzer runtime (libclang-rt-<version>-dev).
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
if ! have clang; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq clang
fi
# The runtime comes with clang's own packages on some releases: it is
# installed only when a fuzzer does not link without it.
links_fuzzer() {
  local t
  t=$(mktemp -d)
  printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' >"$t/f.cpp"
  clang++ -fsanitize=fuzzer,address "$t/f.cpp" -o "$t/f" >/dev/null 2>&1
  local rc=$?
  rm -rf "$t"
  return $rc
}
rt="libclang-rt-$(clang -dumpversion | cut -d. -f1)-dev"
if ! links_fuzzer && ! have "$rt"; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "$rt"
fi

dir="$top/build-fuzz"
CC=clang CXX=clang++ cmake -S "$top" -B "$dir" -DZORV_FUZZ=ON -DZORV_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
build=()
for t in "${targets[@]}"; do build+=(--target "fuzz_$t"); done
cmake --build "$dir" -j "$(nproc)" "${build[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
failed=()
for t in "${targets[@]}"; do
  mkdir -p "$dir/corpus/$t" "$dir/artifacts/$t"
  echo "== fuzz_$t for ${secs}s"
  if "$dir/tests/fuzz/fuzz_$t" -max_total_time="$secs" -print_final_stats=1 -rss_limit_mb=2048 \
      -artifact_prefix="$dir/artifacts/$t/" "$dir/corpus/$t" "$top/tests/fuzz/corpus/$t" \
      > "$dir/fuzz_$t.log" 2>&1; then
    grep -E "DONE|stat::new_units_added" "$dir/fuzz_$t.log" || true
  else
    failed+=("$t")
    tail -n 40 "$dir/fuzz_$t.log"
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets failed: ${failed[*]} (inputs in $dir/artifacts/)"
  exit 1
fi
echo "every fuzz target ran ${secs}s clean"
