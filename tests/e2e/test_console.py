"""The sysop's terminal, in tmux: the console writer's text, colours, glyphs
and status rows; the sysop's keys; the README's run command; chat, the shell
and throwing a caller out."""
import os
import shlex
import subprocess
import time
import uuid

import pytest

from conftest import PROBE, ROOT, YARVEX, free_port
from caller import Caller
import socket


class Tmux:
    """A command in a tmux pane of its own server. The pane stays when the
    command ends (remain-on-exit, set before the command starts), so what it
    printed last can still be read."""

    def __init__(self, command, cwd, width=80, height=25):
        self.name = "yx" + uuid.uuid4().hex[:8]
        self.base = ["tmux", "-L", self.name, "-f", "/dev/null"]
        subprocess.run(self.base + ["start-server", ";", "set-option", "-g", "remain-on-exit", "on", ";",
                                    "new-session", "-d", "-s", "t", "-x", str(width), "-y", str(height),
                                    "-c", str(cwd), command], check=True)

    def screen(self, colours=False):
        args = ["capture-pane", "-p", "-t", "t"] + (["-e"] if colours else [])
        return subprocess.run(self.base + args, capture_output=True, text=True).stdout

    def rows(self):
        return self.screen().split("\n")

    def keys(self, *keys):
        subprocess.run(self.base + ["send-keys", "-t", "t", *keys], check=True)

    def wait_for(self, text, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            s = self.screen()
            if text in s:
                return s
            time.sleep(0.1)
        raise AssertionError(f"never showed {text!r}:\n{self.screen()}")

    def wait_after(self, first, then, timeout=20):
        """Waits until `then` shows below `first` (a prompt after a screen)."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            s = self.screen()
            if first in s and then in s[s.index(first):]:
                return s
            time.sleep(0.1)
        raise AssertionError(f"never showed {then!r} after {first!r}:\n{self.screen()}")

    def resize(self, width, height):
        subprocess.run(self.base + ["resize-window", "-t", "t", "-x", str(width), "-y", str(height)], check=True)

    def close(self):
        subprocess.run(self.base + ["kill-server"], capture_output=True)


@pytest.fixture
def tmux_session():
    sessions = []

    def start(command, cwd):
        t = Tmux(command, cwd)
        sessions.append(t)
        return t

    yield start
    for t in sessions:
        t.close()


@pytest.mark.parametrize("term", ["screen", "xterm", "linux", "xterm-256color"])
def test_console_writer_and_keys(tmux_session, tmp_path, term):
    """Eight-colour terminals (screen, xterm, linux) draw the sixteen colours
    too, the bright ones as bold; every background shows."""
    log = tmp_path / "keys.log"
    t = tmux_session(f"TERM={term} {shlex.quote(PROBE)} {shlex.quote(str(log))}", tmp_path)
    t.wait_for("Press keys")
    rows = t.rows()
    assert rows[0].startswith("YELLOW CYAN RED GREEN-ON-BLUE")
    assert rows[1] == "Glyphs: ╔═╗░▒▓█♥↑↓ end"
    assert rows[23].startswith("STATUS ROW 24")
    assert rows[24].startswith("STATUS ROW 25 [↑↓]")
    coloured = t.screen(colours=True).split("\n")
    assert any(code in coloured[0] for code in ("\x1b[93m", "\x1b[1m\x1b[33m", "\x1b[1;33m")), coloured[0]
    assert "\x1b[44m" in coloured[0]
    assert "\x1b[41m" in coloured[0], coloured[0]
    assert "\x1b[30m" in coloured[23] and "\x1b[47m" in coloured[23], coloured[23]
    keys = ["F5", "F10", "C-F10", "Home", "End", "PgDn", "Up", "Down", "Left", "Right", "Escape", "C-c", "a", "Enter", "q"]
    def logged():
        return log.read_text().split() if log.exists() else []

    for n, k in enumerate(keys, 1):
        t.keys(k)
        deadline = time.time() + 10  # each key is in the probe's log before the next is typed
        while len(logged()) < n and time.time() < deadline:
            time.sleep(0.02)
    codes = [int(x) for x in logged()]
    assert codes == [319, 324, 359, 327, 335, 337, 328, 336, 331, 333, 27, 3, 97, 13, 113]


def sample(tmp_path, kind):
    board = tmp_path / "board"
    subprocess.run([str(ROOT / "scripts" / "sample-board"), str(board), kind], check=True)
    return board


def test_the_readme_run_command(tmux_session, tmp_path):
    run = ROOT / "scripts" / "run-sample"
    t = tmux_session(f"{run}; echo DOOR-ENDED", ROOT)
    screen = t.wait_for("Press [Any Key]", timeout=600)  # the first run builds the door
    assert "Y A R V E X" in screen
    rows = t.rows()
    # The opening box from the first column on the sysop's screen as on the
    # caller's: the clear in its first line is not left there as blanks.
    assert rows[0].startswith("╔═") and rows[0].rstrip().endswith("╗"), rows[0]
    assert rows[23].startswith(" 1 (Local) MARY ANN SMITH")
    assert "[End]=Keys" in rows[24]
    t.keys("x")
    t.wait_after("Board News", "Press [Any Key]")
    t.keys("x")
    t.wait_for("uit to Board:")
    t.keys("f", "Enter")
    screen = t.wait_for("edisplay")
    assert "MORE - [Y]es, [N]o, [C]ontinous, [R]edisplay" in screen
    assert "Directory of C:\\FILES" in screen
    t.keys("c")
    t.wait_for("file(s)")
    t.keys("x")
    t.wait_for("uit to Board:")
    t.keys("q", "Enter")
    screen = t.wait_for("DOOR-ENDED")
    assert "Returning to The Yarvex Sample Board." in screen


def test_chat_and_shell_in_a_real_terminal(tmux_session, tmp_path):
    board = sample(tmp_path, "local")
    cmd = f"env PS1='yx-shell> ' {shlex.quote(YARVEX)} --drive C={shlex.quote(str(board))} --shell /bin/sh"
    t = tmux_session(cmd, board / "door")
    t.wait_for("Press [Any Key]")
    t.keys("F10")
    t.wait_for("Hi, This is SAM SYSOP")
    t.keys("hello from the sysop")
    t.wait_for("hello from the sysop")
    t.keys("Escape")
    t.wait_after("Board News", "Press [Any Key]")  # Escape counted as Enter at the prompt
    t.keys("End")
    t.wait_for("[F5] = Dos Shell")
    t.keys("F5")
    t.wait_for("yx-shell>")
    t.keys("echo SHELL-HERE", "Enter")
    t.wait_for("SHELL-HERE")
    t.keys("exit", "Enter")
    # Back in the door: the shell's F5 counts as Enter at the prompt, so the menu follows.
    screen = t.wait_for("uit to Board:")
    rows = t.rows()
    assert rows[23].startswith(" 1 (Local) MARY ANN SMITH"), rows[23]
    assert "SHELL-HERE" not in screen, "the door's screen is given back whole"


def test_the_screen_follows_a_resize(tmux_session, tmp_path):
    """Smaller than 80x25 the sysop is told the size needed; grown back, the
    whole screen, status rows included, is there again without a key, and a
    key typed meanwhile is not lost."""
    board = sample(tmp_path, "local")
    cmd = f"{shlex.quote(YARVEX)} --drive C={shlex.quote(str(board))}"
    t = tmux_session(cmd, board / "door")
    t.wait_for("Press [Any Key]")
    t.resize(60, 20)
    t.wait_for("Yarvex: 80x25 needed, this is 60x20")
    t.keys("x")  # at the open screen: on to the news
    t.resize(80, 25)
    screen = t.wait_for("Board News")
    rows = t.rows()
    assert rows[23].startswith(" 1 (Local) MARY ANN SMITH"), screen
    assert "[End]=Keys" in rows[24], screen
    assert "80x25 needed" not in screen


def test_f8_throws_the_caller_out(tmux_session, tmp_path):
    board = sample(tmp_path, "node")
    port = free_port()
    cmd = (f"{shlex.quote(YARVEX)} --drive C={shlex.quote(str(board))} "
           f"--com1 tcp-listen:127.0.0.1:{port}")
    t = tmux_session(cmd, board / "door")
    deadline = time.time() + 20
    while True:
        try:
            c = Caller(socket.create_connection(("127.0.0.1", port), timeout=2))
            break
        except OSError:
            if time.time() > deadline:
                raise
            time.sleep(0.05)
    c.read_until(b"Press [")
    t.wait_for("Press [Any Key]")
    t.keys("F8")
    got = c.read_until(b"Returning You To The BBS\r\n\x07")
    assert b"\x1b[0;1;31m" in got
    c.read_until(b"Returning to The Yarvex Sample Board.")
    assert c.wait_closed()
    t.wait_for("Returning to The Yarvex Sample Board.")


@pytest.mark.parametrize("signal_name", ["TERM", "HUP", "SEGV"])
def test_the_terminal_comes_back_on_every_way_out(tmux_session, tmp_path, signal_name):
    board = sample(tmp_path, "local")
    pidfile = tmp_path / "door.pid"
    cmd = (f"sh -c 'echo $$ > {pidfile}; exec {shlex.quote(YARVEX)} --drive C={shlex.quote(str(board))}'; "
           "stty -a | grep -q ' echo ' && echo ECHO-ON; stty -a | grep -q ' icanon ' && echo CANON-ON")
    t = tmux_session(cmd, board / "door")
    t.wait_for("Press [Any Key]")
    pid = int(pidfile.read_text())
    subprocess.run(["kill", f"-{signal_name}", str(pid)], check=True)
    screen = t.wait_for("CANON-ON")
    assert "ECHO-ON" in screen
