#!/usr/bin/env bash
# Installs the Debian packages that building and testing Zorv need.
set -euo pipefail
pkgs="build-essential cmake pkg-config libgtest-dev googletest libbenchmark-dev libtirpc-dev munge libmunge-dev"
# The configuration database: the ODBC driver manager and the SQLite driver.
pkgs="$pkgs unixodbc unixodbc-dev libsqliteodbc"
missing=""
for p in $pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing
