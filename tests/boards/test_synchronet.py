"""The README's Synchronet recipes (a stdio door with DOOR.SYS, a socket
door with DOOR32.SYS, each through its wrapper script) on a real
Synchronet: a caller logs in over telnet, opens the door from the external
programs menu, downloads a file of every byte value with ZMODEM (rz behind
the terminal), quits back to the board, and hangs up in the door, which
then ends with everything it started. Untranslated, the board passes every
byte both ways, and the door serves a UTF-8 terminal itself
(charset=auto)."""
import re
import subprocess

import pytest

from conftest import SYNCHRONET_KIT, Site, board_base, free_port_number, kit_missing, recipes
from terminal import Terminal
from walk import NAME, PAYLOAD, back_at_menu, begin_download, download, lay_down_payload, log_lines, quit_door, to_door_menu, wait_gone

pytestmark = pytest.mark.skipif(kit_missing(SYNCHRONET_KIT) is not None, reason=str(kit_missing(SYNCHRONET_KIT)))

# The programs in the order the recipes register them: the menu numbers them so.
FORMS = {"stdio": ("1", "synchronet-stdio"), "socket": ("2", "synchronet-socket")}
WRAPPERS = ["examples/boards/synchronet/yarvex-stdio.sh", "examples/boards/synchronet/yarvex-socket.sh"]


class Synchronet:
    def __init__(self, base):
        self.dir = base / "sbbs"
        self.port = free_port_number()
        self.site = Site(base / "srv")
        if self.dir.exists():
            subprocess.run(["rm", "-rf", str(self.dir)], check=True)
        subprocess.run([str(SYNCHRONET_KIT / "setup"), str(self.dir), "--port", str(self.port)], check=True,
                       stdout=subprocess.DEVNULL, timeout=600)
        self.site.root.mkdir()
        self.site.run_sh("layout")
        # The wrapper scripts installed as the recipe says, then given this site's paths (the sysop's edit).
        blocks = recipes()
        self.site.run_sh("synchronet-setup")
        for wrapper in WRAPPERS:
            installed = self.site.yarvex / wrapper.rsplit("/", 1)[1]
            installed.write_text(self.site.local(installed.read_text()))
        lay_down_payload(self.site)
        with open(self.dir / "ctrl" / "xtrn.ini", "a") as ini:
            for form, (_, recipe) in FORMS.items():
                section = self.site.local(blocks[recipe])
                command = re.search(r"^\s*cmd=(.*)$", section, re.M).group(1)
                assert len(blocks[recipe].split("cmd=")[1].splitlines()[0]) <= 100, "SCFG's limit"
                assert len(command) <= 100, "SCFG's limit, with this site's paths"
                ini.write("\n" + section)
        subprocess.run([str(SYNCHRONET_KIT / "start"), str(self.dir)], check=True, stdout=subprocess.DEVNULL,
                       timeout=60)

    def stop(self):
        subprocess.run([str(SYNCHRONET_KIT / "stop"), str(self.dir)], stdout=subprocess.DEVNULL, timeout=60)

    def node_dirs(self):
        return [self.dir / f"node{n}" for n in range(1, 5)]

    def call(self, charset, user="Caller", password="callerpass"):
        """A caller logged in, at the external programs menu. (The sysop is
        asked for the system password too; a user other than a sysop can be
        on one node at a time.)"""
        c = Terminal(self.port, charset=charset)
        c.wait_text("Login: ", 60)
        c.send(user + "\r")
        c.wait_text("Password: ")
        c.send(password + "\r")
        if user == "Sysop":
            c.wait_text("SY: ")
            c.send("SYSPASS\r")
        for _ in range(20):  # [Hit a key], the new-message scan, ...
            c.quiet(0.7)
            shown = c.text()
            if re.search(r"Main .* \[\d+\] ", shown[-200:]) or c.closed:
                break
            c.send("\r" if "[Yes]" in shown[-100:] else " ")
        c.quiet(0.5)
        c.send("x")
        self.at_programs(c)
        return c

    @staticmethod
    def at_programs(c):
        c.wait_text("Which or Quit: ")
        c.quiet(0.3)
        c.transcript.clear()

    def open_door(self, c, form):
        c.send(FORMS[form][0])


@pytest.fixture(scope="session")
def sbbs(tmp_path_factory):
    board = Synchronet(board_base(tmp_path_factory, "synchronet"))
    yield board
    board.stop()


CHARSETS = ["cp437", "utf8"]
HANG_UPS = [("cp437", "at the menu"), ("utf8", "at the menu"), ("cp437", "during a download")]


