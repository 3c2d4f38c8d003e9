#!/usr/bin/env bash
# lintian_test.sh DEB_DIR: Debian's package checker finds no error and no warning in the .deb.
# Exit 77 (skipped) without lintian.
set -euo pipefail
command -v lintian >/dev/null || { echo "lintian missing (scripts/setup --test installs it): SKIPPED"; exit 77; }
debs=("$1"/corvane_*.deb)
# As root lintian says so on standard error; that line alone is not a finding.
lintian --fail-on error,warning --display-info "${debs[0]}" 2> >(grep -v 'running with root privileges' >&2)
