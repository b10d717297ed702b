"""The door run as Linux boards run doors: on a pty in a session of its own
with the board's DOOR.SYS brought to its rates by yarvex-dropfile, on a
socket named in a DOOR32.SYS, two nodes of one board through one
configuration file, under systemd's socket activation as the example units
describe, and the sysop's log of every way a call ends."""
import os
import re
import shlex
import signal
import socket
import subprocess
import time

import pytest

from board_harness import BYE, Board, raw
from caller import Caller
from calls import ANYKEY, MENU
from conftest import ROOT, YARVEX, free_port, have, wait_listening
from test_dropfile import DROPFILE
from calls import begin_transfer, to_menu

# Bytes a line must carry untouched: telnet's IAC, CR, NUL, ZMODEM's ZDLE,
# XON and XOFF, CR LF and LF CR.
AWKWARD = b"\xff\xff\r\x00\r\n\n\r\x18\x11\x13\x91\x93\x00\xff\x0d"


@pytest.fixture
def bbs(tmp_path):
    b = Board(tmp_path / "bbs")
    yield b
    b.close()


def quit_call(c, node):
    c.send("q\r")
    c.read_until(BYE)
    assert node.wait() == 0


def deadline_wait(predicate, timeout, what):
    deadline = time.time() + timeout
    while not predicate():
        if time.time() > deadline:
            raise AssertionError(what)
        time.sleep(0.05)


# --- a pty board --------------------------------------------------------------------------------

@pytest.mark.skipif(not (have("sz") and have("rz")), reason="lrzsz")
def test_a_call_on_the_boards_pty(bbs, tmp_path):
    """Raw for the call, keys echoed once by the door, binary transfers both
    ways with real lrzsz at the caller's end, Ctrl-C a byte, and the board's
    settings given back."""
    payload = bytes(range(256)) * 32 + AWKWARD * 64 + os.urandom(8192)
    (bbs.root / "files" / "bytes.bin").write_bytes(payload)
    node = bbs.call_on_pty()
    c = node.caller()
    c.read_until(ANYKEY)
    during = node.modes()
    assert raw(during), during
    assert not raw(node.modes_before)
    # The door leads a session of its own and is the pty's foreground group:
    # with the terminal's signal keys on, Ctrl-C would be SIGINT to it.
    assert os.getsid(node.proc.pid) == node.proc.pid
    assert os.tcgetpgrp(node.master) == node.proc.pid
    # The rate the board wrote (57600) reached the door as 38400.
    lines = (bbs.root / "bbs" / "DOOR.SYS").read_bytes().split(b"\r\n")
    assert lines[1] == b"38400" and lines[4] == b"38400" and lines[3] == b"3"
    assert (bbs.node_dir(3) / "DOOR.SYS").read_bytes().split(b"\r\n")[1] == b"57600", "the board's own file stays"
    c.send("x")
    c.read_until(ANYKEY)
    c.send("x")
    c.read_until(MENU)

    # One key: the door's echo (upper case) and nothing from the terminal.
    # Ctrl-C is a byte the door ignores; it sends no signal.
    c.send("j\x03\r")
    answer = re.sub(rb"\x1b\[[0-9;]*[A-Za-z]", b"", c.read_until(MENU))  # the text, without ANSI
    assert answer.count(b"J") == 1 and b"j" not in answer and b"^C" not in answer, answer
    assert node.proc.poll() is None

    # Download: the door's sz on the slave side, rz at the caller's end.
    got = tmp_path / "got"
    got.mkdir()
    begin_transfer(c, "d", "z", "bytes.bin")
    assert c.transfer(["rz", "-b", "-q"], cwd=got) == 0
    assert (got / "bytes.bin").read_bytes() == payload
    c.after_transfer(MENU)

    # Upload the other way round.
    mine = tmp_path / "mine.bin"
    mine.write_bytes(payload[::-1])
    begin_transfer(c, "u", "z", "mine.bin")
    assert c.transfer(["sz", "-b", "-q", str(mine)], cwd=tmp_path) == 0
    c.after_transfer(MENU)
    assert (bbs.root / "files" / "MINE.BIN").read_bytes() == mine.read_bytes()

    quit_call(c, node)
    assert node.modes() == node.modes_before, "the board's settings come back"
    # Everything the door wrote comes before what the board writes now: the
    # sysop's end-of-run screen (UTF-8 text) was not among it.
    os.write(node.slave, b"<board>")
    c.read_until(b"<board>")
    assert "▐ Yarvex File Door".encode() not in c.transcript and b"\xde" in c.transcript
    log = node.log_lines()
    assert log[-1] == "end: quit"
    assert any(l.startswith("start: COM1 stdio (terminal /dev/pts/") for l in log), log
    assert f"file opened: C:\\BBS\\DOOR.SYS = {bbs.root}/bbs/DOOR.SYS" in log
    ran = [l for l in log if l.startswith("ran: ")]
    assert len(ran) == 2 and ran[0].startswith("ran: EXTSZ 1 38400 C:\\FILES\\BYTES.BIN = [/bin/sh ")
    assert all(" exit status 0 after " in l for l in ran), ran
    assert not [l for l in log if "told to stop" in l]


