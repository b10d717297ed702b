"""Shared pieces of the end-to-end tests: the sample board, the door, and a
telnet caller that can hand its connection to a real rz or sz."""
import fcntl
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import time

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from caller import Caller

ROOT = pathlib.Path(__file__).resolve().parents[2]
YARVEX = os.path.abspath(os.environ.get("YARVEX", str(ROOT / "build" / "release" / "yarvex")))
PROBE = os.path.abspath(os.environ.get("YARVEX_PROBE", str(ROOT / "build" / "release" / "tests" / "console_probe")))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_listening(port, timeout=30):
    """Waits until something listens on the TCP port (without connecting)."""
    needle = f":{port:04X} "
    deadline = time.time() + timeout
    while time.time() < deadline:
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            try:
                for line in open(table).read().splitlines()[1:]:
                    fields = line.split()
                    if fields[1].endswith(needle.strip()) and fields[3] == "0A":
                        return
            except FileNotFoundError:
                pass
        time.sleep(0.05)
    raise AssertionError(f"nothing listens on port {port}")


# The system calls the door sleeps in (poll, ppoll), by machine, for a kernel
# that shows no wait channel.
POLL_CALLS = {"x86_64": {"7", "271"}, "aarch64": {"73"}}


def door_asleep(pid):
    """The door is blocked in poll(), waiting for a descriptor or its next
    look, with nothing else to do: the kernel says where the process waits
    (the door is one thread)."""
    try:
        with open(f"/proc/{pid}/wchan") as f:
            wchan = f.read().strip()
        if wchan not in ("", "0"):
            return wchan == "do_sys_poll"
        with open(f"/proc/{pid}/syscall") as f:
            return f.read().split()[0] in POLL_CALLS.get(os.uname().machine, ())
    except (OSError, IndexError):
        return False


def cpu_seconds(pid):
    """User and system time the process has used so far (its own, not its children's)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()  # from field 3 (state) on
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kib(pid):
    """The process's resident set, KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def make_board(path, kind="node"):
    subprocess.run([str(ROOT / "scripts" / "sample-board"), str(path), kind], check=True)
    return path


@pytest.fixture
def board(tmp_path):
    return make_board(tmp_path / "board", "node")


@pytest.fixture
def local_board(tmp_path):
    return make_board(tmp_path / "board", "local")


def set_config_item(board, index, value):
    """Replaces item `index` (1-based line) of the sample board's yarvex.cnf."""
    cnf = board / "door" / "yarvex.cnf"
    lines = cnf.read_bytes().split(b"\r\n")
    lines[index - 1] = value.encode()
    cnf.write_bytes(b"\r\n".join(lines))


class Door:
    """The real binary on the sample board, its caller on a TCP port."""

    def __init__(self, board, line=None, extra=(), console="none", line_options="", raw=False, **popen):
        self.board = board
        self.port = free_port()
        line = line or f"tcp-listen{'-raw' if raw else ''}:127.0.0.1:{self.port}{line_options}"
        self.argv = [YARVEX, "--drive", f"C={board}", "--com1", line, "--console", console, *extra]
        popen.setdefault("stdout", subprocess.DEVNULL)
        popen.setdefault("stderr", subprocess.PIPE)
        self.proc = subprocess.Popen(self.argv, cwd=board / "door", **popen)

    def connect(self, timeout=20, telnet=True):
        deadline = time.time() + timeout
        while True:
            try:
                return Caller(socket.create_connection(("127.0.0.1", self.port), timeout=2), telnet=telnet)
            except OSError:
                if time.time() > deadline or self.proc.poll() is not None:
                    raise
                time.sleep(0.05)

    def wait(self, timeout=20):
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise
        err = self.proc.stderr.read().decode("utf-8", "replace") if self.proc.stderr else ""
        return self.proc.returncode, err

    def kill(self):
        """Ends the door if it still runs, and whatever it started (a batch
        file leads a process group of its own, which the door's end by
        SIGKILL leaves running)."""
        if self.proc.poll() is None:
            started = descendants(self.proc.pid)
            self.proc.kill()
            self.proc.wait()
            for pid in started:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass


def descendants(pid):
    """The processes `pid` started, and theirs, by their parents' ids."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(parent, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


@pytest.fixture
def doors():
    started = []

    def start(*args, **kwargs):
        d = Door(*args, **kwargs)
        started.append(d)
        return d

    yield start
    for d in started:
        d.kill()


def have(program):
    return shutil.which(program) is not None


F_SETPIPE_SZ = 1031


def stalled_fifo(path):
    """A FIFO at `path` with a reader that is there before the door opens it
    (a FIFO with none is refused at the start) and never reads: its buffer
    (a page) is full already, so every line written to it finds no room.
    Returns the reader's descriptor, for the caller to close."""
    os.mkfifo(path)
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    fcntl.fcntl(fd, F_SETPIPE_SZ, 4096)
    writer = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
    try:
        while True:
            os.write(writer, b"x" * 512)
    except BlockingIOError:
        pass
    os.close(writer)
    return fd
