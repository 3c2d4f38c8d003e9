#!/usr/bin/env python3
"""kustomize_test.py KUSTOMIZATION_DIR: renders the Kubernetes files with `kubectl kustomize` and
checks the wiring in what comes out: the process index from the pod-index label, CORVANE_PROCESSES
equal to the replicas, the token read from the mounted Secret into the one argument (the image's
entrypoint is run with a token file where the Secret is mounted and a stand-in program that shows
its arguments), the probes on the endpoints' port, a Redis URL that names the Redis Service and
takes its password from the Secret Redis reads too, Redis reachable only from the bot's pods, and a
disruption budget of one bot pod. Exit 77 (skipped) without kubectl or Python's yaml module."""
import os
import re
import subprocess
import sys
import tempfile

try:
    import yaml
except ImportError:
    print("python3-yaml missing (scripts/setup --test installs it): SKIPPED")
    sys.exit(77)

directory = sys.argv[1]
try:
    rendered = subprocess.run(["kubectl", "kustomize", directory], check=True, capture_output=True, text=True)
except FileNotFoundError:
    print("kubectl missing (scripts/setup --test installs kubernetes-client): SKIPPED")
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
check("command" not in container and "args" not in container, "the container does not run the image's entrypoint")
entrypoint = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../packaging/image/entrypoint")
with tempfile.TemporaryDirectory() as scratch:
    secrets = os.path.join(scratch, "secrets")
    os.mkdir(secrets)
    with open(os.path.join(secrets, "token"), "w") as token:
        token.write("MTIz.token with spaces\n")
    show = os.path.join(scratch, "show")
    with open(show, "w") as program:
        program.write('#!/bin/sh\nprintf "[%s]" "$@"\n')
    os.chmod(show, 0o755)
    with open(entrypoint) as script:
        line = script.read().replace("/usr/bin/corvane", show).replace(mount["mountPath"], secrets)
    ran = subprocess.run(["/bin/sh", "-c", line, "entrypoint"], capture_output=True, text=True,
                         env={"PATH": "/usr/bin:/bin"})
    check(ran.stdout == "[MTIz.token with spaces]", f"the program got {ran.stdout!r} {ran.stderr!r}")

# The pixiv session: an optional Secret, which the entrypoint copies for the bot's user alone and
# names to the bot when it exists; absent, the bot starts without the setting.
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
                      '[ -n "${CORVANE_PIXIV_SESSION_FILE:-}" ] && stat -c "%a %s" "$CORVANE_PIXIV_SESSION_FILE"; true\n')
    os.chmod(show, 0o755)
    with open(entrypoint) as script:
        line = (script.read().replace("/usr/bin/corvane", show).replace(mount["mountPath"], os.path.join(scratch, "token"))
                .replace(session_mount["mountPath"], os.path.join(scratch, "session"))
                .replace(private_mount["mountPath"], os.path.join(scratch, "private")))
    ran = subprocess.run(["/bin/sh", "-c", line, "entrypoint"], capture_output=True, text=True, env={"PATH": "/usr/bin:/bin"})
    check(ran.stdout == "[none]", f"without the Secret: {ran.stdout!r} {ran.stderr!r}")
    with open(os.path.join(scratch, "session", "session"), "w") as session:
        session.write("4711_x\n")
    os.chmod(os.path.join(scratch, "session", "session"), 0o440)
    ran = subprocess.run(["/bin/sh", "-c", line, "entrypoint"], capture_output=True, text=True, env={"PATH": "/usr/bin:/bin"})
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

# Redis: the URL names the Redis Service and its port, which leads to the Redis pod's port; its
# password comes from the Secret that Redis takes its own from, and is written nowhere.
secret_refs = {e["name"]: e.get("valueFrom", {}).get("secretKeyRef") for e in container["env"]}
names = [e["name"] for e in container["env"]]
url = re.fullmatch(r"redis://default:\$\(([A-Z_]+)\)@([^:/@]+):(\d+)", env["CORVANE_REDIS_URL"].get("value", ""))
check(url is not None, f"CORVANE_REDIS_URL is {env['CORVANE_REDIS_URL']}")
if url:
    password, host, port = url.group(1), url.group(2), int(url.group(3))
    reference = secret_refs.get(password)
    check(reference is not None and names.index(password) < names.index("CORVANE_REDIS_URL"),
          f"the URL's password {password} is not a Secret's key set before the URL")
    service = objects.get(("Service", host))
    check(service is not None, f"no Service {host}")
    redis = objects.get(("Deployment", host))
    check(redis is not None, f"no Deployment {host}")
    if service and redis:
        (service_port,) = [p for p in desired(service)["ports"] if p["port"] == port]
        template = desired(redis)["template"]
        redis_labels = template["metadata"]["labels"]
        check(all(redis_labels.get(k) == v for k, v in desired(service)["selector"].items()),
              "the Redis Service selects no Redis pod")
        (server,) = desired(template)["containers"]
        redis_ports = {p["name"]: p["containerPort"] for p in server["ports"]}
        target = service_port.get("targetPort", service_port["port"])
        check(redis_ports.get(target, target) == 6379, f"the Redis Service leads to port {target}")
        server_refs = [e.get("valueFrom", {}).get("secretKeyRef") for e in server.get("env", [])]
        check(reference in server_refs, "Redis does not take its password from the bot's Secret")
        check("requirepass" not in " ".join(server.get("args", [])), "Redis's password is on its command line")
        # Only the bot's pods reach Redis, on its port.
        policies = [desired(o) for (kind, _), o in objects.items() if kind == "NetworkPolicy"]
        guarding = [p for p in policies
                    if all(redis_labels.get(k) == v for k, v in p["podSelector"]["matchLabels"].items())]
        check(len(guarding) == 1 and "Ingress" in guarding[0].get("policyTypes", []), "no NetworkPolicy guards Redis")
        if len(guarding) == 1:
            bot_labels = desired(bot)["template"]["metadata"]["labels"]
            for rule in guarding[0].get("ingress", []):
                for peer in rule.get("from", []):
                    check(set(peer) == {"podSelector"} and all(
                        bot_labels.get(k) == v for k, v in peer["podSelector"].get("matchLabels", {}).items())
                        and peer["podSelector"].get("matchLabels"), f"Redis admits {peer}")
                check(rule.get("from") and [p.get("port") for p in rule.get("ports", [])] == [target],
                      f"Redis admits {rule}")

# A drain takes down one bot pod at a time.
budgets = [desired(o) for (kind, _), o in objects.items() if kind == "PodDisruptionBudget"]
template_labels = desired(bot)["template"]["metadata"]["labels"]
check(any(b.get("maxUnavailable") == 1 and all(template_labels.get(k) == v for k, v in b["selector"]["matchLabels"].items())
          for b in budgets), "no disruption budget of one bot pod")

for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)
