"""A caller who stops reading holds no node: in the middle of a long display,
with the door held back, the sysop's keys and the limits still end the call,
and a caller who takes nothing for the line's stall limit is taken as gone.
The sysop's keys come through the sysop's socket as an attached screen's do."""
import fcntl
import os
import socket
import struct
import termios
import time

import pytest

from conftest import Door, door_asleep, make_board
from calls import ANYKEY

F8, DOWN = 0x4200, 0x5000
DISPLAY_LINE = b"%08d  A long display that the caller never reads to its end.\r\n"


@pytest.fixture(scope="module")
def display(tmp_path_factory):
    path = tmp_path_factory.mktemp("display") / "display.txt"
    with open(path, "wb") as f:
        f.write(b"{")  # shown without page breaks
        for i in range(1, 8 * 1024 * 1024 // len(DISPLAY_LINE % 0)):
            f.write(DISPLAY_LINE % i)
    return path


def held_display(tmp_path, display, line_options="", with_socket=True):
    """A node whose caller reads into a long display and then stops reading."""
    board = make_board(tmp_path / "board", "node")
    for name in ("news", "newsG"):
        (board / "door" / name).unlink()
        os.link(display, board / "door" / name)
    log = tmp_path / "log"
    extra = ["--log", str(log)]
    sock = tmp_path / "node.sock"
    if with_socket:
        extra += ["--sysop-socket", str(sock)]
    door = Door(board, extra=extra, line_options=line_options)
    c = door.connect()
    c.read_until(ANYKEY)
    c.send("x")
    c.read_until(DISPLAY_LINE % 2000, timeout=30)
    # Unread from here: the door fills the socket and waits to send.
    held_back(c.sock, door.proc.pid)
    return door, c, sock, log


def held_back(sock, pid, timeout=30):
    """Waits until the door is held back: the caller's socket holds what it
    has not read, and the door sleeps in poll(), waiting to send more (seen
    twice in a row, so that no passing look at a descriptor counts)."""
    deadline = time.time() + timeout
    calm = 0
    while calm < 2:
        assert time.time() < deadline, "the door never filled the socket"
        queued = struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.FIONREAD, b"\0\0\0\0"))[0]
        calm = calm + 1 if queued > 0 and door_asleep(pid) else 0
        time.sleep(0.02)


def attach(sock):
    s = socket.socket(socket.AF_UNIX)
    s.connect(str(sock))
    s.sendall(b"\x41\x01\x00\x00")  # HELLO, attach
    return s


def key(s, word):
    s.sendall(b"\x42\x03\x00" + struct.pack("<HB", word, 0))


def ended_by(door, log, timeout):
    """Waits for the door to end; the reason its log gives."""
    code, err = door.wait(timeout)
    assert code == 0, err
    ends = [line for line in log.read_text(errors="replace").splitlines() if " end: " in line]
    assert len(ends) == 1, log.read_text(errors="replace")
    return ends[0].split(" end: ", 1)[1]


@pytest.mark.parametrize("keys, reason", [
    ([F8], "thrown out by the sysop"),
    ([DOWN] * 14, "time used up"),  # the sample caller's hour, five minutes a press
])
def test_the_sysops_keys_act_while_the_caller_holds_the_output(tmp_path, display, keys, reason):
    door, c, sock, log = held_display(tmp_path, display)
    try:
        s = attach(sock)
        for k in keys:
            key(s, k)
        assert ended_by(door, log, timeout=30) == reason
        s.close()
    finally:
        c.hang_up()
        door.kill()


def test_a_caller_who_takes_nothing_is_taken_as_gone(tmp_path, display):
    door, c, _, log = held_display(tmp_path, display, line_options=",stall=2", with_socket=False)
    try:
        assert ended_by(door, log, timeout=30) == "the caller took no output for 2 s (taken as gone)"
        assert "Lost Carrier!" in log.read_text(errors="replace")
    finally:
        c.hang_up()
        door.kill()


def test_a_caller_who_reads_slowly_is_not_taken_as_gone(tmp_path, display):
    """Output taken now and then keeps the call: the stall limit counts time
    in which nothing at all was taken. (On loopback the window opens a
    segment of 64 KiB at a time: the caller reads that much a while.)"""
    door, c, _, log = held_display(tmp_path, display, line_options=",stall=3", with_socket=False)
    try:
        c.sock.settimeout(5)
        until = time.time() + 8
        taken = 0
        while time.time() < until:
            taken += len(c.sock.recv(65536))
            time.sleep(0.5)
        assert door.proc.poll() is None, log.read_text(errors="replace")
        assert taken > 0
    finally:
        c.hang_up()
        door.kill()
