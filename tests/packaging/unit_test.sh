#!/usr/bin/env bash
# unit_test.sh UNIT BINARY [INSTANCE]: checks that the unit is Type=notify with a watchdog, checks
# it with `systemd-analyze verify` (on a copy whose program path names BINARY, so that every path
# in it resolves; a template as its instance INSTANCE), then runs its ExecStart command the way
# systemd would, with a credentials folder whose token file says "--version": the program must
# receive the file's text as its one argument. A template must also hand its instance name to the
# program as CORVANE_PROCESS_INDEX, over one from the environment, and keep every hardening line
# of corvane.service beside it. Exit 77 (skipped) without systemd-analyze.
set -euo pipefail
unit=$1 binary=$2 instance=${3:-}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

grep -q '^ExecStart=.*/usr/bin/corvane' "$unit" || { echo "the unit does not start /usr/bin/corvane"; exit 1; }
# The bot says when it is ready and pings the watchdog; the unit must wait for both.
grep -q '^Type=notify$' "$unit" && grep -q '^WatchdogSec=' "$unit" ||
  { echo "the unit is not Type=notify with a WatchdogSec="; exit 1; }
# A bad setting, a refused token and refused intents are not retried.
grep -qx 'RestartPreventExitStatus=2 3 4' "$unit" || { echo "the unit retries the statuses 2, 3 and 4"; exit 1; }
name=$(basename "$unit")
sed "s#/usr/bin/corvane#$binary#" "$unit" >"$scratch/$name"
loaded=$name
if [[ -n $instance ]]; then
  loaded=${name/@./@$instance.}
  # Hardened exactly like the single unit: every line from DynamicUser= to the section's end.
  single=$(dirname "$unit")/corvane.service
  while IFS= read -r line; do
    grep -qxF -- "$line" "$unit" || { echo "the template lacks the hardening line: $line"; exit 1; }
  done < <(sed -n '/^DynamicUser=/,/^$/p' "$single" | sed '/^$/d')
fi

if command -v systemd-analyze >/dev/null; then
  # verify exits 0 on warnings such as unknown keys: any word from it is a failure.
  if ! report=$(systemd-analyze verify "$scratch/$loaded" 2>&1) || [[ -n $report ]]; then
    echo "systemd-analyze verify:"; echo "$report"; exit 1
  fi
  verified=yes
else
  verified=no
fi

# ExecStart with systemd's own expansions done: "$$" is a "$", "%d" the credentials folder, "%i"
# the instance name.
mkdir "$scratch/credentials"
printf -- '--version\n' >"$scratch/credentials/token"
command=$(sed -n 's/^ExecStart=//p' "$scratch/$name")
command=${command//'$$'/'$'}
command=${command//'%d'/$scratch/credentials}
command=${command//'%i'/$instance}
output=$(env -i PATH=/usr/bin:/bin bash -c "$command")
[[ $output == "Corvane 0.1" ]] || { echo "ExecStart printed: $output"; exit 1; }
if [[ -n $instance ]]; then
  # The same command with a program that shows what it was given, under a stray index: the
  # instance's own monitoring address over the shared one, the shared one without it.
  printf '#!/bin/sh\necho "index $CORVANE_PROCESS_INDEX, address $CORVANE_HTTP_ADDR, argument $*"\n' >"$scratch/show"
  chmod +x "$scratch/show"
  shown=${command//$binary/$scratch/show}
  output=$(env -i PATH=/usr/bin:/bin CORVANE_PROCESS_INDEX=9 CORVANE_HTTP_ADDR=127.0.0.1:9464 \
    "CORVANE_HTTP_ADDR_$instance=127.0.0.1:9467" CORVANE_HTTP_ADDR_9=127.0.0.1:9473 bash -c "$shown")
  [[ $output == "index $instance, address 127.0.0.1:9467, argument --version" ]] || { echo "ExecStart gave: $output"; exit 1; }
  output=$(env -i PATH=/usr/bin:/bin CORVANE_HTTP_ADDR=127.0.0.1:9464 bash -c "$shown")
  [[ $output == "index $instance, address 127.0.0.1:9464, argument --version" ]] || { echo "ExecStart gave: $output"; exit 1; }
fi

if [[ $verified == no ]]; then
  echo "systemd-analyze not found: the unit was not verified (SKIPPED)"
  exit 77
fi
