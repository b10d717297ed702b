"""Hang-ups by every route at every stage of a call.

Routes: the caller closes its socket, or resets it (SO_LINGER 0); SIGHUP to
the door, or to its process group (the door leads its own); SIGTERM. Stages:
the first prompt (the sample board has no entry check), a More prompt, a long
display, the menu, a download and an upload in the middle of a big file (real
rz and sz on the caller's side), and the sysop's chat (in tmux, the local
console being a real terminal). Then the other surfaces: an upload on each
raw line (where rz and the batch file have the caller's socket itself) and
into a full files area; the first second of a charset=auto call, on TCP and
on a stdio pty, at moments from the connection or the door's question to
the terminal; a listening node before its caller; the menu with a client
on the sysop's socket (attached, half-greeted, silent, not reading, beside
a malformed one, or `yarvex --attach` itself); a door the drop-file adapter
runs, from the adapter's first moment on.

Each case: the door ends soon, with status 0, no sanitizer report, no process
of its own left (the protocol programs and their shell included), nothing of
a cut-off upload left in the files area, "Lost Carrier!" on the local screen
when the line went or the door was hung up on, the sysop's log ending with
the route's reason, and for chat and a stdio pty the terminal given back in
its own modes; with a sysop's socket, the socket gone and an attached client
told the node ended; with the adapter, none of its files left and the
board's two files both written or neither (a signal that meets the adapter
before the door has its handlers may end it as that signal does).

The cases run side by side (each on its own board); each test reports one."""
import concurrent.futures
import os
import pty
import select
import shlex
import signal
import socket
import struct
import subprocess
import termios
import time
import traceback

import pytest

from caller import Caller
from conftest import YARVEX, free_port, have, make_board, wait_listening
from monkey import (
    HANGUP_LIMIT, connect, end_problems, leftovers, kill_processes, start_door, telnet_escape, unread_by_door,
    waiting_for_caller,
    wait_exit, SANITIZER_REPORT,
)
from test_node import ANYKEY, begin_transfer, to_menu

ROUTES = ["close", "reset", "hup", "hup-group", "term"]
STAGES = ["first prompt", "more prompt", "long display", "menu", "download", "upload", "chat"]
# The routes after which the door's local screen says the caller is gone.
LOST_CARRIER = {"close", "reset", "hup", "hup-group"}
END_LIMIT = HANGUP_LIMIT
DROPFILE = os.path.abspath(os.environ.get("YARVEX_DROPFILE")
                           or os.path.join(os.path.dirname(YARVEX), "yarvex-dropfile"))
BIG = 30 << 20
DISPLAY_LINE = b"%08d  A long display: the door is in the middle of it when the call ends.\r\n"


# --- the caller's side ------------------------------------------------------------------

def drain(sock):
    """Reads and drops what the door has sent; False once the line is closed."""
    try:
        while True:
            r, _, _ = select.select([sock], [], [], 0)
            if not r:
                return True
            if not sock.recv(1 << 20):
                return False
    except OSError:
        return False


class Transfer:
    """A transfer program on the caller's connection, as in Caller.transfer,
    pumped a step at a time. What the program sends is held back while
    `in_flight` bytes wait for the door to read them (a caller's line is no
    faster than the door), so that a hang-up is not queued behind megabytes."""

    def __init__(self, c, argv, cwd, in_flight=256 << 10):
        self.c = c
        self.argv = argv
        self.in_flight = in_flight
        self.proc = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, bufsize=0)
        self.to_program = bytearray(c.pending)
        c.pending.clear()
        self.to_door = bytearray()
        self.counts = {"from door": 0, "to door": 0}
        self.inp, self.out = self.proc.stdin.fileno(), self.proc.stdout.fileno()
        os.set_blocking(self.inp, False)
        self.may_send_at = 0.0
        self.line_open = True

    def step(self, timeout=0.01):
        """One round of pumping; False once the line or the program has ended."""
        c = self.c
        if not self.line_open or self.proc.poll() is not None:
            return False
        send_ok = bool(self.to_door) and time.time() >= self.may_send_at
        if send_ok and unread_by_door(c.sock) > self.in_flight:
            send_ok, self.may_send_at = False, time.time() + 0.01
        rd = [c.sock] + ([self.out] if len(self.to_door) < (1 << 20) else [])
        wr = ([self.inp] if self.to_program else []) + ([c.sock] if send_ok else [])
        r, w, _ = select.select(rd, wr, [], timeout)
        if c.sock in r:
            try:
                data = c.sock.recv(1 << 16)
            except OSError:
                data = b""
            if not data:
                self.line_open = False
                return False
            decoded = c._decode(data)
            self.counts["from door"] += len(decoded)
            self.to_program += decoded
        if self.out in r:
            data = os.read(self.out, 1 << 16)
            self.to_door += telnet_escape(data) if c.telnet else data
        if self.inp in w:
            try:
                del self.to_program[:os.write(self.inp, bytes(self.to_program[:1 << 16]))]
            except (BlockingIOError, BrokenPipeError):
                pass
        if c.sock in w:
            try:
                n = c.sock.send(bytes(self.to_door[:1 << 16]))
                self.counts["to door"] += n
                del self.to_door[:n]
            except BlockingIOError:
                pass
            except OSError:
                self.line_open = False
        return True

    def run_until(self, ready, timeout=60):
        deadline = time.time() + timeout
        while not ready(self.counts):
            if time.time() > deadline:
                raise AssertionError(f"the transfer never got there: {self.counts}")
            if not self.step():
                raise AssertionError(f"{self.argv[0]} or the line ended early (status {self.proc.poll()}): "
                                     f"{self.counts}")
        return self

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def hang_up(route, sock, pid):
    if route == "close":
        drain(sock)
        sock.close()
    elif route == "reset":
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.close()
    elif route == "hup":
        os.kill(pid, signal.SIGHUP)
    elif route == "hup-group":
        os.killpg(pid, signal.SIGHUP)  # the door leads its own group
    elif route == "term":
        os.kill(pid, signal.SIGTERM)


