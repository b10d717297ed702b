"""A monkey caller for the door's line, and the checks a hostile call is held to.

The monkey connects to the real door on a tcp-listen (telnet) or
tcp-listen-raw line and throws at it, from the moment of connect: random
bytes, telnet commands well-formed and cut short, unsolicited
subnegotiations (COMPRESS2 among them), ANSI escape sequences, the abort and
break keys, long lines, 1 MB bursts, floods of negotiation it never reads the
answers to, and now and then the keys that lead somewhere (menu commands,
file names). It reads the door's output, or leaves it unread for a while.
Every call ends with the caller going silent (the door must not spin) and a
hang-up (close, reset or half-close); the door is started again whenever it
has ended.

What every call is held to (`end_problems`, `spin_problem`, `rss_problem`):
exit status 0, no sanitizer report on standard error, the door's own CPU
time well under a core while the caller is silent, bounded resident memory,
the door gone soon after the hang-up, and no process of its group left.

Every run prints its seed; a session's own seed is in each problem it
reports, so `monkey.py --session-seed N` replays its bytes (the door's timing
is the host's own).

    /usr/bin/python3 tests/e2e/monkey.py [--seconds N] [--seed S] [--line telnet|raw|both]
"""
import argparse
import os
import pathlib
import random
import re
import select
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
from caller import BINARY, DO, DONT, ECHO, IAC, SB, SE, SGA, WILL, WONT, Caller  # noqa: E402
from conftest import YARVEX, Door, free_port, make_board  # noqa: E402

COMPRESS1, COMPRESS2 = 85, 86
TTYPE, NAWS, TSPEED, LINEMODE, NEW_ENVIRON = 24, 31, 32, 34, 39
NOP, DM, BRK, IP, AO, AYT, EC, EL, GA = 241, 242, 243, 244, 245, 246, 247, 248, 249

CLK_TCK = os.sysconf("SC_CLK_TCK")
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


def cpu_seconds(pid):
    """User and system time the process has used so far (its own, not its children's)."""
    fields = _stat_fields(pid)
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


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
        rss = rss_kb(pid)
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

    def note(self, what):
        self.actions.append(f"{time.time() - self.t0:6.2f} {what}")

    def problem(self, text):
        return (f"[{'raw' if self.raw else 'telnet'} line, session seed {self.seed}] {text}\n"
                f"    last actions:\n      " + "\n      ".join(self.actions[-15:]))

    def throw(self, c, rng):
        """One random action."""
        telnet = not self.raw
        choice = rng.choices(
            ["keys", "walk", "quit", "random", "negotiation", "command", "truncated", "subneg", "ansi", "control",
             "long", "burst", "neg-flood", "pause", "reading"],
            weights=[25, 15, 0.5, 8, 6, 3, 3, 5, 6, 6, 3, 1.5, 1.5 if telnet else 0, 12, 3])[0]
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
        rng = self.rng
        errpath = self.workdir / f"door-{self.seed}.err"
        problems = []
        with open(errpath, "wb") as err:
            door = start_door(self.board, raw=self.raw, errfile=err)
        try:
            sock = connect(door)
        except OSError as e:
            door.kill()
            return [self.problem(f"no connection: {e}; stderr: {errpath.read_text(errors='replace')[-2000:]}")]
        c = MonkeyCaller(sock, telnet=not self.raw, polite=rng.random() < 0.7)
        self.note(f"connected, {'polite' if c.polite else 'rude'}")
        pid = door.proc.pid
        ended, what = False, "the end of the call"
        try:
            if rng.random() < 0.6:
                # Before the door has said anything.
                first = rng.choice([lambda: rng.randbytes(rng.randrange(1, 400)),
                                    lambda: b"".join(rng.choice(KEYS) for _ in range(rng.randrange(20, 200))),
                                    lambda: b"".join(negotiation(rng) for _ in range(50)),
                                    lambda: subnegotiation(rng), lambda: burst(rng)])()
                sent = c.push(first, 3.0)
                self.note(f"at connect {sent}/{len(first)} bytes {bytes(first[:24])!r}")
            until = self.t0 + self.seconds
            while time.time() < until and not c.closed:
                self.throw(c, rng)
                if rng.random() < 0.1:
                    p = rss_problem(pid)
                    if p:
                        problems.append(self.problem(p))
                        break
            if not c.closed:
                # The caller goes silent.
                c.reading = rng.random() < 0.8
                self.note(f"silent, reading {'on' if c.reading else 'off'}")
                p = spin_problem(c, pid) or rss_problem(pid)
                if p:
                    problems.append(self.problem(p))
            if c.closed:
                what = "the door closing the line"
                self.note("the door closed the line")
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
            reader = (lambda: c.pump(0.02)) if not c.closed else None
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
        if not problems:
            errpath.unlink()
        self.summary = (f"call {self.seed}: {time.time() - self.t0:.1f} s, {len(self.actions)} actions, "
                        f"{c.received} bytes from the door, ended by {what}")
        return problems


def run_monkey(line, seconds, seed, workdir, log=print, session_seed=None, verbose=False):
    """Calls the door on a `line` ("telnet" or "raw") again and again for
    `seconds`; returns (sessions, problems)."""
    workdir = pathlib.Path(workdir)
    board = make_board(workdir / f"board-{line}", "node")
    master = random.Random(seed)
    deadline = time.time() + seconds
    sessions = 0
    problems = []
    while True:
        this_seed = session_seed if session_seed is not None else master.randrange(1 << 32)
        left = deadline - time.time()
        length = min(master.uniform(1.0, 6.0), max(left, 0.5))
        monkey = Monkey(board, line == "raw", this_seed, length, workdir)
        found = monkey.run()
        sessions += 1
        if verbose:
            log(f"{line}: {monkey.summary}\n      " + "\n      ".join(monkey.actions))
        for p in found:
            log(p)
        problems += found
        if session_seed is not None or time.time() >= deadline or len(problems) >= 20:
            break
    return sessions, problems


def main():
    parser = argparse.ArgumentParser(description="Throws a monkey caller at the door.")
    parser.add_argument("--seconds", type=float, default=60.0, help="for each line kind (default 60)")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--session-seed", type=int, default=None, help="replays one call")
    parser.add_argument("--verbose", action="store_true", help="every call's actions")
    parser.add_argument("--line", choices=["telnet", "raw", "both"], default="both")
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.randrange(1 << 32)
    lines = ["telnet", "raw"] if args.line == "both" else [args.line]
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