def test_the_board_hangs_up_the_pty(bbs):
    node = bbs.call_on_pty()
    c = node.caller()
    to_menu(c)
    node.hang_up()
    assert node.wait(timeout=2) == 0
    assert node.end_line() in ("end: the board's hang-up signal (SIGHUP)", "end: carrier lost: the terminal closed (EIO)",
                               "end: carrier lost: the caller closed the connection")
    assert "screen| Lost Carrier!" in node.log_lines()


# --- DOOR32.SYS with a socket -----------------------------------------------------------------------

@pytest.mark.parametrize("link", ["socketpair", "tcp"])
def test_door32_with_a_socket_handle(bbs, link):
    if link == "socketpair":
        door_end, caller_end = socket.socketpair()
    else:
        server = socket.create_server(("127.0.0.1", 0))
        caller_end = socket.create_connection(server.getsockname())
        door_end, _ = server.accept()
        server.close()
    fd = door_end.fileno()
    d32 = bbs.write_door32(5, fd, real="Grace Hopper", baud=115200)
    log = bbs.log_path("door32")
    argv = [DROPFILE, "--door32", str(d32), "--node-dir", str(bbs.root / "bbs"), "--",
            *bbs.door_argv("--log", log)]
    node = bbs.start(argv, pass_fds=(fd,), log=log)
    door_end.close()
    own = node.drain()  # the door's own terminal: not the caller's line
    try:
        c = Caller(caller_end, telnet=False)
        to_menu(c)
        quit_call(c, node)
        assert c.wait_closed()
    finally:
        caller_end.close()
    events = node.log_lines()
    assert events[0].startswith(f"start: COM1 fd-raw:{fd} (") and events[-1] == "end: quit", events
    deadline_wait(lambda: BYE in own.text(), 10, "the end-of-run screen on the door's terminal")
    assert b"Lost Carrier" not in own.text()


# --- two nodes, one configuration file ------------------------------------------------------------

def test_two_nodes_at_once_through_one_configuration(bbs):
    """yarvex.cnf's line 1 names D:\\, which each node maps to its own drop
    directory first and the board's shared files after it."""
    shared = bbs.root / "shared"
    shared.mkdir()
    subprocess.run([str(ROOT / "tools" / "make-zelbbs-cnf"), "--sysop", "SAM SYSOP", "--users", "D:\\",
                    str(shared / "ZELBBS.CNF")], check=True)
    (shared / "DUMMYLOK.DAT").write_bytes(b"")
    bbs.set_config_item(1, "D:\\")
    names = {1: "ADA LOVELACE", 2: "ALAN TURING"}
    calls = []
    for n, name in names.items():
        bbs.write_doorsys(n, rate=38400, l10=name)
        door_end, caller_end = socket.socketpair()
        fd = door_end.fileno()
        log = bbs.log_path(f"node{n}")
        argv = bbs.door_argv("--com1", f"fd-raw:{fd}", "--log", log, console="tty",
                             drives=[f"C={bbs.root}", f"D={bbs.node_dir(n)}:{shared}"])
        node = bbs.start(argv, pass_fds=(fd,), log=log, console=True)
        door_end.close()
        calls.append((n, name, node, Caller(caller_end, telnet=False)))
    for n, name, node, c in calls:
        c.read_until(ANYKEY)
        c.send("x")
    for n, name, node, c in calls:
        c.read_until(ANYKEY)
        c.send("x")
    for n, name, node, c in calls:
        c.read_until(MENU)
        assert all(other.proc.poll() is None for _, _, other, _ in calls), "both calls at once"
        row = node.screen().wait_for(name, row=23)
        assert row.startswith(f" {n} (38400) {name}"), row
        other = names[3 - n]
        assert not any(other in r for r in node.screen().rows())
    for n, name, node, c in calls:
        c.send("q\r")
    for n, name, node, c in calls:
        c.read_until(BYE)
        assert c.wait_closed()
        assert node.wait() == 0
        log = node.log_lines()
        assert f"file opened: D:\\\\DOOR.SYS = {bbs.node_dir(n)}/DOOR.SYS" in log, log
        assert f"file opened: D:\\\\ZELBBS.CNF = {shared}/ZELBBS.CNF" in log, log
        assert f"file opened: D:\\\\DUMMYLOK.DAT = {shared}/DUMMYLOK.DAT" in log, log
        assert log[-1] == "end: quit"
        c.sock.close()