def held_back(sock, timeout=10):
    """Leaves the door's output unread until it stops coming (the caller's
    receive queue full, the door's output held back behind it)."""
    last, since = -1, time.time()
    deadline = time.time() + timeout
    while time.time() < deadline:
        n = waiting_for_caller(sock)
        if n != last:
            last, since = n, time.time()
        elif time.time() - since >= 0.2:
            return
        time.sleep(0.02)
    raise AssertionError("the door's output never stopped coming")


def scratch_of(files):
    return [p for p in files.iterdir() if p.name.startswith(".upload")]


def upload_under_way(files, at_least=256 << 10):
    for d in scratch_of(files):
        try:
            if any(p.stat().st_size >= at_least for p in d.iterdir()):
                return True
        except OSError:
            pass
    return False


# --- the cases --------------------------------------------------------------------------

def reach(stage, c, board, work, sources):
    """Walks the call to `stage`; returns the caller's transfer program, if any."""
    files = board / "files"
    if stage == "first prompt":
        c.read_until(ANYKEY)
    elif stage == "more prompt":
        to_menu(c)
        c.send("f\r")
        c.read_until(b"edisplay")
    elif stage == "long display":
        c.read_until(ANYKEY)
        c.send("x")
        c.read_until(DISPLAY_LINE % 3000, timeout=30)  # some 240 KB of 24 MB
        # Left unread from here: the door is held back in the middle of the display.
    elif stage == "menu":
        to_menu(c)
    elif stage == "download":
        to_menu(c)
        begin_transfer(c, "d", "z", "big.bin")
        got = work / "got"
        got.mkdir()
        program = Transfer(c, ["rz", "-b", "-q", "-y"], got).run_until(lambda n: n["from door"] >= (1 << 20))
        held_back(c.sock)  # a slow caller: sz waits for the door, the door for the caller
        return program
    elif stage == "upload":
        to_menu(c)
        begin_transfer(c, "u", "z", "new.bin")
        return Transfer(c, ["sz", "-b", "-q", str(sources["upload"])], work).run_until(
            lambda n: n["to door"] >= (1 << 20) and upload_under_way(files))
    elif stage == "upload, no room":
        # The area fills a quarter of a megabyte in: the call ends about when
        # rz finds out, before or while the caller is told.
        to_menu(c)
        begin_transfer(c, "u", "z", "new.bin")
        return Transfer(c, ["sz", "-b", "-q", str(sources["upload"])], work).run_until(
            lambda n: n["to door"] >= (192 << 10) and scratch_of(files))
    return None


def prepare(stage, work, sources):
    board = make_board(work / "board", "node")
    if stage == "long display":
        for name in ("news", "newsG"):
            (board / "door" / name).unlink()
            os.link(sources["display"], board / "door" / name)
    if stage == "download":
        os.link(sources["upload"], board / "files" / "big.bin")
    if stage == "upload, no room":
        files = board / "files"
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(files)],
                          capture_output=True).returncode != 0:
            raise NoRoomArea()
    return board


class NoRoomArea(Exception):
    """No small filesystem can be mounted here for the files area."""


def release(stage, board):
    if stage == "upload, no room":
        subprocess.run(["umount", "-l", str(board / "files")], capture_output=True)


