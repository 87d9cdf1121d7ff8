#!/usr/bin/env bash
# Builds and runs every test: a release build runs the whole suite, ASan+UBSan
# runs it again (less the interop runs against foreign peers and all end-to-end
# cases but the main path), TSan runs the
# concurrency tests, and each fuzz target runs for a bounded time.
# FUZZ_SECONDS (default 60) bounds each fuzz run; 0 skips fuzzing.
# Builds go through ccache where it is installed (cmake/VelmoBuildSpeed.cmake),
# its cache in the invoking user's cache folder, so a second run on one
# machine is warm; each stage prints its wall time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
started=$SECONDS
stage_started=$SECONDS
stage_name=""
stage() {  # name of the next stage; prints the time of the one before
  if [[ -n "$stage_name" ]]; then echo "-- $stage_name: $((SECONDS - stage_started)) s"; fi
  stage_name=$1
  stage_started=$SECONDS
  [[ -z "$1" ]] || echo "== $1"
}
stage "packages"
"$root/scripts/deps.sh" build run test
jobs=$(nproc)
# Most tests wait on sockets, children and deadlines rather than compute, so
# a small machine still runs four at once.
test_jobs=$((jobs < 4 ? 4 : jobs))
fuzz_seconds=${FUZZ_SECONDS:-60}

configure() {  # dir, [--target T], extra cmake args...
  local dir=$1; shift
  local target=()
  if [[ "${1:-}" == --target ]]; then target=(--target "$2"); shift 2; fi
  cmake -S "$root" -B "$root/build/$dir" -G Ninja -DVELMO_LINE_TABLES_ONLY=ON "$@" >/dev/null
  cmake --build "$root/build/$dir" -j "$jobs" "${target[@]}"
}
passed=0
failed=0
run_ctest() {  # dir, ctest args...
  local dir=$1; shift
  local log="$root/build/$dir/ctest.log"
  local rc=0
  (cd "$root/build/$dir" && ctest --output-on-failure -j "$test_jobs" --timeout 600 "$@") 2>&1 | tee "$log" || rc=$?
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

stage "release build"
configure release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMO_BUILD_TESTS=ON -DVELMO_BUILD_BENCH=ON -DVELMO_BUILD_FUZZ=OFF
stage "release tests, all"
run_ctest release

stage "ASan+UBSan build"
configure asan -DCMAKE_BUILD_TYPE=Debug -DVELMO_SANITIZE=address -DVELMO_BUILD_TESTS=ON -DVELMO_BUILD_BENCH=OFF -DVELMO_BUILD_FUZZ=OFF
stage "ASan+UBSan tests, all but interop and the scripts' installs; of the end-to-end cases the main path alone"
run_ctest asan -LE 'interop|e2e|install'
run_ctest asan -L e2e_main

stage "TSan build, concurrency tests"
configure tsan --target velmo_concurrency_tests -DCMAKE_BUILD_TYPE=Debug -DVELMO_SANITIZE=thread -DVELMO_BUILD_TESTS=ON -DVELMO_BUILD_BENCH=OFF -DVELMO_BUILD_FUZZ=OFF
stage "TSan tests, concurrency"
run_ctest tsan -L concurrency

if [[ "$fuzz_seconds" != 0 ]]; then
  stage "fuzz build"
  CC=clang CXX=clang++ configure fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMO_BUILD_FUZZ=ON -DVELMO_BUILD_TESTS=OFF -DVELMO_BUILD_BENCH=OFF
  stage "fuzz targets, ${fuzz_seconds}s each"
  "$root/scripts/fuzz.sh" "$root/build/fuzz" "$fuzz_seconds"
fi
stage ""
echo "== all test stages passed in $((SECONDS - started)) s"
echo "$passed passed, $failed failed"
