#!/usr/bin/env bash
# maintainer_scripts_test.sh DEB_DIR: runs the package's maintainer scripts as dpkg would for an
# install, an upgrade, a remove and a purge, each in a scratch root (the host's /usr read-only, a
# /etc, /run and /var of its own) where deb-systemd-helper, deb-systemd-invoke and systemctl are
# stand-ins that note their calls; checks the calls, what the scripts say and what purge deletes.
# Exit 77 (skipped) where no mount namespace can be made (not root).
set -euo pipefail
debs=("$1"/corvane_*.deb)
deb=${debs[0]}
if [[ $(id -u) -ne 0 ]] || ! unshare -m true 2>/dev/null; then
  echo "needs root for a mount namespace: SKIPPED"
  exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
dpkg-deb -e "$deb" "$scratch/control"

# One scenario in a fresh root: SETUP (shell lines run in the root first), then the scripts with
# their arguments. Prints the stand-ins' calls, then what the scripts wrote.
run() {
  local setup=$1
  shift
  local root=$scratch/root
  rm -rf "$root"
  mkdir -p "$root"/{usr,etc,run,var/lib,tmp,stubs,control,dev}
  touch "$root/dev/null"
  for link in bin sbin lib lib64; do ln -s "usr/$link" "$root/$link"; done
  cp "$scratch"/control/{postinst,prerm,postrm} "$root/control/"
  for tool in deb-systemd-helper deb-systemd-invoke systemctl; do
    cat >"$root/stubs/$tool" <<STUB
#!/bin/sh
echo "$tool \$*" >>/calls
case "$tool \$*" in
  "deb-systemd-helper --quiet was-enabled "*) exit \${WAS_ENABLED:-0} ;;
  "systemctl list-units "*) [ ! -e /running-instance ] || echo 'corvane@1.service loaded active running Corvane' ;;
esac
STUB
    chmod 755 "$root/stubs/$tool"
  done
  unshare -m bash -euo pipefail -c '
    root=$1 setup=$2
    shift 2
    mount --bind -o ro /usr "$root/usr"
    mount --bind /dev/null "$root/dev/null"
    cd "$root"
    chroot . /bin/sh -c "$setup"
    for step in "$@"; do
      # shellcheck disable=SC2086
      chroot . /usr/bin/env -i PATH=/stubs:/usr/sbin:/usr/bin WAS_ENABLED=${WAS_ENABLED:-0} /bin/sh -c "/control/$step" 2>&1
    done
    [ ! -e calls ] || sed "s/^/call: /" calls
    for left in var/lib/corvane var/lib/private/corvane etc/corvane/token; do
      [ ! -e "$left" ] || echo "left: /$left"
    done' run "$root" "$setup" "$@"
}

failed=0
# expect NAME EXPECTED ACTUAL
expect() {
  [[ $3 == "$2" ]] && return
  echo "== $1: expected"; echo "$2"; echo "-- got"; echo "$3"
  failed=1
}

systemd='mkdir -p /run/systemd/system'
token='mkdir -p /etc/corvane && echo token >/etc/corvane/token'
state='mkdir -p /var/lib/private/corvane && ln -s private/corvane /var/lib/corvane && touch /var/lib/private/corvane/gateway-session-0-of-1.json'

expect "first install, no token: enabled, not started, told where the token goes" \
"corvane: put the bot token in /etc/corvane/token (mode 600), then: systemctl start corvane
call: deb-systemd-helper --quiet was-enabled corvane.service
call: deb-systemd-helper enable corvane.service
call: systemctl --system daemon-reload" \
"$(run "$systemd" "postinst configure")"

expect "first install with a token: enabled and started" \
"call: deb-systemd-helper --quiet was-enabled corvane.service
call: deb-systemd-helper enable corvane.service
call: systemctl --system daemon-reload
call: deb-systemd-invoke start corvane.service
left: /etc/corvane/token" \
"$(run "$systemd; $token" "postinst configure")"

expect "upgrade: the bot and its running instances restarted, not stopped first" \
"call: deb-systemd-helper --quiet was-enabled corvane.service
call: deb-systemd-helper enable corvane.service
call: systemctl --system daemon-reload
call: deb-systemd-invoke restart corvane.service
call: systemctl list-units --plain --no-legend --state=active corvane@*.service
call: deb-systemd-invoke try-restart corvane@1.service
left: /var/lib/corvane
left: /var/lib/private/corvane
left: /etc/corvane/token" \
"$(run "$systemd; $token; $state; touch /running-instance" "prerm upgrade 0.1-1~deb12" "postinst configure 0.1-1~deb12")"

expect "upgrade after the administrator disabled it: stays disabled" \
"call: deb-systemd-helper --quiet was-enabled corvane.service
call: deb-systemd-helper update-state corvane.service
call: systemctl --system daemon-reload
call: deb-systemd-invoke restart corvane.service
call: systemctl list-units --plain --no-legend --state=active corvane@*.service
left: /etc/corvane/token" \
"$(WAS_ENABLED=1 run "$systemd; $token" "postinst configure 0.1-1~deb12")"

expect "no systemd running (a container image's root): enabled, nothing started" \
"call: deb-systemd-helper --quiet was-enabled corvane.service
call: deb-systemd-helper enable corvane.service
left: /etc/corvane/token" \
"$(run "$token" "postinst configure")"

expect "remove: stopped with its instances, the state kept" \
"call: systemctl list-units --plain --no-legend corvane@*.service
call: deb-systemd-invoke stop corvane.service corvane@1.service
call: systemctl --system daemon-reload
left: /var/lib/corvane
left: /var/lib/private/corvane
left: /etc/corvane/token" \
"$(run "$systemd; $token; $state; touch /running-instance" "prerm remove" "postrm remove")"

expect "purge: the state gone, the administrator's token kept" \
"call: deb-systemd-helper purge corvane.service
left: /etc/corvane/token" \
"$(run "$token; $state" "postrm purge")"

exit $failed
