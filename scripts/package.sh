#!/usr/bin/env bash
# Builds the Debian package of velmo and velmoservice into build/package and
# prints its path. Install it with: sudo apt-get install ./build/package/velmo_*.deb
#
# The build is Debian's own (debian/: dh with the CMake build system, flags
# from dpkg-buildflags), run by dpkg-buildpackage in a copy of the tree below
# build/package, without the tests (the test command runs them). The copy's
# debian/changelog gets an entry on top whose version rises with every
# commit: the tracked version, then "+git<commits>.<hash>". The tracked file
# is never changed.
# VELMO_PACKAGE_JOBS: the build's parallel jobs (default: every core).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" build
out="$root/build/package"
copy="$out/source"
mkdir -p "$out"
# One build at a time in this folder.
exec 9>"$out/.lock"
flock 9
rm -rf "$copy"
rm -f "$out"/velmo_*.deb "$out"/velmo-dbgsym_*.deb "$out"/velmo_*.buildinfo "$out"/velmo_*.changes
mkdir -p "$copy"

# The tree as checked out (tracked and new files, the working copy's
# contents), never the build folders.
if git -C "$root" rev-parse --git-dir >/dev/null 2>&1; then
  # A tracked file deleted in the working copy stays out.
  while IFS= read -r -d '' file; do
    [[ -e "$root/$file" || -L "$root/$file" ]] && printf '%s\0' "$file"
  done < <(git -C "$root" ls-files -z --cached --others --exclude-standard) |
    (cd "$root" && xargs -0 -r cp -a --parents -t "$copy")
  commits=$(git -C "$root" rev-list --count HEAD)
  hash=$(git -C "$root" rev-parse --short=10 HEAD)
  date=$(git -C "$root" log -1 --format=%cD HEAD)
else
  tar -C "$root" --exclude=./build --exclude=./.git -cf - . | tar -C "$copy" -xf -
  commits=0
  hash=unknown
  date=$(date -R)
fi

base=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
maintainer=$(sed -n 's/^Maintainer: *//p' "$root/debian/control")
version="$base+git$commits.$hash"
{
  printf 'velmo (%s) unstable; urgency=medium\n\n' "$version"
  printf '  * Built from commit %s (%s commits).\n\n' "$hash" "$commits"
  printf ' -- %s  %s\n\n' "$maintainer" "$date"
  cat "$root/debian/changelog"
} >"$copy/debian/changelog"

# debhelper gives the build a HOME of its own: name the invoker's compiler
# cache, so that cmake/VelmoBuildSpeed.cmake's ccache finds it warm.
if [[ -z "${CCACHE_DIR:-}" ]] && command -v ccache >/dev/null; then
  CCACHE_DIR=$(ccache -k cache_dir)
  export CCACHE_DIR
fi
jobs=${VELMO_PACKAGE_JOBS:-$(nproc)}
(cd "$copy" && DEB_BUILD_OPTIONS="nocheck parallel=$jobs" dpkg-buildpackage -us -uc -b >"$out/build.log" 2>&1) || {
  tail -n 40 "$out/build.log" >&2
  echo "dpkg-buildpackage failed; the whole log is $out/build.log" >&2
  exit 1
}
ls "$out"/velmo_"$version"_*.deb
