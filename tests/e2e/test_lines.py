"""The other lines: an inherited socket, standard input and output, a pty
pair made by socat as a serial device; the machine options; a real telnet
client."""
import os
import select
import socket
import subprocess
import time

import pexpect
import pytest

from caller import Caller
from conftest import YARVEX, wait_listening

from calls import ANYKEY, MENU, quit_to_board, to_menu


def walk_to_menu_and_quit(c):
    to_menu(c)
    quit_to_board(c)


def run_door(board, *args, **kwargs):
    argv = [YARVEX, "--drive", f"C={board}", *args]
    return subprocess.Popen(argv, cwd=board / "door", **kwargs)


@pytest.mark.parametrize("telnet", [True, False])
def test_inherited_socket(board, telnet):
    door_end, caller_end = socket.socketpair()
    fd = door_end.fileno()
    kind = f"fd:{fd}" if telnet else f"fd-raw:{fd}"
    proc = run_door(board, "--com1", kind, "--console", "none", stderr=subprocess.PIPE, pass_fds=(fd,))
    door_end.close()
    c = Caller(caller_end, telnet=telnet)
    walk_to_menu_and_quit(c)
    assert c.wait_closed()
    assert proc.wait(20) == 0
    if telnet:
        assert c.negotiation, "the door negotiates on a telnet socket"
    else:
        # The raw caller decodes nothing: what it got is the wire. The sample's
        # screens have no 0xFF, so any there would be telnet.
        wire = bytes(c.transcript)
        assert b"\xff" not in wire, f"telnet on a raw line: {wire[:60]!r}"


def test_stdio_line(board):
    proc = run_door(board, "--com1", "stdio", stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, bufsize=0)
    out = b""

    def until(needle, timeout=15):
        nonlocal out
        deadline = time.time() + timeout
        while needle not in out and time.time() < deadline:
            r, _, _ = select.select([proc.stdout], [], [], 0.2)
            if r:
                out += os.read(proc.stdout.fileno(), 65536)
        assert needle in out, out[-300:]
        at = out.index(needle) + len(needle)
        out = out[at:]

    until(ANYKEY)
    proc.stdin.write(b"x")
    until(ANYKEY)
    proc.stdin.write(b"x")
    until(MENU)
    proc.stdin.close()  # the caller goes away
    assert proc.wait(10) == 0
    assert "Lost Carrier!" in proc.stderr.read().decode()


@pytest.fixture
def pty_pair(tmp_path):
    a, b = tmp_path / "door-side", tmp_path / "caller-side"
    socat = subprocess.Popen(["socat", f"pty,raw,echo=0,link={a}", f"pty,raw,echo=0,link={b}"],
                             stderr=subprocess.DEVNULL)
    deadline = time.time() + 10
    while not (a.exists() and b.exists()) and time.time() < deadline:
        time.sleep(0.05)
    yield a, b, socat
    socat.kill()
    socat.wait()


def open_caller_tty(path):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    import tty
    tty.setraw(fd)
    return fd


class TtyCaller(Caller):
    """The caller at the other end of a serial line (no telnet)."""

    def __init__(self, fd):
        self.fd = fd
        s1, s2 = socket.socketpair()
        super().__init__(s1, telnet=False)
        self._peer = s2
        self._pump_thread()

    def _pump_thread(self):
        import threading

        def run():
            while True:
                r, _, _ = select.select([self.fd, self._peer], [], [], 0.2)
                try:
                    if self.fd in r:
                        data = os.read(self.fd, 65536)
                        if not data:
                            break
                        self._peer.sendall(data)
                    if self._peer in r:
                        data = self._peer.recv(65536)
                        if not data:
                            break
                        os.write(self.fd, data)
                except OSError:
                    break
            self._peer.close()

        threading.Thread(target=run, daemon=True).start()


