"""The sysop's screen of a headless node: `--sysop-socket` on the node,
`yarvex --attach` in a tmux pane, `yarvex --nodes` for scripts."""
import fcntl
import os
import pty
import re
import select
import shlex
import signal
import socket
import stat
import struct
import subprocess
import termios
import time

import pytest

from conftest import YARVEX, Door, make_board
from calls import MENU, begin_transfer, to_menu
from monkey import kill_processes, leftovers
from test_console import Tmux


def wait_path(path, timeout=20):
    deadline = time.time() + timeout
    while not os.path.exists(path):
        if time.time() > deadline:
            raise AssertionError(f"{path} never appeared")
        time.sleep(0.05)


def pane_group(t):
    """The process group of a pane's command: tmux starts it as the leader
    of a session and group of its own."""
    return int(subprocess.run(t.base + ["display-message", "-p", "-t", "t", "#{pane_pid}"],
                              capture_output=True, text=True, check=True).stdout.strip())


def end_pane(t, group):
    """Closes the pane's terminal (its tmux server goes), then ends whatever
    is left of its process group a moment later."""
    t.close()
    kill_processes(leftovers(pgid=group, grace=5))


@pytest.fixture
def panes():
    """Commands in tmux panes, each ended with its whole process group."""
    started = []

    def start(command, cwd, height=26):
        t = Tmux(command, cwd, height=height)
        started.append((t, pane_group(t)))
        return t

    yield start
    for t, group in started:
        end_pane(t, group)


def test_a_pane_leaves_nothing_behind(tmp_path):
    """What outlives its terminal in a pane (here a command that ignores
    SIGHUP) is ended with the pane's process group."""
    t = Tmux("trap '' HUP; sleep 600", tmp_path)
    group = pane_group(t)
    assert leftovers(pgid=group, grace=0), "the command runs"
    end_pane(t, group)
    assert leftovers(pgid=group, grace=0) == []


def read_text(c, text, timeout=15):
    """What the caller was sent until `text` shows, colour changes aside (the
    chat colours each piece the sysop's keys arrive in)."""
    got = b""
    deadline = time.time() + timeout
    while text not in re.sub(rb"\x1b\[[0-9;]*m", b"", got):
        assert time.time() < deadline and not c.closed, got
        got += c.read_for(0.1)
    return got


def minutes_shown(t):
    """The minutes left on the pane's line below the screen."""
    m = re.search(r"(-?\d+) min", t.rows()[25])
    assert m, t.screen()
    return int(m.group(1))


def attach_command(path):
    return f"{shlex.quote(YARVEX)} --attach {shlex.quote(str(path))}; echo ATTACH-ENDED $?"


def test_an_attached_sysop_runs_the_call(board, doors, panes, tmp_path):
    sock = tmp_path / "node.sock"
    door = doors(board, extra=["--sysop-socket", str(sock), "--log", str(tmp_path / "log")])
    c = door.connect()
    to_menu(c)
    assert stat.S_IMODE(os.stat(sock).st_mode) == 0o600
    t = panes(attach_command(sock), tmp_path)
    screen = t.wait_for("[Q]uit to Board:")
    rows = t.rows()
    assert "[End]=Keys" in rows[24], screen
    assert rows[23].startswith(" 1 ("), screen

    # Chat both ways.
    t.keys("F10")
    c.read_until(b"Hi, This is")
    t.wait_for("Hi, This is")
    t.keys("hello from the pane")
    read_text(c, b"hello from the pane")
    c.send("and from the caller")
    t.wait_for("and from the caller")
    t.keys("Escape")
    c.read_until(MENU)

    # The status pages, and Up adds five minutes to what the pane shows.
    t.keys("End")
    t.wait_for("[F5] = Dos Shell")
    t.keys("PgDn")
    t.wait_for("Pwrd :")
    minutes = minutes_shown(t)
    t.keys("Up")
    deadline = time.time() + 20
    while minutes_shown(t) < minutes + 5 and time.time() < deadline:
        time.sleep(0.1)
    assert minutes_shown(t) >= minutes + 5, t.screen()
    assert "at the menu" in t.rows()[25]

    # F5 stays on the node's side.
    t.keys("F5")
    t.wait_for("F5 is not available from an attached screen")

    # F8 throws the caller out: the pane says the node has ended.
    t.keys("F8")
    c.read_until(b"Returning You To The BBS")
    assert c.wait_closed()
    t.wait_for("The node has ended: thrown out by the sysop")
    code, err = door.wait()
    assert code == 0, err
    assert not sock.exists(), "the socket goes with the node"
    log = (tmp_path / "log").read_text()
    assert "attach: a sysop attached, with the keys" in log
    assert "sysop key: F10 (chat)" in log and "sysop key: F8" in log
    assert "end: thrown out by the sysop" in log
    t.keys("x")
    t.wait_for("ATTACH-ENDED 0")


