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
import walk
from walk import lay_down_payload, to_door_menu

pytestmark = pytest.mark.skipif(kit_missing(SYNCHRONET_KIT) is not None, reason=str(kit_missing(SYNCHRONET_KIT)))

# The programs in the order the recipes register them: the menu numbers them so.
FORMS = {"stdio": ("1", "synchronet-stdio"), "socket": ("2", "synchronet-socket")}
WRAPPERS = ["examples/boards/synchronet/yarvex-stdio.sh", "examples/boards/synchronet/yarvex-socket.sh"]


# The logon's prompts, each with the key that answers it (None: the main menu, the logon is over).
LOGON = [(r"Main [^\n]*\[\d+\] [^\n]*: ", None), (r"SY: ", "SYSPASS\r"), (r"\[Hit a key\] ", " "),
         (r"\? \[(Yes|No)\] (No|Yes) ?", "\r")]


class Synchronet(walk.Board):
    LINE_FORMS = {"stdio": "stdio", "socket": "fd-raw:"}
    NODE_IN_DOOR_SYS = True
    ENDS_IN_LOG = True

    def __init__(self, base):
        self.dir = base / "sbbs"
        self.port = free_port_number()
        self.site = Site(base / "srv")
        self.DRIVE = re.escape(str(self.dir)) + r"/node(\d)/"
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

    def leftover_dirs(self):
        return [self.node_dir(n) for n in range(1, 5)]

    def node_dir(self, node):
        return self.dir / f"node{node}"

    def call(self, charset, user="Caller", password="callerpass"):
        """A caller logged in, at the external programs menu. (The sysop is
        asked for the system password too; a user other than a sysop can be
        on one node at a time.)"""
        c = Terminal(self.port, charset=charset)
        c.wait_text("Login: ", 60)
        c.send(user + "\r")
        c.wait_text("Password: ")
        c.send(password + "\r")
        for _ in range(20):  # [Hit a key], the new-message scan, ...
            _, key = LOGON[c.wait_prompt([p for p, _ in LOGON])]
            if key is None:
                break
            c.send(key)
        else:
            raise AssertionError(f"no main menu: {c.text()[-800:]!r}")
        c.send("x")
        self.at_board(c)
        return c

    @staticmethod
    def at_board(c):
        """At the external programs menu."""
        c.wait_prompt([r"Which or Quit: "])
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
    walk.the_menu_and_back(sbbs, form, charset)


@pytest.mark.parametrize("charset", CHARSETS)
@pytest.mark.parametrize("form", list(FORMS))
def test_a_zmodem_download_is_byte_identical(sbbs, form, charset, tmp_path):
    walk.a_download(sbbs, form, charset, tmp_path / "got")


@pytest.mark.parametrize("charset, when", HANG_UPS)
@pytest.mark.parametrize("form", list(FORMS))
def test_a_hang_up_in_the_door_leaves_nothing(sbbs, form, charset, when):
    walk.a_hang_up(sbbs, form, charset, when)


def test_two_nodes_at_once_each_with_its_own_node_number(sbbs):
    """One shared ZELBBS.CNF and DUMMYLOK.DAT serve both nodes; each door
    reads its own node's DOOR.SYS, whose node number it takes."""
    calls = [sbbs.call("cp437"), sbbs.call("utf8", user="Sysop", password="sysoppass")]
    for c in calls:
        sbbs.open_door(c, "stdio")
    for c in calls:
        to_door_menu(c)
    walk.two_nodes_at_once(sbbs, calls)
