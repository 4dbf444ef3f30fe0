"""Runs the README's listener-mode walk-through as written, so the README
cannot drift from the programs: the first `sh` block of its "Listener mode"
section, in bash with -e, in a scratch user environment and directory. The
block's `build/default` is the build under test and its `scripts/` the
source's; the table the README shows must be what `sensorctl` printed."""
import os
import re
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
with harness.Scratch(build, source, "walkthrough") as s:
    s.env["LC_ALL"] = "C.UTF-8"  # the table as a UTF-8 terminal shows it (a degree sign)
    # The helper started in the background is ended with the block's shell.
    wrapped = "set -e\ntrap 'kill $(jobs -p) 2>/dev/null || true' EXIT\n" + script
    done = subprocess.run(["bash", "-c", wrapped], cwd=s.root, env=s.env, capture_output=True,
                          text=True, timeout=harness.DEADLINE * 3)
    assert done.returncode == 0, (done.returncode, done.stdout, done.stderr)
    assert os.path.exists(os.path.join(s.root, "snapshot.json"))
out = done.stdout
assert table in out, f"the README's table is not what sensorctl shows:\n{out}"
assert "valid snapshot document" in out, out
assert "sensor_helper_temperature_celsius" in out, out
assert out.count("sensorctl watch") == 3, out
print("the README's walk-through runs as written")