class LineDoor:
    """The door on a line whose caller's end the test made (fd-raw, tcp-connect-raw)."""

    def __init__(self, proc):
        self.proc = proc

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def door32(handle):
    """A board's DOOR32.SYS for a telnet call on socket `handle` (the board did the telnet part)."""
    fields = [2, handle, 115200, "Mystic BBS 1.12", 7, "Alice Liddell", "alice", 110, 45, 1, 1]
    return "".join(f"{f}\r\n" for f in fields).encode("cp437")


def start_on(line, board, work, err, extra=()):
    """The door on `line` ("tcp-listen", "tcp-listen-raw", "tcp-connect-raw",
    "fd-raw", each with ",OPTIONS" as --com1 takes them; "adapter": run by
    yarvex-dropfile from a DOOR32.SYS naming an inherited socket), leading
    its own process group, its sysop's log in work/door.log: (door, the
    caller's socket)."""
    base, _, options = line.partition(",")
    options = "," + options if options else ""
    extra = ["--log", str(work / "door.log"), *extra]
    if base in ("tcp-listen", "tcp-listen-raw"):
        door = start_door(board, raw=base.endswith("-raw"), errfile=err, extra=extra, line_options=options)
        try:
            return door, connect(door)
        except OSError:
            door.kill()
            raise
    door_args = ["--drive", f"C={board}", "--console", "none", *extra]
    popen = dict(cwd=board / "door", stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
                 start_new_session=True)
    if base in ("fd-raw", "adapter"):
        door_end, caller_end = socket.socketpair()
        fd = door_end.fileno()
        if base == "adapter":
            for name in ("DOOR.SYS", "ZELBBS.CNF"):
                (board / "bbs" / name).unlink()  # the adapter writes them
            (work / "door32.sys").write_bytes(door32(fd))
            argv = [DROPFILE, "--door32", str(work / "door32.sys"), "--node-dir", str(board / "bbs"),
                    "--zelbbs", "--sysop", "SAM SYSOP", "--", YARVEX, *door_args]
        else:
            argv = [YARVEX, *door_args, "--com1", f"fd-raw:{fd}{options}"]
        try:
            proc = subprocess.Popen(argv, pass_fds=(fd,), **popen)
        finally:
            door_end.close()
        return LineDoor(proc), caller_end
    assert base == "tcp-connect-raw", line
    listener = socket.create_server(("127.0.0.1", 0))
    listener.settimeout(20)
    try:
        port = listener.getsockname()[1]
        proc = subprocess.Popen([YARVEX, *door_args, "--com1", f"tcp-connect-raw:127.0.0.1:{port}{options}"], **popen)
        door = LineDoor(proc)
        try:
            sock, _ = listener.accept()
        except OSError:
            door.kill()
            raise
    finally:
        listener.close()
    return door, sock


SIGNALS = {"hup": signal.SIGHUP, "hup-group": signal.SIGHUP, "term": signal.SIGTERM}


def wait_for_handlers(pid, route, timeout=10):
    """Until process `pid` catches the route's signal (SigCgt in /proc), or
    at once for a route that is no signal."""
    sig = SIGNALS.get(route)
    deadline = time.time() + timeout
    while sig is not None:
        try:
            with open(f"/proc/{pid}/status") as f:
                caught = next(int(line.split()[1], 16) for line in f if line.startswith("SigCgt:"))
        except (OSError, StopIteration):
            return
        if caught & (1 << (int(sig) - 1)):
            return
        if time.time() > deadline:
            raise AssertionError(f"the door never came to catch {sig.name}")
        time.sleep(0.001)


def wait_for_writing(bbs, pid, timeout=5):
    """Until the adapter has a file of its own in the node directory (it
    writes each under a temporary name first), or has become the door."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if any(name.startswith(".yarvex-dropfile") for name in os.listdir(bbs)):
            return
        try:
            if os.path.basename(os.readlink(f"/proc/{pid}/exe")) == "yarvex":
                return  # written already
        except OSError:
            return


# What the log's end line says for each route.
# A dropped line is told with how the door saw it go. Which it sees of a
# close depends on the moment: end of file on a read, a write that fails
# first (EPIPE), or a reset when unread output was left at the caller's
# end; `test_limits.py` holds the close and the reset apart where that is
# certain.
LINE_DROPPED = ("carrier lost: the caller closed the connection", "carrier lost: read: Connection reset by peer",
                "carrier lost: write: ", "carrier lost: the terminal closed (EIO)")
END_REASON = {"close": LINE_DROPPED, "reset": LINE_DROPPED, "hup": "SIGHUP", "hup-group": "SIGHUP", "term": "SIGTERM"}
# Stages before the door's own screen has begun: no "Lost Carrier!" is asked for.
EARLY = {"charset detection", "start", "waiting"}


def log_problems(logpath, route, stage):
    """The sysop's log ends with the reason the route gives."""
    text = logpath.read_text(errors="replace") if logpath.exists() else ""
    ends = [line for line in text.splitlines() if " end: " in line]
    if not ends:
        return [f"no end: line in the sysop's log:\n{text[-1500:]}"]
    wants = [END_REASON[route]] + (["before a caller came"] if stage == "waiting" else [])
    missing = [w for w in wants if not any(one in ends[-1] for one in (w if isinstance(w, tuple) else (w,)))]
    if missing:
        return [f"the log's end line does not say {' or '.join(map(repr, missing))}: {ends[-1]}"]
    return []


