"""A monkey caller for the door's line, and the checks a hostile call is held to.

The monkey connects to the real door on a tcp-listen (telnet) or
tcp-listen-raw line and throws at it, from the moment of connect: random
bytes, telnet commands well-formed and cut short, unsolicited
subnegotiations (COMPRESS2 among them), ANSI escape sequences, the abort and
break keys, long lines, 1 MB bursts, floods of negotiation it never reads the
answers to, and now and then the keys that lead somewhere (menu commands,
file names). It reads the door's output, or leaves it unread for a while.
Every call ends with the caller going silent (the door must not spin) and a
hang-up (close, reset or half-close), or the board's SIGHUP or SIGTERM; the
door is started again whenever it has ended.

Each call also draws its shape: the line's character set (CP437, UTF-8, or
detected, when a signal may come at any moment of the first second, while
the door waits for the terminal's answer), a sysop's socket with a monkey
sysop on it (clients that attach and type, query, greet by halves or not at
all, send garbage, floods of keys, stop reading, go), and the drop-file
adapter (`yarvex-dropfile` writing the board's files and running the door).

What every call is held to (`end_problems`, `spin_problem`, `rss_problem`):
exit status 0, no sanitizer report on standard error, the door's own CPU
time well under a core while the caller is silent, bounded resident memory,
the door gone soon after the hang-up, and no process of its group left; an
`end:` line in its log (naming the signal when one ended it); its sysop's
socket gone, every attached client that still read told the node ended;
nothing of the adapter's left in the board's node directory.

Every run prints its seed; a session's own seed is in each problem it
reports, so `monkey.py --session-seed N` replays its bytes (the door's timing
is the host's own).

    /usr/bin/python3 tests/e2e/monkey.py [--seconds N] [--seed S] [--line telnet|raw|stdio|all]
"""
import argparse
import os
import pathlib
import random
import re
import resource
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from caller import BINARY, DO, DONT, ECHO, IAC, SB, SE, SGA, WILL, WONT, Caller
from conftest import YARVEX, Door, cpu_seconds, free_port, make_board, rss_kib, stalled_fifo

DROPFILE = os.path.abspath(os.environ.get("YARVEX_DROPFILE")
                           or os.path.join(os.path.dirname(YARVEX), "yarvex-dropfile"))

COMPRESS1, COMPRESS2 = 85, 86
TTYPE, NAWS, TSPEED, LINEMODE, NEW_ENVIRON = 24, 31, 32, 34, 39
NOP, DM, BRK, IP, AO, AYT, EC, EL, GA = 241, 242, 243, 244, 245, 246, 247, 248, 249

SANITIZER_REPORT = re.compile(r"ERROR: \w*Sanitizer|runtime error: |SUMMARY: \w*Sanitizer")


def sanitized(binary=YARVEX):
    """True for the AddressSanitizer build (its binary imports __asan_init)."""
    try:
        with open(binary, "rb") as f:
            return b"__asan_init" in f.read()
    except OSError:
        return False


SANITIZED = sanitized()
# How long the door may take to end once the caller has hung up: it sees the
# line go at once, and its way out waits for the clock's next second.
HANGUP_LIMIT = 3.0 if SANITIZED else 2.0
# Resident memory a door may use, whatever the caller does.
RSS_LIMIT_KB = (200 if SANITIZED else 64) * 1024
# A door waiting for a silent caller uses less than this share of a core.
SPIN_SHARE = 0.20


# --- the door's process ----------------------------------------------------------------

def _stat_fields(pid):
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    return text[text.rindex(")") + 2:].split()  # from field 3 (state) on


def _cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()
    except OSError:
        return "?"


def processes_of(pgid=None, under=()):
    """Processes in process group `pgid`, or whose working directory or command
    line lies under one of the directories `under`: [(pid, state, cmdline)]."""
    me = os.getpid()
    under = [str(u) for u in under]
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == me:
            continue
        pid = int(entry)
        try:
            fields = _stat_fields(pid)
        except (OSError, ValueError):
            continue
        hit = pgid is not None and int(fields[2]) == pgid
        if not hit and under:
            try:
                cwd = os.readlink(f"/proc/{pid}/cwd")
            except OSError:
                cwd = ""
            cmd = _cmdline(pid)
            hit = any(cwd == u or cwd.startswith(u + "/") or u in cmd for u in under)
        if hit and fields[0] != "Z":  # a zombie has ended already (whoever reaps it)
            found.append((pid, fields[0], _cmdline(pid)))
    return found


def leftovers(pgid=None, under=(), grace=1.0):
    """What is still running of a door that has ended, after a short grace
    for its children to go; [] when nothing is."""
    deadline = time.time() + grace
    while True:
        left = processes_of(pgid, under)
        if not left or time.time() > deadline:
            return left
        time.sleep(0.05)


def kill_processes(found):
    """Ends the given processes, one by one by their ids (what a door left behind)."""
    for pid, _, _ in found:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


def start_door(board, raw=False, errfile=None, console="none", extra=(), line_options="", **popen):
    """The door on a tcp-listen (or tcp-listen-raw) line (with `line_options`,
    e.g. ",charset=auto"), leading its own process group; its standard error
    goes to `errfile` (a file, so that a long sanitizer report can never
    block it)."""
    port = free_port()
    kind = "tcp-listen-raw" if raw else "tcp-listen"
    popen.setdefault("stdin", subprocess.DEVNULL)
    popen.setdefault("start_new_session", True)
    door = Door(board, line=f"{kind}:127.0.0.1:{port}{line_options}", extra=extra, console=console,
                stderr=errfile if errfile is not None else subprocess.DEVNULL, **popen)
    door.port = port
    return door


