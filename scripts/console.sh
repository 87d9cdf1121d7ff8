#!/usr/bin/env bash
# Builds velmoservice and runs it in the console ("/RunConsole").
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" build run
# A build folder of its own: the other scripts configure theirs with tests.
cmake -S "$root" -B "$root/build/console" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMO_BUILD_TESTS=OFF -DVELMO_BUILD_BENCH=OFF >/dev/null
cmake --build "$root/build/console" --target velmoservice
sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
# sudo drops the environment: hand a chosen settings file on explicitly.
settings=()
[[ -n "${VELMO_CONFIG:-}" ]] && settings=("VELMO_CONFIG=$(realpath "$VELMO_CONFIG")")
exec "${sudo_cmd[@]}" env "${settings[@]}" "$root/build/console/bin/velmoservice" /RunConsole
