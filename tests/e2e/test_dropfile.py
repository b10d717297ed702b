"""yarvex-dropfile: the DOOR.SYS (and with --zelbbs the ZELBBS.CNF) it
writes from a board's DOOR.SYS or DOOR32.SYS, the line forms it takes (those
the door takes), the line form it prints or gives the door's command, its
refusals, which leave the node directory as they found it, and a DOOR32.SYS
call on an inherited socket run through to the real door's menu."""
import ctypes
import json
import os
import random
import re
import select
import signal
import socket
import subprocess
import sys
import threading
import time

import ptyprocess
import pyte
import pytest

from caller import Caller
from conftest import ROOT, YARVEX

DROPFILE = os.path.abspath(os.environ.get("YARVEX_DROPFILE")
                           or os.path.join(os.path.dirname(YARVEX), "yarvex-dropfile"))
SAMPLE = (ROOT / "examples" / "sample" / "bbs" / "door-node1.sys").read_bytes().split(b"\r\n")[:52]
TTY = "tty:/dev/ttyS0"  # never opened: the tool only reads the form


def doorsys(**lines):
    """The sample board's 52-line DOOR.SYS with some lines replaced (l2="57600")."""
    out = list(SAMPLE)
    for key, value in lines.items():
        out[int(key[1:]) - 1] = value.encode("cp437")
    return b"".join(line + b"\r\n" for line in out)


def door32(comm=2, handle=5, baud=115200, real="Alice Liddell", alias="alice", security=110, minutes=45,
           emulation=1, node=3, bbs="Mystic BBS 1.12", record=7):
    fields = [comm, handle, baud, bbs, record, real, alias, security, minutes, emulation, node]
    return "".join(f"{f}\r\n" for f in fields).encode("cp437")


def run(*args, pass_fds=(), **kwargs):
    return subprocess.run([DROPFILE, *map(str, args)], capture_output=True, pass_fds=pass_fds, timeout=20, **kwargs)


def written(node):
    lines = (node / "DOOR.SYS").read_bytes().split(b"\r\n")
    assert lines[-1] == b"" and len(lines) == 53, "52 lines, each ending in CR LF"
    return [line.decode("cp437") for line in lines[:52]]


@pytest.fixture
def node(tmp_path):
    d = tmp_path / "node"
    d.mkdir()
    return d


# --- DOOR.SYS: the rate lines --------------------------------------------------------------------

@pytest.mark.parametrize("form", ["fd-raw:5", "stdio", TTY])
@pytest.mark.parametrize("rate", [2400, 38400, 57600, 115200])
def test_doorsys_rates_on_each_kind_of_line(tmp_path, node, form, rate):
    src = tmp_path / "door.sys"
    src.write_bytes(doorsys(l2=str(rate), l5=str(rate)))
    out = run("--doorsys", src, "--node-dir", node, "--line", form)
    if form == TTY and rate > 38400:
        assert out.returncode == 2
        err = out.stderr.decode()
        assert len(err.splitlines()) == 1 and str(src) in err and f"{rate} bps" in err and "UART" in err, err
        assert list(node.iterdir()) == []
        return
    assert out.returncode == 0, out.stderr
    assert out.stdout.decode() == form + "\n"
    lines = written(node)
    fitted = str(min(rate, 38400))
    assert lines[1] == fitted and lines[4] == fitted
    assert [l for i, l in enumerate(lines) if i not in (1, 4)] == \
        [l.decode() for i, l in enumerate(SAMPLE) if i not in (1, 4)]


@pytest.mark.parametrize("lines, form, line2, line5", [
    ({"l2": "115200", "l5": "N"}, "fd:4", "38400", "N"),         # line 5 follows line 2
    ({"l2": "14400", "l5": "N"}, "stdio", "14400", "9600"),      # a modem rate the UART has not
    ({"l2": "57600", "l5": "Y"}, TTY, "38400", "Y"),             # Y is 19200: served; line 2 is only shown
    ({"l2": "0", "l5": "0"}, "tcp-listen:2323", "0", "300"),
    ({"l1": "COM0:", "l2": "115200", "l5": "115200"}, None, "38400", "38400"),  # a local call
    ({"l2": "38400", "l5": "38400"}, None, "38400", "38400"),     # nothing to bring in: no line needed
])
def test_doorsys_rate_edges(tmp_path, node, lines, form, line2, line5):
    src = tmp_path / "door.sys"
    src.write_bytes(doorsys(**lines))
    out = run("--doorsys", src, "--node-dir", node, *(["--line", form] if form else []))
    assert out.returncode == 0, out.stderr
    assert out.stdout.decode() == (form + "\n" if form else "")
    got = written(node)
    assert (got[1], got[4]) == (line2, line5)


def test_doorsys_of_31_lf_lines_is_written_as_52_crlf_lines(tmp_path, node):
    src = tmp_path / "door.sys"
    src.write_bytes(b"\n".join(SAMPLE[:31]) + b"\n\x1aafter the end of the text\r\n")
    assert run("--doorsys", src, "--node-dir", node).returncode == 0
    assert written(node) == [l.decode() for l in SAMPLE[:31]] + [""] * 21


# --- ZELBBS.CNF --------------------------------------------------------------------------------

