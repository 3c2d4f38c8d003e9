#!/usr/bin/env bash
# image_test.sh DEB_DIR DEMO: makes the OCI image archive from the .deb with scripts/image, reads
# its configuration with `skopeo inspect` (a user that is not root, the entrypoint, the monitoring
# address, the OCI labels), then runs the image's root as a container runtime would (its
# entrypoint and environment, as its user, on a read-only root with the token mounted as a file)
# in the demo's private network against the fake Discord and artwork site: the images are posted.
# Exit 77 (skipped) without root, the image tools, or the Debian mirror.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
debs=("$1"/corvane_*.deb)
deb=${debs[0]}
demo=$2
[[ $(id -u) -eq 0 ]] || { echo "needs root (mmdebstrap, a private network): SKIPPED"; exit 77; }
for tool in mmdebstrap umoci skopeo; do
  command -v "$tool" >/dev/null || { echo "$tool missing (scripts/setup --test installs it): SKIPPED"; exit 77; }
done
case $(dpkg-deb -f "$deb" Version) in *~deb13) suite=trixie ;; *) suite=bookworm ;; esac
mirror=${CORVANE_DEBIAN_MIRROR:-http://deb.debian.org/debian}
if ! curl -fsS -o /dev/null --max-time 20 "$mirror/dists/$suite/InRelease"; then
  echo "the Debian mirror $mirror cannot be reached: SKIPPED"
  exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
archive=$("$here/../../scripts/image" "$deb" "$scratch/image" 2>"$scratch/image.log") ||
  { cat "$scratch/image.log"; exit 1; }

failed=0
fail() { echo "$*"; failed=1; }
config=$(skopeo inspect --config "oci-archive:$archive")
inspected=$(skopeo inspect "oci-archive:$archive")
python3 - "$config" "$inspected" <<'PY' || failed=1
import json, sys
config, inspected = json.loads(sys.argv[1])["config"], json.loads(sys.argv[2])
failures = []
user = config.get("User", "")
if not user or user.split(":")[0] in ("0", "root"): failures.append(f"runs as {user or 'root'}")
if config.get("Entrypoint") != ["/usr/local/bin/corvane-entrypoint"]: failures.append(f"entrypoint {config.get('Entrypoint')}")
if "CORVANE_HTTP_ADDR=0.0.0.0:9464" not in inspected.get("Env", []): failures.append(f"environment {inspected.get('Env')}")
labels = inspected.get("Labels") or {}
for key, value in (("title", "corvane"), ("version", "0.1"), ("created", None), ("base.name", None)):
    got = labels.get("org.opencontainers.image." + key)
    if got is None or (value is not None and got != value): failures.append(f"label {key}: {got}")
for failure in failures: print("image:", failure)
sys.exit(1 if failures else 0)
PY

# The image unpacked as a runtime bundle: its root, and the process it describes.
mkdir "$scratch/layout"
tar -C "$scratch/layout" -xf "$archive"
umoci unpack --image "$scratch/layout:corvane" "$scratch/bundle" >/dev/null
export IMAGE_BUNDLE=$scratch/bundle
set +e
"$here/../support/demo_test.sh" "$demo" "$here/run_container.sh"
status=$?
set -e
[[ $status == 0 ]] || fail "the container did not post the demo's images (status $status)"
exit $failed
