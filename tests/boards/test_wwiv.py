"""The README's WWIV recipes (the chain modes `none`, the caller's telnet
socket handed to the door, and `STDIO`, a pseudo-terminal WWIV copies) on a
real WWIV: a caller logs in over telnet, opens the door from the chains
list, downloads a file of every byte value with ZMODEM (rz behind the
terminal), quits back to the chains list, and hangs up in the door, which
then ends with everything it started. The adapter reads WWIV's door.sys
(`--from %R`) and writes the door's DOOR.SYS beside it in the node's
temporary directory, which WWIV empties at hang-up."""
import json
import os
import re
import shutil
import subprocess
import time

import pytest

from conftest import WWIV_KIT, Site, board_base, free_port_number, kit_missing, recipes
from terminal import Terminal
from walk import NAME, PAYLOAD, back_at_menu, begin_download, download, lay_down_payload, log_lines, quit_door, to_door_menu, wait_gone

pytestmark = pytest.mark.skipif(kit_missing(WWIV_KIT) is not None, reason=str(kit_missing(WWIV_KIT)))

# The chains in the order the recipes add them, after the kit's four examples: the list numbers them so.
FORMS = {"none": ("5", "wwiv-none"), "stdio": ("6", "wwiv-stdio")}
# What the template should hold but a copy of the kit may lack: empty directories do not survive every copy.
EMPTY_DIRS = ("msgs", "dloads", "attach", "logs", "doors")


def usable_kit(base):
    """The kit, or a copy of it with the template's empty directories put back."""
    template = WWIV_KIT / "template"
    if all((template / d).is_dir() for d in EMPTY_DIRS):
        return WWIV_KIT
    kit = base / "kit"
    shutil.rmtree(kit, ignore_errors=True)
    shutil.copytree(WWIV_KIT, kit, symlinks=True)
    subprocess.run(["chmod", "-R", "u+w", str(kit)], check=True)
    for d in EMPTY_DIRS:
        (kit / "template" / d).mkdir(exist_ok=True)
    return kit


class Wwiv:
    def __init__(self, base):
        self.kit = usable_kit(base)
        self.dir = base / "wwiv"
        self.port = free_port_number()
        self.site = Site(base / "srv")
        shutil.rmtree(self.dir, ignore_errors=True)
        subprocess.run([str(self.kit / "setup"), str(self.dir), "--port", str(self.port)], check=True,
                       stdout=subprocess.DEVNULL, timeout=600)
        self.site.root.mkdir()
        self.site.run_sh("layout")
        lay_down_payload(self.site)
        blocks = recipes()
        chains = self.dir / "data" / "chains.json"
        listed = json.loads(chains.read_text())
        for form, (number, recipe) in FORMS.items():
            listed["chains"].append(json.loads(self.site.local(blocks[recipe])))
            assert len(listed["chains"]) == int(number)
        chains.write_text(json.dumps(listed, indent=4))
        subprocess.run([str(self.kit / "start"), str(self.dir)], check=True, stdout=subprocess.DEVNULL, timeout=60)

    def stop(self):
        subprocess.run([str(self.kit / "stop"), str(self.dir)], stdout=subprocess.DEVNULL, timeout=60)

    def temp_dirs(self):
        return [self.dir / "e" / str(n) / "temp" for n in range(1, 5)]

    def call(self, charset, user="CALLER", password="callerpass", alone=True):
        """A caller logged in, at the chains list. (The sysop is asked for
        the system password too; a user below SL 255 can be on one node at
        a time.) `alone`: once the last caller's bbs has ended (WWIV may
        take a few seconds after a hang-up, and until then tells the same
        user that he is on-line already)."""
        if alone:
            self.wait_idle()
        c = Terminal(self.port, charset=charset, answer_changes_only=True)
        c.wait_text("NN: ", 60)
        c.send(user + "\r")
        c.wait_text("PW: ")
        c.send(password + "\r")
        if user == "SYSOP":
            c.wait_text("SY: ")
            c.send("SYSPASS\r")
        for _ in range(20):  # the logon screens: More?, the message scan, ...
            c.quiet(0.7)
            shown = c.text()[-300:]
            if "[General]: " in shown or c.closed:
                break
            c.send("N" if "Scan All" in shown else "Y" if "Use it?" in shown else "\r")
        assert "[General]: " in c.text()[-300:], c.text()[-800:]
        c.send(".")
        self.at_chains(c)
        return c

    @staticmethod
    def at_chains(c):
        c.wait_text("Which Chain (")
        c.quiet(0.3)
        c.transcript.clear()

    def open_door(self, c, form, joining=False):
        """Starts the chain; a caller who is not the first in it is asked to join in."""
        c.send(FORMS[form][0])
        if joining:
            c.wait_text("Care to join in? ")
            c.send("Y")

    def wait_idle(self, seconds=30):
        """Waits until no caller's bbs runs: each call after a stuck one starts afresh."""
        deadline = time.time() + seconds
        while time.time() < deadline:
            if not any(self.bbs_running(pid) for pid in os.listdir("/proc") if pid.isdigit()):
                return
            time.sleep(0.1)
        raise AssertionError("a caller's bbs still runs")

    def bbs_running(self, pid):
        try:
            return (os.readlink(f"/proc/{pid}/cwd") == str(self.dir)
                    and open(f"/proc/{pid}/cmdline", "rb").read().startswith(b"./bbs\0"))
        except OSError:
            return False


@pytest.fixture(scope="session")
def wwiv(tmp_path_factory):
    board = Wwiv(board_base(tmp_path_factory, "wwiv"))
    yield board
    board.stop()


