#!/usr/bin/env bash
# run_container.sh TOKEN: what a container runtime does with the image bundle in IMAGE_BUNDLE
# (umoci unpack's config.json and rootfs): its root, read-only, with a private /run and /tmp; the
# token as the file /run/secrets/corvane/token; this namespace's /etc/hosts; the CA named by
# SSL_CERT_FILE copied in; then the configuration's process (arguments, environment, working
# folder) as its user. The process keeps this one's id, so the caller's signals reach corvane.
set -euo pipefail
bundle=${IMAGE_BUNDLE:?}
root=$bundle/rootfs
mapfile -t process < <(python3 - "$bundle/config.json" <<'PY'
import json, sys
process = json.load(open(sys.argv[1]))["process"]
print(f"{process['user']['uid']}:{process['user']['gid']}")
print(process.get("cwd", "/"))
print("\x1f".join(process.get("env", [])))
print("\x1f".join(process["args"]))
PY
)
export CONTAINER_TOKEN=$1
exec unshare -m --propagation private bash -euo pipefail -c '
  root=$1 user=$2 cwd=$3
  IFS=$'"'"'\x1f'"'"' read -r -a env <<<"$4"
  IFS=$'"'"'\x1f'"'"' read -r -a args <<<"$5"
  mount --bind "$root" "$root"
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs tmpfs "$root/tmp"
  mount -t tmpfs -o mode=755 tmpfs "$root/run"
  mkdir -p "$root/run/secrets/corvane"
  printf "%s\n" "$CONTAINER_TOKEN" >"$root/run/secrets/corvane/token"
  chgrp "${user#*:}" "$root/run/secrets/corvane/token"
  chmod 440 "$root/run/secrets/corvane/token"
  cp "$SSL_CERT_FILE" "$root/run/test-ca.pem"
  chmod 444 "$root/run/test-ca.pem"
  mount --bind /etc/hosts "$root/etc/hosts"
  mount -o remount,bind,ro "$root"
  exec chroot --userspec="$user" "$root" /usr/bin/env -i "${env[@]}" SSL_CERT_FILE=/run/test-ca.pem \
    /bin/sh -c "cd \"\$1\" && shift && exec \"\$@\"" container "$cwd" "${args[@]}"
' run "$root" "${process[@]}"