def adapter_problems(bbs):
    """The adapter leaves no file of its own, and both of the door's files or neither."""
    problems = []
    temps = [p.name for p in bbs.iterdir() if p.name.startswith(".yarvex-dropfile")]
    if temps:
        problems.append(f"the adapter left {temps} in {bbs}")
    written = [(bbs / n).exists() for n in ("DOOR.SYS", "ZELBBS.CNF")]
    if written[0] != written[1]:
        problems.append(f"one of DOOR.SYS and ZELBBS.CNF was written, not both: {written}")
    return problems


# --- the sysop's socket ---------------------------------------------------------------------

SYSOP_KINDS = ["attached", "half-greeted", "silent", "not reading", "malformed", "attach program"]


def attach_messages(data):
    """Whole messages in what a node sent: [(type, payload)]."""
    out, at = [], 0
    while at + 3 <= len(data):
        n = data[at + 1] | data[at + 2] << 8
        if at + 3 + n > len(data):
            break
        out.append((data[at], bytes(data[at + 3:at + 3 + n])))
        at += 3 + n
    return out


class Sysop:
    """A client on the node's sysop socket while the call goes on: attached
    (and reading), half-greeted (two bytes of HELLO), silent, attached and
    not reading, attached beside one that sent garbage (dropped), or the
    real `yarvex --attach` in a tmux pane."""

    def __init__(self, kind, path, work):
        self.kind, self.path, self.work = kind, path, work
        self.sock = self.bad = self.pane = None
        self.got = bytearray()
        if kind == "attach program":
            from test_console import Tmux
            command = f"{shlex.quote(YARVEX)} --attach {shlex.quote(str(path))}; echo ATTACH-ENDED $?"
            self.pane = Tmux(command, work, height=26)
            try:
                self.pane.wait_for("[Q]uit to Board:")
            except AssertionError:
                self.pane.close()
                raise
            return
        if kind == "malformed":
            self.bad = socket.socket(socket.AF_UNIX)
            self.bad.settimeout(5)
            self.bad.connect(str(path))
            self.bad.sendall(b"\x41\x01\x00\x00\x42\xff\xff")  # a length past any message's
        self.sock = socket.socket(socket.AF_UNIX)
        if kind == "not reading":
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.settimeout(5)
        self.sock.connect(str(path))
        if kind in ("attached", "not reading", "malformed"):
            self.sock.sendall(b"\x41\x01\x00\x00")
        elif kind == "half-greeted":
            self.sock.sendall(b"\x41\x01")
        if kind in ("attached", "malformed"):
            deadline = time.time() + 10
            while not any(t == 1 for t, _ in attach_messages(self.got)):
                assert time.time() < deadline, "the attached client never got the screen"
                self.read(0.1)

    def read(self, timeout):
        r, _, _ = select.select([self.sock], [], [], timeout)
        if not r:
            return True
        try:
            data = self.sock.recv(1 << 16)
        except OSError:
            data = b""
        self.got += data
        return bool(data)

    def problems(self):
        """After the node has ended."""
        problems = []
        if os.path.exists(self.path):
            problems.append(f"the sysop's socket {self.path} is still there")
        if self.bad:
            self.bad.settimeout(2)
            try:
                rest = self.bad.recv(1 << 16)
                while rest:
                    rest = self.bad.recv(1 << 16)
            except OSError:
                pass
            self.bad.close()
            self.bad = None
        if self.sock:
            if self.kind in ("attached", "malformed"):
                deadline = time.time() + 2
                while self.read(0.1) and time.time() < deadline:
                    pass
                types = [t for t, _ in attach_messages(self.got)]
                if 4 not in types:
                    problems.append(f"the attached client was not told the node ended: {types[-8:]}")
            self.sock.close()
        if self.pane:
            try:
                self.pane.wait_for("The node has ended")
                self.pane.keys("x")
                self.pane.wait_for("ATTACH-ENDED 0")
            except AssertionError as e:
                problems.append(f"yarvex --attach: {e}")
        return problems

    def close(self):
        if self.sock:
            self.sock.close()
        if self.bad:
            self.bad.close()
        if self.pane:
            self.pane.close()


