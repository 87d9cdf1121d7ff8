#!/usr/bin/env bash
# Builds the Debian package of velmo and velmoservice into build/package
# (a folder of its own, without the tests) and prints its path. Install it
# with: sudo apt-get install ./build/package/velmo_*.deb
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" build
cmake -S "$root" -B "$root/build/package" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMO_BUILD_TESTS=OFF \
  -DVELMO_BUILD_BENCH=OFF -DVELMO_BUILD_FUZZ=OFF -DVELMO_SANITIZE= >/dev/null
cmake --build "$root/build/package" --target velmo velmoservice
(cd "$root/build/package" && cpack -G DEB >/dev/null)
ls "$root"/build/package/velmo_*.deb
