#!/usr/bin/env bash
# Runs every fuzz_* program under BUILD_DIR for SECONDS each, in parallel.
set -euo pipefail
build=$1
seconds=$2
mapfile -t targets < <(find "$build" -type f -name 'fuzz_*' -perm -u+x | sort)
if ((${#targets[@]} == 0)); then
  echo "no fuzz targets"
  exit 0
fi
pids=()
for t in "${targets[@]}"; do
  name=$(basename "$t")
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [[ -d "$(dirname "$0")/../tests/fuzz/seeds/$name" ]] && seeds=("$(dirname "$0")/../tests/fuzz/seeds/$name")
  ( "$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
        -artifact_prefix="$build/$name-" "$corpus" "${seeds[@]}" >"$build/$name.log" 2>&1 \
      && echo "fuzz $name: ok" ) || { echo "fuzz $name: FAILED"; tail -n 60 "$build/$name.log"; exit 1; } &
  pids+=($!)
done
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done
exit $status
