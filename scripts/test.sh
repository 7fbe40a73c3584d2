#!/usr/bin/env bash
# Installs what is missing, builds Zorv and runs every test.
# ZORV_SANITIZE=1 runs the AddressSanitizer/UndefinedBehaviorSanitizer build;
# ZORV_TSAN=1 runs the concurrency tests (core, wire, containers, the
# configuration, jobs and machines, and every central-manager test program)
# in a ThreadSanitizer build, which must report nothing.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/setup.sh"
bash "$top/scripts/check-layers.sh"
targets=()
ctest_args=()
if [ "${ZORV_TSAN:-0}" = 1 ]; then
  targets=(test_zvapi_core test_zvapi_net net_test_daemon test_zvapi_net_memory test_util
           test_zvapi_config config_test_daemon test_zvapi_model_job test_zvapi_model_machine
           Zorv_negotiator Zorv_standin_master Zorv_standin_schedd)
  # Every central-manager test program: one per folder of tests/cm and of
  # its subfolders (tests/cm/programs/cluster is test_cm_programs_cluster).
  for d in "$top"/tests/cm/*/ "$top"/tests/cm/*/*/; do
    if [ -f "$d/CMakeLists.txt" ]; then
      rel=${d#"$top"/tests/cm/}
      rel=${rel%/}
      targets+=("test_cm_${rel//\//_}")
    fi
  done
  targets+=(test_master)
  # Test programs not built in this build are left out.
  ctest_args=(-E '_NOT_BUILT$')
fi
dir=$(bash "$top/scripts/build.sh" "${targets[@]}" | tail -n 1)
mdir="$dir/munge"
export ZORV_MUNGE_SOCKET=$(bash "$top/scripts/munged.sh" start "$mdir")
trap 'bash "$top/scripts/munged.sh" stop "$mdir"' EXIT
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
# Leaks inside the system's ODBC libraries only (tools/lsan-odbc.supp).
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$top/tools/lsan-odbc.supp}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-second_deadlock_stack=1}
cd "$dir"
ctest --output-on-failure -j "$(nproc)" --timeout 300 "${ctest_args[@]}"
