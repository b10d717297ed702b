"""The sysop's terminal, in tmux: the console writer's text, colours, glyphs
and status rows; the sysop's keys; the README's run command; chat, the shell
and throwing a caller out."""
import fcntl
import shlex
import struct
import subprocess
import termios
import time
import uuid

import pytest

from conftest import PROBE, ROOT, YARVEX, door_asleep, free_port
from caller import Caller
import socket


class Tmux:
    """A command in a tmux pane of its own server. The pane stays when the
    command ends (remain-on-exit, set before the command starts), so what it
    printed last can still be read."""

    def __init__(self, command, cwd, width=80, height=25):
        self.command = command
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

    def display(self, what):
        """A pane's variable (tmux's FORMATS): #{pane_pid}, #{pane_dead}, #{pane_tty}..."""
        return subprocess.run(self.base + ["display-message", "-p", "-t", "t", what], capture_output=True,
                              text=True, check=True).stdout.strip()

    def read_by_command(self, pid, timeout=20):
        """Waits until the command PID has read everything typed into the pane
        (the terminal's input queue is empty) and sleeps in poll(): whatever
        the keys were going to bring about has come."""
        with open(self.display("#{pane_tty}"), "rb", buffering=0) as tty:
            deadline = time.time() + timeout
            while time.time() < deadline:
                queued = struct.unpack("i", fcntl.ioctl(tty, termios.FIONREAD, b"\0" * 4))[0]
                if queued == 0 and door_asleep(pid):
                    return
                time.sleep(0.05)
        raise AssertionError(f"the command never read what was typed:\n{self.screen()}")

    def resize(self, width, height):
        subprocess.run(self.base + ["resize-window", "-t", "t", "-x", str(width), "-y", str(height)], check=True)

    def close(self):
        subprocess.run(self.base + ["kill-server"], capture_output=True)


@pytest.fixture
def tmux_session():
    sessions = []

    def start(command, cwd, width=80, height=25):
        t = Tmux(command, cwd, width=width, height=height)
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


def ask_for_the_file_list(t):
    """From the welcome's any-key prompt: past the news to the menu, and F."""
    t.keys("x")
    t.wait_after("Board News", "Press [Any Key]")
    t.keys("x")
    t.wait_for("uit to Board:")
    t.keys("f", "Enter")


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
    ask_for_the_file_list(t)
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
    """Smaller than 80x24 the sysop is told the size needed and the way out;
    grown back, the whole screen, status rows included, is there again
    without a key, and a key typed meanwhile has done nothing (the sysop could
    not see what it would do). Before, the key acted unseen: the news was on
    the screen when it came back."""
    board = sample(tmp_path, "local")
    cmd = f"{shlex.quote(YARVEX)} --drive C={shlex.quote(str(board))}"
    t = tmux_session(cmd, board / "door")
    t.wait_for("Press [Any Key]")
    pid = int(t.display("#{pane_pid}"))
    t.resize(60, 20)
    t.wait_for("this one is 60x20")
    t.keys("x")  # at the open screen it would go on to the news
    t.read_by_command(pid)
    t.resize(80, 25)
    screen = t.wait_for("[End]=Keys")
    rows = t.rows()
    assert rows[23].startswith(" 1 (Local) MARY ANN SMITH"), screen
    assert "[End]=Keys" in rows[24], screen
    assert "Press [Any Key]" in screen and "Board News" not in screen, screen
    assert "needs a terminal" not in screen
    t.keys("x")
    t.wait_for("Board News")


def in_pane(program, *args, pidfile):
    """A pane's command that writes its process id to PIDFILE and, when it
    ends, ENDED and its exit status (tmux itself may be slow to tell it)."""
    words = " ".join(shlex.quote(str(a)) for a in (program, *args))
    return f"sh -c 'echo $$ > {shlex.quote(str(pidfile))}; exec {words}'; echo ENDED $?"


def pid_of(pidfile, timeout=20):
    deadline = time.time() + timeout
    while not (pidfile.exists() and pidfile.read_text().strip()):
        assert time.time() < deadline, "the pane's command never started"
        time.sleep(0.05)
    return int(pidfile.read_text())