def test_serial_line_on_a_pty_with_a_download(board, pty_pair, tmp_path):
    door_side, caller_side, _ = pty_pair
    proc = run_door(board, "--com1", f"tty:{door_side}", "--console", "none", stderr=subprocess.PIPE)
    c = TtyCaller(open_caller_tty(caller_side))
    c.read_until(ANYKEY)
    c.send("x")
    c.read_until(ANYKEY)
    c.send("x")
    c.read_until(MENU)
    c.send("d\r")
    c.read_until(b"Please Select Protocol: ")
    c.send("z\r")
    c.read_until(b"Download: ")
    c.send("game.zip\r")
    c.read_until(b"Please Begin Your Transfer Now.\r\n")
    got = tmp_path / "got"
    got.mkdir()
    assert c.transfer(["rz", "-b", "-q"], cwd=got) == 0
    assert (got / "game.zip").read_bytes() == (board / "files" / "game.zip").read_bytes()
    c.back_at(MENU)
    c.send("q\r")
    c.read_until(b"Returning to The Yarvex Sample Board.")
    assert proc.wait(20) == 0


def test_serial_line_hang_up(board, pty_pair):
    door_side, caller_side, socat = pty_pair
    proc = run_door(board, "--com1", f"tty:{door_side}", "--console", "none", stderr=subprocess.PIPE)
    c = TtyCaller(open_caller_tty(caller_side))
    c.read_until(ANYKEY)
    socat.kill()  # the line goes dead
    assert proc.wait(10) == 0
    assert "Lost Carrier!" in proc.stderr.read().decode()


@pytest.mark.parametrize("args, message", [
    (["--bogus"], "bogus"),
    (["--com1", "tcp-listen:notaport"], "--com1"),
    (["--com1", "carrier-pigeon:1"], "unknown line kind"),
    (["--com2", "tty:/dev/no-such-device"], "/dev/no-such-device"),
    (["--drive", "C"], "--drive"),
    (["--console", "tty", "--com1", "stdio"], "--console"),
])
def test_bad_options_stop_with_one_line_and_status_2(board, args, message):
    proc = run_door(board, *args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = proc.communicate(timeout=10)
    assert proc.returncode == 2
    lines = err.decode().strip().splitlines()
    assert len(lines) == 1 and message in lines[0], err
    assert out == b""


def test_a_port_in_use_stops_with_status_2(board):
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen(1)
    port = busy.getsockname()[1]
    proc = run_door(board, "--com1", f"tcp-listen:127.0.0.1:{port}", stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    _, err = proc.communicate(timeout=10)
    assert proc.returncode == 2
    assert f"tcp-listen:127.0.0.1:{port}" in err.decode() and "Address already in use" in err.decode()


def test_help_and_version():
    out = subprocess.run([YARVEX, "--help"], capture_output=True, text=True)
    assert out.returncode == 0 and "--com1" in out.stdout and "tcp-listen" in out.stdout
    out = subprocess.run([YARVEX, "--version"], capture_output=True, text=True)
    assert out.returncode == 0 and out.stdout.startswith("yarvex ")


def test_a_real_telnet_client(board, doors):
    (board / "door" / "newsG").write_bytes(b"\x1b[0;1;33mIAC\xffBYTES\xffHERE\r\n")
    door = doors(board)
    wait_listening(door.port)
    child = pexpect.spawn("telnet", ["-8", "127.0.0.1", str(door.port)], timeout=15)
    try:
        child.expect(b"Press \\[")
        child.send(b"x")
        child.expect(b"IAC\xffBYTES\xffHERE")  # 0xFF doubled on the wire, single on the screen
        child.send(b"x")
        child.expect(b"uit to Board: ")
        child.send(b"c\r")  # Enter through the client: CR as it sends it
        child.expect(b"uit to Board: ")
        child.send(b"q\r")
        child.expect(b"Returning to The Yarvex Sample Board.")
        child.expect([pexpect.EOF, b"Connection closed"])
    finally:
        child.close(force=True)
    code, _ = door.wait()
    assert code == 0
