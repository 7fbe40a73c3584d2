#!/usr/bin/env bash
# Installs what is missing, builds Zorv and runs the main job.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/setup.sh"
dir=$(bash "$top/scripts/build.sh" | tail -n 1)
echo "Zorv is built in $dir."
