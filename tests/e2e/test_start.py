"""The door's first moments: signals while it asks the caller's terminal
which character set it has, descriptors a board left closed, a log path
that someone else's link points elsewhere."""
import os
import pty
import select
import signal
import socket
import subprocess
import termios
import threading
import time

import pytest

from conftest import YARVEX, free_port, wait_listening
from calls import quit_to_board, to_menu

PROBE = b"\x1b[6n"


def read_until(fd, needle, timeout=15):
    got = b""
    deadline = time.time() + timeout
    while needle not in got:
        assert time.time() < deadline, got
        r, _, _ = select.select([fd], [], [], 0.1)
        if r:
            try:
                got += os.read(fd, 4096)
            except OSError:
                break
    return got


def handles(pid, sig):
    """True once process `pid` catches signal `sig` (SigCgt in /proc)."""
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("SigCgt:"):
            return bool(int(line.split()[1], 16) & (1 << (int(sig) - 1)))
    return False


@pytest.mark.parametrize("sig", [signal.SIGHUP, signal.SIGTERM, signal.SIGINT])
@pytest.mark.parametrize("when", ["as it starts", "while asking"])
def test_a_signal_while_the_terminal_is_asked(board, tmp_path, sig, when):
    """On a stdio pty with charset=auto, a caller's terminal that never
    answers: the signal ends the door in order, whenever it comes."""
    master, slave = pty.openpty()
    before = termios.tcgetattr(slave)
    log = tmp_path / "log"
    proc = subprocess.Popen([YARVEX, "--drive", f"C={board}", "--com1", "stdio,charset=auto", "--log", str(log)],
                            cwd=board / "door", stdin=slave, stdout=slave, stderr=subprocess.DEVNULL)
    try:
        if when == "while asking":
            read_until(master, PROBE)
        else:  # the first moment the program can take it: its handlers are in place
            deadline = time.time() + 10
            while not handles(proc.pid, sig):
                assert time.time() < deadline
                time.sleep(0.001)
        proc.send_signal(sig)
        assert proc.wait(5) == 0
        assert termios.tcgetattr(slave) == before, "the pty's modes are given back"
        text = log.read_text() if log.exists() else ""
        assert text.splitlines() and " end: " in text.splitlines()[-1], text
    finally:
        if proc.poll() is None:
            proc.kill()
        os.close(master)
        os.close(slave)


@pytest.mark.parametrize("sig, code_word", [(signal.SIGHUP, "SIGHUP"), (signal.SIGTERM, "SIGTERM")])
def test_a_listening_node_told_to_end_before_its_caller(board, tmp_path, sig, code_word):
    port = free_port()
    log = tmp_path / "log"
    proc = subprocess.Popen([YARVEX, "--drive", f"C={board}", "--com1", f"tcp-listen:127.0.0.1:{port}",
                             "--console", "none", "--log", str(log)], cwd=board / "door",
                            stderr=subprocess.PIPE)
    try:
        wait_listening(port)
        proc.send_signal(sig)
        assert proc.wait(5) == 0
        last = log.read_text().splitlines()[-1]
        assert "end: " in last and code_word in last and "before a caller came" in last, last
    finally:
        if proc.poll() is None:
            proc.kill()


def call_and_quit(door):
    """A caller to the menu and back to the board; the door ends with 0."""
    c = door.connect()
    to_menu(c)
    quit_to_board(c)
    code, err = door.wait(20)
    assert code == 0, err


def test_closed_standard_descriptors(board, doors, tmp_path):
    """A board that closes 0 to 2: the log and the caller's socket do not
    take their places, where a batch file's output would reach them."""
    log = tmp_path / "log"

    def close_standard():
        for fd in (0, 1, 2):
            os.close(fd)

    door = doors(board, extra=["--log", str(log)], preexec_fn=close_standard)
    wait_listening(door.port)
    for fd in (0, 1, 2):
        assert os.readlink(f"/proc/{door.proc.pid}/fd/{fd}") == "/dev/null"
    call_and_quit(door)
    assert " end: quit" in log.read_text()


