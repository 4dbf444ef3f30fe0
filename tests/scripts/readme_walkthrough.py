"""Runs the README's listener-mode walk-through as written, so the README
cannot drift from the programs: the first `sh` block of its "Listener mode"
section, in bash with -e, in a scratch user environment and directory. The
block's `build/default` is the build under test and its `scripts/` the
source's; the table the README shows must be what `sensorctl` printed.

It runs twice in one runtime directory: the helper of the first run is ended
(SIGTERM) and waited for, its socket file must be gone, and the second run's
wait must find its own helper, not the first one's file. Then once more with
XDG_RUNTIME_DIR unset, where the helper's folder is /tmp/sensor-helper-<uid>:
in a user and mount namespace of its own whose /tmp is a scratch folder, so
that nothing of the machine's /tmp is used or left behind (skipped, saying so,
where unprivileged namespaces are off)."""
import os
import re
import shlex
import subprocess

import harness

build, source = harness.dirs()
readme = open(os.path.join(source, "README.md"), encoding="utf-8").read()
section = readme[readme.index("## Listener mode"):]
blocks = re.findall(r"```(\w*)\n(.*?)```", section, re.S)
commands = next(text for lang, text in blocks if lang == "sh")
table = next(text for lang, text in blocks if lang == "")
assert "sensor-helper &" in commands and "sign-dev.sh" in commands, commands

script = commands.replace("scripts/sign-dev.sh", f"scripts/sign-dev.sh --build '{build}'")
script = script.replace("build/default/", build + "/").replace("scripts/", source + "/scripts/")
# The helper started in the background is ended with the block's shell, and
# waited for, as a user's next step would find it gone.
wrapped = "set -e\ntrap 'kill $(jobs -p) 2>/dev/null || true; wait' EXIT\n" + script


def check_output(done):
    assert done.returncode == 0, (done.returncode, done.stdout, done.stderr)
    out = done.stdout
    assert table in out, f"the README's table is not what sensorctl shows:\n{out}"
    assert "valid snapshot document" in out, out
    assert "sensor_helper_temperature_celsius" in out, out
    assert out.count("sensorctl watch") == 3, out


with harness.Scratch(build, source, "walkthrough") as s:
    s.env["LC_ALL"] = "C.UTF-8"  # the table as a UTF-8 terminal shows it (a degree sign)
    for attempt in (1, 2):
        done = subprocess.run(["bash", "-c", wrapped], cwd=s.root, env=s.env,
                              capture_output=True, text=True, timeout=harness.DEADLINE * 3)
        check_output(done)
        assert os.path.exists(os.path.join(s.root, "snapshot.json"))
        assert not os.path.lexists(s.socket_path()), f"run {attempt} left the socket file"

    # Without XDG_RUNTIME_DIR, in a private /tmp.
    private_tmp = os.path.join(s.root, "tmp")
    os.mkdir(private_tmp, 0o1777)
    env = dict(s.env)
    del env["XDG_RUNTIME_DIR"]
    inner = f"mount --bind {shlex.quote(private_tmp)} /tmp && exec bash -c {shlex.quote(wrapped)}"
    probe = subprocess.run(["unshare", "--user", "--map-current-user", "--mount", "true"],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        print("skipped the run without XDG_RUNTIME_DIR: no unprivileged user and mount "
              f"namespaces here ({probe.stderr.strip()})")
    else:
        done = subprocess.run(["unshare", "--user", "--map-current-user", "--mount", "sh", "-c",
                               inner], cwd=s.root, env=env, capture_output=True, text=True,
                              timeout=harness.DEADLINE * 3)
        check_output(done)
        folder = os.path.join(private_tmp, f"sensor-helper-{os.geteuid()}")
        assert os.path.isdir(folder), os.listdir(private_tmp)
        assert oct(os.stat(folder).st_mode & 0o777) == oct(0o700)
        assert not os.path.lexists(os.path.join(folder, harness.SERVICE)), "socket file left"
        print("the README's walk-through runs without XDG_RUNTIME_DIR")
print("the README's walk-through runs as written, twice in one runtime directory")