CHARSETS = ["cp437", "utf8"]
HANG_UPS = [("cp437", "at the menu"), ("utf8", "at the menu"), ("cp437", "during a download")]


@pytest.mark.parametrize("charset", CHARSETS)
@pytest.mark.parametrize("form", list(FORMS))
def test_the_menu_and_back_to_the_chains(wwiv, form, charset):
    c = wwiv.call(charset)
    wwiv.open_door(c, form)
    to_door_menu(c)
    shown = c.text()
    assert "[Q]uit to Board:" in shown and "Y A R V E X" in shown and "░▒▓█" in shown, shown
    quit_door(c)
    wwiv.at_chains(c)  # the board takes the caller back
    c.hang_up()
    log = log_lines(wwiv.site)
    assert log[0].startswith(f"start: COM1 {'stdio' if form == 'stdio' else 'fd:'}"), log
    assert ("UTF-8" if charset == "utf8" else "CP437") in log[0], log[0]
    # The node WWIV gave the call: its door.sys made the door's DOOR.SYS beside it, before the shared ZELBBS.CNF.
    node = re.search(r"drive D:=" + re.escape(str(wwiv.dir)) + r"/e/(\d)/temp/:", log[0]).group(1)
    temp = wwiv.dir / "e" / node / "temp"
    shared = wwiv.site.yarvex / "shared"
    for line in (f"file opened: D:\\\\DOOR.SYS = {temp}/DOOR.SYS", f"file opened: D:\\\\ZELBBS.CNF = {shared}/ZELBBS.CNF",
                 f"file opened: D:\\\\DUMMYLOK.DAT = {shared}/DUMMYLOK.DAT"):
        assert line in log, log
    assert log[-1] == "end: quit", log


BOARDS_DAMAGE = pytest.mark.xfail(strict=True, reason="the board's: WWIV's STDIO copy turns each LF into CR LF, "
                                  "drops Ctrl-C and a 0xFF with the two bytes after it: ZMODEM cannot pass (nor with "
                                  "sz -e)")


@pytest.mark.parametrize("form, charset", [("none", "cp437"), ("none", "utf8"),
                                           pytest.param("stdio", "cp437", marks=BOARDS_DAMAGE)])
def test_a_zmodem_download_is_byte_identical(wwiv, form, charset, tmp_path):
    c = wwiv.call(charset)
    wwiv.open_door(c, form)
    to_door_menu(c)
    try:
        status, data = download(c, tmp_path / "got")
        assert status == 0 and data == PAYLOAD
        back_at_menu(c)
        quit_door(c)
        wwiv.at_chains(c)
    finally:
        c.hang_up()


@pytest.mark.parametrize("charset, when", HANG_UPS)
@pytest.mark.parametrize("form", list(FORMS))
def test_a_hang_up_in_the_door_leaves_nothing(wwiv, form, charset, when):
    c = wwiv.call(charset)
    wwiv.open_door(c, form)
    to_door_menu(c)
    if when == "during a download":
        begin_download(c, NAME.lower())
        c.read_until(b"**\x18B0", timeout=20)  # sz has begun: its first ZMODEM header
        assert any(" sz " in p for p in wwiv.site.processes()), wwiv.site.processes()
    assert wwiv.site.processes(), "the door runs"
    c.hang_up()
    procs, files = wait_gone(wwiv.site, 2, *wwiv.temp_dirs())
    assert procs == [] and files == []


def test_two_nodes_at_once_each_with_its_own_node_number(wwiv):
    """One shared ZELBBS.CNF and DUMMYLOK.DAT serve both nodes; each door
    reads the DOOR.SYS made from its own node's door.sys, whose node number
    (line 4) it takes."""
    calls = [wwiv.call("cp437"), wwiv.call("utf8", user="SYSOP", password="sysoppass", alone=False)]
    for i, c in enumerate(calls):  # the second once the first is in the door: WWIV asks it to join in
        wwiv.open_door(c, "none", joining=i > 0)
        to_door_menu(c)
    starts = {}
    for line in (wwiv.site.yarvex / "logs" / "yarvex.log").read_text(errors="replace").splitlines():
        found = re.search(r"yarvex\[(\d+)\] start: .* drive D:=" + re.escape(str(wwiv.dir)) + r"/e/(\d)/temp/:", line)
        if found:
            starts[found.group(1)] = found.group(2)
    assert len(processes := wwiv.site.processes()) >= 2, processes
    live = {pid: node for pid, node in starts.items() if any(p.startswith(pid + ":") for p in processes)}
    assert sorted(live.values()) == sorted(set(live.values())) and len(live) == 2, (starts, processes)
    log = (wwiv.site.yarvex / "logs" / "yarvex.log").read_text(errors="replace")
    shared = wwiv.site.yarvex / "shared"
    for pid, node in live.items():
        temp = wwiv.dir / "e" / node / "temp"
        assert temp.joinpath("DOOR.SYS").read_bytes().split(b"\r\n")[3] == node.encode()
        for opened in (f"D:\\\\DOOR.SYS = {temp}/DOOR.SYS", f"D:\\\\ZELBBS.CNF = {shared}/ZELBBS.CNF",
                       f"D:\\\\DUMMYLOK.DAT = {shared}/DUMMYLOK.DAT"):
            assert f"yarvex[{pid}] file opened: {opened}" in log, log
    for c in calls:
        quit_door(c)
        wwiv.at_chains(c)
        c.hang_up()

