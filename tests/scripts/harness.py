"""Shared pieces of the script tests: a scratch user environment (runtime
directory, signing registry, home), the development binaries signed in it, a
helper in listener mode, and waiting for something observable with a deadline.

Each test is run by ctest as: python3 TEST.py BUILD_DIR SOURCE_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

DEADLINE = 30.0  # seconds: generous, for loaded machines and sanitizer builds

SERVICE = "group.org.example.thermalmonitor.helper"


def dirs():
    if len(sys.argv) < 3:
        sys.exit(f"usage: {sys.argv[0]} BUILD_DIR SOURCE_DIR")
    return os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])


def wait_for(what, check, deadline=DEADLINE):
    """Returns check()'s first true value; fails the test when none comes in time."""
    end = time.monotonic() + deadline
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)


class Scratch:
    """A scratch user environment; removed, and its helper ended, on exit."""

    def __init__(self, build, source, prefix="scripttest"):
        self.build, self.source = build, source
        self.root = tempfile.mkdtemp(prefix=prefix + "-")
        os.chmod(self.root, 0o700)
        self.runtime = os.path.join(self.root, "run")
        self.home = os.path.join(self.root, "home")
        for d in (self.runtime, self.home):
            os.mkdir(d, 0o700)
        self.env = dict(os.environ)
        for name in ("HELPER_SIM_MACHINE", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "LISTEN_PID",
                     "LISTEN_FDS"):
            self.env.pop(name, None)
        self.env.update(XDG_RUNTIME_DIR=self.runtime, HOME=self.home,
                        HELPER_SIGNING_REGISTRY=os.path.join(self.root, "registry.json"))
        self.helper = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.helper and self.helper.poll() is None:
            self.helper.kill()
            self.helper.wait()
        shutil.rmtree(self.root, ignore_errors=True)

    def program(self, name):
        return os.path.join(self.build, name)

    def run(self, argv, **kw):
        kw.setdefault("timeout", DEADLINE)
        return subprocess.run(argv, env=self.env, capture_output=True, text=True, **kw)

    def sign(self):
        """Signs sensorctl as the app and the helper as the helper."""
        done = self.run([os.path.join(self.source, "scripts/sign-dev.sh"), "--build", self.build])
        assert done.returncode == 0, done.stderr

    def socket_path(self):
        return os.path.join(self.runtime, SERVICE)

    def start_helper(self):
        self.helper = subprocess.Popen([self.program("sensor-helper")], env=self.env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for("the helper's socket", lambda: os.path.exists(self.socket_path()))
        return self.helper

    def stop_helper(self):
        self.helper.kill()
        self.helper.wait()
        os.unlink(self.socket_path())