# --- a call ---------------------------------------------------------------------------------

def wait_for_request(sock, timeout=10):
    """Reads until the door asks the caller's terminal where its cursor is."""
    got = b""
    deadline = time.time() + timeout
    while b"\x1b[6n" not in got:
        if time.time() > deadline:
            raise AssertionError(f"the door never asked the terminal: {got[-100:]!r}")
        r, _, _ = select.select([sock], [], [], 0.05)
        if r:
            data = sock.recv(4096)
            if not data:
                raise AssertionError("the line closed before the door asked")
            got += data


def headless_case(stage, route, work, sources, line="tcp-listen", moment=None):
    board = prepare(stage, work, sources)
    try:
        return headless_call(stage, route, work, sources, line, board, moment)
    finally:
        release(stage, board)


def headless_call(stage, route, work, sources, line, board, moment):
    """One call, hung up on by `route` at `stage` (at `moment`, an (anchor,
    seconds) pair, for the stages with no prompt of their own)."""
    files_before = sorted(os.listdir(board / "files"))
    errpath = work / "door.err"
    problems = []
    program = None
    sock = None
    sysop = None
    ended = False
    kind = stage.split(", ", 1)[1] if stage.startswith("menu, ") else None
    extra = ["--sysop-socket", str(work / "node.sock")] if kind else []
    spawned = time.time()
    with open(errpath, "wb") as err:
        door, sock = start_on(line, board, work, err, extra)
    try:
        c = Caller(sock, telnet=line.partition(",")[0] == "tcp-listen")
        try:
            if moment:
                anchor, seconds = moment
                if anchor == "request":
                    wait_for_request(sock)
                elif anchor == "handlers":
                    wait_for_handlers(door.proc.pid, route)
                elif anchor == "writing":
                    wait_for_writing(board / "bbs", door.proc.pid)
                since = spawned if anchor == "spawn" else time.time()
                time.sleep(max(0.0, since + seconds - time.time()))
            elif kind:
                to_menu(c)
                sysop = Sysop(kind, work / "node.sock", work)
            else:
                program = reach(stage, c, board, work, sources)
        except AssertionError as e:
            door.kill()
            kill_processes(leftovers(door.proc.pid, [work], grace=0))
            return [f"never reached the {stage}: {e}"]
        hang_up(route, sock, door.proc.pid)
        started = time.time()
        line_open = route not in ("close", "reset")
        if program and not line_open:
            program.stop()  # the caller's program goes with the caller

        def meanwhile():
            # Signalled, the door still has the line: the caller (and its
            # program) goes on until the door lets go of it.
            if program and program.step():
                return
            if not drain(sock):
                time.sleep(0.01)

        ended = wait_exit(door.proc, END_LIMIT, meanwhile if line_open else None)
        took = time.time() - started
    finally:
        if program:
            program.stop()
        if sock:
            sock.close()
        door.kill()
        if sysop and not ended:
            sysop.close()
    if sysop and ended:
        problems += sysop.problems()  # (its pane ended before the door's leftovers are looked for)
        sysop.close()
    err = errpath.read_text(errors="replace")
    # A signal that meets the adapter itself, before the door has its
    # handlers, ends it as that signal does: then only nothing may be left.
    before_door = moment is not None and moment[0] in ("spawn", "writing") and route in SIGNALS
    if before_door and ended and door.proc.returncode == -SIGNALS[route]:
        problems += [p for p in end_problems(door, err, [work], ended=True, limit=END_LIMIT, what=f"the {route}")
                     if not p.startswith("exit status")]
    else:
        problems += end_problems(door, err, [work], ended=ended, limit=END_LIMIT, what=f"the {route}")
        if ended:
            problems += log_problems(work / "door.log", route, stage)
    if ended and route in LOST_CARRIER and stage not in EARLY and "Lost Carrier!" not in err:
        problems.append(f"no \"Lost Carrier!\" on the local screen; it ended as:\n{err[-1500:]}")
    if line == "adapter":
        problems += adapter_problems(board / "bbs")
    scratch = scratch_of(board / "files")
    if scratch:
        problems.append(f"a cut-off upload left {', '.join(str(p) for p in scratch)}")
    files_after = sorted(p for p in os.listdir(board / "files") if not p.startswith(".upload"))
    if files_after != files_before:
        problems.append(f"the files area changed: {sorted(set(files_after) ^ set(files_before))}")
    if not problems:
        at = f" at {moment[1]:.2f} s after the {moment[0]}" if moment else ""
        print(f"{stage} / {route} / {line}{at}: ended {took:.2f} s after the hang-up")
    return problems