# --- systemd socket activation ----------------------------------------------------------------------

UNITS = ROOT / "examples" / "systemd"


def unit_settings(path):
    settings = {}
    for line in path.read_text().splitlines():
        line = line.strip()
        if line and not line.startswith(("#", ";", "[")):
            key, _, value = line.partition("=")
            settings.setdefault(key.strip(), []).append(value.strip())
    return settings


def readme_recipes():
    """The README's marked blocks: {name: text}."""
    text = (ROOT / "README.md").read_text()
    return dict(re.findall(r"<!-- recipe: ([\w-]+) -->\n```\w*\n(.*?)```", text, re.S))


def test_the_systemd_units_under_socket_activation(tmp_path):
    if not have("systemd-socket-activate"):
        pytest.skip("systemd-socket-activate")
    socket_unit = unit_settings(UNITS / "yarvex.socket")
    service = unit_settings(UNITS / "yarvex@.service")
    assert socket_unit["Accept"] == ["yes"]
    assert service["StandardInput"] == ["socket"] and service["StandardOutput"] == ["socket"]
    listen = socket_unit["ListenStream"][0]
    assert listen.rsplit(":", 1)[-1] == "2323"
    # The README's tree and its telnet door's DOOR.SYS (every call is its
    # caller, a guest account on a telnet node), then the service's command
    # line with the example's paths made this site's.
    srv = tmp_path / "srv"
    srv.mkdir()
    log = tmp_path / "yarvex.log"
    run_dir = tmp_path / "run"  # the service's RuntimeDirectory, for the sysop's sockets
    run_dir.mkdir()
    paths = {"/usr/local/libexec/yarvex/telnet-node": str(UNITS / "telnet-node"),
             "/usr/local/bin/yarvex-dropfile": DROPFILE, "/usr/local/bin/yarvex": YARVEX,
             "/srv/bbs": str(srv), "/run/yarvex": str(run_dir)}

    def local(text):
        for old, new in paths.items():
            text = text.replace(old, new)
        return text

    blocks = readme_recipes()
    for name in ("layout", "telnet"):
        subprocess.run(["sh", "-e", "-c", local(blocks[name])], cwd=ROOT, check=True, timeout=60)
    argv = shlex.split(service["ExecStart"][0])
    logs = [i for i, a in enumerate(argv) if a == "--log" or a.startswith("--log=")]
    assert logs, argv
    for i in logs:
        if argv[i] == "--log":
            argv[i + 1] = str(log)
        else:
            argv[i] = f"--log={log}"
    argv = [local(a) for a in argv]
    tree = srv / "yarvex"
    assert argv[:4] == [str(UNITS / "telnet-node"), str(tree), socket_unit["MaxConnections"][0], YARVEX], argv
    assert "fd:0" in argv and f"C={tree}" in argv, argv
    cwd = tmp_path
    port = free_port()
    activator = subprocess.Popen(["systemd-socket-activate", "-l", f"127.0.0.1:{port}", "--accept", "--inetd",
                                  "--", *argv], cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                 start_new_session=True)
    try:
        wait_listening(port)
        for _ in range(2):
            c = Caller(socket.create_connection(("127.0.0.1", port), timeout=5))
            first = c.read_until(ANYKEY)
            assert b"Y A R V E X" in first
            assert (251, 1) in c.negotiation, "a telnet line: the door says WILL ECHO"
            c.send("x")
            c.read_until(ANYKEY)
            c.send("x")
            c.read_until(MENU)
            c.send("q\r")
            c.read_until(BYE)
            assert c.wait_closed()
            c.sock.close()
            assert "▐".encode() not in c.transcript, "the end-of-run screen is not the caller's"
        deadline_wait(lambda: log.exists() and log.read_text().count(" end: ") == 2, 20, "two ends in the log")
    finally:
        os.killpg(activator.pid, signal.SIGTERM)
        activator.wait(10)
    # Standard error (the journal's) has each call's end-of-run screen; the callers never saw it.
    journal = activator.stderr.read().decode("utf-8", "replace")
    activator.stderr.close()
    assert journal.count(BYE.decode()) == 2, journal
    events = log.read_text().splitlines()
    starts = [l for l in events if " start: COM1 fd:0 (127.0.0.1:" in l and l.endswith(" tail \"yarvex.cnf\"")]
    pids = {re.search(r"yarvex\[(\d+)\]", l).group(1) for l in starts}
    assert len(starts) == 2 and len(pids) == 2, events  # a door of its own for each caller
    assert [l.split("] ", 1)[1] for l in events if " end: " in l] == ["end: quit", "end: quit"]