def test_detach_and_attach_again_during_a_display(board, doors, panes, tmp_path):
    sock = tmp_path / "node.sock"
    door = doors(board, extra=["--sysop-socket", str(sock)])
    c = door.connect()
    to_menu(c)
    c.send("f\r")
    c.read_until(b"MORE - ")
    t = panes(attach_command(sock), tmp_path)
    t.wait_for("MORE - ")
    t.keys("C-]")
    t.wait_for("ATTACH-ENDED 0")
    second = panes(attach_command(sock), tmp_path)
    second.wait_for("MORE - ")
    # A second attacher while one holds the keys only watches.
    third = panes(attach_command(sock), tmp_path)
    third.wait_for("read-only: another sysop has the keys")
    # Closing the terminal of the one with the keys detaches it: the watcher
    # gets them.
    second.close()
    deadline = time.time() + 20
    while "read-only" in third.screen():
        assert time.time() < deadline, third.screen()
        time.sleep(0.1)
    third.keys("c")
    c.read_until(b"file(s)")
    third.wait_for("file(s)")
    c.send("x")
    c.read_until(MENU)
    c.send("q\r")
    assert c.wait_closed()
    assert door.wait()[0] == 0


def test_sysop_socket_errors(board, doors, tmp_path):
    sock = tmp_path / "node.sock"
    first = doors(board, extra=["--sysop-socket", str(sock)])
    first_caller = first.connect()
    wait_path(sock)
    cases = [
        (str(sock), "a node is already listening there"),
        (str(tmp_path / "missing" / "x.sock"), "No such file or directory"),
        (str(tmp_path / ("n" * 120)), "too long"),
    ]
    for path, why in cases:
        second = Door(board, extra=["--sysop-socket", path])
        code, err = second.wait()
        assert code == 2, err
        assert err.strip() == f"yarvex: --sysop-socket {path}: {err.split(': ', 2)[2].strip()}"
        assert why in err, err
        with pytest.raises(OSError):  # the line was never opened
            socket.create_connection(("127.0.0.1", second.port), timeout=2).close()
    # A stale socket is replaced.
    stale = tmp_path / "stale.sock"
    s = socket.socket(socket.AF_UNIX)
    s.bind(str(stale))
    s.close()
    node = doors(board, extra=["--sysop-socket", str(stale)])
    caller = node.connect()  # held: the node lives while its caller does
    # Attaching where no node is: one line, status 2.
    mute = socket.socket(socket.AF_UNIX)
    mute.bind(str(tmp_path / "mute.sock"))
    mute.listen(1)
    (tmp_path / "plain").write_text("x")
    for path, why in [("nothing.sock", "No such file or directory"), ("plain", "Connection refused"),
                      ("mute.sock", "it does not answer as a node")]:
        out = subprocess.run([YARVEX, "--attach", str(tmp_path / path)], capture_output=True, text=True)
        assert out.returncode == 2 and out.stderr == f"yarvex: --attach {tmp_path / path}: {why}\n", out.stderr
    mute.close()
    deadline = time.time() + 20
    while True:
        probe = socket.socket(socket.AF_UNIX)
        try:
            probe.connect(str(stale))
            break
        except OSError:
            assert time.time() < deadline, "the stale socket was never replaced"
            time.sleep(0.05)
        finally:
            probe.close()
    assert not caller.closed and not first_caller.closed