def waiting_case(route, work, moment):
    """A tcp-listen node with a sysop's socket, signalled before any caller
    came: at once, a moment after it started, or once it listens."""
    board = make_board(work / "board", "node")
    port = free_port()
    log, sock_path, errpath = work / "door.log", work / "node.sock", work / "door.err"
    argv = [YARVEX, "--drive", f"C={board}", "--console", "none", "--com1", f"tcp-listen:127.0.0.1:{port}",
            "--log", str(log), "--sysop-socket", str(sock_path)]
    with open(errpath, "wb") as err:
        proc = subprocess.Popen(argv, cwd=board / "door", stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=err, start_new_session=True)
    door = LineDoor(proc)
    try:
        anchor, seconds = moment
        if anchor == "listening":
            wait_listening(port)
        else:
            wait_for_handlers(proc.pid, route)
        time.sleep(seconds)
        hang_up(route, None, proc.pid)
        ended = wait_exit(proc, END_LIMIT)
    finally:
        door.kill()
    problems = end_problems(door, errpath.read_text(errors="replace"), [work], ended=ended, limit=END_LIMIT,
                            what=f"the {route}")
    if ended:
        problems += log_problems(log, route, "waiting")
    if os.path.exists(sock_path):
        problems.append("the sysop's socket is still there")
    return problems


def stdio_case(route, work, moment):
    """The door on its standard input and output, a pty, with charset=auto:
    the caller's terminal asked and never answering; hung up on (the pty's
    far end closed) or signalled at `moment`. The pty is given back in its
    own modes."""
    board = make_board(work / "board", "node")
    log, errpath = work / "door.log", work / "door.err"
    master, slave = pty.openpty()
    before = termios.tcgetattr(slave)
    argv = [YARVEX, "--drive", f"C={board}", "--com1", "stdio,charset=auto", "--log", str(log)]
    problems = []
    with open(errpath, "wb") as err:
        proc = subprocess.Popen(argv, cwd=board / "door", stdin=slave, stdout=slave, stderr=err,
                                start_new_session=True)
    door = LineDoor(proc)
    master_open = True
    try:
        anchor, seconds = moment
        if anchor == "handlers":
            wait_for_handlers(proc.pid, route)
        if anchor == "request":
            got = b""
            deadline = time.time() + 10
            while b"\x1b[6n" not in got and time.time() < deadline:
                r, _, _ = select.select([master], [], [], 0.05)
                if r:
                    got += os.read(master, 4096)
            if b"\x1b[6n" not in got:
                return [f"the door never asked the terminal: {got[-100:]!r}"]
        time.sleep(seconds)
        if route == "close":
            os.close(master)
            master_open = False
        else:
            hang_up(route, None, proc.pid)

        def meanwhile():
            r, _, _ = select.select([master], [], [], 0.02)
            if r:
                try:
                    os.read(master, 65536)
                except OSError:
                    time.sleep(0.01)

        ended = wait_exit(proc, END_LIMIT, meanwhile if master_open else None)
        if ended and master_open and termios.tcgetattr(slave) != before:
            problems.append("the pty was not given back in its own modes")
    finally:
        door.kill()
        if master_open:
            os.close(master)
        os.close(slave)
    problems[:0] = end_problems(door, errpath.read_text(errors="replace"), [work], ended=ended, limit=END_LIMIT,
                                what=f"the {route}")
    if ended:
        problems += log_problems(log, route, "charset detection")
    return problems


