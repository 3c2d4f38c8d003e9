#!/usr/bin/env bash
# deb_test.sh DEB_DIR: unpacks the one .deb in DEB_DIR into a scratch root with `dpkg -x` and
# checks what it holds: its dependencies, the stripped program, the units and the README; then runs
# the program's --version from there.
set -euo pipefail
debs=("$1"/corvane_*.deb)
[[ ${#debs[@]} == 1 && -f ${debs[0]} ]] || { echo "expected one corvane_*.deb in $1"; exit 1; }
deb=${debs[0]}
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg -x "$deb" "$root"

failed=0
fail() { echo "$*"; failed=1; }

depends=$(dpkg-deb -f "$deb" Depends)
for lib in libssl3 libboost-json1.81.0 libicu72 libgumbo1 libre2-9 libfmt9 libsystemd0 libhiredis0.14 zlib1g libc6 libstdc++6 libgcc-s1; do
  [[ ", $depends," == *", $lib,"* ]] || fail "Depends lacks $lib: $depends"
done
units=(usr/lib/systemd/system/corvane.service usr/lib/systemd/system/corvane@.service)
for file in usr/bin/corvane "${units[@]}" usr/share/doc/corvane/README.md; do
  [[ -f $root/$file ]] || fail "missing /$file"
done
# Nothing else: no headers, static libraries or test programs.
extra=$(cd "$root" && find . -type f | sort | grep -v -x -e ./usr/bin/corvane \
  -e "./${units[0]}" -e "./${units[1]}" -e ./usr/share/doc/corvane/README.md || true)
[[ -z $extra ]] || fail "unexpected files: $extra"
if readelf -S "$root/usr/bin/corvane" | grep -q -e '\.symtab' -e '\.debug_'; then
  fail "the program is not stripped"
fi
for unit in "${units[@]}"; do
  cmp -s "$root/$unit" "$(dirname "$0")/../../packaging/${unit##*/}" ||
    fail "the packed unit differs from packaging/${unit##*/}"
done

version=$("$root/usr/bin/corvane" --version)
[[ $version == "Corvane 0.1" ]] || fail "--version printed: $version"
exit $failed
