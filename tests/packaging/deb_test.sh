#!/usr/bin/env bash
# deb_test.sh DEB_DIR: unpacks the one .deb in DEB_DIR into a scratch root with `dpkg -x` and
# checks what it holds: dependencies that name the package of every shared library the program
# needs (as this release names them) and the trust roots, the stripped program, the units, the
# documents and the manual page; then runs the program's --version from there.
set -euo pipefail
debs=("$1"/corvane_*.deb)
[[ ${#debs[@]} == 1 && -f ${debs[0]} ]] || { echo "expected one corvane_*.deb in $1"; exit 1; }
deb=${debs[0]}
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg -x "$deb" "$root"

failed=0
fail() { echo "$*"; failed=1; }

release=$(. /etc/os-release && echo "$VERSION_ID")
[[ $(dpkg-deb -f "$deb" Version) == "0.1-1~deb$release" ]] || fail "Version: $(dpkg-deb -f "$deb" Version)"
depends=$(dpkg-deb -f "$deb" Depends)
names=" $(sed -E 's/ \([^)]*\)//g; s/,/ /g' <<<"$depends") "
[[ $names == *" ca-certificates "* ]] || fail "Depends lacks ca-certificates: $depends"
# Each library the program needs, by the package that holds it here (by the file's name: /lib and
# /usr/lib are one folder, and dpkg knows either).
libraries=$(ldconfig -p)
while read -r library; do
  path=$(awk -v lib="$library" '$1 == lib && /x86-64/ { print $NF; exit }' <<<"$libraries")
  real=$(readlink -f "$path")
  owner=$(dpkg -S "*/$(basename "$(dirname "$real")")/$(basename "$real")" 2>/dev/null | sed -n '1s/:.*//p') || true
  # The owner, or a name it provides (Debian 13's libre2-11 is depended on as libre2-11-absl...).
  found=no
  for name in $owner $(dpkg-query -W -f='${Provides}' "$owner" 2>/dev/null | sed -E 's/ \([^)]*\)//g; s/,/ /g'); do
    [[ $names == *" $name "* ]] && found=yes
  done
  [[ $found == yes ]] || fail "Depends lacks the package of $library (${owner:-none}): $depends"
done < <(readelf -d "$root/usr/bin/corvane" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | grep -v -e '^ld-linux')

doc=usr/share/doc/corvane
units=(usr/lib/systemd/system/corvane.service usr/lib/systemd/system/corvane@.service)
files=(usr/bin/corvane "${units[@]}" $doc/README.md $doc/copyright $doc/changelog.Debian.gz
  usr/share/man/man8/corvane.8.gz)
for file in "${files[@]}"; do
  [[ -f $root/$file ]] || fail "missing /$file"
done
# Nothing else: no headers, static libraries or test programs.
extra=$(cd "$root" && find . -type f | sed 's#^\./##' | sort | grep -v -x -F "$(printf '%s\n' "${files[@]}")" || true)
[[ -z $extra ]] || fail "unexpected files: $extra"
if readelf -S "$root/usr/bin/corvane" | grep -q -e '\.symtab' -e '\.debug_'; then
  fail "the program is not stripped"
fi
for unit in "${units[@]}"; do
  cmp -s "$root/$unit" "$(dirname "$0")/../../packaging/${unit##*/}" ||
    fail "the packed unit differs from packaging/${unit##*/}"
done
# The manual page lists the settings the README lists.
page=$(zcat "$root/usr/share/man/man8/corvane.8.gz")
for setting in CORVANE_STOP_TIMEOUT CORVANE_REDIS_URL CORVANE_HTTP_ADDR SSL_CERT_FILE; do
  grep -q "^\\\\fB$setting" <<<"$page" || fail "the manual page lacks $setting"
done

version=$("$root/usr/bin/corvane" --version)
[[ $version == "Corvane 0.1" ]] || fail "--version printed: $version"
exit $failed
