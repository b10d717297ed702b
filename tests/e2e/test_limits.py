"""The sysop's log and the machine's trace never hold the door back, and the
machine's limits never end it or spoil its transfers without a word: a FIFO whose reader stalls
loses lines (counted, told at the end) while the call goes on and a
hang-up or SIGTERM still ends it; a file size limit (SIGXFSZ) loses the
lines that do not fit and the door ends with status 0, its terminal given
back; the board's hang-up cuts the error trap's pause short."""
import os
import pty
import resource
import select
import signal
import socket
import struct
import subprocess
import termios
import time

import pytest

from calls import to_menu
from conftest import YARVEX, door_asleep, make_board, stalled_fifo

@pytest.mark.parametrize("option", ["--log", "--trace"])
@pytest.mark.parametrize("ending", ["hang-up", "SIGTERM"])
def test_a_stalled_reader_never_holds_the_door(tmp_path, doors, option, ending):
    board = make_board(tmp_path / "board", "node")
    fifo = tmp_path / "fifo"
    reader = stalled_fifo(fifo)
    try:
        door = doors(board, extra=[option, str(fifo)])
        c = door.connect()
        to_menu(c)
        c.send("F\r")  # a display: many lines of trace
        c.read_until("MORE - ")
        if ending == "hang-up":
            c.hang_up()
        else:
            door.proc.send_signal(signal.SIGTERM)
        status, err = door.wait(timeout=20)
        assert status == 0, err
        assert f"yarvex: {option} {fifo}: " in err and " lines lost (Resource temporarily unavailable)" in err, err
    finally:
        os.close(reader)


def read_until(fd, proc, needle, timeout=30):
    got = b""
    deadline = time.time() + timeout
    while not any(n in got for n in needle):
        assert proc.poll() is None and time.time() < deadline, (proc.returncode, got[-300:])
        if select.select([fd], [], [], 0.1)[0]:
            got += os.read(fd, 4096)
    return got


def test_a_file_size_limit_loses_lines_and_ends_in_order(tmp_path):
    """The log is larger than `ulimit -f` allows already: every line the door
    writes passes the limit. On a stdio pty, whose modes must come back."""
    board = make_board(tmp_path / "board", "node")
    log = tmp_path / "yarvex.log"
    log.write_bytes(b"x" * 8192 + b"\n")
    master, slave = pty.openpty()
    before = termios.tcgetattr(slave)

    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))

    proc = subprocess.Popen([YARVEX, "--drive", f"C={board}", "--com1", "stdio", "--log", str(log)],
                            cwd=board / "door", stdin=slave, stdout=slave, stderr=subprocess.PIPE,
                            preexec_fn=limit)
    try:
        while b"Command [" not in read_until(master, proc, (b"To Continue", b"Command [")):
            os.write(master, b"\r")
        os.write(master, b"Q\r")
        status = proc.wait(30)
        err = proc.stderr.read().decode()
        assert status == 0, (status, err)
        assert f"yarvex: --log {log}: " in err and " lines lost (File too large)" in err, err
        assert termios.tcgetattr(slave) == before, "the pty's modes are given back"
        assert log.stat().st_size == 8193, "nothing passed the limit"
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(master)
        os.close(slave)


def test_the_board_hangup_cuts_the_error_trap_pause_short(tmp_path, doors):
    """An empty yarvex.cnf ends in the error trap, which waits five seconds
    on its own screen. SIGHUP while it waits ends the door at the next wake:
    the trace shows no sleep that runs its time out after the signal."""
    board = make_board(tmp_path / "board", "node")
    (board / "door" / "yarvex.cnf").write_bytes(b"")
    trace = tmp_path / "trace"
    log = tmp_path / "log"
    door = doors(board, line="stdio", extra=["--trace", str(trace), "--log", str(log)],
                 stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    deadline = time.time() + 30
    while "until a pause" not in (trace.read_text() if trace.exists() else "") or not door_asleep(door.proc.pid):
        assert door.proc.poll() is None and time.time() < deadline, "the trap's pause never began"
        time.sleep(0.01)
    door.proc.send_signal(signal.SIGHUP)
    status, err = door.wait(timeout=20)
    assert status == 0, err
    text = trace.read_text()
    after = text[text.rindex("woken by a signal"):]
    assert "woken by the time" not in after, after
    assert "end: run-time failure 62 reading yarvex.cnf" in log.read_text()  # what ended the call


def test_too_few_descriptors_are_told_at_the_start(tmp_path):
    """With ulimit -n 10 every batch file fails at once: the start says so,
    on standard error and in the log, and so does the check."""
    board = make_board(tmp_path / "board", "node")
    log = tmp_path / "log"

    def limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (10, 10))

    argv = [YARVEX, "--drive", f"C={board}", "--com1", "tcp-listen:127.0.0.1:0", "--console", "none"]
    checked = subprocess.run(argv + ["--check"], cwd=board / "door", capture_output=True, text=True,
                             preexec_fn=limit, timeout=60)
    words = "ulimit -n: warning: only 10 open files are allowed; a call needs 16"
    assert checked.returncode == 0 and f"yarvex: {words}" in checked.stderr, checked.stderr
    proc = subprocess.Popen(argv + ["--log", str(log)], cwd=board / "door", stderr=subprocess.PIPE, text=True,
                            preexec_fn=limit)
    try:
        first = proc.stderr.readline()
        assert "yarvex: ulimit -n: only 10 open files are allowed; a call needs 16" in first, first
        assert "warning: ulimit -n: only 10" in log.read_text()
    finally:
        proc.terminate()
        assert proc.wait(10) == 0


@pytest.mark.parametrize("how, said", [("close", "the caller closed the connection"),
                                       ("reset", "read: Connection reset by peer")])
def test_the_log_tells_a_close_from_a_reset(tmp_path, doors, how, said):
    """A caller idle at the menu, all of the door's output read, hangs up in
    order or resets the connection: the end line says which."""
    board = make_board(tmp_path / "board", "node")
    log = tmp_path / "log"
    door = doors(board, raw=True, extra=["--log", str(log)])
    c = door.connect(telnet=False)
    to_menu(c)
    deadline = time.time() + 30
    while not door_asleep(door.proc.pid):
        assert time.time() < deadline
        time.sleep(0.01)
    c.read_for(0.05)  # all the door sent: a close with unread bytes would be a reset
    if how == "reset":
        c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    c.hang_up()
    status, err = door.wait(timeout=20)
    assert status == 0, err
    ends = [line for line in log.read_text().splitlines() if " end: " in line]
    assert ends[-1].endswith(f"end: carrier lost: {said}"), ends
