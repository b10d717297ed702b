"""What every board test does inside the door, and after: the sample
board's menu, a ZMODEM download with rz behind the caller's terminal, Q back
to the board, and the hang-up that leaves nothing behind."""
import os
import re
import time

from calls import ANYKEY, MENU

# The door's last words (a board may make its CR LF CR CR LF).
RETURNING = b"Returning to The Yarvex Sample Board."

# Every byte value, and the bytes a line must carry untouched: telnet's IAC,
# CR NUL, CR LF and LF CR, ZMODEM's ZDLE, XON and XOFF.
AWKWARD = b"\xff\xff\r\x00\r\n\n\r\x18\x11\x13\x91\x93\x00\xff\x0d"
PAYLOAD = bytes(range(256)) * 16 + AWKWARD * 32 + bytes(range(255, -1, -1)) * 16
NAME = "BYTES.BIN"


def lay_down_payload(site):
    (site.yarvex / "files" / NAME.lower()).write_bytes(PAYLOAD)


def to_door_menu(c):
    """From the door's open screen, past the news, to its menu."""
    c.read_until(ANYKEY, timeout=30)
    c.send("x")
    c.read_until(ANYKEY)
    c.send("x")
    return c.read_until(MENU)


def begin_download(c, name):
    """From the menu to "Please Begin Your Transfer Now." (its line end as the board makes it)."""
    c.send("d\r")
    c.read_until(b"Please Select Protocol: ")
    c.send("z\r")
    c.read_until(b"Download: ")
    c.send(name + "\r")
    c.read_until(b"Please Begin Your Transfer Now.")


def download(c, into):
    """The payload down with ZMODEM: rz behind the terminal. Returns what arrived (None: nothing)."""
    into.mkdir(exist_ok=True)
    begin_download(c, NAME.lower())
    status = c.transfer(["rz", "-b", "-q", "-y"], cwd=into, timeout=60)
    got = [p for p in into.iterdir()]
    data = got[0].read_bytes() if len(got) == 1 else None
    return status, data


def back_at_menu(c):
    """After a transfer: the door's prompt (asked again with Enter if rz took it)."""
    return c.back_at(MENU, timeout=20)


def quit_door(c):
    c.send("q\r")
    c.read_until(RETURNING, timeout=20)


# How long each hang-up took to leave nothing running: (test, seconds), shown at the end of the run.
GONE_AFTER = []


def wait_gone(site, seconds, *dirs):
    """Waits up to `seconds` for the site's processes to end; returns what is left (processes, files)."""
    began = time.time()
    deadline = began + seconds
    while True:
        procs = site.processes()
        if not procs or time.time() > deadline:
            test = os.environ.get("PYTEST_CURRENT_TEST", "?").split(" ")[0].split("::")[-1]
            GONE_AFTER.append((test, round(time.time() - began, 2) if not procs else None))
            return procs, site.leftovers(*dirs)
        time.sleep(0.05)


def log_lines(site):
    """The door's log on this site, without the date, time and pid: its last call's lines."""
    path = site.yarvex / "logs" / "yarvex.log"
    lines = [line.split(" ", 2)[2] for line in path.read_text(errors="replace").splitlines()]
    last = max(i for i, line in enumerate(lines) if "] start: " in line)
    pid = lines[last].split("]", 1)[0]
    return [line.split("] ", 1)[1] for line in lines if line.startswith(pid + "]")]



# --- the test bodies the board suites share -----------------------------------------------------
#
# Each suite's board object gives its differences as data and a few calls:
#   call(charset, ...)      a caller logged in, at the board's list of doors
#   open_door(c, form)      the door started from that list
#   at_board(c)             the board's list of doors again, after the door
#   site                    the sysop's machine (conftest.Site)
#   leftover_dirs()         where the board writes drop files, for what a hang-up may leave
#   DRIVE                   the pattern of drive D: in the log's start line, the node number its
#                           group (None: the board has the one node, "1")
#   node_dir(node)          the directory of that node's DOOR.SYS
#   LINE_FORMS              {form: how the log's start line names the line}, or None (not checked)
#   NODE_IN_DOOR_SYS        the node's DOOR.SYS is still there after the call, its line 4 the node
#   ENDS_IN_LOG             the log's last line says the call ended by Q
#   after_menu(c, charset)  what else the door's menu must show on this board
#   after_hang_up()         what the board itself should have taken away after a hang-up ([]: all)
# Board gives the last two for a board with nothing more to say.


class Board:
    """What a board's suite object inherits: no more to check at the door's
    menu, nothing the board is to take away after a hang-up."""

    def after_menu(self, c, charset):
        pass

    def after_hang_up(self):
        return []


