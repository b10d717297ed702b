"""The sysop's socket against careless and hostile clients, and the tools
that knock on it (`--nodes`, `--attach`) against nodes that do not answer:
nothing waits for good, spins, grows or goes to the wrong peer."""
import os
import pathlib
import resource
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import pytest

from conftest import YARVEX, Door, cpu_seconds, make_board, rss_kib
from calls import to_menu
from test_attach import wait_path


def nodes(directory, timeout=20):
    started = time.time()
    out = subprocess.run([YARVEX, "--nodes", str(directory)], capture_output=True, text=True, timeout=timeout)
    return out, time.time() - started


def hello(path):
    s = socket.socket(socket.AF_UNIX)
    s.connect(str(path))
    s.sendall(b"\x41\x01\x00\x00")
    return s


@pytest.mark.parametrize("signal_name", ["SIGTERM", "SIGHUP"])
def test_a_waiting_node_answers_and_ends_in_order(board, tmp_path, signal_name):
    sockets = tmp_path / "nodes"
    sockets.mkdir()
    log = tmp_path / "log"
    door = Door(board, extra=["--sysop-socket", str(sockets), "--log", str(log)])
    try:
        wait_path(sockets / f"pid{door.proc.pid}.sock")
        out, _ = nodes(sockets)
        assert out.returncode == 0 and "waiting for a caller" in out.stdout, out
        assert f"waiting for a caller on 127.0.0.1:{door.port}" in log.read_text()
        door.proc.send_signal(getattr(signal, signal_name))
        code, err = door.wait(5)
        assert code == 0, err
        assert list(sockets.iterdir()) == []
        assert " end: " in log.read_text().splitlines()[-1] and "before a caller came" in log.read_text()
    finally:
        door.kill()


def test_knocking_on_a_stopped_node_gives_up(board, doors, tmp_path):
    """A node stopped (SIGSTOP) with its backlog full: --nodes, --attach and a
    new node on the same path each give up in a few seconds with a word."""
    sockets = tmp_path / "nodes"
    sockets.mkdir()
    door = doors(board, extra=["--sysop-socket", str(sockets)])
    c = door.connect()
    to_menu(c)
    path = sockets / "node1.sock"
    wait_path(path)
    door.proc.send_signal(signal.SIGSTOP)
    held = []
    try:
        for _ in range(64):  # fill the backlog
            s = socket.socket(socket.AF_UNIX)
            s.setblocking(False)
            try:
                s.connect(str(path))
            except BlockingIOError:
                s.close()
                break
            held.append(s)
        out, took = nodes(sockets)
        assert out.returncode == 0 and out.stdout == "", out
        assert "node1.sock" in out.stderr, out
        assert took < 10, took
        out = subprocess.run([YARVEX, "--attach", str(path)], capture_output=True, text=True, timeout=20)
        assert out.returncode == 2 and out.stderr.startswith(f"yarvex: --attach {path}: "), out
        second = Door(make_board(tmp_path / "b2", "node"), extra=["--sysop-socket", str(path)])
        code, err = second.wait(20)
        assert code == 2 and "a node is there" in err, err
    finally:
        door.proc.send_signal(signal.SIGCONT)
        for s in held:
            s.close()
    c.send("q\r")
    assert c.wait_closed()


def test_another_users_socket_is_not_attached():
    if os.geteuid() != 0:
        pytest.skip("needs root to listen as another user")
    shared = pathlib.Path(tempfile.mkdtemp(prefix="yx-shared-"))
    os.chmod(shared, 0o1777)
    path = shared / "node1.sock"
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:  # a stranger's listener, answering like a node
        try:
            os.close(r)
            os.setgid(65534)
            os.setuid(65534)
            s = socket.socket(socket.AF_UNIX)
            s.bind(str(path))
            s.listen(4)
            os.write(w, b"x")
            while True:
                conn, _ = s.accept()
                try:
                    conn.recv(16)
                    conn.sendall(b"\x03\x0d\x00" + bytes([1, 0, 60, 0, 1]) + bytes(8))  # INFO: node 1
                except OSError:
                    pass
                conn.close()
        finally:
            os._exit(0)
    os.close(w)
    try:
        assert os.read(r, 1) == b"x"
        out, _ = nodes(shared)
        assert out.stdout == "" and "not a node of yours (uid 65534)" in out.stderr, out
        out = subprocess.run([YARVEX, "--attach", str(path)], capture_output=True, text=True, timeout=20)
        assert out.returncode == 2 and "not a node of yours" in out.stderr, out
    finally:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        shutil.rmtree(shared)


