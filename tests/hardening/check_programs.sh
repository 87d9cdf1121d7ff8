#!/bin/sh
# hardening-check on each program given; every one of the five features must
# be found ("yes"), not merely left unknown. Control-flow protection is not
# among the flags the build sets, so it is not asked for.
set -u
if ! command -v hardening-check >/dev/null 2>&1; then
  echo "hardening-check is missing (Debian package devscripts, scripts/packages-test.txt)"
  exit 1
fi
status=0
for program in "$@"; do
  report=$(hardening-check --nocfprotection "$program") || status=1
  printf '%s\n' "$report"
  for feature in "Position Independent Executable" "Stack protected" "Fortify Source functions" \
                 "Read-only relocations" "Immediate binding"; do
    if ! printf '%s\n' "$report" | grep -q "^ $feature: yes"; then
      echo "$program: $feature is not found"
      status=1
    fi
  done
done
exit $status