def node_of(board, start_line):
    """The node number the door's drive D: in its log's start line names."""
    if board.DRIVE is None:
        return "1"
    found = re.search(r"drive D:=" + board.DRIVE + ":", start_line)
    return found.group(1) if found else None


def the_menu_and_back(board, form, charset):
    """The door's menu through the board, Q back to the board, and what the door's log says of the call."""
    c = board.call(charset)
    board.open_door(c, form)
    to_door_menu(c)
    shown = c.text()
    assert "[Q]uit to Board:" in shown and "Y A R V E X" in shown and "░▒▓█" in shown, shown
    board.after_menu(c, charset)
    quit_door(c)
    board.at_board(c)  # the board takes the caller back
    c.hang_up()
    log = log_lines(board.site)
    if board.LINE_FORMS:
        assert log[0].startswith(f"start: COM1 {board.LINE_FORMS[form]}"), log
        assert ("UTF-8" if charset == "utf8" else "CP437") in log[0], log[0]
    # The node's DOOR.SYS before the one shared ZELBBS.CNF, and DUMMYLOK.DAT beside it.
    node = node_of(board, log[0])
    node_dir = board.node_dir(node)
    if board.NODE_IN_DOOR_SYS:
        assert (node_dir / "DOOR.SYS").read_bytes().split(b"\r\n")[3] == node.encode()
    shared = board.site.yarvex / "shared"
    for line in (f"file opened: D:\\\\DOOR.SYS = {node_dir}/DOOR.SYS", f"file opened: D:\\\\ZELBBS.CNF = {shared}/ZELBBS.CNF",
                 f"file opened: D:\\\\DUMMYLOK.DAT = {shared}/DUMMYLOK.DAT"):
        assert line in log, log
    if board.ENDS_IN_LOG:
        assert log[-1] == "end: quit", log


def a_download(board, form, charset, into):
    """The payload down with ZMODEM, byte for byte, then Q back to the board."""
    c = board.call(charset)
    board.open_door(c, form)
    to_door_menu(c)
    try:
        status, data = download(c, into)
        assert status == 0 and data == PAYLOAD
        back_at_menu(c)
        quit_door(c)
        board.at_board(c)
    finally:
        c.hang_up()


def a_hang_up(board, form, charset, when):
    """The caller hangs up in the door (at the menu, or while sz sends): nothing of the door's is left."""
    c = board.call(charset)
    board.open_door(c, form)
    to_door_menu(c)
    if when == "during a download":
        begin_download(c, NAME.lower())
        c.read_until(b"**\x18B0", timeout=20)  # sz has begun: its first ZMODEM header
        assert any(" sz " in p for p in board.site.processes()), board.site.processes()
    assert board.site.processes(), "the door runs"
    c.hang_up()
    procs, files = wait_gone(board.site, 2, *board.leftover_dirs())
    assert procs == [] and files == []
    assert board.after_hang_up() == []


def two_nodes_at_once(board, calls):
    """Two callers in the door at once (`calls`, each at the door's menu):
    one shared ZELBBS.CNF and DUMMYLOK.DAT serve both, each door reads its
    own node's DOOR.SYS and takes the node number there (line 4)."""
    starts = {}
    for line in (board.site.yarvex / "logs" / "yarvex.log").read_text(errors="replace").splitlines():
        found = re.search(r"yarvex\[(\d+)\] start: ", line)
        if found and node_of(board, line):
            starts[found.group(1)] = node_of(board, line)
    assert len(processes := board.site.processes()) >= 2, processes
    live = {pid: node for pid, node in starts.items() if any(p.startswith(pid + ":") for p in processes)}
    assert sorted(live.values()) == sorted(set(live.values())) and len(live) == 2, (starts, processes)
    log = (board.site.yarvex / "logs" / "yarvex.log").read_text(errors="replace")
    shared = board.site.yarvex / "shared"
    for pid, node in live.items():
        node_dir = board.node_dir(node)
        assert node_dir.joinpath("DOOR.SYS").read_bytes().split(b"\r\n")[3] == node.encode()
        for opened in (f"D:\\\\DOOR.SYS = {node_dir}/DOOR.SYS", f"D:\\\\ZELBBS.CNF = {shared}/ZELBBS.CNF",
                       f"D:\\\\DUMMYLOK.DAT = {shared}/DUMMYLOK.DAT"):
            assert f"yarvex[{pid}] file opened: {opened}" in log, log
    for c in calls:
        quit_door(c)
        board.at_board(c)
        c.hang_up()
