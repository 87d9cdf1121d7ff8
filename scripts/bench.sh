#!/usr/bin/env bash
# Builds the release configuration and runs every benchmark once, printing
# their figures. Not part of CI. The iperf3 runs and the namespace figures
# need root. VELMO_BENCH_JOBS sets the build's parallelism (default: every core).
# The whole-system benchmark compares with a newer wireguard-go than Debian
# 12's, fetched under build/ (scripts/fetch-modern-wireguard-go.sh), unless
# VELMO_BENCH_WIREGUARD_GO names one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" build run test
if [[ -z ${VELMO_BENCH_WIREGUARD_GO:-} ]] && ! "$root/scripts/fetch-modern-wireguard-go.sh" >/dev/null; then
  echo "bench: the newer wireguard-go could not be fetched; e2e_bench compares with the stock one"
fi
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMO_BUILD_TESTS=ON \
  -DVELMO_BUILD_BENCH=ON -DVELMO_BUILD_FUZZ=OFF >/dev/null
cmake --build "$root/build/release" -j "${VELMO_BENCH_JOBS:-$(nproc)}"
bench="$root/build/release/bench"
failed=()
for program in foundation/bench_log netformat/bench_netformat taskprocessor/taskprocessor_bench \
               dbapi/dbapi_bench backend/bench_backend_exchange wireguard/wireguard_encap_bench adapter/adapter_bench adapter/firewall_check_bench \
               wireguard/wireguard_iperf_bench fixtures/bench_test_relay host/bench_host \
               client/bench_client e2e/e2e_bench; do
  echo "== $program"
  # Some are built only where their inputs are (a toolkit built apart, the tests).
  if [[ ! -x "$bench/$program" ]]; then
    echo "(not built in this configuration)"
    continue
  fi
  "$bench/$program" || failed+=("$program")
done
# Every program of the traffic engine's benchmarks.
while IFS= read -r program; do
  echo "== traffic/$(basename "$program")"
  "$program" || failed+=("traffic/$(basename "$program")")
done < <(find "$bench/traffic" -maxdepth 1 -type f -perm -u+x | sort)
if ((${#failed[@]})); then
  echo "failed: ${failed[*]}"
  exit 1
fi
