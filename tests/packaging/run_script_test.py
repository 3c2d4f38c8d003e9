#!/usr/bin/env python3
"""run_script_test.py SCRIPTS_DIR: scripts/run hands the bot its token from CORVANE_TOKEN_FILE,
from the terminal without echoing it, or from its command line with a word that it shows in ps;
with none of them it refuses to start. It runs in a scratch copy of the checkout where
scripts/setup and scripts/build do nothing and the program is a stand-in that prints its
arguments."""
import os
import pty
import shutil
import subprocess
import sys
import tempfile

scripts = sys.argv[1]
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


with tempfile.TemporaryDirectory() as scratch:
    os.makedirs(os.path.join(scratch, "scripts"))
    shutil.copy(os.path.join(scripts, "run"), os.path.join(scratch, "scripts", "run"))
    program = os.path.join(scratch, "build", "package", "src", "main", "corvane")
    os.makedirs(os.path.dirname(program))
    for path, text in ((os.path.join(scratch, "scripts", "setup"), "#!/bin/sh\nexit 0\n"),
                       (os.path.join(scratch, "scripts", "build"), "#!/bin/sh\nexit 0\n"),
                       (program, '#!/bin/sh\nprintf "bot got [%s]" "$@"\n')):
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)
    run = os.path.join(scratch, "scripts", "run")
    env = {"PATH": "/usr/bin:/bin"}

    token_file = os.path.join(scratch, "token")
    with open(token_file, "w") as f:
        f.write("MTIz.from-the-file\n")
    ran = subprocess.run([run], env={**env, "CORVANE_TOKEN_FILE": token_file}, stdin=subprocess.DEVNULL,
                         capture_output=True, text=True)
    check(ran.returncode == 0 and ran.stdout == "bot got [MTIz.from-the-file]" and ran.stderr == "",
          f"from CORVANE_TOKEN_FILE: {ran}")

    ran = subprocess.run([run, "MTIz.on-the-line"], env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    check(ran.returncode == 0 and ran.stdout == "bot got [MTIz.on-the-line]" and "shows in ps" in ran.stderr,
          f"from the command line: {ran}")

    ran = subprocess.run([run], env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    check(ran.returncode != 0 and "CORVANE_TOKEN_FILE" in ran.stderr and "bot got" not in ran.stdout,
          f"without a token or a terminal: {ran}")

    missing = os.path.join(scratch, "missing")
    ran = subprocess.run([run], env={**env, "CORVANE_TOKEN_FILE": missing}, stdin=subprocess.DEVNULL,
                         capture_output=True, text=True)
    check(ran.returncode != 0 and "bot got" not in ran.stdout, f"a missing token file: {ran}")

    # On a terminal: asked, typed, not echoed.
    pid, fd = pty.fork()
    if pid == 0:
        os.execve(run, [run], env)
    screen = b""
    while b"token: " not in screen:
        screen += os.read(fd, 1024)
    os.write(fd, b"MTIz.typed\n")
    while True:
        try:
            chunk = os.read(fd, 1024)
        except OSError:
            break
        if not chunk:
            break
        screen += chunk
    _, status = os.waitpid(pid, 0)
    text = screen.decode()
    check(os.waitstatus_to_exitcode(status) == 0 and "bot got [MTIz.typed]" in text, f"from the terminal: {text!r}")
    check(text.count("MTIz.typed") == 1, f"the typed token was echoed: {text!r}")

for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)