def chat_case(route, work, sources):
    """The door on a tcp-listen line with the sysop's console in tmux, in its
    own process group (a job of a shell with job control); the sysop presses
    F10, the caller sees the chat begin, then the hang-up."""
    from test_console import Tmux

    board = make_board(work / "board", "node")
    port = free_port()
    pidfile, exitfile, sttyfile, errfile = (work / n for n in ("door.pid", "door.exit", "stty.txt", "door.err"))
    script = work / "run.sh"
    q = shlex.quote
    script.write_text(
        "set -m\n"  # the door is a job: its own process group, in the foreground
        "sh -c 'echo $$ > \"$1\"; cd \"$2\" || exit 1; exec 2>\"$3\"; shift 3; exec \"$@\"' sh "
        f"{q(str(pidfile))} {q(str(board / 'door'))} {q(str(errfile))} "
        f"{q(YARVEX)} --drive C={q(str(board))} --com1 tcp-listen:127.0.0.1:{port}\n"
        f"echo $? > {q(str(exitfile))}\n"
        f"stty -a > {q(str(sttyfile))}\n")
    t = Tmux(f"sh {shlex.quote(str(script))}", work)  # the shell outside the board, the door in it
    problems = []
    sock = None
    pid = None
    try:
        deadline = time.time() + 20
        while True:
            try:
                sock = socket.create_connection(("127.0.0.1", port), timeout=2)
                break
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.05)
        c = Caller(sock)
        c.read_until(ANYKEY)
        t.wait_for("Press [Any Key]")
        pid = int(pidfile.read_text())
        t.keys("F10")
        c.read_until(b"Hi, This is SAM SYSOP")
        hang_up(route, sock, pid)
        deadline = time.time() + END_LIMIT
        while not exitfile.exists() and time.time() < deadline:
            if route not in ("close", "reset"):
                drain(sock)
            time.sleep(0.02)
        deadline = time.time() + 2  # the shell writes what it finds after the door
        while not (sttyfile.exists() and sttyfile.stat().st_size) and exitfile.exists() and time.time() < deadline:
            time.sleep(0.02)
        if not exitfile.exists():
            problems.append(f"the door did not end within {END_LIMIT:.1f} s of the {route}")
        else:
            status = exitfile.read_text().strip()
            if status != "0":
                problems.append(f"exit status {status}")
            modes = sttyfile.read_text() if sttyfile.exists() else ""
            if " echo " not in f" {modes} " or " icanon " not in f" {modes} ":
                problems.append(f"the terminal was not given back in its modes: {modes!r}")
            screen = t.screen()
            if route in LOST_CARRIER and "Lost Carrier!" not in screen:
                problems.append(f"no \"Lost Carrier!\" on the local screen:\n{screen}")
        err = errfile.read_text(errors="replace") if errfile.exists() else ""
        report = SANITIZER_REPORT.search(err)
        if report:
            problems.append("sanitizer report on standard error:\n" + err[report.start():report.start() + 3000])
        left = leftovers(pid, [board])
        if left:
            problems.append("processes left behind: " + "; ".join(f"{p} [{s}] {c}" for p, s, c in left))
            kill_processes(left)
    except AssertionError as e:
        problems.append(f"never reached the chat: {e}")
    finally:
        if sock:
            sock.close()
        if pid:
            kill_processes([(p, s, c) for p, s, c in leftovers(pid, [board], grace=0)])
        t.close()
    return problems


# The moments of the stages with no prompt of their own: (from what, seconds
# after it). "handlers": the first moment the door can take the route's
# signal; "spawn": the program started (the adapter, still); "writing": the
# adapter has begun writing the board's files.
DETECTION_MOMENTS = [("connect", 0.0), ("connect", 0.05), ("request", 0.0), ("request", 0.3), ("request", 0.7),
                     ("request", 0.95)]
STDIO_MOMENTS = [("handlers", 0.0), ("handlers", 0.02)] + DETECTION_MOMENTS[2:]
START_MOMENTS = [("spawn", 0.0), ("writing", 0.0), ("handlers", 0.0), ("handlers", 0.05), ("handlers", 0.2),
                 ("handlers", 0.6)]
WAITING_MOMENTS = [("handlers", 0.0), ("handlers", 0.01), ("handlers", 0.05), ("listening", 0.0), ("listening", 0.5)]


