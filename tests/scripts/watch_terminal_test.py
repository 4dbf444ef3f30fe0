"""`sensorctl watch` on a real terminal (tmux): the screen, its sparklines in
a UTF-8 and in an ASCII locale, one connection kept across refreshes, a new
one only after the helper went away, errors on the terminal, and Ctrl-C; the
screen fitted to 80x24 and 50x8 and to a resize, and left as it was on exit.
On a pseudo-terminal: the alternate screen entered and left again on every
terminating signal, and no control sequence at all for a dumb terminal or a
pipe. A machine whose readings move shows them moving."""
import fcntl
import os
import pty
import re
import select
import signal
import struct
import subprocess
import termios

import harness

build, source = harness.dirs()


class Terminal:
    """A private tmux server running one command in a pane of the given size
    (150x40 by default). The pane's shell survives Ctrl-C (a trap, which the
    command does not inherit) and writes the command's exit status to a file."""

    def __init__(self, scratch, name, command, env, size=(150, 40)):
        self.socket = os.path.join(scratch.root, "tmux-" + name)
        self.status = os.path.join(scratch.root, "status-" + name)
        self.env = env
        config = os.path.join(scratch.root, "tmux.conf")
        with open(config, "w") as f:
            f.write("set -g remain-on-exit on\nset -g history-limit 0\n")
        shell = f"trap : INT; {command}; echo $? > '{self.status}'"
        self.tmux("-f", config, "new-session", "-d", "-x", str(size[0]), "-y", str(size[1]),
                  "-s", "w", shell)

    def tmux(self, *args):
        return subprocess.run(["tmux", "-S", self.socket, *args], env=self.env, check=True,
                               capture_output=True, text=True, timeout=harness.DEADLINE).stdout

    def screen(self):
        return self.tmux("capture-pane", "-p", "-t", "w")

    def unwrapped(self):
        """The screen with the lines the terminal wrapped joined again: the
        same as screen() when nothing was too wide."""
        return self.tmux("capture-pane", "-p", "-J", "-t", "w")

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


