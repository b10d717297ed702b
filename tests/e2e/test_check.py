"""`yarvex --check`: the start-up done dry, with the options of a real run.
Each broken set-up is told as `yarvex: FILE: reason`, with the status that
says whether a call would start; no file changes."""
import hashlib
import os
import shutil
import subprocess

import pytest

from conftest import YARVEX, make_board


def check(board, *args, env=None, line="tcp-listen:127.0.0.1:2323"):
    argv = [YARVEX, "--drive", f"C={board}"] + (["--com1", line] if line else []) + ["--check", *args]
    return subprocess.run(argv, cwd=board / "door", capture_output=True, text=True, timeout=30, env=env)


def set_line(path, index, value):
    """Line `index` (1-based) of a CR LF file."""
    lines = path.read_bytes().split(b"\r\n")
    lines[index - 1] = value
    path.write_bytes(b"\r\n".join(lines))


def tree(root):
    """Every file under root with its bytes' digest and times."""
    out = {}
    for d, _, files in os.walk(root):
        for f in files:
            p = os.path.join(d, f)
            st = os.lstat(p)
            out[p] = (hashlib.sha256(open(p, "rb").read()).hexdigest(), st.st_mtime_ns, st.st_size)
    return out


def keep_lines(n):
    def change(board):
        cnf = board / "door" / "yarvex.cnf"
        cnf.write_bytes(b"\r\n".join(cnf.read_bytes().split(b"\r\n")[:n]) + b"\r\n")
    return change


def dropfile(index, value):
    return lambda board: set_line(board / "bbs" / "DOOR.SYS", index, value)


def dropfile_a_directory(board):
    (board / "bbs" / "DOOR.SYS").unlink()
    (board / "bbs" / "DOOR.SYS").mkdir()


def config_item(index, value):
    return lambda board: set_line(board / "door" / "yarvex.cnf", index, value)


CASES = [
    # what, change, extra arguments, status, words on standard error
    ("as it comes", None, [], 0, []),
    ("no configuration file", None, ["nothere.cnf"], 1, ["yarvex: nothere.cnf (", "): no such file"]),
    ("a configuration short of items", keep_lines(14), [], 1,
     ["yarvex.cnf): ends after line 14: the door reads a line 15 there"]),
    ("a DOOR.SYS short of lines", lambda b: (b / "bbs" / "DOOR.SYS").write_bytes(b"COM1:\r\n38400\r\n"), [], 1,
     ["DOOR.SYS): ends after line 2"]),
    ("a DOOR.SYS that is a directory", dropfile_a_directory, [], 1, ["DOOR.SYS", "a directory where a file is named"]),
    ("the port of another line", dropfile(1, b"COM2:"), [], 1,
     ["names COM2: but no --com2 is given (the door would say \"Could Not Initialize Communications Port\")"]),
    ("a local call on a node with a line", dropfile(1, b"COM0:"), [], 1,
     ["names COM0: (a local call) while --com1 is given: the caller would see nothing"]),
    ("a rate the UART lacks", dropfile(5, b"57600"), [], 1, ["gives the rate 57600, which the door's UART cannot take"]),
    ("a files area that is not there", config_item(15, b"C:\\NOFILES"), [], 1,
     ["C:\\NOFILES", "the files area (item 15 of yarvex.cnf) is not a directory"]),
    ("a file list in no directory", config_item(4, b"C:\\NOWHERE\\FILES.LST"), [], 1,
     ["the file list (item 4 of yarvex.cnf) is in no directory there"]),
    ("an unmapped drive", config_item(1, b"Q:\\BBS"), [], 1, ["Q:\\BBS\\ZELBBS.CNF", "no such directory"]),
]


@pytest.mark.parametrize("what, change, args, status, words", CASES, ids=[c[0] for c in CASES])
def test_check_tells_what_stands_in_the_way(tmp_path, what, change, args, status, words):
    board = make_board(tmp_path / "board", "node")
    if change:
        change(board)
    before = tree(board)
    out = check(board, *args)
    assert out.returncode == status, (what, out.stdout, out.stderr)
    for w in words:
        assert w in out.stderr, (what, out.stderr)
    for line in out.stderr.splitlines():
        assert line.startswith("yarvex: "), line
    assert ("a call would start" if status == 0 else "a call would not start") in out.stdout
    assert tree(board) == before, "the check changes no file"
    if status == 0:
        assert f"reads C:\\BBS\\DOOR.SYS ({board}/bbs/DOOR.SYS)" in out.stdout, out.stdout


def test_warnings_leave_the_call_possible(tmp_path):
    board = make_board(tmp_path / "board", "node")
    missing = tmp_path / "node9"
    env = dict(os.environ, PATH="/nonexistent")
    out = subprocess.run([shutil.which(YARVEX) or YARVEX, "--drive", f"C={board}", "--drive",
                          f"D={missing}:{board}", "--com1", "stdio", "--check"], cwd=board / "door",
                         capture_output=True, text=True, timeout=30, env=env)
    assert out.returncode == 0, out.stderr
    assert f"yarvex: {missing}: warning: no such directory in the search list of drive D:" in out.stderr
    assert "yarvex: sz: warning: not found on PATH" in out.stderr
    assert "protocol Y (item 10) has no batch file" in out.stderr


def test_a_real_run_tells_of_a_local_call_on_a_line(tmp_path):
    """The door's own behaviour stays (the call runs locally), but the sysop
    hears of it at the start, on standard error and in the log."""
    board = make_board(tmp_path / "board", "node")
    set_line(board / "bbs" / "DOOR.SYS", 1, b"COM0:")
    log = tmp_path / "log"
    proc = subprocess.Popen([YARVEX, "--drive", f"C={board}", "--com1", "tcp-listen:127.0.0.1:0", "--console",
                             "none", "--log", str(log)], cwd=board / "door", stderr=subprocess.PIPE, text=True)
    try:
        first = proc.stderr.readline()
        assert "names COM0: (a local call) while --com1 is given: the caller would see nothing" in first, first
        assert "warning: " in log.read_text()
    finally:
        proc.terminate()
        assert proc.wait(10) == 0
