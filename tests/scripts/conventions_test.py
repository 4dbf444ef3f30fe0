"""The command-line conventions of sensorctl, codesign and sensor-helper:
--help on standard output with status 0, --version, a usage error that names
the mistake in one line and points to --help, `--` ending the options, failed
writes giving a non-zero status, plain messages that say what to do. The
installed signing tool calls itself by its installed name, and every script
in scripts/ answers --help with its own usage."""
import glob
import json
import os
import subprocess

import harness

build, source = harness.dirs()
golden = os.path.join(source, "tests/golden/default.json")

with harness.Scratch(build, source, "conventions") as s:
    sensorctl, codesign, helper = (s.program(n) for n in ("sensorctl", "codesign", "sensor-helper"))
    odd = os.path.join(s.root, "--json")  # a file whose name looks like an option
    with open(odd, "w") as f:
        f.write(open(golden).read())
    with open(os.path.join(s.root, "broken.json"), "w") as f:
        f.write('{"protocolVersion": tru')

    def run(argv, stdout=None, cwd=None):
        if stdout is None:
            return s.run(argv, cwd=cwd)
        with open(stdout, "w") as out:
            return subprocess.run(argv, env=s.env, stdout=out, stderr=subprocess.PIPE, text=True,
                                  cwd=cwd, timeout=harness.DEADLINE)

    for program in (sensorctl, codesign):
        name = os.path.basename(program)
        shown = run([program, "--help"])
        assert shown.returncode == 0 and shown.stdout.startswith("usage: ") and not shown.stderr, shown
        version = run([program, "--version"])
        assert version.returncode == 0 and "1.0" in version.stdout, version
        assert run([program, "--help"], stdout="/dev/full").returncode != 0, name

    # Installed (into a scratch prefix), the signing tool goes by its installed
    # name in everything it says.
    stage = os.path.join(s.root, "stage")
    done = s.run(["cmake", "--install", build, "--prefix", stage, "--component", "runtime"])
    assert done.returncode == 0, done
    installed = os.path.join(stage, "bin", "sensor-helper-codesign")
    shown = run([installed, "--help"])
    assert shown.returncode == 0 and "codesign --" not in shown.stdout.replace(
        "sensor-helper-codesign --", ""), shown.stdout
    assert shown.stdout.startswith("usage: sensor-helper-codesign --sign"), shown.stdout
    done = run([installed, "--bogus"])
    assert done.returncode == 2 and done.stderr.splitlines() == [
        "sensor-helper-codesign: unknown option '--bogus'",
        "Try 'sensor-helper-codesign --help' for more information."], done.stderr
    assert run([installed, "--version"]).stdout.startswith("sensor-helper-codesign "), installed

    # Every script prints its own usage for --help, and does nothing else.
    scripts = sorted(glob.glob(os.path.join(source, "scripts", "*.sh")) +
                     glob.glob(os.path.join(source, "scripts", "*.py")))
    assert len(scripts) >= 8, scripts
    for script in scripts:
        name = os.path.basename(script)
        shown = s.run([script, "--help"], timeout=harness.DEADLINE * 4)  # busy machines
        assert shown.returncode == 0, (name, shown)
        assert "usage: scripts/" + name in shown.stdout, (name, shown.stdout)
        assert not shown.stderr, (name, shown.stderr)

    usage_errors = [
        ([sensorctl, "--bogus"], "'--bogus'"),
        ([sensorctl, "frobnicate"], "unknown command 'frobnicate'"),
        ([sensorctl, "show", "extra"], "unexpected argument 'extra'"),
        ([sensorctl, "watch", "--interval", "0"], "from 0.05 to 3600"),
        ([sensorctl, "watch", "--interval=7200"], "from 0.05 to 3600"),
        ([sensorctl, "watch", "--count", "0"], "--count"),
        ([sensorctl, "watch", "--interval"], "--interval needs a value"),
        ([sensorctl, "check"], "needs a FILE"),
        ([sensorctl, "check", "a", "b"], "unexpected argument 'b'"),
        ([sensorctl, "metrics", "--json"], "'--json'"),
        ([codesign, "--bogus", "x"], "'--bogus'"),
        ([codesign, "--sign", "x"], "--identifier"),
        ([codesign, "--sign", "--identifier"], "--identifier needs a value"),
        ([codesign, "--display"], "no FILE"),
        ([codesign, "--display", "a", "b"], "'b'"),
    ]
    for argv, mistake in usage_errors:
        done = run(argv)
        lines = done.stderr.splitlines()
        assert done.returncode == 2, (argv, done)
        assert len(lines) == 2 and mistake in lines[0] and "--help" in lines[1], (argv, lines)
        assert not done.stdout, (argv, done.stdout)

    # `--` ends the options: a file called --json is read as a file.
    checked = run([sensorctl, "check", "--", "--json"], cwd=s.root)
    assert checked.returncode == 0 and checked.stdout == "valid snapshot document\n", checked
    signed = run([codesign, "--sign", "--identifier", "org.example.x", "--", "--json"], cwd=s.root)
    assert signed.returncode == 0, signed

    # check says what a path is when it is not a file; plain parse errors.
    for path, words in ((s.root, "is a directory"), ("/dev/null", "is a device"),
                        (os.path.join(s.root, "absent"), "No such file")):
        done = run([sensorctl, "check", path])
        assert done.returncode == 1 and words in done.stderr, (path, done)
    done = run([sensorctl, "check", os.path.join(s.root, "broken.json")])
    assert done.returncode == 1 and "line 1, column" in done.stderr, done
    assert "json.exception" not in done.stderr and "[" not in done.stderr.split(":")[0], done

    # Documents of another protocol are refused, saying both numbers.
    later = json.load(open(golden))
    later["protocolVersion"] = 2
    with open(os.path.join(s.root, "later.json"), "w") as f:
        json.dump(later, f)
    done = run([sensorctl, "check", os.path.join(s.root, "later.json")])
    assert done.returncode == 1 and "protocol 2" in done.stderr and "protocol 1" in done.stderr, done

    # Failed writes: non-zero, and said.
    assert run([sensorctl, "check", golden], stdout="/dev/full").returncode == 11
    printed = run([helper, "--print"], stdout="/dev/full")
    assert printed.returncode != 0 and "cannot write" in printed.stderr, printed
    assert run([codesign, "--display", odd], stdout="/dev/full").returncode == 1
    s.sign()
    s.start_helper()
    for argv in ([sensorctl, "--json"], [sensorctl], [sensorctl, "metrics"],
                 [sensorctl, "watch", "--count", "1", "--json"]):
        done = run(argv, stdout="/dev/full")
        assert done.returncode == 11 and "cannot write" in done.stderr, (argv, done)

    # --json goes before the command as well as after it.
    for argv in ([sensorctl, "--json", "watch", "--count", "1"],
                 [sensorctl, "watch", "--count", "1", "--json"],
                 [sensorctl, "--json", "show"], [sensorctl, "--json"]):
        done = run(argv)
        assert done.returncode == 0, (argv, done)
        assert json.loads(done.stdout)["protocolVersion"] == 1, (argv, done.stdout)

    # The messages say what is wrong and what to do about it.
    done = run([codesign, "--remove", helper])  # an unsigned helper
    assert done.returncode == 0, done
    done = run([sensorctl])
    assert done.returncode == 10 and "scripts/sign-dev.sh" in done.stderr, done
    s.sign()
    elsewhere = os.path.join(s.root, "elsewhere")
    os.mkdir(elsewhere, 0o700)
    for runtime, status, words in (
            ("/tmp", 3, ["/tmp", "writable by others", "XDG_RUNTIME_DIR"]),
            ("relative", 3, ["XDG_RUNTIME_DIR is not an absolute path"]),
            (elsewhere, 3, ["not running", "nothing at " + elsewhere + "/"])):
        done = subprocess.run([sensorctl], env=dict(s.env, XDG_RUNTIME_DIR=runtime),
                              capture_output=True, text=True, timeout=harness.DEADLINE)
        assert done.returncode == status, (runtime, done)
        assert all(w in done.stderr for w in words), (runtime, done.stderr)

    # codesign warns when the helper would not trust the registry it wrote.
    shared = os.path.join(s.root, "shared")
    os.mkdir(shared)
    os.chmod(shared, 0o777)
    done = run([codesign, "--sign", "--identifier", "x", "--registry",
                os.path.join(shared, "r.json"), odd])
    assert done.returncode == 0 and "will not trust" in done.stderr, done
print(f"{len(usage_errors)} usage errors and the other conventions hold")
