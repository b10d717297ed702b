"""`yarvex --check`: the start-up done dry, with the options of a real run.

Each set-up of the table is tried both ways: `--check`, and a real call on
the same board with the same options, whose caller is a socket pair. They
must agree: the check says "a call would start" exactly when the real
caller reaches the door's first screen, and where it says a call would not
start it names the file and the reason that the real door's log (or its
one line on standard error) names. The check changes no file."""
import hashlib
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

from conftest import YARVEX, door_asleep, make_board, set_config_item


def set_line(path, index, value):
    """Line `index` (1-based) of a CR LF file."""
    lines = path.read_bytes().split(b"\r\n")
    lines[index - 1] = value
    path.write_bytes(b"\r\n".join(lines))


def tree(root):
    """Every file under root with its bytes' digest and times."""
    out = {}
    for d, dirs, files in os.walk(root):
        for f in files + dirs:
            p = os.path.join(d, f)
            st = os.lstat(p)
            digest = hashlib.sha256(open(p, "rb").read()).hexdigest() if os.path.isfile(p) else ""
            out[p] = (digest, st.st_mtime_ns, st.st_size)
    return out


# --- the set-ups --------------------------------------------------------------------

def keep_lines(n):
    def change(board, tmp):
        cnf = board / "door" / "yarvex.cnf"
        kept = cnf.read_bytes().split(b"\r\n")[:n]
        cnf.write_bytes(b"".join(line + b"\r\n" for line in kept))
    return change


def dropfile(index, value):
    return lambda board, tmp: set_line(board / "bbs" / "DOOR.SYS", index, value)


def dropfile_lines(n):
    def change(board, tmp):
        path = board / "bbs" / "DOOR.SYS"
        path.write_bytes(b"".join(line + b"\r\n" for line in path.read_bytes().split(b"\r\n")[:n]))
    return change


def dropfile_a_directory(board, tmp):
    (board / "bbs" / "DOOR.SYS").unlink()
    (board / "bbs" / "DOOR.SYS").mkdir()


def no_lock_file(board, tmp):
    (board / "users" / "DUMMYLOK.DAT").unlink()


def config_item(index, value):
    return lambda board, tmp: set_config_item(board, index, value)


def restricted(level):
    def change(board, tmp):
        set_config_item(board, 5, "30")  # seconds to press the entry key
        set_config_item(board, 6, "13")  # the entry key: Enter
        set_config_item(board, 8, str(level))
        set_config_item(board, 17, "Y")
    return change


def pcboard_of_another_version(board, tmp):
    set_config_item(board, 3, "1")  # a PCBoard board
    (board / "bbs" / "PCBOARD.DAT").write_bytes(b"PCBoard Version 12.0\r\nSAM SYSOP\r\n")


def dropfile_cr_lines(n):
    """The first n lines, each ended by a CR alone (as some boards write them)."""
    def change(board, tmp):
        path = board / "bbs" / "DOOR.SYS"
        path.write_bytes(b"".join(line + b"\r" for line in path.read_bytes().split(b"\r\n")[:n]))
    return change


def log_through_own_link(board, tmp):
    (tmp / "logs").mkdir()
    os.symlink(tmp / "logs" / "not-yet.log", tmp / "yarvex.log")
    return ["--com1", "fd-raw:{fd}", "--log", str(tmp / "yarvex.log")]


def both(*changes):
    def change(board, tmp):
        for c in changes:
            c(board, tmp)
    return change


def busy_port(board, tmp):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen()
    BUSY.append(s)
    return ["--com1", f"tcp-listen:127.0.0.1:{s.getsockname()[1]}"]


BUSY = []  # sockets that hold a port for the length of the module