@pytest.mark.parametrize("drop", ["--doorsys", "--door32"])
@pytest.mark.parametrize("sysop, users, extra", [
    ("SAM SYSOP", "C:\\USERS", "C:\\BBS\\WORK"),
    ("Zoë Ångström", "D:\\BBS\\USERS", ""),
    ("S" * 16, "C:\\" + "U" * 23, "É" * 26),
    ("", "", ""),
])
def test_zelbbs_cnf_is_what_make_zelbbs_cnf_writes(tmp_path, node, drop, sysop, users, extra):
    src = tmp_path / "drop.sys"
    src.write_bytes(doorsys() if drop == "--doorsys" else door32(comm=0))
    out = run(drop, src, "--node-dir", node, "--zelbbs", "--sysop", sysop, "--users", users, "--extra", extra)
    assert out.returncode == 0, out.stderr
    reference = tmp_path / "reference.cnf"
    subprocess.run([sys.executable, str(ROOT / "tools" / "make-zelbbs-cnf"), "--sysop", sysop, "--users", users,
                    "--extra", extra, str(reference)], check=True)
    assert (node / "ZELBBS.CNF").read_bytes() == reference.read_bytes()


@pytest.mark.parametrize("line35, sysop", [
    ("Sam Sysop", b"Sam Sysop"),
    ("Bartholomew Q. Sysopworth", b"Bartholomew Q. S"),  # the door reads 16 characters
    ("", b"Sysop"),
])
def test_zelbbs_sysop_defaults_to_doorsys_line_35(tmp_path, node, line35, sysop):
    src = tmp_path / "door.sys"
    src.write_bytes(doorsys(l35=line35))
    assert run("--doorsys", src, "--node-dir", node, "--zelbbs").returncode == 0
    record = (node / "ZELBBS.CNF").read_bytes()
    assert len(record) == 258 and record[:16] == sysop.ljust(16)
    assert record[232:] == b"C:\\USERS".ljust(26) and record[16:232] == b" " * 216


# --- DOOR32.SYS ---------------------------------------------------------------------------------

def test_door32_telnet_socket(tmp_path, node):
    src = tmp_path / "door32.sys"
    src.write_bytes(door32(comm=2, handle=5, baud=115200))
    out = run("--door32", src, "--node-dir", node, "--zelbbs", "--sysop", "SAM SYSOP")
    assert out.returncode == 0, out.stderr
    assert out.stdout == b"fd-raw:5\n"
    lines = written(node)
    expected = {1: "COM1:", 2: "38400", 3: "8", 4: "3", 5: "38400", 10: "Alice Liddell", 15: "110",
                18: "2700", 19: "45", 20: "GR", 21: "23", 26: "7", 33: "C:\\USERS", 35: "SAM SYSOP", 36: "alice"}
    assert {n: lines[n - 1] for n in expected} == expected
    assert re.fullmatch(r"\d\d:\d\d", lines[43]), lines[43]  # 44: the time of this call
    assert (node / "ZELBBS.CNF").read_bytes()[:16] == b"SAM SYSOP".ljust(16)
    out = run("--door32", src, "--node-dir", node, "--telnet")
    assert out.stdout == b"fd:5\n"


@pytest.mark.parametrize("fields, options, checks", [
    ({"comm": 0, "handle": 0, "baud": 0, "emulation": 0}, [], {1: "COM0:", 2: "0", 5: "300", 20: "NG"}),
    ({"real": "", "alias": "wanderer"}, [], {10: "wanderer", 36: "wanderer"}),
    ({}, ["--name", "alias", "--page-length", "0"], {10: "alice", 21: "0"}),
    ({"security": 70000, "minutes": 99999, "node": 40000}, [], {15: "32767", 19: "32767", 4: "32767"}),
])
def test_door32_fields(tmp_path, node, fields, options, checks):
    src = tmp_path / "door32.sys"
    src.write_bytes(door32(**fields))
    out = run("--door32", src, "--node-dir", node, *options)
    assert out.returncode == 0, out.stderr
    assert out.stdout == (b"" if fields.get("comm") == 0 else b"fd-raw:5\n")
    lines = written(node)
    assert {n: lines[n - 1] for n in checks} == checks


@pytest.mark.parametrize("baud, ok", [(38400, True), (2400, True), (57600, False)])
def test_door32_serial_on_an_open_terminal(tmp_path, node, baud, ok):
    master, slave = os.openpty()
    try:
        src = tmp_path / "door32.sys"
        src.write_bytes(door32(comm=1, handle=slave, baud=baud))
        out = run("--door32", src, "--node-dir", node, pass_fds=(slave,))
        if ok:
            assert out.returncode == 0, out.stderr
            assert out.stdout.decode() == f"tty:{os.ttyname(slave)}\n"
            assert written(node)[4] == str(baud)
        else:
            assert out.returncode == 2 and b"57600 bps" in out.stderr and list(node.iterdir()) == []
    finally:
        os.close(master)
        os.close(slave)


def test_door32_serial_with_its_device_given(tmp_path, node):
    src = tmp_path / "door32.sys"
    src.write_bytes(door32(comm=1, handle=900, baud=19200))
    out = run("--door32", src, "--node-dir", node, "--line", "tty:/dev/ttyUSB0,nodcd")
    assert out.returncode == 0 and out.stdout == b"tty:/dev/ttyUSB0,nodcd\n"


# --- every common drop file: --from tells the format by the file's name ------------------------------

WWIV = ROOT / "tests" / "boards" / "captured" / "wwiv"  # what the WWIV kit wrote for CALLER on node 1


def lines_of(*lines):
    return "".join(f"{line}\r\n" for line in lines).encode("cp437")


# Written from the formats' documented layouts (the boards are not at hand).
QUICKBBS_DORINFO = lines_of("The Quick Board", "Quincy", "Sysop", "COM2", "19200 BAUD,N,8,1", " 0", "ALICE",
                            "LIDDELL", "Oxford", "1", "80", "55", "-1")
