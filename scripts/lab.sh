#!/usr/bin/env bash
# The whole system on one machine, in network namespaces: the test backend, the
# test relay, an exit node and one client, as the end-to-end suite runs them.
#   scripts/lab.sh [up]   build, bring the lab up, run one probe, keep it up
#                         until Ctrl-C, Ctrl-D or "down" (lines typed meanwhile
#                         go to the client's velmo channel)
#   scripts/lab.sh down   tear down what a lab left behind (after a crash, or
#                         from another terminal)
# Needs root. Nothing outside the lab's own namespaces is touched.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
state_dir=/run/velmo-lab
state=$state_dir/state

if [[ $(id -u) != 0 ]]; then
  exec sudo -E "$0" "$@"
fi

down() {
  [[ -f $state ]] || { echo "no lab is up"; return 0; }
  local pid dir namespaces=()
  pid=$(sed -n 's/^pid=//p' "$state")
  dir=$(sed -n 's/^dir=//p' "$state")
  mapfile -t namespaces < <(sed -n 's/^ns=//p' "$state")
  if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  # Whatever still runs inside the lab's namespaces belongs to it.
  local ns p
  for ns in "${namespaces[@]}"; do
    [[ -e /run/netns/$ns ]] || continue
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -TERM "$p" 2>/dev/null || true; done
  done
  sleep 1
  for ns in "${namespaces[@]}"; do
    [[ -e /run/netns/$ns ]] || continue
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$p" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
  if [[ -n $dir && $dir == /tmp/velmo-e2e.* ]]; then rm -rf "$dir"; fi
  rm -f "$state"
  echo "lab down"
}

case "${1:-up}" in
  down) down; exit 0 ;;
  up) ;;
  *) echo "usage: $0 [up|down]" >&2; exit 2 ;;
esac

"$root/scripts/deps.sh" build run
# A lab left by a crash goes first.
[[ -f $state ]] && down
# A build folder of its own, with the options it needs (the lab program is
# built with the tests' fixtures).
cmake -S "$root" -B "$root/build/lab" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMO_BUILD_TESTS=ON \
  -DVELMO_BUILD_BENCH=OFF -DVELMO_BUILD_FUZZ=OFF >/dev/null
cmake --build "$root/build/lab" -j "$(nproc)" --target velmo-e2e-lab
mkdir -p "$state_dir"
lab=$(find "$root/build/lab" -name velmo-e2e-lab -type f -perm -u+x | head -n 1)
# The lab program tears itself down on SIGINT/SIGTERM; whatever a crash
# leaves, "down" removes.
trap 'down' EXIT
"$lab" "$state" || true