# Each case: its name, what is changed on the sample board (a function that
# may return the options it needs in place of the usual line), extra
# arguments, whether a call starts, and for one that does not, the words
# that the check's problem line and the real door's account both contain
# (the file, then the reason as the check gives it, then as the log says it).
CASES = [
    ("as it comes", None, [], True, None),
    ("no DUMMYLOK.DAT, a one-node board", no_lock_file, [], True, None),
    ("a files area that is not there", config_item(15, "C:\\NOFILES"), [], True, None),
    ("a file list in no directory", config_item(4, "C:\\NOWHERE\\FILES.LST"), [], True, None),
    ("a restricted door the caller may enter", restricted(100), [], True, None),
    ("a log through one's own link to a file not made yet", log_through_own_link, [], True, None),
    ("no configuration file", None, ["nothere.cnf"], False,
     ("nothere.cnf", "no such file", "could not read nothere.cnf")),
    ("an empty configuration", keep_lines(0), [], False,
     ("yarvex.cnf", "ends after line 0: the door reads a line 1 there", "run-time failure 62 reading yarvex.cnf")),
    ("a configuration of one line", keep_lines(1), [], False,
     ("yarvex.cnf", "ends after line 1", "run-time failure 62 reading yarvex.cnf")),
    ("a configuration of two lines", keep_lines(2), [], False,
     ("yarvex.cnf", "ends after line 2", "run-time failure 62 reading yarvex.cnf")),
    ("a configuration short of items", keep_lines(14), [], False,
     ("yarvex.cnf", "ends after line 14: the door reads a line 15 there", "run-time failure 62 reading yarvex.cnf")),
    ("item 3 out of range", config_item(3, "99999"), [], False,
     ("yarvex.cnf", "a number out of range for its field", "run-time failure 6 reading yarvex.cnf")),
    ("a DOOR.SYS of 2 lines", dropfile_lines(2), [], False,
     ("C:\\BBS\\DOOR.SYS", "ends after line 2", "run-time failure 62 reading C:\\BBS\\DOOR.SYS")),
    ("a DOOR.SYS of 5 lines", dropfile_lines(5), [], False,
     ("C:\\BBS\\DOOR.SYS", "ends after line 5", "run-time failure 62 reading C:\\BBS\\DOOR.SYS")),
    ("a DOOR.SYS of 30 lines", dropfile_lines(30), [], False,
     ("C:\\BBS\\DOOR.SYS", "ends after line 30", "run-time failure 62 reading C:\\BBS\\DOOR.SYS")),
    ("a DOOR.SYS of 12 lines ended by CR alone", dropfile_cr_lines(12), [], False,
     ("C:\\BBS\\DOOR.SYS", "ends after line 12", "run-time failure 62 reading C:\\BBS\\DOOR.SYS")),
    ("a DOOR.SYS that is a directory", dropfile_a_directory, [], False,
     ("C:\\BBS\\DOOR.SYS", "a directory where a file is named", "could not read DOOR.SYS")),
    ("the port of another line", dropfile(1, b"COM2:"), [], False,
     ("DOOR.SYS", "names COM2: but no --com2 is given", "could not open the port")),
    ("a rate the UART lacks", dropfile(5, b"57600"), [], False,
     ("DOOR.SYS", "gives the rate 57600, which the door's UART cannot take", "could not open the port")),
    ("an unmapped drive", config_item(1, "Q:\\BBS"), [], False,
     ("Q:\\BBS\\ZELBBS.CNF", "no such directory", "could not read ZELBBS.CNF")),
    ("a PCBOARD.DAT of another version", pcboard_of_another_version, [], False,
     ("C:\\BBS\\PCBOARD.DAT", "(the door would say \"Wrong Version Of PCBOARD.DAT!\")",
      "wrong version of PCBOARD.DAT")),
    ("a restricted door above the caller's level", restricted(200), [], False,
     ("DOOR.SYS", "the caller's security level is 110, below the 200", "refused at the entry check")),
    ("no minutes left", dropfile(19, b"0"), [], False,
     ("DOOR.SYS", "gives the caller 0 minutes: the call would end at once", "time used up")),
    ("minutes below zero", dropfile(19, b"-5"), [], False,
     ("DOOR.SYS", "gives the caller -5 minutes", "time used up")),
    # The host's side: the real door ends with status 2 and one line, which
    # the check prints word for word.
    ("a log in a missing directory", None, ["--log", "{tmp}/nodir/yarvex.log"], False,
     ("--log {tmp}/nodir/yarvex.log", "No such file or directory", None)),
    ("a sysop socket in a missing directory", None, ["--sysop-socket", "{tmp}/nodir/node.sock"], False,
     ("--sysop-socket {tmp}/nodir/node.sock", "No such file or directory", None)),
    ("a listening port in use", busy_port, [], False, ("--com1 tcp-listen:127.0.0.1:", "Address already in use", None)),
    ("a serial device that is not there", lambda b, t: ["--com1", "tty:/dev/ttyYX9"], [], False,
     ("--com1 tty:/dev/ttyYX9", "cannot open: No such file or directory", None)),
    ("a serial device that is no terminal", lambda b, t: ["--com1", "tty:/dev/null"], [], False,
     ("--com1 tty:/dev/null", "not a terminal device", None)),
    ("a sysop's screen with no terminal", None, ["--console", "tty"], False,
     ("--console tty", "standard input and output are no terminal", None)),
]


def lay_out(tmp_path, case):
    """The case's board and the options of both runs (the line left out)."""
    name, change, args, _, _ = case
    board = make_board(tmp_path / "board", "node")
    line = None
    if change:
        line = change(board, tmp_path)
    args = [a.replace("{tmp}", str(tmp_path)) for a in args]
    return board, line, args


