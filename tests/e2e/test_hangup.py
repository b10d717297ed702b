"""Hang-ups by every route at every stage of a call.

Routes: the caller closes its socket, or resets it (SO_LINGER 0); SIGHUP to
the door, or to its process group (the door leads its own); SIGTERM. Stages:
the first prompt (the sample board has no entry check), a More prompt, a long
display, the menu, a download and an upload in the middle of a big file (real
rz and sz on the caller's side), and the sysop's chat (in tmux, the local
console being a real terminal).

Each case: the door ends soon, with status 0, no sanitizer report, no process
of its own left (the protocol programs and their shell included), nothing of
a cut-off upload left in the files area, "Lost Carrier!" on the local screen
when the line went or the door was hung up on, and for chat the terminal
given back in its own modes.

The cases run side by side (each on its own board); each test reports one."""
import concurrent.futures
import os
import select
import shlex
import signal
import socket
import struct
import subprocess
import time
import traceback

import pytest

from caller import Caller
from conftest import YARVEX, free_port, have, make_board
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


def start_on(line, board, err):
    """The door on `line`, leading its own process group: (door, the caller's socket)."""
    if line in ("tcp-listen", "tcp-listen-raw"):
        door = start_door(board, raw=line.endswith("-raw"), errfile=err)
        try:
            return door, connect(door)
        except OSError:
            door.kill()
            raise
    argv = [YARVEX, "--drive", f"C={board}", "--console", "none", "--com1"]
    popen = dict(cwd=board / "door", stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
                 start_new_session=True)
    if line == "fd-raw":
        door_end, caller_end = socket.socketpair()
        try:
            proc = subprocess.Popen(argv + [f"fd-raw:{door_end.fileno()}"], pass_fds=(door_end.fileno(),), **popen)
        finally:
            door_end.close()
        return LineDoor(proc), caller_end
    assert line == "tcp-connect-raw", line
    listener = socket.create_server(("127.0.0.1", 0))
    listener.settimeout(20)
    try:
        proc = subprocess.Popen(argv + [f"tcp-connect-raw:127.0.0.1:{listener.getsockname()[1]}"], **popen)
        door = LineDoor(proc)
        try:
            sock, _ = listener.accept()
        except OSError:
            door.kill()
            raise
    finally:
        listener.close()
    return door, sock


def headless_case(stage, route, work, sources, line="tcp-listen"):
    board = prepare(stage, work, sources)
    try:
        return headless_call(stage, route, work, sources, line, board)
    finally:
        release(stage, board)


def headless_call(stage, route, work, sources, line, board):
    files_before = sorted(os.listdir(board / "files"))
    errpath = work / "door.err"
    problems = []
    program = None
    sock = None
    ended = False
    with open(errpath, "wb") as err:
        door, sock = start_on(line, board, err)
    try:
        c = Caller(sock, telnet=line == "tcp-listen")
        try:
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
    err = errpath.read_text(errors="replace")
    problems += end_problems(door, err, [work], ended=ended, limit=END_LIMIT, what=f"the {route}")
    if ended and route in LOST_CARRIER and "Lost Carrier!" not in err:
        problems.append(f"no \"Lost Carrier!\" on the local screen; it ended as:\n{err[-1500:]}")
    scratch = scratch_of(board / "files")
    if scratch:
        problems.append(f"a cut-off upload left {', '.join(str(p) for p in scratch)}")
    files_after = sorted(p for p in os.listdir(board / "files") if not p.startswith(".upload"))
    if files_after != files_before:
        problems.append(f"the files area changed: {sorted(set(files_after) ^ set(files_before))}")
    if not problems:
        print(f"{stage} / {route} / {line}: ended {took:.2f} s after the hang-up")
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


def run_case(stage, route, work, sources, line="tcp-listen"):
    # A signal in the middle of a download meets sz wherever it is; how the
    # door and sz then wait for each other is a race, so that case is three calls.
    calls = 3 if stage == "download" and route not in ("close", "reset") else 1
    try:
        for n in range(calls):
            here = work / f"call-{n + 1}"
            here.mkdir()
            if stage == "chat":
                problems = chat_case(route, here, sources)
            else:
                problems = headless_case(stage, route, here, sources, line)
            if problems:
                return [f"call {n + 1} of {calls}: {p}" for p in problems] if calls > 1 else problems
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
            if stage == "chat" and not have("tmux"):
                continue
            work = tmp_path_factory.mktemp(f"{line}-{stage.replace(' ', '-').replace(',', '')}-{route}")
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