def connect(door, timeout=20):
    """A plain socket to the door's line, as soon as it listens."""
    deadline = time.time() + timeout
    while True:
        try:
            return socket.create_connection(("127.0.0.1", door.port), timeout=2)
        except OSError:
            if time.time() > deadline or door.proc.poll() is not None:
                raise
            time.sleep(0.02)


def wait_exit(proc, limit, while_waiting=None):
    """Waits up to `limit` seconds for the process to end; calls while_waiting()
    meanwhile (the caller reading what the door still says). True if it ended."""
    deadline = time.time() + limit
    while proc.poll() is None and time.time() < deadline:
        if while_waiting:
            while_waiting()
        else:
            time.sleep(0.02)
    return proc.poll() is not None


def end_problems(door, stderr_text, board_dirs=(), ended=True, limit=HANGUP_LIMIT, what="the hang-up"):
    """The checks on a door that should have ended: [] when all is well."""
    problems = []
    if not ended:
        problems.append(f"the door did not end within {limit:.1f} s of {what}")
    elif door.proc.returncode != 0:
        code = door.proc.returncode
        problems.append(f"exit status {code}" + (f" (signal {-code})" if code < 0 else ""))
    report = SANITIZER_REPORT.search(stderr_text)
    if report:
        start = max(0, report.start() - 200)
        problems.append("sanitizer report on standard error:\n" + stderr_text[start:start + 3000])
    left = leftovers(door.proc.pid, board_dirs)
    if left:
        problems.append(("processes left behind: " if ended else "processes left behind the killed door: ") +
                        "; ".join(f"{p} [{s}] {c}" for p, s, c in left))
        kill_processes(left)
    return problems


def rss_problem(pid):
    try:
        rss = rss_kib(pid)
    except OSError:
        return None
    if rss > RSS_LIMIT_KB:
        return f"resident memory {rss // 1024} MB, over {RSS_LIMIT_KB // 1024} MB"
    return None


# --- the line -------------------------------------------------------------------------

def _tcp_queues():
    """{(local port, remote port): (send queue, receive queue)} of loopback sockets."""
    table = {}
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(name) as f:
                lines = f.read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            local = int(fields[1].rsplit(":", 1)[1], 16)
            remote = int(fields[2].rsplit(":", 1)[1], 16)
            tx, rx = (int(x, 16) for x in fields[4].split(":"))
            table[(local, remote)] = (tx, rx)
    return table


def unread_by_door(sock):
    """Bytes the caller has sent that the door has not read yet (still in the
    caller's send queue or the door's receive queue)."""
    if sock.family == socket.AF_UNIX:
        # A local socket's send queue: what the peer has not read, with the
        # kernel's overhead (a bound, not a count).
        import fcntl
        import termios
        try:
            return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0\0\0\0"))[0]
        except OSError:
            return 0
    try:
        mine, door = sock.getsockname()[1], sock.getpeername()[1]
    except OSError:
        return 0
    table = _tcp_queues()
    return table.get((mine, door), (0, 0))[0] + table.get((door, mine), (0, 0))[1]


def waiting_for_caller(sock):
    """Bytes the door has sent that the caller has not read (its receive queue)."""
    import fcntl
    import termios
    try:
        return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.FIONREAD, b"\0\0\0\0"))[0]
    except OSError:
        return 0


class MonkeyCaller(Caller):
    """The monkey's end of the line. It never blocks: what it sends goes out
    as the door takes it, within a time limit, and what the door sends is read
    (telnet commands decoded, negotiation answered when `polite`) or left in
    the socket when `reading` is off. Only the last bytes are kept."""

    def __init__(self, sock, telnet, polite=True):
        super().__init__(sock, telnet)
        self.polite = polite
        self.reading = True
        self.replies = bytearray()
        self.received = 0
        self.tail = bytearray()  # the last decoded bytes
        self.since = bytearray()  # decoded bytes since the last forget() (the last 1 MB of them)

    def _answer(self, command, option):
        if not self.polite or len(self.replies) > 65536:
            return
        self.replies += self.reply_to(command, option) or b""

    def _read_once(self):
        try:
            data = self.sock.recv(262144)
        except BlockingIOError:
            return 0
        except OSError:
            data = b""
        if not data:
            self.closed = True
            return 0
        self.received += len(data)
        decoded = self._decode(data)
        self.tail += decoded
        del self.tail[:-4096]
        self.since += decoded
        del self.since[:-(1 << 20)]
        return len(data)

    def pump(self, seconds):
        """Reads (when reading) for `seconds`; returns the bytes read."""
        got = 0
        deadline = time.time() + seconds
        while not self.closed:
            left = deadline - time.time()
            if left <= 0:
                break
            if self.replies:
                self.push(b"", left)
            if not self.reading:
                time.sleep(min(left, 0.05))
                continue
            r, _, _ = select.select([self.sock], [], [], min(left, 0.05))
            if r:
                got += self._read_once()
        return got

    def push(self, data, seconds):
        """Sends the answers owed and `data` within `seconds`; returns how much
        of `data` went out."""
        deadline = time.time() + seconds
        sent = 0
        view = memoryview(bytes(data))
        while not self.closed and (self.replies or sent < len(view)):
            left = deadline - time.time()
            if left <= 0:
                break
            r, w, _ = select.select([self.sock] if self.reading else [], [self.sock], [], min(left, 0.05))
            if r:
                self._read_once()
            if not w:
                continue
            try:
                if self.replies:
                    n = self.sock.send(self.replies)
                    del self.replies[:n]
                else:
                    sent += self.sock.send(view[sent:sent + 65536])
            except BlockingIOError:
                pass
            except OSError:
                self.closed = True
        return sent

    def forget(self):
        self.since.clear()

    def expect(self, text, timeout=15):
        """Reads until `text` has come since the last forget(); its absence is an AssertionError."""
        was, self.reading = self.reading, True
        deadline = time.time() + timeout
        while text not in self.since and not self.closed and time.time() < deadline:
            self.pump(0.05)
        self.reading = was
        if text not in self.since:
            raise AssertionError(f"never got {text!r}; last bytes: {bytes(self.since[-300:])!r}")

    def hang_up(self, how="close"):
        """close: the socket closed (FIN, or RST when the door's output is
        left unread); reset: SO_LINGER 0 then close (RST); half-close:
        shutdown of the sending side, the caller still reads."""
        if self.closed:
            return
        if how == "reset":
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        if how == "half-close":
            try:
                self.sock.shutdown(socket.SHUT_WR)
            except OSError:
                pass
            return
        self.sock.close()
        self.closed = True