def test_a_node_removes_only_its_own_socket(board, tmp_path):
    """A node's socket that another has taken the name of (a node of the same
    number started meanwhile) is that other's: the node that ends leaves it."""
    sockets = tmp_path / "nodes"
    sockets.mkdir()
    door = Door(board, extra=["--sysop-socket", str(sockets)])
    caller = door.connect()
    named = sockets / "node1.sock"
    wait_path(named)
    os.rename(named, sockets / "moved.sock")
    other = socket.socket(socket.AF_UNIX)
    other.bind(str(named))
    other.listen(1)
    try:
        door.proc.send_signal(signal.SIGTERM)
        code, err = door.wait()
        assert code == 0, err
        assert named.exists(), "the node removed a socket it no longer owned"
    finally:
        other.close()
        caller.hang_up()


@pytest.mark.parametrize("signal_name", ["SIGTERM", "SIGHUP"])
def test_a_node_waiting_for_its_caller_removes_its_socket(board, tmp_path, signal_name):
    sockets = tmp_path / "nodes"
    sockets.mkdir()
    door = Door(board, extra=["--sysop-socket", str(sockets)])
    wait_path(sockets / f"pid{door.proc.pid}.sock")
    door.proc.send_signal(getattr(signal, signal_name))
    door.wait()
    assert list(sockets.iterdir()) == []


def test_the_activity_is_where_the_caller_is(tmp_path, doors):
    """What --nodes (and the status row, and the web console) say the door
    is doing, at each of the caller's stops: a display's any-key prompt is
    the display, the protocol prompt the transfer, the command prompt the
    menu. (The news prompt was called "at the menu".)"""
    sockets = tmp_path / "nodes"
    sockets.mkdir()
    door = doors(make_board(tmp_path / "board", "node"), extra=["--sysop-socket", str(sockets)])
    c = door.connect()

    def activity_becomes(what):
        deadline = time.time() + 20
        while True:
            out = subprocess.run([YARVEX, "--nodes", str(sockets)], capture_output=True, text=True)
            if what in out.stdout:
                return
            assert time.time() < deadline, f"never {what!r}: {out.stdout}"
            time.sleep(0.05)

    c.read_until(b"Press [")  # the open screen
    activity_becomes("in a display")
    c.send("x")
    c.read_until(b"Board News")
    c.read_until(b"Press [")
    activity_becomes("in a display")
    c.send("x")
    c.read_until(MENU)
    activity_becomes("at the menu")
    c.send("d\r")
    c.read_until(b"Please Select Protocol: ")
    activity_becomes("in a transfer")
    c.send("n\r")
    c.read_until(MENU)
    activity_becomes("at the menu")
    c.send("q\r")


def test_nodes_lists_a_directory(tmp_path, doors, panes):
    sockets = tmp_path / "nodes"
    sockets.mkdir()
    callers = []
    for n in (1, 2):
        board = make_board(tmp_path / f"board{n}", "node")
        dropfile = board / "bbs" / "DOOR.SYS"
        fields = dropfile.read_bytes().split(b"\r\n")
        fields[3] = str(n).encode()  # the node number
        dropfile.write_bytes(b"\r\n".join(fields))
        door = doors(board, extra=["--sysop-socket", str(sockets)])
        c = door.connect()
        to_menu(c)
        callers.append(c)
    deadline = time.time() + 20
    while True:
        out = subprocess.run([YARVEX, "--nodes", str(sockets)], capture_output=True, text=True)
        assert out.returncode == 0, out.stderr
        lines = out.stdout.splitlines()
        if len(lines) == 2 and all("at the menu" in line for line in lines):
            break
        assert time.time() < deadline, out.stdout
        time.sleep(0.1)
    assert lines[0].startswith("node 1 ") and lines[0].endswith(str(sockets / "node1.sock")), lines
    assert lines[1].startswith("node 2 ") and lines[1].endswith(str(sockets / "node2.sock")), lines
    # --attach DIR: the same list, and the sysop picks one.
    t = panes(attach_command(sockets), tmp_path)
    t.wait_for("Attach to which (1-2)?")
    assert " 2) node 2 " in t.screen()
    t.keys("2", "Enter")
    t.wait_for("[Q]uit to Board:")
    t.wait_for("node 2 ")
    callers[1].send("q\r")
    t.wait_for("The node has ended")