def run_check(board, line, args):
    """The check, with the line the real call has (a socket pair's end)."""
    ours, theirs = socket.socketpair()
    line = [a.replace("{fd}", str(theirs.fileno())) for a in line] if line else None
    argv = [YARVEX, "--drive", f"C={board}", "--check"] + (line or ["--com1", f"fd-raw:{theirs.fileno()}"]) + args
    try:
        return subprocess.run(argv, cwd=board / "door", capture_output=True, text=True, timeout=60,
                              stdin=subprocess.DEVNULL, pass_fds=[theirs.fileno()])
    finally:
        ours.close()
        theirs.close()


def run_call(board, line, args, tmp_path, restricted_door):
    """A real call: the door on a socket pair as COM1 (unless the case gives
    its own line), the caller answering the entry check when the door asks
    for one, then each "To Continue" with Enter until the menu. Returns
    (reached the menu, exit status, stderr, log)."""
    log = tmp_path / "call.log"
    ours, theirs = socket.socketpair()
    fd_line = line is None
    line = [a.replace("{fd}", str(theirs.fileno())) for a in line] if line else None
    argv = [YARVEX, "--drive", f"C={board}"] + (["--com1", f"fd-raw:{theirs.fileno()}"] if fd_line else line)
    if "--console" not in args:
        argv += ["--console", "none"]
    if "--log" not in args + (line or []):
        argv += ["--log", str(log)]
    proc = subprocess.Popen(argv + args, cwd=board / "door", pass_fds=[theirs.fileno()],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    theirs.close()
    if restricted_door:
        # The entry key (Enter) once the door waits for it, then the empty
        # password; the door shows no prompt for the key.
        for key in (b"\r", b"\r"):
            deadline = time.time() + 60
            while not door_asleep(proc.pid) and proc.poll() is None and time.time() < deadline:
                time.sleep(0.01)
            ours.sendall(key)
    got = b""
    answered = 0
    ours.settimeout(60)
    while MENU not in got:
        if got.count(b"To Continue") > answered:
            answered += 1
            ours.sendall(b"\r")
        try:
            data = ours.recv(4096)
        except OSError:
            data = b""
        if not data:
            break
        got += data
    reached = MENU in got
    if reached:
        proc.send_signal(signal.SIGTERM)
    _, err = proc.communicate(timeout=60)
    ours.close()
    return reached, proc.returncode, err.decode(), log.read_text() if log.exists() else ""


MENU = b"Command [F]ile List"


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    """Every case run both ways, the real calls at once (the door's error
    trap waits five seconds before it ends)."""
    results = {}

    places = {c[0]: tmp_path_factory.mktemp("check") for c in CASES}

    def one(case):
        tmp = places[case[0]]
        board, line, args = lay_out(tmp, case)
        before = tree(board)
        checked = run_check(board, line, args)
        unchanged = tree(board) == before
        restricted_door = case[0].startswith("a restricted door")
        call = run_call(board, line, args, tmp, restricted_door)
        results[case[0]] = (tmp, checked, unchanged, call)

    threads = [threading.Thread(target=one, args=(c,)) for c in CASES]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    yield results
    for s in BUSY:
        s.close()


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_check_and_a_real_call_agree(outcomes, case):
    name, _, _, starts, words = case
    tmp, checked, unchanged, (reached, status, err, log) = outcomes[name]
    assert unchanged, "the check changes no file"
    assert checked.returncode == (0 if starts else 1), (checked.stdout, checked.stderr)
    assert reached == starts, (err, log)
    for line in checked.stderr.splitlines():
        assert line.startswith("yarvex: "), line
    if starts:
        assert "yarvex: a call would start" in checked.stdout
        assert status == 0
        return
    assert "yarvex: a call would not start" in checked.stdout
    file, reason, logged = (w.replace("{tmp}", str(tmp)) if w else w for w in words)
    problems = [line for line in checked.stderr.splitlines() if ": warning: " not in line]
    assert len(problems) == 1, checked.stderr
    assert file in problems[0] and reason in problems[0], problems[0]
    if logged is None:
        # Nothing was started: the real door's one line is the check's.
        assert status == 2
        assert err.strip() == problems[0], (err, problems[0])
    else:
        assert status == 0
        ends = [line for line in log.splitlines() if " end: " in line]
        assert ends and logged in ends[-1], log


def test_warnings_leave_the_call_possible(tmp_path):
    board = make_board(tmp_path / "board", "node")
    (board / "door" / "EXTSY.BAT").unlink()  # the sample serves all it offers: take one away
    missing = tmp_path / "node9"
    env = dict(os.environ, PATH="/nonexistent")
    out = subprocess.run([shutil.which(YARVEX) or YARVEX, "--drive", f"C={board}", "--drive",
                          f"D={missing}:{board}", "--com1", "stdio", "--check"], cwd=board / "door",
                         capture_output=True, text=True, timeout=30, env=env)
    assert out.returncode == 0, out.stderr
    assert f"yarvex: {missing}: warning: no such directory in the search list of drive D:" in out.stderr
    assert "yarvex: sz: warning: not found on PATH" in out.stderr
    assert "protocol Y (item 10) has no batch file EXTSY.BAT" in out.stderr and "EXTRY.BAT" not in out.stderr


def test_a_real_run_tells_of_a_local_call_on_a_line(tmp_path):
    """The door's own behaviour stays (the call runs locally), but the sysop
    hears of it at the start, on standard error and in the log; the check
    calls it a call that would not start, for its caller sees nothing."""
    board = make_board(tmp_path / "board", "node")
    set_line(board / "bbs" / "DOOR.SYS", 1, b"COM0:")
    checked = run_check(board, ["--com1", "tcp-listen:127.0.0.1:0"], [])
    assert checked.returncode == 1
    assert "names COM0: (a local call) while --com1 is given: the caller would see nothing" in checked.stderr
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


def test_a_caller_name_is_shown_not_sent_to_the_terminal(tmp_path):
    board = make_board(tmp_path / "board", "node")
    set_line(board / "bbs" / "DOOR.SYS", 10, b"EVIL \x1b[2J\x1b]0;owned\x07 CALLER")
    checked = run_check(board, None, [])
    assert checked.returncode == 0, checked.stderr
    assert "\x1b" not in checked.stdout and "\x07" not in checked.stdout
    assert "EVIL ^[[2J^[]0;owned^G CALLER" in checked.stdout


def test_paths_are_shown_as_a_sysop_writes_them(tmp_path):
    board = make_board(tmp_path / "board", "node")
    set_config_item(board, 1, "C:\\BBS\\")
    checked = run_check(board, None, [])
    assert checked.returncode == 0, checked.stderr
    assert "reads C:\\BBS\\ZELBBS.CNF (" in checked.stdout
    assert "\\\\" not in checked.stdout


def test_a_huge_drop_file_is_read_in_bounded_memory(tmp_path):
    """A sparse DOOR.SYS of 1 GiB with no line end: read as the door reads
    it, a block at a time, by the check and by a real start alike; a
    signal during the real start's look at it is heard."""
    board = make_board(tmp_path / "board", "node")
    with open(board / "bbs" / "DOOR.SYS", "wb") as f:
        f.truncate(1 << 30)
    argv = [YARVEX, "--drive", f"C={board}", "--check", "--com1", "stdio"]
    # A process of its own runs the check, so that its children's peak is the check's.
    measured = subprocess.run([sys.executable, "-c", MEASURE, *argv], cwd=board / "door", capture_output=True,
                              text=True, timeout=120, stdin=subprocess.DEVNULL)
    status, peak = (int(w) for w in measured.stdout.split()[-2:])
    assert status == 1
    assert "DOOR.SYS" in measured.stderr and "ends after line 1" in measured.stderr, measured.stderr
    assert peak < 400 * 1024, f"the check's peak resident set was {peak} KiB"
    proc = subprocess.Popen([YARVEX, "--drive", f"C={board}", "--com1", "tcp-listen:127.0.0.1:0", "--console",
                             "none"], cwd=board / "door", stderr=subprocess.PIPE)
    # Told to stop while its start looks at the file (or, on a fast machine,
    # just after): it ends at once, with status 0.
    dropfile = str(board / "bbs" / "DOOR.SYS")
    deadline = time.time() + 30
    while time.time() < deadline and proc.poll() is None and not reading(proc.pid, dropfile):
        time.sleep(0.001)
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(30) == 0


MEASURE = """
import resource, subprocess, sys
out = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
print(out.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
"""


def reading(pid, path):
    """Whether the process has the file open."""
    try:
        return any(os.readlink(f"/proc/{pid}/fd/{fd}") == path for fd in os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return False


def test_the_check_leaves_a_fifo_reader_alone(tmp_path):
    """A log on a FIFO is not opened by the check: a reader waiting for its
    writer (cat) would see end of file and go, and the real start would then
    find nothing reading."""
    board = make_board(tmp_path / "board", "node")
    fifo = tmp_path / "log.fifo"
    os.mkfifo(fifo)
    reader = subprocess.Popen(["cat", str(fifo)], stdout=subprocess.DEVNULL)
    try:
        checked = run_check(board, None, ["--log", str(fifo)])
        assert checked.returncode == 0, checked.stderr
        assert f"yarvex: --log {fifo}: warning: a FIFO: whether something reads it shows only at the start" \
            in checked.stderr
        assert reader.poll() is None, "the reader saw its writer come and go"
    finally:
        reader.kill()
        reader.wait()