def spin_problem(caller, pid, windows=6, share=SPIN_SHARE):
    """The caller says nothing (and reads or not, as it is set); the door's own
    CPU time is measured over 1 s windows. Fine as soon as a window is under
    `share` of a core; a spin when three windows in a row are over it while
    the door takes no input and sends (almost) nothing. A door still working
    through earlier input is neither. Returns a problem or None."""
    quiet_and_busy = 0
    shares = []
    for _ in range(windows):
        try:
            c0, t0, u0 = cpu_seconds(pid), time.time(), unread_by_door(caller.sock)
            out = caller.pump(1.0)
            c1, t1, u1 = cpu_seconds(pid), time.time(), unread_by_door(caller.sock)
        except (OSError, ValueError, IndexError):
            return None  # the door has ended
        used = (c1 - c0) / max(t1 - t0, 0.001)
        shares.append(used)
        if used < share:
            return None
        quiet = u0 == u1 and out < 4096
        quiet_and_busy = quiet_and_busy + 1 if quiet else 0
        if quiet_and_busy >= 3:
            return (f"the door spins while the caller is silent: {', '.join(f'{s:.0%}' for s in shares)} "
                    f"of a core in 1 s windows, no input taken, {out} bytes sent in the last")
    return None


# --- what the monkey throws ---------------------------------------------------------------

KEYS = [b"x", b"\r", b" ", b"f\r", b"d\r", b"u\r", b"c\r", b"z\r", b"y", b"n", b"c", b"r", b"N\r",
        b"game.zip\r", b"sampler.bin\r", b"new.zip\r", b"zz.zip\r", b"..\\users\r", b"\r\n", b"\r\0"]
CONTROL = [b"\x03", b"\x0b", b"\x18", b"\x1b", b"\x00", b"\x08", b"\x7f", b"\x04", b"\x1a", b"\x11", b"\x13"]
OPTIONS = [BINARY, ECHO, SGA, 5, TTYPE, NAWS, TSPEED, 33, LINEMODE, 36, NEW_ENVIRON, 69, 70,
           COMPRESS1, COMPRESS2, 91, 200, 201, 254, 255]
_BOMB = None


def zlib_bomb():
    """A small deflate stream that inflates to 64 MB of zero bytes."""
    global _BOMB
    if _BOMB is None:
        z = zlib.compressobj(9)
        chunk = bytes(1 << 20)
        _BOMB = b"".join(z.compress(chunk) for _ in range(64)) + z.flush()
    return _BOMB


def telnet_escape(data):
    return data.replace(b"\xff", b"\xff\xff")


def negotiation(rng):
    return bytes([IAC, rng.choice((WILL, WONT, DO, DONT)),
                  rng.choice(OPTIONS) if rng.random() < 0.7 else rng.randrange(256)])


def bare_command(rng):
    return bytes([IAC, rng.choice((NOP, DM, BRK, IP, AO, AYT, EC, EL, GA, 239, rng.randrange(256)))])


def truncated_command(rng):
    opt = rng.choice(OPTIONS)
    return rng.choice([
        bytes([IAC]),
        bytes([IAC, rng.choice((WILL, WONT, DO, DONT))]),
        bytes([IAC, SB]),
        bytes([IAC, SB, opt]) + rng.randbytes(rng.randrange(0, 64)),
        bytes([IAC, SB, opt]) + telnet_escape(rng.randbytes(rng.randrange(0, 64))) + bytes([IAC]),
        bytes([IAC, SE]),
    ])


def subnegotiation(rng):
    opt = rng.choice([COMPRESS2, COMPRESS1, TTYPE, NAWS, NEW_ENVIRON, TSPEED, LINEMODE, 36, 70, 201, 69,
                      rng.randrange(256)])
    payload = rng.choice([
        b"",
        b"\x00ANSI",  # TTYPE IS
        struct.pack(">HH", rng.randrange(65536), rng.randrange(65536)),  # NAWS
        b"\x00\x00USER\x01mary\x03SHELL\x01/bin/sh",  # NEW-ENVIRON IS
        rng.randbytes(rng.randrange(1, 200)),
        rng.randbytes(rng.randrange(1000, 40000)),  # beyond any sensible subnegotiation buffer
    ])
    sb = bytes([IAC, SB, opt]) + telnet_escape(payload) + bytes([IAC, SE])
    if opt == COMPRESS2 and rng.random() < 0.5:
        # What a compressing peer would send next: a deflate stream.
        sb += rng.choice([zlib.compress(rng.choice(KEYS) * 50), zlib_bomb(), rng.randbytes(256)])
    return sb