def test_the_sysop_terminal_and_an_attached_one_together(tmp_path, panes):
    """--console tty with --sysop-socket: both terminals show the screen and
    both take keys."""
    board = make_board(tmp_path / "board", "local")
    sock = tmp_path / "node.sock"
    local = panes(f"{shlex.quote(YARVEX)} --drive C={shlex.quote(str(board))} --console tty "
                  f"--sysop-socket {shlex.quote(str(sock))}; echo NODE-ENDED", board / "door", height=25)
    local.wait_for("Press [Any Key]")
    remote = panes(attach_command(sock), tmp_path)
    remote.wait_for("Press [Any Key]")
    remote.keys("x")  # the attached sysop's key moves the door on
    local.wait_after("Board News", "Press [Any Key]")
    remote.wait_after("Board News", "Press [Any Key]")
    local.keys("x")  # and so does the local one's
    local.wait_for("uit to Board:")
    remote.wait_for("uit to Board:")
    remote.keys("q", "Enter")
    local.wait_for("NODE-ENDED")
    remote.wait_for("The node has ended")
    assert not sock.exists()


def test_an_attached_screen_during_a_transfer(board, doors, panes, tmp_path):
    """While the protocol program runs the node still answers: the screen
    stands as the door left it, the row below says so, and --nodes lists it."""
    sockets = tmp_path / "nodes"
    sockets.mkdir()
    door = doors(board, extra=["--sysop-socket", str(sockets)])
    c = door.connect()
    to_menu(c)
    begin_transfer(c, "d", "z", "game.zip")  # sz waits for a receiver that never starts
    t = panes(attach_command(sockets / "node1.sock"), tmp_path)
    t.wait_for("Please Begin Your Transfer Now.")
    t.wait_for("in a transfer")
    out = subprocess.run([YARVEX, "--nodes", str(sockets)], capture_output=True, text=True)
    assert "in a transfer" in out.stdout, out
    c.hang_up()
    t.wait_for("The node has ended")
    door.wait()



def info_activities(data):
    """The activity of each INFO in a run of the node's messages."""
    activities = []
    while len(data) >= 3:
        kind, length = data[0], struct.unpack_from("<H", data, 1)[0]
        if kind == 0x08:  # named fields: name length, name, kind, value length (u16), value
            p = data[3:3 + length]
            while p:
                n = p[0]
                size = struct.unpack_from("<H", p, 2 + n)[0]
                if p[1:1 + n] == b"activity":
                    activities.append(struct.unpack_from("<q", p, 4 + n)[0])
                p = p[4 + n + size:]
        data = data[3 + length:]
    return activities


def test_a_call_that_ends_is_never_shown_in_a_transfer(board, doors, tmp_path):
    """The port the door closes on its way out is no transfer: a watcher's
    last word of a call that quits from the menu is the menu."""
    sockets = tmp_path / "nodes"
    sockets.mkdir()
    door = doors(board, extra=["--sysop-socket", str(sockets)])
    c = door.connect()
    to_menu(c)
    wait_path(sockets / "node1.sock")
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(20)
    s.connect(str(sockets / "node1.sock"))
    s.sendall(b"\x41\x01\x00\x02")  # HELLO: watch
    got = bytearray()
    while not info_activities(bytes(got)):  # attached: the node has told it the call
        got += s.recv(65536)
    c.send("q\r")
    while chunk := s.recv(65536):
        got += chunk
    s.close()
    door.wait()
    seen = info_activities(bytes(got))
    assert 3 not in seen and seen[-1] == 1, seen


