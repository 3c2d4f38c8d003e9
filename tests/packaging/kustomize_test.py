#!/usr/bin/env python3
"""kustomize_test.py KUSTOMIZATION_DIR: renders the Kubernetes files with `kubectl kustomize` and
checks the wiring in what comes out: the process index from the pod-index label, CORVANE_PROCESSES
equal to the replicas, the token read from the mounted Secret into the one argument (the
container's command is run with a token file and a stand-in program that shows its arguments),
the probes on the endpoints' port, and a Redis URL that names the Redis Service. Exit 77 (skipped)
without kubectl or Python's yaml module."""
import os
import re
import subprocess
import sys
import tempfile

try:
    import yaml
except ImportError:
    print("python3-yaml missing (scripts/setup installs it): SKIPPED")
    sys.exit(77)

directory = sys.argv[1]
try:
    rendered = subprocess.run(["kubectl", "kustomize", directory], check=True, capture_output=True, text=True)
except FileNotFoundError:
    print("kubectl missing (scripts/setup installs kubernetes-client): SKIPPED")
    sys.exit(77)
except subprocess.CalledProcessError as error:
    print("kubectl kustomize failed:", error.stderr)
    sys.exit(1)

objects = {(o["kind"], o["metadata"]["name"]): o for o in yaml.safe_load_all(rendered.stdout) if o}
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def desired(thing):
    """An object's or a pod template's desired state: its one member beside the type, the
    metadata and the status."""
    (key,) = [k for k in thing if k not in ("apiVersion", "kind", "metadata", "status")]
    return thing[key]


check(not any(kind == "Secret" for kind, _ in objects), "a Secret is in the files: the token must stay out of them")
bot = objects[("StatefulSet", "corvane")]
pod = desired(desired(bot)["template"])
(container,) = pod["containers"]
env = {e["name"]: e for e in container["env"]}

# The index of each pod, and the number of processes.
index = env["CORVANE_PROCESS_INDEX"].get("valueFrom", {}).get("fieldRef", {}).get("fieldPath")
check(index == "metadata.labels['apps.kubernetes.io/pod-index']", f"CORVANE_PROCESS_INDEX comes from {index}")
check(env["CORVANE_PROCESSES"].get("value") == str(desired(bot)["replicas"]),
      f"CORVANE_PROCESSES {env['CORVANE_PROCESSES'].get('value')} and replicas {desired(bot)['replicas']} differ")
headless = objects.get(("Service", desired(bot)["serviceName"]))
check(headless is not None and desired(headless).get("clusterIP") == "None", "no headless Service for the StatefulSet")

# The token: a file of the Secret's volume, read into the one argument.
(mount,) = [m for m in container["volumeMounts"] if m["name"] == "token"]
(volume,) = [v for v in pod["volumes"] if v["name"] == "token"]
check(volume.get("secret", {}).get("secretName") == "corvane-token", "the token volume is not the Secret corvane-token")
check(mount.get("readOnly") is True, "the token is mounted writable")
command = container["command"]
check(command[:2] == ["/bin/sh", "-c"], f"the command is not a shell line: {command}")
with tempfile.TemporaryDirectory() as scratch:
    with open(os.path.join(scratch, "token"), "w") as token:
        token.write("MTIz.token with spaces\n")
    show = os.path.join(scratch, "show")
    with open(show, "w") as program:
        program.write('#!/bin/sh\nprintf "[%s]" "$@"\n')
    os.chmod(show, 0o755)
    line = command[2].replace("/usr/bin/corvane", show).replace(mount["mountPath"], scratch)
    ran = subprocess.run(["/bin/sh", "-c", line], capture_output=True, text=True, env={"PATH": "/usr/bin:/bin"})
    check(ran.stdout == "[MTIz.token with spaces]", f"the program got {ran.stdout!r} {ran.stderr!r}")