WILDCAT_CALLINFO = lines_of(
    "Jim Harrer", "4", "Bakersfield, CA", "100", "120", "MONO", "WCATIS#1", "17", "0", "12:44", "12:44 05/08/89",
    "ABCDEFGHIJKLMNOYZ", "0", "100", "0", "10", "555-555-5555", "05/08/89 12:44", "NOVICE", "All", "04/24/89",
    "190", "23", "808", "0", "2", "8", "REMOTE", "COM1", "06/26/58", "0", "FALSE", "Normal Connection",
    "05/08/89 13:44", "2", "0")
SPITFIRE_SFDOORS = lines_of(
    "12", "Bob Spitfire", "SECRET", "Bob", "9600", "1", "42", "45000", "C:\\SF", "FALSE", "30", "1", "2", "60",
    "44000", "0", "FALSE", "FALSE", "TRUE", "38400", "TRUE", "1", "1", "4", "10", "0", "1000000", "0", "5", "6",
    "555-1212", "Springfield")

FORMATS = [
    # file, its bytes, options, DOOR.SYS lines expected (1-based), warnings expected
    ("door.sys", None, ["--line", "stdio"], {1: "COM1", 4: "1", 10: "Test Caller", 15: "50", 19: "239", 20: "GR"}, []),
    ("door32.sys", None, [], {1: "COM0:", 4: "1", 10: "Test Caller", 15: "50", 18: "14340", 19: "239", 36: "CALLER"},
     ["line 9 (time left) '14340': WWIV writes seconds there: taken as 239 minutes",
      "line 1 (comm type) '0': WWIV says local for every call, and line 2's handle 4 is no open socket here"]),
    ("dorinfo1.def", None, ["--line", "stdio"],
     {1: "COM1:", 2: "38400", 4: "1", 10: "CALLER", 15: "50", 19: "239", 20: "GR", 35: "Sysop"}, []),
    ("dorinfo1.def", None, ["--line", "stdio", "--node", "3"], {4: "3"}, []),  # WWIV's name on every node
    ("chain.txt", None, ["--line", "stdio"],
     {1: "COM1:", 4: "1", 10: "Test Caller", 15: "50", 19: "240", 21: "24", 26: "2", 35: "Sysop", 36: "CALLER"}, []),
    ("chain.txt", None, ["--line", "stdio", "--name", "alias", "--node", "2", "--page-length", "0"],
     {4: "2", 10: "CALLER", 21: "0"}, []),
    ("callinfo.bbs", None, ["--line", "stdio"], {1: "COM1:", 4: "1", 10: "Test Caller", 15: "50", 19: "239", 21: "24"},
     []),
    ("DORINFO3.DEF", QUICKBBS_DORINFO, ["--line", "stdio"],
     {1: "COM2:", 2: "19200", 4: "3", 10: "ALICE LIDDELL", 15: "80", 19: "55", 20: "GR", 35: "Quincy Sysop"}, []),
    ("CALLINFO.BBS", WILDCAT_CALLINFO, ["--line", "stdio"],
     {1: "COM1:", 2: "19200", 4: "2", 10: "Jim Harrer", 15: "100", 19: "120", 20: "NG", 21: "23", 26: "17"}, []),
    ("SFDOORS.DAT", SPITFIRE_SFDOORS, ["--line", "stdio"],
     {1: "COM1:", 2: "9600", 4: "4", 10: "Bob Spitfire", 15: "30", 19: "42", 20: "NG", 26: "12"}, []),
]


def drop_bytes(name, data):
    return data if data is not None else (WWIV / name).read_bytes()


@pytest.mark.parametrize("name, data, options, expected, warnings", FORMATS,
                         ids=[f"{f[0]} {' '.join(f[2])}" for f in FORMATS])
def test_each_format_gives_the_door_its_doorsys(tmp_path, node, name, data, options, expected, warnings):
    src = tmp_path / name
    src.write_bytes(drop_bytes(name, data))
    out = run("--from", src, "--node-dir", node, *options)
    assert out.returncode == 0, out.stderr
    lines = written(node)
    assert {n: lines[n - 1] for n in expected} == expected
    said = out.stderr.decode().splitlines()
    assert [w for w in said if not any(x in w for x in warnings)] == [], said
    for w in warnings:
        assert any(line.startswith(f"yarvex-dropfile: warning: --from {src}: ") and w in line for line in said), said
    if name == "door.sys":
        assert (node / "DOOR.SYS").read_bytes().split(b"\r\n")[:52] == src.read_bytes().split(b"\n")[:52]


@pytest.mark.parametrize("name, data, options, expected, warnings", FORMATS[:1] + FORMATS[2:],
                         ids=[f"{f[0]} {' '.join(f[2])}" for f in FORMATS[:1] + FORMATS[2:]])