def test_silent_clients_do_not_lock_the_sysop_out(board, doors, tmp_path):
    sock = tmp_path / "node.sock"
    log = tmp_path / "log"
    door = doors(board, extra=["--sysop-socket", str(sock), "--log", str(log)])
    c = door.connect()
    to_menu(c)
    silent = []
    for _ in range(16):
        s = socket.socket(socket.AF_UNIX)
        s.connect(str(sock))
        silent.append(s)
    # Each is dropped once its time to greet is up; then a sysop gets in.
    deadline = time.time() + 20
    while True:
        out, _ = nodes(tmp_path)
        if "at the menu" in out.stdout:
            break
        assert time.time() < deadline, out
        time.sleep(0.2)
    for s in silent:
        s.settimeout(5)
        assert s.recv(16) == b""  # closed by the node
        s.close()
    assert "did not greet in time" in log.read_text()
    c.send("q\r")
    assert c.wait_closed()


def test_a_flood_of_keys_does_not_grow_the_node(board, doors, tmp_path):
    sock = tmp_path / "node.sock"
    door = doors(board, extra=["--sysop-socket", str(sock)])
    c = door.connect()
    to_menu(c)
    before = rss_kib(door.proc.pid)
    s = hello(sock)
    key = b"\x42\x03\x00" + bytes([0, 0x3B, 0])  # F1, which the menu passes over
    chunk = key * 4096
    s.settimeout(0.05)
    sent = 0
    deadline = time.time() + 8
    while time.time() < deadline and sent < 4_000_000:
        try:
            s.sendall(chunk)
            sent += 4096
        except socket.timeout:
            pass
        try:
            while s.recv(65536):
                pass
        except (socket.timeout, BlockingIOError):
            pass
    grown = rss_kib(door.proc.pid) - before
    assert grown < 16 * 1024, f"{sent} keys grew the node by {grown} KiB"
    s.close()
    c.send("q\r")
    assert c.wait_closed()


def test_out_of_descriptors_a_waiting_connection_costs_no_cpu(board, tmp_path):
    sock = tmp_path / "node.sock"

    def few_descriptors():
        resource.setrlimit(resource.RLIMIT_NOFILE, (12, 12))

    door = Door(board, extra=["--sysop-socket", str(sock)], preexec_fn=few_descriptors)
    try:
        c = door.connect()
        to_menu(c)
        held = []
        for _ in range(8):  # until the node has no descriptor left for one more
            s = socket.socket(socket.AF_UNIX)
            s.connect(str(sock))
            held.append(s)
        start = cpu_seconds(door.proc.pid)
        time.sleep(3)  # the node idles at the menu with a connection it cannot take
        used = cpu_seconds(door.proc.pid) - start
        assert used < 1.0, f"{used:.2f} s of CPU in 3 s"
        for s in held:
            s.close()
        c.send("q\r")
        assert c.wait_closed()
        assert door.wait()[0] == 0
    finally:
        door.kill()


def test_attach_needs_a_terminal(board, doors, tmp_path):
    sock = tmp_path / "node.sock"
    door = doors(board, extra=["--sysop-socket", str(sock)])
    c = door.connect()
    to_menu(c)
    wait_path(sock)
    env = dict(os.environ)
    env.pop("TERM", None)
    for why, kwargs in [("standard input and output must be a terminal", {"stdin": subprocess.DEVNULL}),
                        ("TERM is not set", {"env": env})]:
        if "env" in kwargs:  # a terminal, but no TERM
            out = subprocess.run(["script", "-qec", f"{YARVEX} --attach {sock}", "/dev/null"],
                                 capture_output=True, text=True, timeout=20, **kwargs)
            assert why in out.stdout, out
        else:
            out = subprocess.run([YARVEX, "--attach", str(sock)], capture_output=True, text=True, timeout=20,
                                 **kwargs)
            assert out.returncode == 2 and out.stderr == f"yarvex: --attach {sock}: {why}\n", out
    c.send("q\r")
    assert c.wait_closed()


def test_a_callers_name_cannot_drive_the_sysops_terminal(tmp_path, doors):
    board = make_board(tmp_path / "board", "node")
    dropfile = board / "bbs" / "DOOR.SYS"
    fields = dropfile.read_bytes().split(b"\r\n")
    fields[9] = b"EVIL\x1b]0;owned\x07\x1b[2J"
    dropfile.write_bytes(b"\r\n".join(fields))
    sockets = tmp_path / "nodes"
    sockets.mkdir()
    door = doors(board, extra=["--sysop-socket", str(sockets)])
    c = door.connect()
    c.read_until(b"Press [")
    deadline = time.time() + 20
    while True:
        out, _ = nodes(sockets)
        if "EVIL" in out.stdout:
            break
        assert time.time() < deadline, out
        time.sleep(0.1)
    assert "\x1b" not in out.stdout and "\x07" not in out.stdout, repr(out.stdout)
    assert "EVIL^[]0;OWNED^G^[[2J" in out.stdout.upper(), repr(out.stdout)
    c.hang_up()
    door.wait()