@pytest.mark.parametrize("charset", CHARSETS)
@pytest.mark.parametrize("form", list(FORMS))
def test_the_menu_and_back_to_the_board(sbbs, form, charset):
    c = sbbs.call(charset)
    sbbs.open_door(c, form)
    to_door_menu(c)
    shown = c.text()
    assert "[Q]uit to Board:" in shown and "Y A R V E X" in shown and "░▒▓█" in shown, shown
    quit_door(c)
    sbbs.at_programs(c)  # the board takes the caller back
    c.hang_up()
    log = log_lines(sbbs.site)
    assert log[0].startswith(f"start: COM1 {'stdio' if form == 'stdio' else 'fd-raw:'}"), log
    assert ("UTF-8" if charset == "utf8" else "CP437") in log[0], log[0]
    # The node the board gave the call, its DOOR.SYS (node number line 4) before the one shared ZELBBS.CNF.
    node = re.search(r"drive D:=" + re.escape(str(sbbs.dir)) + r"/node(\d)/:", log[0]).group(1)
    node_dir = sbbs.dir / f"node{node}"
    assert (node_dir / "DOOR.SYS").read_bytes().split(b"\r\n")[3] == node.encode()
    shared = sbbs.site.yarvex / "shared"
    for line in (f"file opened: D:\\\\DOOR.SYS = {node_dir}/DOOR.SYS", f"file opened: D:\\\\ZELBBS.CNF = {shared}/ZELBBS.CNF",
                 f"file opened: D:\\\\DUMMYLOK.DAT = {shared}/DUMMYLOK.DAT"):
        assert line in log, log
    assert log[-1] == "end: quit", log


@pytest.mark.parametrize("charset", CHARSETS)
@pytest.mark.parametrize("form", list(FORMS))
def test_a_zmodem_download_is_byte_identical(sbbs, form, charset, tmp_path):
    c = sbbs.call(charset)
    sbbs.open_door(c, form)
    to_door_menu(c)
    try:
        status, data = download(c, tmp_path / "got")
        assert status == 0 and data == PAYLOAD
        back_at_menu(c)
        quit_door(c)
        sbbs.at_programs(c)
    finally:
        c.hang_up()


@pytest.mark.parametrize("charset, when", HANG_UPS)
@pytest.mark.parametrize("form", list(FORMS))
def test_a_hang_up_in_the_door_leaves_nothing(sbbs, form, charset, when):
    c = sbbs.call(charset)
    sbbs.open_door(c, form)
    to_door_menu(c)
    if when == "during a download":
        begin_download(c, NAME.lower())
        c.read_until(b"**\x18B0", timeout=20)  # sz has begun: its first ZMODEM header
        assert any(" sz " in p for p in sbbs.site.processes()), sbbs.site.processes()
    assert sbbs.site.processes(), "the door runs"
    c.hang_up()
    procs, files = wait_gone(sbbs.site, 2, *sbbs.node_dirs())
    assert procs == [] and files == []


def test_two_nodes_at_once_each_with_its_own_node_number(sbbs):
    """One shared ZELBBS.CNF and DUMMYLOK.DAT serve both nodes; each door
    reads its own node's DOOR.SYS, whose node number it takes."""
    calls = [sbbs.call("cp437"), sbbs.call("utf8", user="Sysop", password="sysoppass")]
    for c in calls:
        sbbs.open_door(c, "stdio")
    for c in calls:
        to_door_menu(c)
    starts = {}
    for line in (sbbs.site.yarvex / "logs" / "yarvex.log").read_text(errors="replace").splitlines():
        found = re.search(r"yarvex\[(\d+)\] start: .* drive D:=" + re.escape(str(sbbs.dir)) + r"/node(\d)/:", line)
        if found:
            starts[found.group(1)] = found.group(2)
    assert len(processes := sbbs.site.processes()) >= 2, processes
    live = {pid: node for pid, node in starts.items() if any(p.startswith(pid + ":") for p in processes)}
    assert sorted(live.values()) == sorted(set(live.values())) and len(live) == 2, (starts, processes)
    log = (sbbs.site.yarvex / "logs" / "yarvex.log").read_text(errors="replace")
    shared = sbbs.site.yarvex / "shared"
    for pid, node in live.items():
        node_dir = sbbs.dir / f"node{node}"
        assert node_dir.joinpath("DOOR.SYS").read_bytes().split(b"\r\n")[3] == node.encode()
        for opened in (f"D:\\\\DOOR.SYS = {node_dir}/DOOR.SYS", f"D:\\\\ZELBBS.CNF = {shared}/ZELBBS.CNF",
                       f"D:\\\\DUMMYLOK.DAT = {shared}/DUMMYLOK.DAT"):
            assert f"yarvex[{pid}] file opened: {opened}" in log, log
    for c in calls:
        quit_door(c)
        sbbs.at_programs(c)
        c.hang_up()