def test_the_doors_check_agrees_with_what_each_format_gave(board, tmp_path, name, data, options, expected, warnings):
    """What the adapter wrote, seen by `yarvex --check` on the sample board:
    a call would start, on the node the drop file (or --node) says."""
    (board / "bbs" / "DOOR.SYS").unlink()
    src = tmp_path / name
    src.write_bytes(drop_bytes(name, data))
    assert run("--from", src, "--node-dir", board / "bbs", *options).returncode == 0
    lines = written(board / "bbs")
    port = lines[0][3]  # COM1: or COM2:, as the file said
    out = subprocess.run([YARVEX, "--drive", f"C={board}", f"--com{port}", "stdio", "--check"], cwd=board / "door",
                         capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stdout + out.stderr
    node = lines[3]
    assert f"a call would start: node {node}" in out.stdout, out.stdout


def test_wwiv_door32_with_the_callers_socket_open_is_a_telnet_call(tmp_path, node):
    """WWIV writes comm type 0 for every call; the socket its line 2 names,
    open here as it is in the door WWIV starts, says the call is remote."""
    a, b = socket.socketpair()
    try:
        fd = a.fileno()
        lines = (WWIV / "door32.sys").read_bytes().split(b"\n")
        lines[1] = str(fd).encode()
        src = tmp_path / "door32.sys"
        src.write_bytes(b"\n".join(lines))
        for options, form in (([], f"fd-raw:{fd}"), (["--telnet"], f"fd:{fd}")):
            out = run("--from", src, "--node-dir", node, *options, pass_fds=(fd,))
            assert out.returncode == 0, out.stderr
            assert out.stdout.decode() == form + "\n"
            assert written(node)[0] == "COM1:" and written(node)[18] == "239"
            assert f"line 2's handle {fd} is an open socket here: taken as a telnet call" in out.stderr.decode()
    finally:
        a.close()
        b.close()


@pytest.mark.parametrize("line_end", [b"\r\n", b"\n", b"\r", "mixed"])
@pytest.mark.parametrize("case", [str.lower, str.upper, lambda n: n[:1].upper() + n[1:].lower()],
                         ids=["lower", "upper", "capitalized"])
@pytest.mark.parametrize("name, data", [("door32.sys", None), ("dorinfo1.def", None), ("chain.txt", None),
                                        ("callinfo.bbs", None), ("SFDOORS.DAT", SPITFIRE_SFDOORS),
                                        ("DORINFO3.DEF", QUICKBBS_DORINFO)])
def test_any_case_of_name_and_any_line_end_read_the_same(tmp_path, node, name, data, case, line_end):
    text = drop_bytes(name, data).replace(b"\r\n", b"\n").split(b"\n")
    if line_end == "mixed":
        body = b"".join(line + (b"\r\n", b"\n", b"\r")[i % 3] for i, line in enumerate(text))
    else:
        body = line_end.join(text)
    reference = tmp_path / "reference"
    reference.mkdir()
    first = tmp_path / name
    first.write_bytes(drop_bytes(name, data))
    assert run("--from", first, "--node-dir", reference, "--line", "stdio").returncode == 0
    other = tmp_path / "other"
    other.mkdir()
    src = other / case(name)
    src.write_bytes(body)
    out = run("--from", src, "--node-dir", node, "--line", "stdio")
    assert out.returncode == 0, out.stderr
    strip_time = lambda lines: lines[:43] + lines[44:]  # line 44: the time of this call
    assert strip_time(written(node)) == strip_time(written(reference))


# --- messages: what a drop file holds is shown, never obeyed --------------------------------------------

@pytest.mark.parametrize("name, data, shown", [
    ("door32.sys", door32(minutes="\x1b[2J\x1b]0;owned\x075"), r"'\x1b[2J\x1b]0;owned\x075'"),
    ("chain.txt", lines_of(*(["1"] * 14), "\x1b[31mYES\x1b[0m", *(["1"] * 10)), r"'\x1b[31mYES\x1b[0m'"),
    ("door32.sys", "2\r\n5\r\n115200\r\nMystic\r\n7\r\nA\r\na\r\n1\u009b2J\r\n45\r\n1\r\n3\r\n",
     r"'1\xc2\x9b2J'"),  # a C1 control (CSI) in UTF-8
    ("door32.sys", door32(security="\\x1b"), r"'\\x1b'"),  # a backslash in the file is shown doubled
])
def test_control_characters_in_messages_are_made_visible(tmp_path, node, name, data, shown):
    """Before, a name or a field with escape sequences went to standard error
    raw: whoever read the board's log or console had them obeyed."""
    src = tmp_path / name
    src.write_bytes(data if isinstance(data, bytes) else data.encode("utf-8"))
    out = run("--from", src, "--node-dir", node)
    assert out.returncode == 2 and list(node.iterdir()) == []
    err = out.stderr
    assert err.endswith(b"\n") and not any(b < 0x20 or b == 0x7f for b in err[:-1]), err
    assert b"\xc2\x9b" not in err and shown.encode() in err, err


def test_a_path_with_control_characters_is_shown_visibly(tmp_path, node):
    out = run("--from", tmp_path / "\x1b[2J" / "door.sys", "--node-dir", node)
    assert out.returncode == 2 and b"\x1b" not in out.stderr and b"\\x1b[2J/door.sys: no such file" in out.stderr


# --- the board's signals at any moment ---------------------------------------------------------------------

RELEASE_DROPFILE = ROOT / "build" / "release" / "yarvex-dropfile"


def signals_blocked(pid):
    """The signals a process blocks (/proc/PID/status SigBlk), as a number."""
    with open(f"/proc/{pid}/status") as status:
        return next(int(line.split()[1], 16) for line in status if line.startswith("SigBlk:"))


HELD = (1 << (signal.SIGHUP - 1)) | (1 << (signal.SIGINT - 1)) | (1 << (signal.SIGTERM - 1))
needs_release = pytest.mark.skipif(not RELEASE_DROPFILE.exists(),
                                   reason="the release build (scripts/build release) is not there")


@needs_release
def test_the_board_signals_are_blocked_by_the_first_instructions():
    """The adapter started under ptrace, stopped at its first instruction and
    stepped one instruction at a time until it blocks SIGHUP, SIGINT and
    SIGTERM: a handful of instructions (its entry point's). The release
    build, static: the sanitizers' start-up and a dynamic loader run before
    any instruction of the program's own. Before, they were blocked in
    main(), after the loader and the C++ library's start-up: a signal in
    those first 1.7 ms ended the adapter by its default action, nothing
    written (150 of 240 runs with SIGHUP or SIGTERM at a random moment);
    here it was not blocked after 5000 instructions."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
    PTRACE_TRACEME, PTRACE_SINGLESTEP, PTRACE_DETACH = 0, 9, 17
    proc = subprocess.Popen([str(RELEASE_DROPFILE), "--version"], stdout=subprocess.DEVNULL,
                            preexec_fn=lambda: libc.ptrace(PTRACE_TRACEME, 0, None, None))
    try:
        _, status = os.waitpid(proc.pid, 0)
        if not os.WIFSTOPPED(status):
            pytest.skip("ptrace is not allowed here")
        steps = 0
        while signals_blocked(proc.pid) & HELD != HELD and steps < 5000:
            assert libc.ptrace(PTRACE_SINGLESTEP, proc.pid, None, None) == 0
            os.waitpid(proc.pid, 0)
            steps += 1
        assert steps <= 20, f"the signals were not blocked after {steps} instructions"
        assert libc.ptrace(PTRACE_DETACH, proc.pid, None, None) == 0
        assert proc.wait(timeout=20) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


@needs_release
def test_a_signal_at_any_moment_ends_it_with_the_files_whole_or_none(tmp_path):
    """SIGHUP or SIGTERM at a random moment in the first 3 ms: the adapter
    ends with status 0 (it had finished) or by that signal, DOOR.SYS whole
    or not there, never a temporary file; and when the signals were blocked
    before the signal was sent, the files are in place. Nothing written
    happens only to a signal that came before the program's first
    instruction, while the kernel was still starting it (only the board can
    cover that, by blocking the signal before it starts the adapter)."""
    src = tmp_path / "door.sys"
    src.write_bytes((WWIV / "door.sys").read_bytes())
    reference = tmp_path / "reference"
    reference.mkdir()
    subprocess.run([str(RELEASE_DROPFILE), "--from", str(src), "--node-dir", str(reference), "--line", "stdio"],
                   check=True, capture_output=True)
    whole = (reference / "DOOR.SYS").read_bytes()
    node = tmp_path / "node"
    node.mkdir()
    outcomes = {}
    for _ in range(300):
        for p in node.iterdir():
            p.unlink()
        sig = random.choice([signal.SIGHUP, signal.SIGTERM])
        proc = subprocess.Popen([str(RELEASE_DROPFILE), "--from", str(src), "--node-dir", str(node), "--line", "stdio"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        start = time.perf_counter()
        delay = random.uniform(0, 0.003)
        while time.perf_counter() - start < delay:
            pass
        try:
            held = signals_blocked(proc.pid) & HELD == HELD
        except (OSError, StopIteration):
            held = False  # it has ended, or is ending
        proc.send_signal(sig)
        status = proc.wait()
        files = {p.name: p.read_bytes() for p in node.iterdir()}
        assert status in (0, -sig), status
        assert set(files) <= {"DOOR.SYS"}, sorted(files)  # no temporary file
        if files:
            assert files["DOOR.SYS"] == whole  # the board's DOOR.SYS passed through: the same bytes each time
        else:
            assert status == -sig and not held, "blocked, and still ended with nothing written"
        key = ("status 0" if status == 0 else "by the signal") + (", written" if files else ", nothing written")
        outcomes[key] = outcomes.get(key, 0) + 1
    print(outcomes)


# --- refusals ------------------------------------------------------------------------------------

FIFO = None  # in ERRORS' files: a named pipe with no writer

ERRORS = [
    # name, files laid down ({name: bytes or FIFO}), arguments ({t}: the test's directory), what the one line says
    ("no drop file", {}, ["--doorsys", "{t}/none.sys"], ["--doorsys {t}/none.sys: no such file"]),
    ("no DOOR32.SYS", {}, ["--door32", "{t}/none.sys"], ["--door32 {t}/none.sys: no such file"]),
    ("drop file a directory", {}, ["--door32", "{t}/node"], ["--door32 {t}/node: a directory"]),
    ("drop file a FIFO", {"d.sys": FIFO}, ["--doorsys", "{t}/d.sys"], ["--doorsys {t}/d.sys: not a regular file"]),
    ("drop file a device", {}, ["--doorsys", "/dev/null"], ["--doorsys /dev/null: not a regular file"]),
    ("short DOOR.SYS", {"d.sys": b"COM1:\r\n" * 12}, ["--doorsys", "{t}/d.sys"],
     ["--doorsys {t}/d.sys: 12 lines", "31"]),
    ("DOOR.SYS number too big", {"d.sys": doorsys(l15="99999")}, ["--doorsys", "{t}/d.sys"],
     ["--doorsys {t}/d.sys: line 15", "99999"]),
    ("DOOR.SYS on COM3", {"d.sys": doorsys(l1="COM3:")}, ["--doorsys", "{t}/d.sys"],
     ["--doorsys {t}/d.sys: line 1", "COM3:"]),
    ("rate with no line known", {"d.sys": doorsys(l2="57600", l5="57600")}, ["--doorsys", "{t}/d.sys"],
     ["--doorsys {t}/d.sys: ", "57600", "--line"]),
    ("rate on a tty", {"d.sys": doorsys(l5="115200")}, ["--doorsys", "{t}/d.sys", "--line", TTY],
     ["--doorsys {t}/d.sys: 115200 bps (line 5)", TTY]),
    ("short DOOR32.SYS", {"d.sys": door32()[:40]}, ["--door32", "{t}/d.sys"], ["--door32 {t}/d.sys: ", "lines", "11"]),
    ("DOOR32.SYS baud not a number", {"d.sys": door32(baud="fast")}, ["--door32", "{t}/d.sys"],
     ["--door32 {t}/d.sys: line 3", "fast"]),
    ("DOOR32.SYS comm type", {"d.sys": door32(comm=5)}, ["--door32", "{t}/d.sys"], ["--door32 {t}/d.sys: line 1"]),
    ("serial with no terminal", {"d.sys": door32(comm=1, handle=901)}, ["--door32", "{t}/d.sys"],
     ["--door32 {t}/d.sys: ", "handle 901", "--line tty:"]),
    ("no node directory", {"d.sys": doorsys()}, ["--doorsys", "{t}/d.sys", "--node-dir", "{t}/gone"],
     ["--node-dir {t}/gone: no such directory"]),
    ("node directory a file", {"d.sys": doorsys()}, ["--doorsys", "{t}/d.sys", "--node-dir", "{t}/d.sys"],
     ["--node-dir {t}/d.sys: not a directory"]),
    ("unknown line kind", {"d.sys": doorsys()}, ["--doorsys", "{t}/d.sys", "--line", "pigeon:1"],
     ["--line pigeon:1: unknown line kind"]),
    ("unknown option on stdio", {"d.sys": doorsys()}, ["--doorsys", "{t}/d.sys", "--line", "stdio,charset=koi8"],
     ["--line stdio,charset=koi8: unknown line option 'charset=koi8'"]),
    ("the command's line", {"d.sys": doorsys()}, ["--doorsys", "{t}/d.sys", "--", "/bin/true", "--com1", "stdio,x"],
     ["the command's --com1 stdio,x: unknown line option 'x'"]),
    ("sysop too long", {"d.sys": doorsys()}, ["--doorsys", "{t}/d.sys", "--zelbbs", "--sysop", "S" * 17],
     ["--sysop", "longer than 16"]),
    ("path not in CP437", {"d.sys": doorsys()}, ["--doorsys", "{t}/d.sys", "--zelbbs", "--users", "C:\\用户"],
     ["--users", "code page 437"]),
    ("ZELBBS.CNF's values with no ZELBBS.CNF", {"d.sys": doorsys()}, ["--doorsys", "{t}/d.sys", "--sysop", "SAM"],
     ["--sysop is written to ZELBBS.CNF only", "--zelbbs"]),
    ("the further path with no ZELBBS.CNF", {"d.sys": door32()}, ["--door32", "{t}/d.sys", "--extra", "C:\\X"],
     ["--extra is written to ZELBBS.CNF only"]),
    ("both drop files", {"d.sys": doorsys()}, ["--doorsys", "{t}/d.sys", "--door32", "{t}/d.sys"], ["excludes"]),
    ("no drop file option", {}, [], ["--doorsys, --door32 or --from is needed"]),
    ("closed socket handle", {"d.sys": door32(handle=987)}, ["--door32", "{t}/d.sys", "--", "/bin/true"],
     ["--door32 {t}/d.sys: line 2", "987", "no open descriptor"]),
    ("no such command", {"d.sys": door32(comm=0)}, ["--door32", "{t}/d.sys", "--", "{t}/no-door"],
     ["the command after --, {t}/no-door: cannot run it: no such file"]),
    ("command not in PATH", {"d.sys": door32(comm=0)}, ["--door32", "{t}/d.sys", "--", "no-such-door-here"],
     ["no-such-door-here: cannot run it: not found in PATH"]),
    ("command with no line", {"d.sys": doorsys()}, ["--doorsys", "{t}/d.sys", "--", "/bin/true"],
     ["--doorsys {t}/d.sys: ", "COM1:", "--com1", "--line"]),
    ("nothing after --", {"d.sys": doorsys()}, ["--doorsys", "{t}/d.sys", "--"], ["nothing follows --"]),
    ("a name no format has", {"pcboard.sys": b"-1 0 0"}, ["--from", "{t}/pcboard.sys"],
     ["--from {t}/pcboard.sys: no drop file the adapter knows by that name", "DORINFOx.DEF", "SFDOORS.DAT"]),
    ("DOOR.SYS named CHAIN.TXT", {"chain.txt": doorsys()}, ["--from", "{t}/chain.txt"],
     ["--from {t}/chain.txt: line 1 (user number) 'COM1:' is not a number"]),
    ("short CHAIN.TXT", {"CHAIN.TXT": b"2\nCALLER\n"}, ["--from", "{t}/CHAIN.TXT"],
     ["--from {t}/CHAIN.TXT: 2 lines, CHAIN.TXT has 21 at least"]),
    ("binary DORINFO1.DEF", {"DORINFO1.DEF": b"BBS\r\nSam\r\n\x00\x01\x02\xff" * 8}, ["--from", "{t}/DORINFO1.DEF"],
     ["--from {t}/DORINFO1.DEF: line 3 holds a NUL byte: a binary file, no DORINFOx.DEF"]),
    ("a line too long", {"callinfo.bbs": b"A" * 2000 + b"\r\n"}, ["--from", "{t}/callinfo.bbs"],
     ["--from {t}/callinfo.bbs: line 1 is 2000 bytes long"]),
    ("a file too long", {"sfdoors.dat": b"1\r\n" * 40000}, ["--from", "{t}/sfdoors.dat"],
     ["--from {t}/sfdoors.dat: larger than 64 KiB"]),
    ("DORINFO on COM5", {"dorinfo2.def": lines_of("B", "S", "", "COM5", "2400 BAUD,N,8,1", "0", "A", "B", "", "1",
                                                  "10", "30")},
     ["--from", "{t}/dorinfo2.def"], ["--from {t}/dorinfo2.def: line 4 'COM5' names a port the door does not serve"]),
    ("CALLINFO colour", {"callinfo.bbs": WILDCAT_CALLINFO.replace(b"MONO", b"GREEN")}, ["--from", "{t}/callinfo.bbs"],
     ["--from {t}/callinfo.bbs: line 6 (colour) 'GREEN' is not COLOR or MONO"]),
    ("SFDOORS minutes below 0", {"SFDOORS.DAT": SPITFIRE_SFDOORS.replace(b"\r\n42\r\n", b"\r\n-5\r\n")},
     ["--from", "{t}/SFDOORS.DAT"], ["--from {t}/SFDOORS.DAT: line 7 (minutes left) '-5' is not 0 or more"]),
    ("--node for a file that says it", {"door.sys": doorsys()}, ["--from", "{t}/door.sys", "--node", "2"],
     ["--node 2: --from {t}/door.sys says the node itself (DOOR.SYS)"]),
    ("--from and --doorsys", {"door.sys": doorsys()}, ["--from", "{t}/door.sys", "--doorsys", "{t}/door.sys"],
     ["excludes"]),
]


def old_node_files(node):
    """What a node directory holds from the last call: refusals leave it so."""
    old = {"DOOR.SYS": b"the board's old file\r\n", "ZELBBS.CNF": b"the shared configuration".ljust(258)}
    for name, data in old.items():
        (node / name).write_bytes(data)
    return old


def node_files(node):
    return {p.name: p.read_bytes() for p in node.iterdir() if p.is_file()}


@pytest.mark.parametrize("files, args, needles", [e[1:] for e in ERRORS], ids=[e[0] for e in ERRORS])
def test_refusals_say_one_line_exit_2_and_write_nothing(tmp_path, files, args, needles):
    node = tmp_path / "node"
    node.mkdir()
    old = old_node_files(node)
    for name, data in files.items():
        if data is FIFO:
            os.mkfifo(tmp_path / name)
        else:
            (tmp_path / name).write_bytes(data)
    args = [a.replace("{t}", str(tmp_path)) for a in args]
    if "--node-dir" not in args:
        args = ["--node-dir", str(node)] + args
    out = run(*args)  # a FIFO opened for reading would block here, and time out
    err = out.stderr.decode()
    assert out.returncode == 2, err
    assert len(err.splitlines()) == 1 and err.startswith("yarvex-dropfile: "), err
    for needle in needles:
        assert needle.replace("{t}", str(tmp_path)) in err, err
    assert out.stdout == b""
    assert node_files(node) == old and sorted(p.name for p in node.iterdir()) == sorted(old)


@pytest.mark.parametrize("zelbbs_before", [True, False], ids=["ZELBBS.CNF there", "no ZELBBS.CNF"])
def test_when_door_sys_cannot_be_put_in_place_zelbbs_cnf_is_as_it_was(tmp_path, node, zelbbs_before):
    """Both files are written first, then moved in, ZELBBS.CNF first: when
    DOOR.SYS cannot take its place (here a directory holds its name), the
    ZELBBS.CNF already moved in is put back as it was, or taken away."""
    old = old_node_files(node)
    (node / "DOOR.SYS").unlink()
    del old["DOOR.SYS"]
    if not zelbbs_before:
        (node / "ZELBBS.CNF").unlink()
        old = {}
    (node / "DOOR.SYS").mkdir()
    (node / "DOOR.SYS" / "in the way").write_bytes(b"")
    src = tmp_path / "door.sys"
    src.write_bytes(doorsys())
    out = run("--doorsys", src, "--node-dir", node, "--zelbbs", "--line", "stdio")
    err = out.stderr.decode()
    assert out.returncode == 2 and err.startswith(f"yarvex-dropfile: --node-dir {node}: cannot put DOOR.SYS in place")
    assert len(err.splitlines()) == 1 and out.stdout == b""
    assert node_files(node) == old, "ZELBBS.CNF as it was, and no temporary file left"
    assert sorted(p.name for p in node.iterdir()) == sorted([*old, "DOOR.SYS"])


def door_takes(form):
    """The door's own verdict on a line form: None when it takes it, else its reason."""
    out = subprocess.run([YARVEX, "--com1", form, "--drive", "C=/nonexistent/yarvex-test"], capture_output=True,
                         timeout=20)
    err = out.stderr.decode()
    prefix = f"yarvex: --com1 {form}: "
    return err.splitlines()[0][len(prefix):] if err.startswith(prefix) else None


@pytest.mark.parametrize("form", [
    "stdio,charset=auto", "stdio,charset=utf8", "stdio,charset=cp437", "fd-raw:5,charset=auto",
    "tcp-connect-raw:127.0.0.1:2323,charset=utf8", "tcp-listen:[::1]:23,charset=auto", f"{TTY},nodcd,charset=auto",
    "stdio,stall=5", "fd:3,stall=1.5",  # whatever the door takes, the adapter takes: no stricter
    "stdio,charset=koi8", "stdio:x", "fd-raw:five", "stdio,nodcd",
])
@pytest.mark.parametrize("where", ["--line", "the command's --com1"])
def test_line_forms_are_taken_as_the_door_takes_them(tmp_path, node, form, where):
    verdict = door_takes(form)
    src = tmp_path / "door.sys"
    rate = "38400" if form.startswith("tty:") else "57600"  # a tty is served at the UART's rates only
    src.write_bytes(doorsys(l2=rate, l5=rate))
    stub = tmp_path / "door"
    stub.write_text(STUB)
    stub.chmod(0o755)
    if where == "--line":
        out = run("--doorsys", src, "--node-dir", node, "--line", form)
        label = "--line"
    else:
        out = run("--doorsys", src, "--node-dir", node, "--", stub, "--com1", form)
        label = "the command's --com1"
    if verdict is not None:
        assert out.returncode == 2, out.stdout
        assert out.stderr.decode() == f"yarvex-dropfile: {label} {form}: {verdict}\n"
        assert list(node.iterdir()) == []
        return
    assert out.returncode == 0, out.stderr
    if where == "--line":
        assert out.stdout.decode() == form + "\n"
    else:
        assert json.loads(out.stdout) == ["--com1", form]
    lines = written(node)
    assert (lines[1], lines[4]) == ("38400", "38400"), "the line's kind is known: a socket or pty line at 38400"


# --- running the door's command ---------------------------------------------------------------------

STUB = "#!/usr/bin/python3\nimport json, sys\nprint(json.dumps(sys.argv[1:]))\n"


@pytest.mark.parametrize("drop, options, command, given", [
    ("door32", [], ["--drive", "C=/srv/bbs", "cfg"], ["--com1", "fd-raw:{fd}", "--drive", "C=/srv/bbs", "cfg"]),
    ("door32", ["--telnet"], [], ["--com1", "fd:{fd}"]),
    ("door32", [], ["--com1", "stdio", "x"], ["--com1", "stdio", "x"]),
    ("door32", [], ["--com1=tcp-listen:23"], ["--com1=tcp-listen:23"]),
    ("door32-local", [], ["cfg"], ["cfg"]),
    ("doorsys-com2", ["--line", "fd:7"], ["cfg"], ["--com2", "fd:7", "cfg"]),
    ("doorsys-com2", ["--line", "fd:7"], ["--com2", "stdio"], ["--com2", "stdio"]),
])
def test_the_command_gets_com_n_when_it_has_none(tmp_path, node, drop, options, command, given):
    stub = tmp_path / "door"
    stub.write_text(STUB)
    stub.chmod(0o755)
    a, b = socket.socketpair()
    fd = a.fileno()
    src = tmp_path / "drop"
    src.write_bytes(door32(handle=fd, comm=0 if drop == "door32-local" else 2) if drop.startswith("door32")
                    else doorsys(l1="COM2:"))
    kind = "--door32" if drop.startswith("door32") else "--doorsys"
    try:
        out = run(kind, src, "--node-dir", node, *options, "--", stub, *command, pass_fds=(fd,))
    finally:
        a.close()
        b.close()
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout) == [g.replace("{fd}", str(fd)) for g in given]  # nothing else on stdout
    assert len(written(node)) == 52
    assert not (node / "ZELBBS.CNF").exists(), "without --zelbbs the door reads the shared one"