@pytest.mark.parametrize("option", ["--log", "--trace"])
def test_a_log_that_is_another_users_link(board, tmp_path, option):
    if os.geteuid() != 0:
        pytest.skip("needs root to make another user's link")
    target = tmp_path / "elsewhere"
    link = tmp_path / "yarvex.log"
    os.symlink(target, link)
    os.lchown(link, 65534, 65534)
    out = subprocess.run([YARVEX, "--drive", f"C={board}", option, str(link), "--console", "none"],
                         cwd=board / "door", capture_output=True, text=True, timeout=20)
    assert out.returncode == 2
    assert out.stderr == f"yarvex: {option} {link}: a symbolic link of another user (uid 65534): not followed\n"
    assert not target.exists()
    # The sysop's own link is followed.
    own = tmp_path / "own.log"
    os.symlink(target, own)
    port = free_port()
    proc = subprocess.Popen([YARVEX, "--drive", f"C={board}", "--com1", f"tcp-listen:127.0.0.1:{port}",
                             "--console", "none", option, str(own)], cwd=board / "door")
    wait_listening(port)
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(5) == 0
    assert ("end: " if option == "--log" else "end") in target.read_text()


@pytest.mark.parametrize("option", ["--log", "--trace"])
@pytest.mark.parametrize("kind, reason", [
    ("fifo", "a FIFO that nothing reads"),
    ("directory", "Is a directory"),
    ("socket", "No such device or address"),
])
def test_a_log_that_cannot_be_written_refuses_at_once(board, tmp_path, option, kind, reason):
    """The log and the trace are opened alike: what would hold the start (a
    FIFO with no reader) or is no file is refused with its reason, status 2."""
    path = tmp_path / "target"
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "directory":
        path.mkdir()
    else:
        s = socket.socket(socket.AF_UNIX)
        s.bind(str(path))
    out = subprocess.run([YARVEX, "--drive", f"C={board}", option, str(path), "--console", "none"],
                         cwd=board / "door", capture_output=True, text=True, timeout=20)
    assert (out.returncode, out.stderr) == (2, f"yarvex: {option} {path}: {reason}\n")


def test_a_trace_follows_a_key_and_its_echo(board, doors, tmp_path):
    """--trace: each hop of a caller's key in and of the answer out, and the
    sleeps between, one line each."""
    trace = tmp_path / "trace"
    call_and_quit(doors(board, extra=["--trace", str(trace)]))
    text = trace.read_text()
    for hop in ["trace of yarvex[", ": read 1 bytes, 1 for the door", "COM1: 1 bytes fed to the UART",
                "IRQ 4: vector 0Ch handler, took 1 bytes", "door bytes staged", "bytes sent", "slept ", "woken by"]:
        assert hop in text, hop
    assert text.splitlines()[-1].endswith(" end")


@pytest.mark.parametrize("keeps_up", [True, False])
def test_the_log_to_syslog_with_priorities_and_the_node_in_the_identity(board, doors, tmp_path, keeps_up):
    """--log syslog: each event a datagram to /dev/log, `<priority>` first
    (facility user), the identity yarvex-node<N> once the node is known.
    Run where no system log listens (the test listens there itself)."""
    if os.path.exists("/dev/log") or os.geteuid() != 0:
        pytest.skip("needs root and no system log on /dev/log")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    listener.bind("/dev/log")
    lines = []
    listener.settimeout(0.2)
    done = threading.Event()

    def take():  # a system log that keeps up; one that does not only loses lines, the call goes on
        while keeps_up and not done.is_set():
            try:
                lines.append(listener.recv(65536).decode("utf-8", "replace"))
            except socket.timeout:
                pass

    reader = threading.Thread(target=take)
    reader.start()
    try:
        door = doors(board, extra=["--log", "syslog"])
        call_and_quit(door)
    finally:
        done.set()
        reader.join()
        listener.close()
        os.unlink("/dev/log")
    if not keeps_up:
        return
    # <priority> is facility user (8) plus the level: info 6, notice 5, debug 7.
    waiting = [m for m in lines if "waiting for a caller on" in m]
    assert waiting and waiting[0].startswith("<14>") and f" yarvex[{door.proc.pid}]: " in waiting[0], lines[:3]
    end = [m for m in lines if " end: quit" in m]
    assert end and end[0].startswith("<13>") and f" yarvex-node1[{door.proc.pid}]: end: quit" in end[0], lines[-3:]
    assert any(m.startswith("<15>") and "screen| " in m for m in lines)