class PseudoTerminal:
    """One command on a pseudo-terminal of the given size, its output kept as
    bytes: what a terminal would be sent, control sequences included."""

    def __init__(self, argv, env, size=(80, 24)):
        self.master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", size[1], size[0], 0, 0))
        self.process = subprocess.Popen(argv, env=env, stdin=slave, stdout=slave, stderr=slave,
                                        start_new_session=True)
        os.close(slave)
        self.output = b""

    def read_some(self):
        """Takes what has come; False once the command's side is closed."""
        ready, _, _ = select.select([self.master], [], [], 0.05)
        if not ready:
            return True
        try:
            data = os.read(self.master, 65536)
        except OSError:  # EIO: every copy of the other side is closed
            return False
        self.output += data
        return bool(data)

    def wait_output(self, what, check):
        return harness.wait_for(what, lambda: (self.read_some() or True) and check(self.output))

    def finish(self):
        """Reads to the end; the command's exit status."""
        harness.wait_for("the command's output to end", lambda: not self.read_some())
        status = self.process.wait(timeout=harness.DEADLINE)
        os.close(self.master)
        return status

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        try:
            os.close(self.master)
        except OSError:
            pass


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
        # (The message names the socket's path, so it may wrap: read it joined.)
        def error_shown():
            text = t.unwrapped()
            return "the helper is not running" in text and "(trying again)" in text and text
        screen = harness.wait_for("the error", error_shown)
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
        # The alternate screen was left: the terminal shows what it showed before.
        assert "sensorctl watch" not in t.screen(), t.screen()
    finally:
        t.close()

    # Small terminals: the header stays on the first line, nothing wraps, the
    # sparkline goes first, and the rows that do not fit are counted.
    fits = [
        # size, a line that must be on the screen, one that must not
        ((80, 24), lambda x: cpu_line(x).rstrip().endswith("cpu") and "(min " in cpu_line(x),
         "more lines below"),
        ((50, 8), lambda x: x.rstrip().splitlines()[-1].endswith("more lines below"), "(min "),
    ]
    for size, shows, hidden in fits:
        name = "%dx%d" % size
        t = Terminal(s, name, f"'{sensorctl}' watch --interval 0.2", env, size)
        try:
            screen = t.wait_screen(name, lambda x: x.startswith("sensorctl watch") and shows(x))
            assert screen.splitlines()[1] == "Temperatures", screen
            assert hidden not in screen, screen
            # Two captures, with lines joined and not: the same screen, once a
            # refresh does not fall between them.
            harness.wait_for("a screen without wrapped lines",
                             lambda: t.unwrapped() == t.screen())
        finally:
            t.close()

    # A resize: the screen is fitted again at once, not at the next refresh
    # an hour later, and the terminal is given back as it was.
    t = Terminal(s, "resize", f"'{sensorctl}' watch --interval 3600", env, (100, 30))
    try:
        t.wait_screen("the first screen", lambda x: "(min " in cpu_line(x))
        t.tmux("resize-window", "-t", "w", "-x", "50", "-y", "8")
        screen = t.wait_screen("the screen fitted to 50x8",
                               lambda x: x.rstrip().splitlines()[-1].endswith("more lines below"))
        assert screen.startswith("sensorctl watch"), screen
        assert t.unwrapped() == t.screen(), "a line wrapped:\n" + t.unwrapped()
        t.tmux("send-keys", "-t", "w", "C-c")
        assert t.dead_status() == 0
        assert "sensorctl watch" not in t.screen(), t.screen()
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


    # Every way of being told to end leaves the alternate screen: nothing is
    # drawn after it is left.
    ENTER, LEAVE = b"\x1b[?1049h", b"\x1b[?1049l"  # xterm's smcup and rmcup
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        p = PseudoTerminal([sensorctl, "watch", "--interval", "0.1"], dict(env, TERM="xterm"))
        try:
            p.wait_output("two screens", lambda out: out.count(b"sensorctl watch") >= 2)
            p.process.send_signal(sig)
            assert p.finish() == 0, sig
            out = p.output
            assert out.startswith(ENTER), out[:40]
            assert out.rindex(LEAVE) > out.rindex(b"sensorctl watch"), (sig, out[-200:])
            assert not out[out.rindex(LEAVE) + len(LEAVE):].strip(b"\x1b[0123456789;t"), out[-40:]
        finally:
            p.close()

    # A dumb terminal (TERM=dumb, or no TERM) and a pipe get no control
    # sequence at all: one screen after another. The terminal's are cut to its
    # width; the pipe's are whole.
    plain = dict(env)
    plain.pop("TERM", None)
    for name, term in (("TERM=dumb", "dumb"), ("no TERM", None)):
        p = PseudoTerminal([sensorctl, "watch", "--interval", "0.05", "--count", "3"],
                           dict(plain, **({"TERM": term} if term else {})), (60, 10))
        try:
            assert p.finish() == 0, name
            text = p.output.decode()
            assert "\x1b" not in text, (name, text)
            assert text.count("sensorctl watch") == 3 and "Battery" in text, (name, text)
            assert max(len(l) for l in text.replace("\r", "").splitlines()) <= 60, (name, text)
        finally:
            p.close()
    piped = subprocess.run([sensorctl, "watch", "--interval", "0.05", "--count", "3"],
                           env=dict(env, TERM="xterm"), capture_output=True, text=True,
                           timeout=harness.DEADLINE)
    assert piped.returncode == 0 and "\x1b" not in piped.stdout, piped
    assert piped.stdout.count("sensorctl watch") == 3, piped.stdout
    assert "(min " in cpu_line(piped.stdout) and cpu_line(piped.stdout).endswith("cpu"), piped.stdout

    # A machine whose readings move: the screen shows them move (the range
    # opens up and the sparkline is no longer flat).
    s.stop_helper()
    s.env["HELPER_SIM_MACHINE"] = os.path.join(source, "machines", "moving-laptop.json")
    s.start_helper()
    del s.env["HELPER_SIM_MACHINE"]

    def moved(screen):
        line = cpu_line(screen)
        found = re.search(r"\(min ([0-9.]+), max ([0-9.]+)\)", line)
        return found and float(found[1]) < float(found[2]) and len(set(line) & set(BLOCKS)) >= 2
    env = dict(s.env, LC_ALL="C.UTF-8", TERM="xterm")
    t = Terminal(s, "moving", f"'{sensorctl}' watch --interval 0.2", env)
    try:
        t.wait_screen("the CPU's reading to move", moved)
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