def attach_on_a_terminal(sock, unreadable=False):
    """`yarvex --attach` on a pseudo-terminal of its own (its controlling
    terminal, in a session of its own); the master side and the process.
    `unreadable`: another group of the session holds the terminal's
    foreground, and the client ignores SIGTTIN (as a shell without job
    control leaves it), so its reads of the terminal fail with EIO while
    poll() still finds the terminal readable."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 26, 80, 0, 0))

    def take_terminal():
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)
        if unreadable:
            signal.signal(signal.SIGTTIN, signal.SIG_IGN)
            signal.signal(signal.SIGTTOU, signal.SIG_IGN)
            holder = os.fork()
            if holder == 0:  # the foreground group, until the client ends
                os.closerange(3, 65536)
                parent = os.getppid()
                while os.getppid() == parent:
                    time.sleep(0.05)
                os._exit(0)
            os.setpgid(holder, holder)
            os.tcsetpgrp(0, holder)

    proc = subprocess.Popen([YARVEX, "--attach", str(sock)], stdin=slave, stdout=slave, stderr=slave,
                            preexec_fn=take_terminal, env=dict(os.environ, TERM="xterm"))
    os.close(slave)
    return master, proc


def shows(master, text, timeout=20):
    """Reads the terminal until `text` has come."""
    got = b""
    deadline = time.time() + timeout
    while text not in got:
        assert time.time() < deadline, got[-400:]
        if select.select([master], [], [], 0.1)[0]:
            got += os.read(master, 65536)


@pytest.mark.parametrize("how", ["closed during the call", "closed after the call", "unreadable"])
def test_an_attached_screen_ends_with_its_terminal(board, doors, tmp_path, how):
    """When its terminal goes (closed: EOF, EIO and SIGHUP; or no longer
    readable: EIO) the client ends, and nothing of it is left, whether the
    node still runs or has ended and the screen waits for a key."""
    sock = tmp_path / "node.sock"
    door = doors(board, extra=["--sysop-socket", str(sock)])
    c = door.connect()
    to_menu(c)
    master, proc = attach_on_a_terminal(sock, unreadable=how == "unreadable")
    try:
        shows(master, b"uit to Board:")
        if how == "closed after the call":
            c.send("q\r")
            assert c.wait_closed()
            shows(master, b"The node has ended")
        if how == "unreadable":
            os.write(master, b"x")  # readable, and its read fails
        else:
            os.close(master)
            master = -1
        proc.wait(timeout=20)
        assert leftovers(pgid=proc.pid, grace=5) == []
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        kill_processes(leftovers(pgid=proc.pid, grace=0))
        if master >= 0:
            os.close(master)
    if how != "closed after the call":  # the node went on without its watcher
        c.send("q\r")
        assert c.wait_closed()
    assert door.wait()[0] == 0


def test_nodes_lists_a_node_older_than_named_fields(tmp_path):
    """A node started before an upgrade sends the fixed INFO (03h): the new
    --nodes still lists it, the name's CP437 as UTF-8. A node of this
    version sends the named fields (08h) with one this reader does not know."""
    import threading

    def field(name, kind, value):
        return bytes([len(name)]) + name + kind + struct.pack("<H", len(value)) + value

    fixed = struct.pack("<HhBq", 3, 41, 1, 1798000000) + b"R\x94SSLER"
    named = (field(b"node", b"i", struct.pack("<q", 4)) + field(b"minutes_left", b"i", struct.pack("<q", 12))
             + field(b"line_speed", b"i", struct.pack("<q", 38400)) + field(b"activity", b"i", struct.pack("<q", 4))
             + field(b"caller", b"t", b"MARY"))
    servers = []
    for name, kind, body in (("node3.sock", 3, fixed), ("node4.sock", 8, named)):
        s = socket.socket(socket.AF_UNIX)
        s.bind(str(tmp_path / name))
        s.listen(4)
        servers.append(s)

        def answer(s=s, kind=kind, body=body):
            conn, _ = s.accept()
            with conn:
                conn.recv(16)  # HELLO, query
                conn.sendall(bytes([kind]) + struct.pack("<H", len(body)) + body)

        threading.Thread(target=answer, daemon=True).start()
    try:
        out = subprocess.run([YARVEX, "--nodes", str(tmp_path)], capture_output=True, text=True, timeout=20)
    finally:
        for s in servers:
            s.close()
    assert out.returncode == 0, out
    lines = out.stdout.splitlines()
    assert len(lines) == 2, out
    assert re.match(r"node 3 +RöSSLER +41 min  at the menu ", lines[0]), out
    assert re.match(r"node 4 +MARY +12 min  in chat ", lines[1]), out