@pytest.mark.parametrize("key", ["q", "C-c"])
def test_a_terminal_too_small_says_the_way_out_and_it_works_at_once(tmux_session, tmp_path, key):
    """Started at 60x20, the screen says what it needs and that q or Ctrl-C
    stops the door; what else is typed does nothing, and the key ends the
    door in order. Before, the screen said only "80x25 needed", no key got
    the sysop out, and the keys typed acted on the door unseen."""
    board = sample(tmp_path, "local")
    log = tmp_path / "door.log"
    pidfile = tmp_path / "door.pid"
    cmd = in_pane(YARVEX, f"--drive=C={board}", "--log", log, pidfile=pidfile)
    t = tmux_session(cmd, board / "door", width=60, height=20)
    screen = t.wait_for("to stop the door.")
    assert screen.startswith("Yarvex: the sysop's screen needs a terminal of 80x24"), screen
    assert "this one is 60x20. Make it larger, or press q or Ctrl-C" in " ".join(screen.split()), screen
    pid = pid_of(pidfile)
    t.read_by_command(pid)
    t.keys("x", "F10", "Enter")  # on to the news, chat: none of it acts
    t.read_by_command(pid)
    t.keys(key)
    t.wait_for("ENDED 0")
    text = log.read_text()
    assert "end: told to stop (SIGTERM or SIGINT)" in text, text
    assert "sysop key:" not in text, "no key of the sysop's reached the door"
    assert "Board News" not in text and "Press [Any Key]" in text, "the last screen is the first one"


def test_a_terminal_of_80x24_shows_the_status_rows_and_the_rows_by_the_cursor(tmux_session, tmp_path):
    """xterm's default size runs: the two status rows on the last two rows,
    above them the 22 text rows that hold the cursor, and for a few seconds
    a note of what is out of view over the last row. Before, 80x24 showed
    only "80x25 needed"."""
    board = sample(tmp_path, "local")
    cmd = f"{shlex.quote(YARVEX)} --drive C={shlex.quote(str(board))}"
    t = tmux_session(cmd, board / "door", width=80, height=24)
    screen = t.wait_for("Press [Any Key]")
    rows = t.rows()
    assert "Y A R V E X" in rows[1], screen  # a display from the top: the first text rows shown
    assert rows[22].startswith(" 1 (Local) MARY ANN SMITH"), screen
    assert rows[23].startswith("24 rows: one text row of 23 is hidden; the rows shown follow the cursor"), screen
    screen = t.wait_for("[End]=Keys")  # the note goes, the status row is back
    assert t.rows()[23].startswith(" 12/20/26  TO = 42"), screen
    ask_for_the_file_list(t)
    screen = t.wait_for("MORE - [Y]es")
    short = t.rows()
    # The file list scrolls up to the last text row, where the door asks:
    # that row is on the screen, the first text row is not.
    assert short[21].startswith("MORE - [Y]es, [N]o, [C]ontinous, [R]edisplay"), screen
    assert short[22].startswith(" 1 (Local) MARY ANN SMITH") and "[End]=Keys" in short[23], screen
    t.resize(80, 25)
    t.wait_for("[End]=Keys")
    whole = t.rows()
    assert whole[1:23] == short[0:22] and whole[23:25] == short[22:24], (whole, short)
    assert whole[0].strip() and whole[0] not in short, "the first text row was the one out of view"


def test_an_attached_screen_too_small_detaches_with_q(tmux_session, tmp_path):
    """`yarvex --attach` on a terminal too small says that q or Ctrl-C
    detaches; keys typed meanwhile do not reach the node, and q leaves the
    node running."""
    board = sample(tmp_path, "local")
    sock = tmp_path / "node.sock"
    node = tmux_session(f"{shlex.quote(YARVEX)} --drive C={shlex.quote(str(board))} "
                        f"--sysop-socket {shlex.quote(str(sock))}", board / "door")
    node.wait_for("Press [Any Key]")
    pidfile = tmp_path / "attach.pid"
    t = tmux_session(in_pane(YARVEX, "--attach", sock, pidfile=pidfile), tmp_path, width=70, height=24)
    screen = " ".join(t.wait_for("runs on).").split())
    assert "this one is 70x24. Make it larger, or press q or Ctrl-C to detach (the node runs on)." in screen, screen
    t.keys("x")
    t.read_by_command(pid_of(pidfile))
    t.keys("q")
    t.wait_for("ENDED 0")
    node_pid = int(node.display("#{pane_pid}"))
    deadline = time.time() + 20
    while not door_asleep(node_pid):
        assert time.time() < deadline
        time.sleep(0.05)
    assert "Press [Any Key]" in node.screen() and "Board News" not in node.screen(), node.screen()
    nodes = subprocess.run([YARVEX, "--nodes", str(tmp_path)], capture_output=True, text=True, timeout=20)
    assert str(sock) in nodes.stdout, nodes
    node.keys("x")
    node.wait_for("Board News")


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
