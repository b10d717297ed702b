"""A board as Linux BBS packages run a door, from what they document: the
door on a fresh pty in a session of its own with the pty as its controlling
terminal (what forkpty() gives), the board's drop file in a directory per
node brought to the door's rates by yarvex-dropfile before the door runs, or
a DOOR32.SYS naming a socket the board passes in; when the caller hangs up
the board closes the pty's master side and sends SIGHUP to the door's
process group."""
import fcntl
import os
import select
import signal
import struct
import subprocess
import termios
import threading
import time

import pyte

from caller import Caller
from conftest import YARVEX, make_board, set_config_item
from test_dropfile import DROPFILE, door32, doorsys

BYE = b"Returning to The Yarvex Sample Board."


class MasterSide:
    """The pty's master side with the few socket calls Caller makes."""

    def __init__(self, fd):
        self.fd = fd

    def fileno(self):
        return self.fd

    def setblocking(self, flag):
        pass  # read only after select; written whole

    def recv(self, n):
        try:
            return os.read(self.fd, n)
        except OSError:  # EIO: no slave side left
            return b""

    def sendall(self, data):
        while data:
            data = data[os.write(self.fd, data):]

    def close(self):
        pass  # the Node owns the descriptor


class PtyCaller(Caller):
    """The caller at the master side of the door's pty (the door's line is
    the slave side): no telnet, bytes as they come. A transfer program gets
    the caller's bytes through pipes, as Caller relays them: run on the
    master itself, lrzsz would set and flush the terminal it is given, which
    on a master are the door's own line settings and queues."""

    def __init__(self, fd):
        super().__init__(MasterSide(fd), telnet=False)

    def after_transfer(self, prompt, timeout=3):
        """The door's next prompt, which the transfer program may have read
        as it ended: waited for, then asked for again with Enter (the door is
        then waiting at it, so the key is not taken by a display)."""
        try:
            return self.read_until(prompt, timeout=timeout)
        except AssertionError:
            self.send("\r")
            return self.read_until(prompt)


class Reader:
    """Reads the pty's master side in a thread of its own, handing what comes
    to `sink`, until stopped: stopped and joined before the descriptor is
    closed, so that it never reads a later pty given the same number."""

    def __init__(self, fd, sink):
        self.fd = fd
        self.sink = sink
        self.wake_r, self.wake_w = os.pipe()
        self.thread = threading.Thread(target=self._pump, daemon=True)
        self.thread.start()

    def _pump(self):
        while True:
            r, _, _ = select.select([self.fd, self.wake_r], [], [])
            if self.wake_r in r:
                return
            try:
                data = os.read(self.fd, 65536)
            except OSError:  # EIO: no slave side left
                return
            if not data:
                return
            self.sink(data)

    def stop(self):
        os.write(self.wake_w, b"x")
        self.thread.join(10)
        os.close(self.wake_r)
        os.close(self.wake_w)


class Screen:
    """The sysop's screen on the pty (--console tty), read into pyte."""

    def __init__(self, fd, rows=25, cols=80):
        self.screen = pyte.Screen(cols, rows)
        self.stream = pyte.ByteStream(self.screen)
        self.lock = threading.Lock()
        self.reader = Reader(fd, self._feed)

    def _feed(self, data):
        with self.lock:
            self.stream.feed(data)

    def rows(self):
        with self.lock:
            return list(self.screen.display)

    def wait_for(self, text, row=None, timeout=20):
        deadline = time.time() + timeout
        while True:
            rows = self.rows()
            hits = [r for r in (rows if row is None else [rows[row]]) if text in r]
            if hits:
                return hits[0]
            if time.time() > deadline:
                raise AssertionError(f"the sysop's screen never showed {text!r}:\n" + "\n".join(rows))
            time.sleep(0.05)


class Drain:
    """Keeps reading the pty's master side (the door's own terminal when the
    call is on a socket), so that nothing written there blocks the door."""

    def __init__(self, fd):
        self.data = bytearray()
        self.lock = threading.Lock()
        self.reader = Reader(fd, self._keep)

    def _keep(self, data):
        with self.lock:
            self.data += data

    def text(self):
        with self.lock:
            return bytes(self.data)


def _take_terminal():
    # In the child, after setsid(): the pty (its standard input) becomes the
    # session's controlling terminal, as login_tty() does after forkpty().
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


