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
import time

import pytest

from conftest import YARVEX, free_port, wait_listening
from calls import MENU, quit_to_board, to_menu
from caller import Caller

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


def test_closed_standard_descriptors(board, tmp_path):
    """A board that closes 0 to 2: the log and the caller's socket do not
    take their places, where a batch file's output would reach them."""
    port = free_port()
    log = tmp_path / "log"

    def close_standard():
        for fd in (0, 1, 2):
            os.close(fd)

    proc = subprocess.Popen([YARVEX, "--drive", f"C={board}", "--com1", f"tcp-listen:127.0.0.1:{port}",
                             "--console", "none", "--log", str(log)], cwd=board / "door", preexec_fn=close_standard)
    try:
        wait_listening(port)
        for fd in (0, 1, 2):
            assert os.readlink(f"/proc/{proc.pid}/fd/{fd}") == "/dev/null"
        c = Caller(socket.create_connection(("127.0.0.1", port), timeout=5))
        to_menu(c)
        quit_to_board(c)
        assert proc.wait(20) == 0
        assert " end: quit" in log.read_text()
    finally:
        if proc.poll() is None:
            proc.kill()


def test_a_log_that_is_another_users_link(board, tmp_path):
    if os.geteuid() != 0:
        pytest.skip("needs root to make another user's link")
    target = tmp_path / "elsewhere"
    link = tmp_path / "yarvex.log"
    os.symlink(target, link)
    os.lchown(link, 65534, 65534)
    out = subprocess.run([YARVEX, "--drive", f"C={board}", "--log", str(link), "--console", "none"],
                         cwd=board / "door", capture_output=True, text=True, timeout=20)
    assert out.returncode == 2
    assert out.stderr == f"yarvex: --log {link}: a symbolic link of another user (uid 65534): not followed\n"
    assert not target.exists()
    # The sysop's own link is followed.
    own = tmp_path / "own.log"
    os.symlink(target, own)
    port = free_port()
    proc = subprocess.Popen([YARVEX, "--drive", f"C={board}", "--com1", f"tcp-listen:127.0.0.1:{port}",
                             "--console", "none", "--log", str(own)], cwd=board / "door")
    wait_listening(port)
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(5) == 0
    assert "end: " in target.read_text()


def test_a_trace_follows_a_key_and_its_echo(board, tmp_path):
    """--trace: each hop of a caller's key in and of the answer out, and the
    sleeps between, one line each."""
    port = free_port()
    trace = tmp_path / "trace"
    proc = subprocess.Popen([YARVEX, "--drive", f"C={board}", "--com1", f"tcp-listen:127.0.0.1:{port}",
                             "--console", "none", "--trace", str(trace)], cwd=board / "door")
    try:
        wait_listening(port)
        c = Caller(socket.create_connection(("127.0.0.1", port), timeout=5))
        to_menu(c)
        quit_to_board(c)
        assert proc.wait(20) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
    text = trace.read_text()
    for hop in ["trace of yarvex[", ": read 1 bytes, 1 for the door", "COM1: 1 bytes fed to the UART",
                "IRQ 4: vector 0Ch handler, took 1 bytes", "door bytes staged", "bytes sent", "slept ", "woken by"]:
        assert hop in text, hop
    assert text.splitlines()[-1].endswith(" end")
