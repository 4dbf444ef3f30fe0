"""`sensorctl watch` on a real terminal (tmux): the screen, its sparklines in
a UTF-8 and in an ASCII locale, one connection kept across refreshes, a new
one only after the helper went away, errors on the terminal, and Ctrl-C."""
import os
import subprocess

import harness

build, source = harness.dirs()


class Terminal:
    """A private tmux server running one command in a 150x40 pane. The pane's
    shell survives Ctrl-C (a trap, which the command does not inherit) and
    writes the command's exit status to a file."""

    def __init__(self, scratch, name, command, env):
        self.socket = os.path.join(scratch.root, "tmux-" + name)
        self.status = os.path.join(scratch.root, "status-" + name)
        self.env = env
        config = os.path.join(scratch.root, "tmux.conf")
        with open(config, "w") as f:
            f.write("set -g remain-on-exit on\nset -g history-limit 0\n")
        shell = f"trap : INT; {command}; echo $? > '{self.status}'"
        self.tmux("-f", config, "new-session", "-d", "-x", "150", "-y", "40", "-s", "w", shell)

    def tmux(self, *args):
        return subprocess.run(["tmux", "-S", self.socket, *args], env=self.env, check=True,
                               capture_output=True, text=True, timeout=harness.DEADLINE).stdout

    def screen(self):
        return self.tmux("capture-pane", "-p", "-t", "w")

    def command_pid(self):
        """The command's process: the pane shell's one child."""
        shell = int(self.tmux("display-message", "-p", "-t", "w", "#{pane_pid}").strip())
        children = harness.wait_for("the command to start", lambda: open(
            f"/proc/{shell}/task/{shell}/children").read().split())
        return int(children[0])

    def wait_screen(self, what, check):
        return harness.wait_for(what, lambda: check(self.screen()) and self.screen())

    def dead_status(self):
        def written():
            try:
                return open(self.status).read().strip()
            except OSError:
                return ""
        try:
            return int(harness.wait_for("the command to end", written))
        except AssertionError:
            print(self.screen())
            raise

    def close(self):
        subprocess.run(["tmux", "-S", self.socket, "kill-server"], env=self.env,
                       capture_output=True, timeout=harness.DEADLINE)


def cpu_line(screen):
    return next((l for l in screen.splitlines() if l.startswith("  CPU ")), "")


def glyphs(line, alphabet):
    return sum(1 for c in line if c in alphabet)


def sockets(pid):
    """The socket inodes the process holds: its connections to the helper."""
    found = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:"):
            found.add(target)
    return found


BLOCKS = "\u2581\u2582\u2583\u2584\u2585\u2586\u2587\u2588"
ASCII = "_.-:=+*#"

with harness.Scratch(build, source, "watch") as s:
    s.sign()
    s.start_helper()
    sensorctl = s.program("sensorctl")

    # A UTF-8 locale: Unicode blocks, refreshed in place.
    env = dict(s.env, LC_ALL="C.UTF-8", TERM="xterm")
    t = Terminal(s, "utf8", f"'{sensorctl}' watch --interval 0.2", env)
    try:
        screen = t.wait_screen("three readings", lambda x: glyphs(cpu_line(x), BLOCKS) >= 3)
        assert screen.count("sensorctl watch") == 1, screen  # one screen, in place
        header = screen.splitlines()[0]
        assert "helper 1.0 (protocol 1)" in header and "every 0.2 s" in header, header
        assert "\u00b0C  (min " in cpu_line(screen) and "Fan 0" in screen, screen
        pid = t.command_pid()
        first = sockets(pid)
        assert len(first) == 1, first
        t.wait_screen("six readings", lambda x: glyphs(cpu_line(x), BLOCKS) >= 6)
        assert sockets(pid) == first, "a refresh opened a new connection"

        # The helper goes: the error shows on the terminal and watch keeps trying.
        s.stop_helper()
        screen = t.wait_screen("the error", lambda x: "the helper is not running" in x)
        assert "(trying again)" in screen
        # The ended connection is made again at once, not reported as a refusal.
        # (A killed helper may still have closed a connection it had queued
        # while it ended: that says "closed", truthfully, never "refused".)
        assert "refused" not in screen, screen
        # It comes back: a new connection and a fresh screen.
        s.start_helper()
        t.wait_screen("the screen again", lambda x: "not running" not in x and cpu_line(x))
        harness.wait_for("a new connection", lambda: sockets(pid) and sockets(pid) != first)

        t.tmux("send-keys", "-t", "w", "C-c")
        assert t.dead_status() == 0, "Ctrl-C after snapshots ends watch with 0"
    finally:
        t.close()

    # Any other locale: ASCII, no degree sign.
    env = dict(s.env, LC_ALL="C", TERM="xterm")
    t = Terminal(s, "ascii", f"'{sensorctl}' watch --interval 0.05 --count 4", env)
    try:
        assert t.dead_status() == 0
        screen = t.screen()
        line = cpu_line(screen)
        assert glyphs(line, ASCII) >= 4 and "C  (min" in line, screen
        assert all(ord(c) < 128 for c in screen), screen
    finally:
        t.close()

    # No helper at all: every try fails, and the status says why.
    s.stop_helper()
    t = Terminal(s, "none", f"'{sensorctl}' watch --interval 0.05 --count 2", env)
    try:
        assert t.dead_status() == 3
        assert "the helper is not running" in t.screen()
    finally:
        t.close()
print("watch works on a terminal")