def run_case(stage, route, work, sources, line="tcp-listen"):
    # A signal in the middle of a download meets sz wherever it is; how the
    # door and sz then wait for each other is a race, so that case is three calls.
    calls = [None] * (3 if stage == "download" and route not in ("close", "reset") else 1)
    if stage == "charset detection":
        calls = STDIO_MOMENTS if line.startswith("stdio") else DETECTION_MOMENTS
    elif stage == "start":
        calls = START_MOMENTS
    elif stage == "waiting":
        calls = WAITING_MOMENTS
    try:
        for n, moment in enumerate(calls):
            here = work / f"call-{n + 1}"
            here.mkdir()
            if stage == "chat":
                problems = chat_case(route, here, sources)
            elif stage == "waiting":
                problems = waiting_case(route, here, moment)
            elif line.startswith("stdio"):
                problems = stdio_case(route, here, moment)
            else:
                problems = headless_case(stage, route, here, sources, line, moment)
            if problems:
                at = f" (at {moment[1]:.2f} s after the {moment[0]})" if moment else ""
                return [f"call {n + 1} of {len(calls)}{at}: {p}" for p in problems] if len(calls) > 1 else problems
        return []
    except NoRoomArea:
        return None
    except Exception:
        return ["the case broke:\n" + traceback.format_exc()]


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    d = tmp_path_factory.mktemp("sources")
    display = d / "display.txt"
    with open(display, "wb") as f:
        f.write(b"{")  # shown without page breaks
        for i in range(1, 24 * 1024 * 1024 // len(DISPLAY_LINE % 0)):
            f.write(DISPLAY_LINE % i)
    upload = d / "upload.bin"
    upload.write_bytes(os.urandom(BIG))
    return {"display": display, "upload": upload}


def case_of(item):
    """The (line, stage, route) a test item of this module checks."""
    params = item.callspec.params
    name = item.originalname
    if name == "test_a_hang_up_while_the_terminal_is_asked":
        return params["line"], "charset detection", params["route"]
    if name == "test_a_stdio_door_signalled_while_the_terminal_is_asked":
        return "stdio,charset=auto", "charset detection", params["route"]
    if name == "test_a_listening_node_signalled_before_its_caller":
        return "tcp-listen", "waiting", params["route"]
    if name == "test_a_hang_up_with_the_sysops_socket_in_use":
        return "tcp-listen", f"menu, {params['kind']}", params["route"]
    if name == "test_a_hang_up_of_a_door_the_adapter_runs":
        return "adapter", params["stage"], params["route"]
    return params.get("line", "tcp-listen"), params["stage"], params["route"]


@pytest.fixture(scope="module")
def outcomes(request, sources, tmp_path_factory):
    """Runs every selected case of this module side by side; {(line, stage, route): problems},
    None for a case that cannot be set up here."""
    cases = []
    for item in request.session.items:
        if item.module is request.module and hasattr(item, "callspec"):
            cases.append(case_of(item))
    results = {}
    workers = max(2, min(8, (os.cpu_count() or 2) // 2))
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        futures = {}
        for line, stage, route in cases:
            if (stage == "chat" or stage.endswith("attach program")) and not have("tmux"):
                continue
            name = f"{line}-{stage}-{route}".replace(" ", "-").replace(",", "").replace("=", "")
            work = tmp_path_factory.mktemp(name)
            futures[pool.submit(run_case, stage, route, work, sources, line)] = (line, stage, route)
        for f in concurrent.futures.as_completed(futures):
            results[futures[f]] = f.result()
    return results


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("stage", STAGES)
def test_hang_up(outcomes, stage, route):
    if stage == "chat" and not have("tmux"):
        pytest.skip("no tmux for the sysop's console")
    problems = outcomes[("tcp-listen", stage, route)]
    assert not problems, f"{stage}, {route}:\n" + "\n".join(problems)


# A protocol program on a raw line has the caller's socket itself: a caller
# who goes meets it there (a failed write, SIGPIPE) before the door ends it.
@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("stage", ["upload", "upload, no room"])
@pytest.mark.parametrize("line", ["tcp-listen-raw", "tcp-connect-raw", "fd-raw"])
def test_an_upload_hung_up_on_leaves_nothing_on_every_line(outcomes, line, stage, route):
    problems = outcomes[(line, stage, route)]
    if problems is None:
        pytest.skip("no small filesystem can be mounted for the files area")
    assert not problems, f"{line}, {stage}, {route}:\n" + "\n".join(problems)


# The first second of a charset=auto call: the door asks the caller's
# terminal where its cursor is and waits for an answer that never comes.
@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("line", ["tcp-listen,charset=auto", "tcp-listen-raw,charset=auto"])
def test_a_hang_up_while_the_terminal_is_asked(outcomes, line, route):
    problems = outcomes[(line, "charset detection", route)]
    assert not problems, f"{line}, {route}:\n" + "\n".join(problems)


@pytest.mark.parametrize("route", ["close", "hup", "hup-group", "term"])
def test_a_stdio_door_signalled_while_the_terminal_is_asked(outcomes, route):
    problems = outcomes[("stdio,charset=auto", "charset detection", route)]
    assert not problems, f"stdio, {route}:\n" + "\n".join(problems)


@pytest.mark.parametrize("route", ["hup", "hup-group", "term"])
def test_a_listening_node_signalled_before_its_caller(outcomes, route):
    problems = outcomes[("tcp-listen", "waiting", route)]
    assert not problems, f"waiting, {route}:\n" + "\n".join(problems)


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("kind", SYSOP_KINDS)
def test_a_hang_up_with_the_sysops_socket_in_use(outcomes, kind, route):
    if kind == "attach program" and not have("tmux"):
        pytest.skip("no tmux for yarvex --attach")
    problems = outcomes[("tcp-listen", f"menu, {kind}", route)]
    assert not problems, f"{kind}, {route}:\n" + "\n".join(problems)


# The drop-file adapter replaces itself with the door: a signal may meet
# either, or the door in its first moments.
@pytest.mark.parametrize("route", ["close", "reset", "hup", "term"])
@pytest.mark.parametrize("stage", ["start", "first prompt", "menu", "upload"])
def test_a_hang_up_of_a_door_the_adapter_runs(outcomes, stage, route):
    problems = outcomes[("adapter", stage, route)]
    assert not problems, f"adapter, {stage}, {route}:\n" + "\n".join(problems)