def ansi_sequence(rng):
    params = ";".join(str(rng.randrange(0, 1000)) for _ in range(rng.randrange(0, 6)))
    return rng.choice([
        f"\x1b[{params}{rng.choice('ABCDHJKmnRsuhlcfr~')}".encode(),
        b"\x1b[6n", b"\x1b[25;80R", b"\x1b[?1;2c", b"\x1b[A", b"\x1b[B", b"\x1bOP", b"\x1bOS",
        b"\x1b[" + b"9" * rng.randrange(100, 5000) + b"m",
        b"\x1b[" + b";" * rng.randrange(10, 2000) + b"H",
        b"\x1b", b"\x1b[", b"\x1b[?",
        b"\x1b]0;" + rng.randbytes(40) + b"\x07", b"\x1bP" + rng.randbytes(60) + b"\x1b\\",
    ])


def long_line(rng):
    n = rng.randrange(200, 20000)
    text = bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123456789 .,-_\\") for _ in range(n))
    return text + (b"\r" if rng.random() < 0.7 else b"")


def burst(rng):
    kind = rng.choice(["random", "keys", "letters", "iac"])
    size = 1 << 20
    if kind == "random":
        return rng.randbytes(size)
    if kind == "keys":
        return (b"".join(rng.choice(KEYS) for _ in range(64)) * (size // 256))[:size]
    if kind == "letters":
        return bytes([rng.choice(b"zZxX\r ")]) * size
    return bytes([IAC, NOP]) * (size // 2)


class AdapterDoor:
    """The door run by yarvex-dropfile from the board's DOOR.SYS, the line
    form given to the adapter (which puts it in the door's command)."""

    def __init__(self, board, doorsys, line, extra, errfile, **popen):
        self.port = free_port()
        argv = [DROPFILE, "--doorsys", str(doorsys), "--node-dir", str(board / "bbs"),
                "--line", line.replace("PORT", str(self.port)), "--",
                YARVEX, "--drive", f"C={board}", "--console", "none", *extra]
        self.proc = subprocess.Popen(argv, cwd=board / "door", stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=errfile, start_new_session=True, **popen)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


# Keys an attached sysop may press: letters, Enter, chat, the time keys, the
# status pages, the shell (refused from a socket), now and then F8.
SYSOP_KEYS = [0x1E61, 0x1F73, 0x1C0D, 0x3920, 0x4400, 0x4800, 0x5000, 0x4700, 0x4F00, 0x5100, 0x3F00, 0x011B,
              0x2D00, 0x4200]


def attach_message(kind, payload=b""):
    return bytes([kind, len(payload) & 0xFF, len(payload) >> 8]) + payload


class SysopClient:
    def __init__(self, sock, kind, reading=True):
        self.sock, self.kind, self.reading = sock, kind, reading
        self.attached = kind == "attach"
        self.pending = bytearray()  # from the node, not yet a whole message
        self.types = []  # the types of the last messages that came
        self.ended = self.refused = False
        self.closed = False
        self.misbehaved = False  # sent what the node drops a client for

    def take(self, data):
        self.pending += data
        at = 0
        while at + 3 <= len(self.pending):
            n = self.pending[at + 1] | self.pending[at + 2] << 8
            if at + 3 + n > len(self.pending):
                break
            kind = self.pending[at]
            self.ended = self.ended or kind == 4
            self.refused = self.refused or kind == 7
            self.types = (self.types + [kind])[-8:]
            at += 3 + n
        del self.pending[:at]


class MonkeySysop:
    """Clients on a node's sysop socket, thrown at it by the session's
    random generator while the call goes on (fewer than the node's sixteen,
    since one it has not yet seen go may still count)."""

    MAX = 12

    def __init__(self, path, rng, note):
        self.path, self.rng, self.note = path, rng, note
        self.clients = []

    def _connect(self, kind):
        live = [c for c in self.clients if not c.closed]
        if len(live) >= self.MAX:
            return None
        s = socket.socket(socket.AF_UNIX)
        s.settimeout(1.0)
        try:
            s.connect(str(self.path))
        except OSError as e:
            s.close()
            self.note(f"sysop: no connection ({e})")
            return None
        s.setblocking(False)
        c = SysopClient(s, kind)
        self.clients.append(c)
        return c

    def _send(self, c, data):
        try:
            sent = c.sock.send(data)
        except (BlockingIOError, OSError):
            sent = 0
        if sent < len(data):
            c.misbehaved = True  # a message cut short: what follows would be garbage

    def act(self):
        rng = self.rng
        live = [c for c in self.clients if not c.closed]
        attached = [c for c in live if c.attached and not c.misbehaved]
        what = rng.choices(["attach", "query", "half", "silent", "garbage", "too long", "key", "keys", "detach",
                            "stop reading", "close", "reset"],
                           weights=[4, 2, 2, 1, 2, 1, 6, 1, 1, 1, 2, 1])[0]
        if what in ("key", "keys", "detach") and not attached:
            what = "attach"
        if what in ("garbage", "too long", "stop reading", "close", "reset") and not live:
            what = "silent"
        if what in ("attach", "query", "half", "silent"):
            c = self._connect(what)
            if c is None:
                return
            if what == "attach":
                self._send(c, attach_message(0x41, b"\x00"))
            elif what == "query":
                self._send(c, attach_message(0x41, b"\x01"))
            elif what == "half":
                self._send(c, b"\x41\x01"[:rng.randrange(1, 3)])
            self.note(f"sysop: {what}")
            return
        if what in ("key", "keys"):
            c = rng.choice(attached)
            n = 1 if what == "key" else rng.randrange(20, 2000)
            word = rng.choice(SYSOP_KEYS)
            payload = attach_message(0x42, bytes([word & 0xFF, word >> 8, 4 if (word & 0xFF) and word < 0x2000 else 0]))
            self._send(c, payload * n)
            self.note(f"sysop: {n} x key {word:04X}")
            return
        if what == "detach":
            c = rng.choice(attached)
            self._send(c, attach_message(0x43))
            c.attached = False
            self.note("sysop: detach")
            return
        c = rng.choice(live)
        if what == "garbage":
            self._send(c, rng.randbytes(rng.randrange(1, 64)))
            c.misbehaved = True
        elif what == "too long":
            self._send(c, b"\x42\xff\xff")
            c.misbehaved = True
        elif what == "stop reading":
            c.reading = False
        else:
            if what == "reset":
                c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            c.sock.close()
            c.closed = True
            c.attached = False  # gone: nothing to be told
        self.note(f"sysop: {what}")

    def pump(self):
        """Reads what has come for the clients that read."""
        for c in self.clients:
            if c.closed or not c.reading:
                continue
            try:
                while True:
                    data = c.sock.recv(1 << 16)
                    if not data:
                        c.closed = True
                        c.sock.close()
                        break
                    c.take(data)
            except BlockingIOError:
                pass
            except OSError:
                c.closed = True
                c.sock.close()

    def problems(self, door_ended_by_itself):
        """Once the door has ended."""
        problems = []
        if os.path.exists(self.path):
            problems.append(f"the sysop's socket {self.path} is still there")
        deadline = time.time() + 1.0
        while time.time() < deadline and any(not c.closed and c.reading for c in self.clients):
            self.pump()
            time.sleep(0.02)
        for c in self.clients:
            if door_ended_by_itself and c.attached and c.reading and not c.misbehaved and c.kind == "attach":
                if c.types and not c.ended and not c.refused:
                    problems.append(f"an attached sysop was not told the node ended (last messages {c.types})")
        return problems

    def close(self):
        for c in self.clients:
            if not c.closed:
                c.sock.close()
                c.closed = True


def log_end(path):
    """The last end: line of a sysop's log, or None."""
    try:
        lines = [line for line in path.read_text(errors="replace").splitlines() if " end: " in line]
    except OSError:
        return None
    return lines[-1] if lines else None


class Monkey:
    """One call: a door started on `board`, a caller throwing things at it
    until `seconds` have passed or the door has gone, silence, a hang-up."""

    def __init__(self, board, raw, seed, seconds, workdir):
        self.board = board
        self.raw = raw
        self.seed = seed
        self.rng = random.Random(seed)
        self.seconds = seconds
        self.workdir = workdir
        self.actions = []  # what was done, for the report
        self.summary = f"call {seed}: no call"
        rng = self.rng
        self.charset = rng.choices(["", ",charset=auto", ",charset=utf8"], weights=[6, 3, 1])[0]
        self.sysop = rng.random() < 0.4
        self.adapter = rng.random() < 0.2
        # The board's SIGHUP or SIGTERM, at a moment of the first second
        # (most often on a call that asks the terminal), or at the end.
        early = 0.35 if self.charset == ",charset=auto" else 0.08
        self.signal_at = rng.uniform(0.0, 1.0) if rng.random() < early else None
        self.signal = rng.choice([signal.SIGHUP, signal.SIGTERM])
        self.signal_last = self.signal_at is None and rng.random() < 0.25
        # The trace, now and then: to a file, or to a FIFO whose reader
        # stopped reading long ago (the door never waits on it). And, on a
        # node with no sysop's socket, an open-file limit just above what a
        # call needs.
        self.trace = rng.choices([None, "file", "stalled FIFO"], weights=[6, 1, 2])[0]
        self.nofile = rng.choice([16, 24]) if not self.sysop and rng.random() < 0.15 else None

    def note(self, what):
        self.actions.append(f"{time.time() - self.t0:6.2f} {what}")

    def shape(self):
        parts = ["raw" if self.raw else "telnet", self.charset.lstrip(",") or "cp437"]
        if self.sysop:
            parts.append("sysop socket")
        if self.adapter:
            parts.append("adapter")
        if self.trace:
            parts.append(f"trace to a {self.trace}")
        if self.nofile:
            parts.append(f"ulimit -n {self.nofile}")
        if self.signal_at is not None:
            parts.append(f"{self.signal.name} at {self.signal_at:.2f} s")
        elif self.signal_last:
            parts.append(f"{self.signal.name} at the end")
        return ", ".join(parts)

    def problem(self, text):
        return (f"[{self.shape()} line, session seed {self.seed}] {text}\n"
                f"    last actions:\n      " + "\n      ".join(self.actions[-15:]))

    def throw(self, c, rng):
        """One random action."""
        telnet = not self.raw
        choice = rng.choices(
            ["keys", "walk", "quit", "random", "negotiation", "command", "truncated", "subneg", "ansi", "control",
             "long", "burst", "neg-flood", "pause", "reading", "sysop"],
            weights=[25, 15, 0.5, 8, 6, 3, 3, 5, 6, 6, 3, 1.5, 1.5 if telnet else 0, 12, 3,
                     10 if self.sysops else 0])[0]
        if self.sysops:
            self.sysops.pump()
        if choice == "sysop":
            self.sysops.act()
            return
        if choice == "walk":
            # As a caller would: a key, then a look at what came back.
            key = rng.choice(KEYS)
            c.push(key, 1.0)
            was, c.reading = c.reading, True
            before = c.received
            deadline = time.time() + 1.0
            while c.received == before and time.time() < deadline and not c.closed:
                c.pump(0.05)
            c.pump(0.05)
            c.reading = was
            self.note(f"walk {key!r}: {c.received - before} bytes back")
            return
        if choice == "keys":
            data = b"".join(rng.choice(KEYS) for _ in range(rng.randrange(1, 4)))
        elif choice == "quit":
            data = b"\rq\r"
        elif choice == "random":
            data = rng.randbytes(rng.randrange(1, 4096))
        elif choice == "negotiation":
            data = b"".join(negotiation(rng) for _ in range(rng.randrange(1, 20)))
        elif choice == "command":
            data = b"".join(bare_command(rng) for _ in range(rng.randrange(1, 8)))
        elif choice == "truncated":
            data = truncated_command(rng)
        elif choice == "subneg":
            data = subnegotiation(rng)
        elif choice == "ansi":
            data = ansi_sequence(rng)
        elif choice == "control":
            data = b"".join(rng.choice(CONTROL) for _ in range(rng.randrange(1, 6)))
        elif choice == "long":
            data = long_line(rng)
        elif choice == "burst":
            data = burst(rng)
        elif choice == "neg-flood":
            data = bytes([IAC, DO, rng.choice((99, 200, ECHO, TTYPE))]) * rng.randrange(10000, 300000)
            was, c.reading = c.reading, False
            sent = c.push(data, 2.0)
            c.reading = was
            self.note(f"neg-flood {sent}/{len(data)} bytes, unread")
            return
        elif choice == "pause":
            seconds = rng.uniform(0.0, 0.4)
            self.note(f"pause {seconds:.2f}s")
            c.pump(seconds)
            return
        else:
            c.reading = not c.reading if rng.random() < 0.5 else True
            self.note(f"reading {'on' if c.reading else 'off'}")
            return
        sent = c.push(data, 3.0)
        self.note(f"{choice} {sent}/{len(data)} bytes {bytes(data[:24])!r}")

    def run(self):
        """Returns the problems found ([] for a sound call)."""
        self.t0 = time.time()
        errpath = self.workdir / f"door-{self.seed}.err"
        logpath = self.workdir / f"door-{self.seed}.log"
        sockpath = self.workdir / f"node-{self.seed}.sock"
        problems = []
        extra = ["--log", str(logpath)] + (["--sysop-socket", str(sockpath)] if self.sysop else [])
        tracepath = self.workdir / f"door-{self.seed}.trace"
        reader = stalled_fifo(tracepath) if self.trace == "stalled FIFO" else None
        if self.trace:
            extra += ["--trace", str(tracepath)]
        limit = self.nofile

        def limits():
            if limit:
                resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

        with open(errpath, "wb") as err:
            if self.adapter:
                kind = "tcp-listen-raw" if self.raw else "tcp-listen"
                door = AdapterDoor(self.board, self.workdir / "door.sys", f"{kind}:127.0.0.1:PORT{self.charset}",
                                   extra, err, preexec_fn=limits)
            else:
                door = start_door(self.board, raw=self.raw, errfile=err, extra=extra, line_options=self.charset,
                                  preexec_fn=limits)
        try:
            return self.call(door, errpath, logpath, sockpath, problems)
        finally:
            if reader is not None:
                os.close(reader)
            if tracepath.exists():
                tracepath.unlink()

    def call(self, door, errpath, logpath, sockpath, problems):
        rng = self.rng
        try:
            sock = connect(door)
        except OSError as e:
            door.kill()
            return [self.problem(f"no connection: {e}; stderr: {errpath.read_text(errors='replace')[-2000:]}")]
        c = MonkeyCaller(sock, telnet=not self.raw, polite=rng.random() < 0.7)
        self.note(f"connected, {'polite' if c.polite else 'rude'}; {self.shape()}")
        pid = door.proc.pid
        self.sysops = MonkeySysop(sockpath, rng, self.note) if self.sysop else None
        ended, what = False, "the end of the call"
        signalled = None
        try:
            if self.signal_at is not None:
                # The board's signal at a moment of the first second, whatever
                # the door is doing then (asking the terminal, most often).
                until = time.time() + self.signal_at
                while time.time() < until and not c.closed:
                    if rng.random() < 0.5:
                        c.push(rng.choice(KEYS + [b"\x1b[25;80R", "é".encode(), rng.randbytes(8)]), 0.05)
                    c.pump(min(0.05, max(0.0, until - time.time())))
                if door.proc.poll() is None:
                    os.kill(pid, self.signal)
                    signalled = self.signal
                    self.note(f"{self.signal.name}")
                    what = f"the {self.signal.name} in the first second"
                    self.seconds = 0
            if signalled is None and rng.random() < 0.6:
                # Before the door has said anything.
                first = rng.choice([lambda: rng.randbytes(rng.randrange(1, 400)),
                                    lambda: b"".join(rng.choice(KEYS) for _ in range(rng.randrange(20, 200))),
                                    lambda: b"".join(negotiation(rng) for _ in range(50)),
                                    lambda: subnegotiation(rng), lambda: burst(rng)])()
                sent = c.push(first, 3.0)
                self.note(f"at connect {sent}/{len(first)} bytes {bytes(first[:24])!r}")
            until = self.t0 + self.seconds
            while signalled is None and time.time() < until and not c.closed:
                self.throw(c, rng)
                if rng.random() < 0.1:
                    p = rss_problem(pid)
                    if p:
                        problems.append(self.problem(p))
                        break
            if signalled is None and not c.closed:
                # The caller goes silent.
                c.reading = rng.random() < 0.8
                self.note(f"silent, reading {'on' if c.reading else 'off'}")
                p = spin_problem(c, pid) or rss_problem(pid)
                if p:
                    problems.append(self.problem(p))
            if signalled is not None:
                pass
            elif c.closed:
                what = "the door closing the line"
                self.note("the door closed the line")
            elif self.signal_last and door.proc.poll() is None:
                os.kill(pid, self.signal)
                signalled = self.signal
                what = f"the {self.signal.name}"
                self.note(f"{self.signal.name}")
            else:
                how = rng.choice(["close", "close", "reset", "half-close"])
                if how != "reset" and unread_by_door(c.sock) > 0:
                    # A hang-up comes after what the caller typed: let the door read it first.
                    c.reading = True
                    deadline = time.time() + 10
                    while unread_by_door(c.sock) > 0 and time.time() < deadline and not c.closed:
                        c.pump(0.05)
                    if unread_by_door(c.sock) > 0:
                        how = "reset"
                self.note(f"hang-up: {how}")
                what = f"the hang-up ({how})"
                c.hang_up(how)
            def reader():
                if self.sysops:
                    self.sysops.pump()
                if not c.closed:
                    c.pump(0.02)
                else:
                    time.sleep(0.02)

            ended = wait_exit(door.proc, HANGUP_LIMIT, reader)
            if not ended:
                door.kill()
            door.proc.wait()
            self.note(f"door ended, status {door.proc.returncode}")
        finally:
            if not c.closed:
                c.hang_up("reset")
            door.kill()
        problems += [self.problem(p) for p in
                     end_problems(door, errpath.read_text(errors="replace"), ended=ended, what=what)]
        if ended:
            last = log_end(logpath)
            if last is None:
                problems.append(self.problem("no end: line in the sysop's log"))
            elif signalled is not None and signalled.name not in last and "carrier lost" not in last:
                problems.append(self.problem(f"signalled with {signalled.name}, the log ends: {last}"))
        if self.sysops:
            problems += [self.problem(p) for p in self.sysops.problems(ended)]
            self.sysops.close()
        if self.adapter:
            bbs = self.board / "bbs"
            temps = [p.name for p in bbs.iterdir() if p.name.startswith(".yarvex-dropfile")]
            if temps:
                problems.append(self.problem(f"the adapter left {temps}"))
        if not problems:
            errpath.unlink()
            if logpath.exists():
                logpath.unlink()
        self.summary = (f"call {self.seed}: {time.time() - self.t0:.1f} s, {len(self.actions)} actions, "
                        f"{c.received} bytes from the door, ended by {what}")
        return problems


def caught(pid, sig):
    """True once process `pid` catches `sig` (SigCgt in /proc)."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("SigCgt:"):
                    return bool(int(line.split()[1], 16) & (1 << (int(sig) - 1)))
    except OSError:
        pass
    return False


def stdio_call(board, workdir, seed):
    """The door on its standard input and output, a pty, charset=auto: the
    terminal asked and given something or nothing back; the board's SIGHUP
    or SIGTERM (or the terminal gone) at a random moment of the first
    second from the moment the door can take it. Returns (what, problems)."""
    import pty
    import termios
    rng = random.Random(seed)
    how = rng.choice(["SIGHUP", "SIGTERM", "SIGHUP", "SIGTERM", "close"])
    at = rng.uniform(0.0, 1.2)
    answer = rng.choice([None, None, b"\x1b[1;3R", b"\x1b[1;2R", "é".encode(), b"\x1b[1;", rng.randbytes(6)])
    what = f"stdio call {seed}: {how} at {at:.2f} s" + (f", the terminal sends {answer!r}" if answer else "")
    log, errpath = workdir / f"stdio-{seed}.log", workdir / f"stdio-{seed}.err"
    master, slave = pty.openpty()
    before = termios.tcgetattr(slave)
    problems = []
    with open(errpath, "wb") as err:
        proc = subprocess.Popen([YARVEX, "--drive", f"C={board}", "--com1", "stdio,charset=auto", "--log", str(log)],
                                cwd=board / "door", stdin=slave, stdout=slave, stderr=err, start_new_session=True)
    master_open = True
    ended = False

    class Proc:
        pass

    door = Proc()
    door.proc = proc
    try:
        # The moments count from when the door can take the signal, or asks
        # the terminal, whichever comes first: it asks only once it can.
        deadline = time.time() + 10
        asked = b""
        while not caught(proc.pid, signal.SIGHUP) and time.time() < deadline and proc.poll() is None:
            r, _, _ = select.select([master], [], [], 0.001)
            if r:
                asked += os.read(master, 65536)
                if b"\x1b[6n" in asked:
                    break
        until = time.time() + at
        answered = answer is None
        if not answered and b"\x1b[6n" in asked:
            os.write(master, answer)
            answered = True
        while time.time() < until:
            r, _, _ = select.select([master], [], [], max(0.0, min(0.02, until - time.time())))
            if r:
                try:
                    got = os.read(master, 65536)
                except OSError:
                    got = b""
                if not answered and b"\x1b[6n" in got:
                    os.write(master, answer)
                    answered = True
        if how == "close":
            os.close(master)
            master_open = False
        elif proc.poll() is None:
            os.kill(proc.pid, getattr(signal, how))

        def reader():
            if master_open:
                r, _, _ = select.select([master], [], [], 0.02)
                if r:
                    try:
                        os.read(master, 65536)
                    except OSError:
                        time.sleep(0.01)
            else:
                time.sleep(0.02)

        ended = wait_exit(proc, HANGUP_LIMIT, reader)
        if ended and master_open and termios.tcgetattr(slave) != before:
            problems.append("the pty was not given back in its own modes")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        if master_open:
            os.close(master)
        os.close(slave)
    problems[:0] = end_problems(door, errpath.read_text(errors="replace"), ended=ended, what=how)
    if ended:
        last = log_end(log)
        if last is None:
            problems.append("no end: line in the sysop's log")
        elif how != "close" and how not in last and "quit" not in last:
            problems.append(f"signalled with {how}, the log ends: {last}")
    if not problems:
        for p in (log, errpath):
            if p.exists():
                p.unlink()
    return what, [f"[{what}, session seed {seed}] {p}" for p in problems]


def run_monkey(line, seconds, seed, workdir, log=print, session_seed=None, verbose=False):
    """Calls the door on a `line` ("telnet" or "raw"; "stdio": a pty, only
    the first second, signalled) again and again for `seconds`; returns
    (sessions, problems)."""
    workdir = pathlib.Path(workdir)
    if line == "stdio":
        board = make_board(workdir / "board-stdio", "node")
        master = random.Random(seed)
        deadline = time.time() + seconds
        sessions, problems = 0, []
        while True:
            what, found = stdio_call(board, workdir, session_seed if session_seed is not None else
                                     master.randrange(1 << 32))
            sessions += 1
            if verbose:
                log(what)
            for p in found:
                log(p)
            problems += found
            if session_seed is not None or time.time() >= deadline or len(problems) >= 20:
                break
        log(f"monkey: stdio line: {sessions} calls signalled in their first second")
        return sessions, problems
    board = make_board(workdir / f"board-{line}", "node")
    shutil.copyfile(board / "bbs" / "DOOR.SYS", workdir / "door.sys")  # what the board writes, for the adapter
    master = random.Random(seed)
    deadline = time.time() + seconds
    sessions = 0
    problems = []
    shapes = {"detected": 0, "UTF-8": 0, "a sysop's socket": 0, "the adapter": 0, "a signal in the first second": 0,
              "a signal at the end": 0, "a trace to a file": 0, "a trace to a stalled FIFO": 0,
              "a low open-file limit": 0}
    while True:
        this_seed = session_seed if session_seed is not None else master.randrange(1 << 32)
        left = deadline - time.time()
        length = min(master.uniform(1.0, 6.0), max(left, 0.5))
        monkey = Monkey(board, line == "raw", this_seed, length, workdir)
        found = monkey.run()
        sessions += 1
        for name, drawn in (("detected", monkey.charset == ",charset=auto"), ("UTF-8", monkey.charset == ",charset=utf8"),
                            ("a sysop's socket", monkey.sysop), ("the adapter", monkey.adapter),
                            ("a signal in the first second", monkey.signal_at is not None),
                            ("a signal at the end", monkey.signal_last),
                            ("a trace to a file", monkey.trace == "file"),
                            ("a trace to a stalled FIFO", monkey.trace == "stalled FIFO"),
                            ("a low open-file limit", monkey.nofile is not None)):
            shapes[name] += bool(drawn)
        if verbose:
            log(f"{line}: {monkey.summary}\n      " + "\n      ".join(monkey.actions))
        for p in found:
            log(p)
        problems += found
        if session_seed is not None or time.time() >= deadline or len(problems) >= 20:
            break
    log(f"monkey: {line} line: {sessions} calls, of them " + ", ".join(f"{n} {k}" for k, n in shapes.items()))
    return sessions, problems


def main():
    parser = argparse.ArgumentParser(description="Throws a monkey caller at the door.")
    parser.add_argument("--seconds", type=float, default=60.0, help="for each line kind (default 60)")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--session-seed", type=int, default=None, help="replays one call")
    parser.add_argument("--verbose", action="store_true", help="every call's actions")
    parser.add_argument("--line", choices=["telnet", "raw", "stdio", "all"], default="all",
                        help="stdio: a pty with charset=auto, signalled in the first second (default: all three)")
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.randrange(1 << 32)
    lines = ["telnet", "raw", "stdio"] if args.line == "all" else [args.line]
    print(f"monkey: {YARVEX}, seed {seed}, {args.seconds:g} s per line ({', '.join(lines)})", flush=True)
    results = {}
    lock = threading.Lock()

    def log(text):
        with lock:
            print(text, flush=True)

    with tempfile.TemporaryDirectory(prefix="yx-monkey-") as tmp:
        threads = []
        for i, line in enumerate(lines):
            def one(line=line, i=i):
                results[line] = run_monkey(line, args.seconds, seed + i, pathlib.Path(tmp), log,
                                            args.session_seed, args.verbose)
            t = threading.Thread(target=one)
            t.start()
            threads.append(t)
        for t in threads:
            t.join()
    failed = False
    for line, (sessions, problems) in results.items():
        print(f"monkey: {line} line: {sessions} calls, {len(problems)} problems")
        failed = failed or bool(problems)
    print(f"monkey: seed {seed}: {'FAILED' if failed else 'ok'}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