# The pixiv session: an optional Secret, copied for the bot's user alone and named to the bot when
# it exists; absent, the bot starts without the setting.
(session_mount,) = [m for m in container["volumeMounts"] if m["name"] == "pixiv-session"]
(session_volume,) = [v for v in pod["volumes"] if v["name"] == "pixiv-session"]
(private_mount,) = [m for m in container["volumeMounts"] if m["name"] == "private"]
secret = session_volume.get("secret", {})
check(secret.get("secretName") == "corvane-pixiv-session" and secret.get("optional") is True
      and secret.get("defaultMode") == 0o400, f"the pixiv session volume is {session_volume}")
with tempfile.TemporaryDirectory() as scratch:
    for folder in ("token", "session", "private"):
        os.mkdir(os.path.join(scratch, folder))
    with open(os.path.join(scratch, "token", "token"), "w") as token:
        token.write("MTIz.t\n")
    show = os.path.join(scratch, "show")
    with open(show, "w") as program:
        program.write('#!/bin/sh\nprintf "[%s]" "${CORVANE_PIXIV_SESSION_FILE:-none}"\n'
                      '[ -n "$CORVANE_PIXIV_SESSION_FILE" ] && stat -c "%a %s" "$CORVANE_PIXIV_SESSION_FILE"\n')
    os.chmod(show, 0o755)
    line = (command[2].replace("/usr/bin/corvane", show).replace(mount["mountPath"], os.path.join(scratch, "token"))
            .replace(session_mount["mountPath"], os.path.join(scratch, "session"))
            .replace(private_mount["mountPath"], os.path.join(scratch, "private")))
    ran = subprocess.run(["/bin/sh", "-c", line], capture_output=True, text=True, env={"PATH": "/usr/bin:/bin"})
    check(ran.stdout == "[none]", f"without the Secret: {ran.stdout!r} {ran.stderr!r}")
    with open(os.path.join(scratch, "session", "session"), "w") as session:
        session.write("4711_x\n")
    os.chmod(os.path.join(scratch, "session", "session"), 0o440)
    ran = subprocess.run(["/bin/sh", "-c", line], capture_output=True, text=True, env={"PATH": "/usr/bin:/bin"})
    copy = os.path.join(scratch, "private", "pixiv-session")
    check(ran.stdout == f"[{copy}]600 7\n", f"with the Secret: {ran.stdout!r} {ran.stderr!r}")

# The endpoints on every address of the pod, and the probes on their port.
address = env["CORVANE_HTTP_ADDR"].get("value", "")
check(re.fullmatch(r"0\.0\.0\.0:\d+", address) is not None, f"CORVANE_HTTP_ADDR is {address}")
ports = {p["name"]: p["containerPort"] for p in container["ports"]}
for probe, path in (("readinessProbe", "/readyz"), ("livenessProbe", "/healthz")):
    get = container.get(probe, {}).get("httpGet", {})
    port = ports.get(get.get("port"), get.get("port"))
    check(get.get("path") == path and f"0.0.0.0:{port}" == address, f"{probe} asks {get} of {address}")

# Redis: the URL names the Redis Service and its port, which leads to the Redis pod's port.
url = re.fullmatch(r"redis://([^:/@]+):(\d+)", env["CORVANE_REDIS_URL"].get("value", ""))
check(url is not None, f"CORVANE_REDIS_URL is {env['CORVANE_REDIS_URL']}")
if url:
    service = objects.get(("Service", url.group(1)))
    check(service is not None, f"no Service {url.group(1)}")
    redis = objects.get(("Deployment", url.group(1)))
    check(redis is not None, f"no Deployment {url.group(1)}")
    if service and redis:
        (service_port,) = [p for p in desired(service)["ports"] if p["port"] == int(url.group(2))]
        template = desired(redis)["template"]
        check(all(template["metadata"]["labels"].get(k) == v for k, v in desired(service)["selector"].items()),
              "the Redis Service selects no Redis pod")
        redis_ports = {p["name"]: p["containerPort"] for p in desired(template)["containers"][0]["ports"]}
        target = service_port.get("targetPort", service_port["port"])
        check(redis_ports.get(target, target) == 6379, f"the Redis Service leads to port {target}")

for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)