# --- the log: every way out -------------------------------------------------------------------------

def _quit(node, c):
    to_menu(c)
    c.send("q\r")
    c.read_until(BYE)


def _caller_hangs_up(node, c):
    to_menu(c)
    c.hang_up()


def _board_sighup(node, c):
    to_menu(c)
    node.signal(signal.SIGHUP)


def _sigterm(node, c):
    to_menu(c)
    node.signal(signal.SIGTERM)


def _sysop_f8(node, c):
    c.read_until(ANYKEY)
    node.screen().wait_for("Press [Any Key]")
    os.write(node.master, b"\x1b[19~")  # F8 on an xterm
    c.read_until(b"Returning You To The BBS\r\n\x07")


def _time_used_up(node, c):
    c.read_until(b"Your Time Has Expired!")


def _nothing(node, c):
    pass


ENDS = [
    # DOOR.SYS lines (None: no DOOR.SYS), a sysop's console, what the caller, the sysop or the board
    # does, the end line, further lines the log must have ({root}: the board's directory)
    pytest.param({}, False, _quit, "end: quit", [], id="quit"),
    pytest.param({}, False, _caller_hangs_up, "end: carrier lost: the caller closed the connection", ["screen| Lost Carrier!"], id="carrier lost"),
    pytest.param({}, False, _board_sighup, "end: the board's hang-up signal (SIGHUP)", ["screen| Lost Carrier!"],
                 id="SIGHUP"),
    pytest.param({}, False, _sigterm, "end: told to stop (SIGTERM or SIGINT)", [], id="SIGTERM"),
    pytest.param({}, True, _sysop_f8, "end: thrown out by the sysop", ["sysop key: F8 (throw the caller out)"],
                 id="thrown out"),
    pytest.param({"l18": "0", "l19": "0"}, False, _time_used_up, "end: time used up", [], id="time used up"),
    pytest.param({}, False, None, "end: idle limit", [], id="idle limit",
                 marks=pytest.mark.skip(reason="the idle limit is four minutes: too long for a test")),
    pytest.param(None, False, _nothing, "end: could not read DOOR.SYS",
                 ["file missing: C:\\BBS\\DOOR.SYS = {root}/bbs/DOOR.SYS (failure 53)",
                  "screen| Could Not Read DOOR.SYS"], id="no DOOR.SYS"),
]


@pytest.mark.parametrize("lines, console, act, end, also", ENDS)
def test_the_log_names_every_way_out(bbs, lines, console, act, end, also):
    door_end, caller_end = socket.socketpair()
    fd = door_end.fileno()
    bbs.write_doorsys(3, **(lines or {}))
    bbs.pre_command(3, f"fd-raw:{fd}")
    if lines is None:
        (bbs.root / "bbs" / "DOOR.SYS").unlink()  # the board wrote none for this call
    log = bbs.log_path("ends")
    node = bbs.start(bbs.door_argv("--com1", f"fd-raw:{fd}", "--log", log, console="tty" if console else "none"),
                     pass_fds=(fd,), log=log, console=console)
    door_end.close()
    own = None if console else node.drain()
    c = Caller(caller_end, telnet=False)
    try:
        act(node, c)
        assert node.wait() == 0
    finally:
        caller_end.close()
    events = node.log_lines()
    assert events[-1] == end, events
    for line in also:
        assert line.replace("{root}", str(bbs.root)) in events, events
    if own:
        # The end-of-run screen on the door's own terminal, the sysop's: its last line as the log has it.
        last = [e[len("screen| "):] for e in events if e.startswith("screen| ") and e.strip() != "screen|"][-1]
        deadline_wait(lambda: last.encode() in own.text(), 10, f"{last!r} on the door's terminal")


@pytest.mark.parametrize("line", ["fd:{fd}", "tcp-listen:127.0.0.1:{port}"])
def test_a_log_that_cannot_be_opened_stops_before_the_line(tmp_path, bbs, line):
    door_end, caller_end = socket.socketpair()
    fd = door_end.fileno()
    port = free_port()
    line = line.format(fd=fd, port=port)
    bad = tmp_path / "no-such-dir" / "yarvex.log"
    proc = subprocess.Popen(bbs.door_argv("--com1", line, "--log", str(bad)), cwd=bbs.door_dir,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            pass_fds=(fd,))
    door_end.close()
    try:
        out, err = proc.communicate(timeout=20)  # a tcp-listen line that was opened would wait for a caller
        assert proc.returncode == 2
        lines = err.decode().splitlines()
        assert lines == [f"yarvex: --log {bad}: No such file or directory"], err
        assert out == b""
        caller_end.settimeout(5)
        assert caller_end.recv(100) == b"", "nothing was said on the line (no telnet negotiation)"
    finally:
        caller_end.close()
