#!/usr/bin/env bash
# unit_test.sh UNIT BINARY: checks that the unit is Type=notify with a watchdog, checks it with
# `systemd-analyze verify` (on a copy whose program path names BINARY, so that every path in it
# resolves), then runs its ExecStart command the way systemd would, with a credentials folder
# whose token file says "--version": the program must receive the file's text as its one
# argument. Exit 77 (skipped) without systemd-analyze.
set -euo pipefail
unit=$1 binary=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

grep -q '^ExecStart=.*/usr/bin/corvane' "$unit" || { echo "the unit does not start /usr/bin/corvane"; exit 1; }
# The bot says when it is ready and pings the watchdog; the unit must wait for both.
grep -q '^Type=notify$' "$unit" && grep -q '^WatchdogSec=' "$unit" ||
  { echo "the unit is not Type=notify with a WatchdogSec="; exit 1; }
sed "s#/usr/bin/corvane#$binary#" "$unit" >"$scratch/corvane.service"

if command -v systemd-analyze >/dev/null; then
  # verify exits 0 on warnings such as unknown keys: any word from it is a failure.
  if ! report=$(systemd-analyze verify "$scratch/corvane.service" 2>&1) || [[ -n $report ]]; then
    echo "systemd-analyze verify:"; echo "$report"; exit 1
  fi
  verified=yes
else
  verified=no
fi

# ExecStart with systemd's own expansions done: "$$" is a "$", "%d" the credentials folder.
mkdir "$scratch/credentials"
printf -- '--version\n' >"$scratch/credentials/token"
command=$(sed -n 's/^ExecStart=//p' "$scratch/corvane.service")
command=${command//'$$'/'$'}
command=${command//'%d'/$scratch/credentials}
output=$(env -i PATH=/usr/bin:/bin bash -c "$command")
[[ $output == "Corvane 0.1" ]] || { echo "ExecStart printed: $output"; exit 1; }

if [[ $verified == no ]]; then
  echo "systemd-analyze not found: the unit was not verified (SKIPPED)"
  exit 77
fi