@pytest.mark.parametrize("line, ok", [("stdio", True), (TTY, False)])
def test_the_commands_own_line_decides_the_rate(tmp_path, node, line, ok):
    src = tmp_path / "door.sys"
    src.write_bytes(doorsys(l2="57600", l5="57600"))
    out = run("--doorsys", src, "--node-dir", node, "--line", "fd:9", "--", "/bin/true", "--com1", line)
    assert out.returncode == (0 if ok else 2), out.stderr
    if ok:
        assert written(node)[4] == "38400"
    else:
        assert TTY in out.stderr.decode() and list(node.iterdir()) == []


# --- a DOOR32.SYS call through to the real door ------------------------------------------------------

class SysopScreen:
    """The door's console on a pty, read into a pyte screen as it comes."""

    def __init__(self, proc):
        self.proc = proc
        self.screen = pyte.Screen(80, 25)
        self.stream = pyte.ByteStream(self.screen)
        self.lock = threading.Lock()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        while True:
            try:
                r, _, _ = select.select([self.proc.fd], [], [], 0.2)
                if r:
                    data = os.read(self.proc.fd, 65536)
                    if not data:
                        return
                    with self.lock:
                        self.stream.feed(data)
            except OSError:
                return

    def wait_row(self, row, text, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            with self.lock:
                line = self.screen.display[row]
            if text in line:
                return line
            time.sleep(0.05)
        with self.lock:
            raise AssertionError(f"row {row + 1} never showed {text!r}:\n" + "\n".join(self.screen.display))


def test_a_door32_call_on_an_inherited_socket_reaches_the_menu(board, tmp_path):
    for name in ("DOOR.SYS", "ZELBBS.CNF"):
        (board / "bbs" / name).unlink()  # the tool writes them
    door_end, caller_end = socket.socketpair()
    fd = door_end.fileno()
    os.set_inheritable(fd, True)
    src = tmp_path / "door32.sys"
    src.write_bytes(door32(comm=2, handle=fd, baud=115200, real="Alice Liddell", alias="alice", node=3))
    argv = [DROPFILE, "--door32", str(src), "--node-dir", str(board / "bbs"), "--zelbbs", "--sysop", "SAM SYSOP",
            "--", YARVEX, "--drive", f"C={board}", "--console", "tty"]
    env = dict(os.environ, TERM="xterm", LANG="C.UTF-8", LC_ALL="C.UTF-8")
    proc = ptyprocess.PtyProcess.spawn(argv, cwd=str(board / "door"), env=env, dimensions=(25, 80), pass_fds=(fd,))
    door_end.close()
    try:
        sysop = SysopScreen(proc)
        c = Caller(caller_end, telnet=False)  # fd-raw: the board has done the telnet part
        c.read_until(b"Press [")
        # The sysop's status row: node 3, the rate brought to 38400, the caller's name from DOOR32.SYS.
        row = sysop.wait_row(23, "Alice Liddell")
        assert row.startswith(" 3 (38400) Alice Liddell"), row
        c.send("x")
        c.read_until(b"Press [")
        c.send("x")
        c.read_until(b"[Q]uit to Board: ")
        c.send("q\r")
        c.read_until(b"Returning to The Yarvex Sample Board.")
        assert c.wait_closed()
        deadline = time.time() + 20
        while proc.isalive() and time.time() < deadline:
            time.sleep(0.05)
        assert not proc.isalive() and proc.exitstatus == 0
    finally:
        if proc.isalive():
            proc.terminate(force=True)
        caller_end.close()
