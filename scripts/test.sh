#!/usr/bin/env bash
# Builds and runs every test: a release build runs the whole suite, ASan+UBSan
# runs it again (less the interop runs against foreign peers and all end-to-end
# cases but the main path), TSan runs the
# concurrency tests, and each fuzz target runs for a bounded time.
# FUZZ_SECONDS (default 60) bounds each fuzz run; 0 skips fuzzing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-60}

configure() {  # dir, [--target T], extra cmake args...
  local dir=$1; shift
  local target=()
  if [[ "${1:-}" == --target ]]; then target=(--target "$2"); shift 2; fi
  cmake -S "$root" -B "$root/build/$dir" -G Ninja "$@" >/dev/null
  cmake --build "$root/build/$dir" -j "$jobs" "${target[@]}"
}
passed=0
failed=0
run_ctest() {  # dir, ctest args...
  local dir=$1; shift
  local log="$root/build/$dir/ctest.log"
  local rc=0
  (cd "$root/build/$dir" && ctest --output-on-failure -j "$jobs" --timeout 600 "$@") 2>&1 | tee "$log" || rc=$?
  local line total bad
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1 || true)
  if [[ -n "$line" ]]; then
    bad=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")
    passed=$((passed + total - bad))
    failed=$((failed + bad))
  fi
  if ((rc != 0)); then
    echo "$passed passed, $((failed > 0 ? failed : 1)) failed"
    exit "$rc"
  fi
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

echo "== release build, all tests"
configure release -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_ctest release

echo "== ASan+UBSan build, all tests but interop; of the end-to-end cases the main path alone"
configure asan -DCMAKE_BUILD_TYPE=Debug -DVELMO_SANITIZE=address -DVELMO_BUILD_BENCH=OFF
run_ctest asan -LE 'interop|e2e'
run_ctest asan -L e2e_main

echo "== TSan build, concurrency tests"
configure tsan --target velmo_concurrency_tests -DCMAKE_BUILD_TYPE=Debug -DVELMO_SANITIZE=thread -DVELMO_BUILD_BENCH=OFF
run_ctest tsan -L concurrency

if [[ "$fuzz_seconds" != 0 ]]; then
  echo "== fuzz targets, ${fuzz_seconds}s each"
  CC=clang CXX=clang++ configure fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMO_BUILD_FUZZ=ON -DVELMO_BUILD_TESTS=OFF -DVELMO_BUILD_BENCH=OFF
  "$root/scripts/fuzz.sh" "$root/build/fuzz" "$fuzz_seconds"
fi
echo "== all test stages passed"
echo "$passed passed, $failed failed"
