#!/usr/bin/env bash
# scripts/build's choice of targets: Ninja's flags alone keep the fuzz flavour's default target,
# a target named replaces it. Runs a copy of the script against a cmake that only notes its call.
set -euo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/scripts" "$work/bin"
cp "$script" "$work/scripts/build"
cat >"$work/bin/cmake" <<'SHIM'
#!/bin/sh
[ "$1" = --build ] && echo "$@" >>"$CALLS"
exit 0
SHIM
chmod +x "$work/bin/cmake"
unset CORVANE_BUILD_ROOT
export CALLS=$work/calls PATH=$work/bin:$PATH

failed=0
check() {  # check "ARGS" "EXPECTED cmake --build ARGS"
  : >"$CALLS"
  # shellcheck disable=SC2086
  "$work/scripts/build" $1
  local got
  got=$(cat "$CALLS")
  if [[ $got != "$2" ]]; then
    echo "scripts/build $1: ran 'cmake $got', expected 'cmake $2'" >&2
    failed=1
  fi
}
check "fuzz" "--build build/fuzz -- fuzz"
check "fuzz -j6" "--build build/fuzz -- -j6 fuzz"
check "fuzz -j 6 -k 0" "--build build/fuzz -- -j 6 -k 0 fuzz"
check "fuzz -j6 url_fuzz" "--build build/fuzz -- -j6 url_fuzz"
check "fuzz all" "--build build/fuzz -- all"
check "release -j6" "--build build/release -- -j6"
check "sanitize" "--build build/sanitize --"
exit $failed
