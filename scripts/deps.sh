#!/usr/bin/env bash
# Installs the missing packages of the named lists (apt-get, as root or via
# sudo): scripts/deps.sh build run [test] reads scripts/packages-build.txt,
# packages-run.txt, packages-test.txt.
# The install starts no service and leaves none enabled at boot that was not
# enabled before: a policy-rc.d refuses every start meanwhile, and the units
# that the install newly enabled are disabled again. Units that had an
# enable link before are left as they were, whatever their state.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
(($#)) || { echo "usage: $0 build|run|test..." >&2; exit 2; }
missing=()
for list in "$@"; do
  [[ -f "$here/packages-$list.txt" ]] || { echo "no list scripts/packages-$list.txt" >&2; exit 2; }
  while read -r pkg; do
    [[ -z "$pkg" || "$pkg" == \#* ]] && continue
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done < "$here/packages-$list.txt"
done
((${#missing[@]})) || exit 0

# The units that something enables, one per line: a link in a .wants,
# .requires or .upholds folder names the unit (an instance, say) itself, an
# alias names the unit it points to.
enabled_units() {
  local folder link
  for folder in /etc/systemd/system /etc/systemd/user; do
    [[ -d $folder ]] || continue
    while IFS= read -r link; do
      case "$(basename "$(dirname "$link")")" in
        *.wants | *.requires | *.upholds) echo "${folder##*/} $(basename "$link")" ;;
        *) echo "${folder##*/} $(basename "$(readlink "$link")")" ;;
      esac
    done < <(find "$folder" -type l 2>/dev/null)
  done | sort -u
}

echo "Installing: ${missing[*]}"
sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
before=$(enabled_units)
# Installing a firewall or a bus must not start its service on this host:
# a policy-rc.d that refuses every start, made only when none exists and
# removed again afterwards.
if [[ ! -e /usr/sbin/policy-rc.d ]]; then
  printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee /usr/sbin/policy-rc.d >/dev/null
  "${sudo_cmd[@]}" chmod 0755 /usr/sbin/policy-rc.d
  trap '"${sudo_cmd[@]}" rm -f /usr/sbin/policy-rc.d' EXIT
fi
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"

# What the install enabled, less every unit that was enabled before.
while read -r scope unit; do
  [[ -n $unit ]] || continue
  echo "Disabling at boot what the install enabled: $unit"
  where=()
  [[ $scope == user ]] && where=(--global)
  "${sudo_cmd[@]}" systemctl "${where[@]}" disable --quiet "$unit" || echo "could not disable $unit" >&2
done < <(comm -13 <(echo "$before") <(enabled_units))
