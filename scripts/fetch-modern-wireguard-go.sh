#!/usr/bin/env bash
# Fetches a newer wireguard-go (TUN offloads, UDP GSO/GRO) for the
# whole-system benchmark only: Debian bookworm-backports' package, downloaded
# through a private apt configuration under build/ and unpacked there. The
# host's apt sources, its package database and /usr/bin stay as they are (the
# interop tests use the stock wireguard-go). Prints the binary's path; exits
# non-zero when the fetch failed, and the benchmark then uses the stock one.
#   scripts/fetch-modern-wireguard-go.sh [destination folder]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
version=0.0.20231211-1~bpo12+1
dest=${1:-$root/build/wireguard-go-modern}
binary=$dest/usr/bin/wireguard-go
marker=$dest/.version
if [[ -x $binary && -f $marker && $(cat "$marker") == "$version" ]]; then
  echo "$binary"
  exit 0
fi
apt_dir=$root/build/apt-backports
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/download"
echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm-backports main" \
  >"$apt_dir/sources.list"
opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
      -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
      # The build folder is not the sandbox user's to write.
      -o APT::Sandbox::User=root)
apt-get "${opts[@]}" -qq update >&2
rm -f "$apt_dir/download"/*.deb
(cd "$apt_dir/download" && apt-get "${opts[@]}" -qq download "wireguard-go=$version" >&2)
rm -rf "$dest"
mkdir -p "$dest"
dpkg-deb -x "$apt_dir/download"/wireguard-go_*.deb "$dest"
[[ -x $binary ]] || { echo "the package holds no usr/bin/wireguard-go" >&2; exit 1; }
echo "$version" >"$marker"
echo "$binary"