class Node:
    """One door run on a fresh pty. The harness keeps the slave side open
    too, to read the settings the board gets back."""

    def __init__(self, argv, cwd, pass_fds=(), env=None, log=None, rows=25, cols=80):
        self.argv = list(argv)
        self.log = log
        self.master, self.slave = os.openpty()  # the kernel's defaults: icanon echo isig icrnl onlcr
        fcntl.ioctl(self.slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
        self.modes_before = termios.tcgetattr(self.slave)
        self.proc = subprocess.Popen(self.argv, cwd=cwd, stdin=self.slave, stdout=self.slave, stderr=self.slave,
                                     start_new_session=True, preexec_fn=_take_terminal, pass_fds=pass_fds,
                                     env=env)
        self.master_open = True
        self._caller = None
        self._screen = None
        self._drain = None

    # --- the pty's master side: one reader only ------------------------------------------------
    def caller(self):
        """The caller on the pty (the door's --com1 stdio)."""
        if self._caller is None:
            self._caller = PtyCaller(self.master)
        return self._caller

    def screen(self):
        """The sysop's screen on the pty (the door's --console tty)."""
        if self._screen is None:
            self._screen = Screen(self.master)
        return self._screen

    def drain(self):
        """What the door wrote on its terminal, read as it comes (a socket call)."""
        if self._drain is None:
            self._drain = Drain(self.master)
        return self._drain

    # --- the board's side ----------------------------------------------------------------------
    def modes(self):
        return termios.tcgetattr(self.slave)

    def signal(self, sig):
        os.killpg(self.proc.pid, sig)

    def hang_up(self):
        """The caller is gone: the master side closed, then SIGHUP to the group."""
        self.close_master()
        try:
            self.signal(signal.SIGHUP)
        except ProcessLookupError:
            pass

    def close_master(self):
        if self.master_open:
            self.master_open = False
            for watcher in (self._screen, self._drain):
                if watcher is not None:
                    watcher.reader.stop()
            os.close(self.master)

    def wait(self, timeout=20):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise

    def log_lines(self):
        """The events of the door's --log, without the date, time and pid."""
        if not self.log or not os.path.exists(self.log):
            return []
        with open(self.log, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
        return [line.split("] ", 1)[1] for line in lines if f"yarvex[{self.proc.pid}] " in line]

    def end_line(self):
        ends = [line for line in self.log_lines() if line.startswith("end: ")]
        assert len(ends) == 1, self.log_lines()
        return ends[0]

    def kill(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait()

    def close(self):
        self.kill()
        self.close_master()
        try:
            os.close(self.slave)
        except OSError:
            pass


def raw(modes):
    """True when terminal settings are the door's raw ones for a call."""
    iflag, oflag, cflag, lflag = modes[:4]
    return (lflag & (termios.ECHO | termios.ICANON | termios.ISIG | termios.IEXTEN)) == 0 and \
        (iflag & (termios.ICRNL | termios.INLCR | termios.IGNCR | termios.ISTRIP | termios.IXON)) == 0 and \
        (oflag & termios.OPOST) == 0 and (cflag & termios.CSIZE) == termios.CS8


class Board:
    """The sample board laid out in `root`, with a drop directory per node
    (drop/nodeN) where the board writes its drop files; the door reads its
    DOOR.SYS in C:\\BBS (root/bbs), which yarvex-dropfile writes, beside the
    board's ZELBBS.CNF."""

    def __init__(self, root):
        self.root = make_board(root, "node")
        (self.root / "bbs" / "DOOR.SYS").unlink()  # the pre-command writes it for each call
        self.door_dir = self.root / "door"
        self.drop = self.root / "drop"
        self.nodes = []
        self.logs = self.root / "logs"
        self.logs.mkdir()

    def node_dir(self, node):
        d = self.drop / f"node{node}"
        d.mkdir(parents=True, exist_ok=True)
        return d

    def write_doorsys(self, node, rate=57600, **lines):
        """The board's 52-line DOOR.SYS for a call on COM1 at `rate`."""
        path = self.node_dir(node) / "DOOR.SYS"
        path.write_bytes(doorsys(l2=str(rate), l4=str(node), l5=str(rate), **lines))
        return path

    def write_door32(self, node, handle, **fields):
        path = self.node_dir(node) / "DOOR32.SYS"
        path.write_bytes(door32(handle=handle, node=node, **fields))
        return path

    def set_config_item(self, index, value):
        set_config_item(self.root, index, value)

    def pre_command(self, node, line, *options):
        """yarvex-dropfile run before the door, as a board's pre-door
        command: DOOR.SYS into C:\\BBS; prints the line form."""
        out = subprocess.run([DROPFILE, "--doorsys", str(self.node_dir(node) / "DOOR.SYS"), "--node-dir",
                              str(self.root / "bbs"), "--line", line, *options], capture_output=True, timeout=20)
        assert out.returncode == 0, out.stderr
        return out.stdout.decode().strip()

    def door_argv(self, *args, console="none", drives=None):
        drives = drives if drives is not None else [f"C={self.root}"]
        argv = [YARVEX, "--console", console]
        for d in drives:
            argv += ["--drive", d]
        return argv + list(args)

    def log_path(self, name):
        return str(self.logs / f"{name}.log")

    def start(self, argv, pass_fds=(), log=None, console=False):
        """Runs `argv` (the door, or yarvex-dropfile wrapping it) on a fresh
        pty in the door's directory; `console`: the pty is the sysop's
        screen (an xterm of 80x25)."""
        env = dict(os.environ, TERM="xterm", LANG="C.UTF-8", LC_ALL="C.UTF-8") if console else None
        node = Node(argv, cwd=self.door_dir, pass_fds=pass_fds, env=env, log=log)
        self.nodes.append(node)
        if console:
            node.screen()  # read from the start: a full pty would hold the door up
        return node

    def call_on_pty(self, node=3, rate=57600, log_name="pty", extra=(), **lines):
        """The whole call as a pty board makes it: DOOR.SYS at `rate` in the
        node's drop directory, the pre-command, the door on the pty."""
        self.write_doorsys(node, rate, **lines)
        form = self.pre_command(node, "stdio")
        log = self.log_path(log_name)
        return self.start(self.door_argv("--com1", form, "--log", log, *extra), log=log)

    def close(self):
        for node in self.nodes:
            node.close()
