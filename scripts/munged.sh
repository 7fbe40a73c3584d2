#!/usr/bin/env bash
# Runs a private munged with its own key and socket under DIR.
#   munged.sh start DIR   prints the socket path
#   munged.sh stop DIR
set -euo pipefail
cmd=$1; dir=$2
case "$cmd" in
  start)
    mkdir -p "$dir"; chmod 711 "$dir"
    if [ ! -s "$dir/munge.key" ]; then
      (umask 077; dd if=/dev/urandom of="$dir/munge.key" bs=1024 count=1 2>/dev/null)
    fi
    if [ -f "$dir/munged.pid" ] && kill -0 "$(cat "$dir/munged.pid")" 2>/dev/null; then
      echo "$dir/munge.socket"; exit 0
    fi
    # The daemon keeps no descriptor of its caller beyond the three
    # standard ones: a lock held around this call (flock's) would otherwise
    # stay held for as long as the daemon runs.
    ( for fd in /proc/self/fd/*; do
        fd=${fd##*/}
        if [ "$fd" -gt 2 ]; then eval "exec $fd>&-"; fi
      done
      exec munged --socket="$dir/munge.socket" --key-file="$dir/munge.key" \
        --pid-file="$dir/munged.pid" --log-file="$dir/munged.log" \
        --seed-file="$dir/munged.seed" --force >/dev/null 2>&1 ) || {
        cat "$dir/munged.log" >&2; exit 1; }
    for _ in $(seq 50); do [ -S "$dir/munge.socket" ] && break; sleep 0.1; done
    echo "$dir/munge.socket"
    ;;
  stop)
    # munged writes its seed file as it ends: wait for it, so the caller
    # may remove the directory.
    if [ -f "$dir/munged.pid" ]; then
      pid=$(cat "$dir/munged.pid")
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      rm -f "$dir/munged.pid"
    fi
    ;;
  *) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
esac
