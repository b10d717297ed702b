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
import walk
from walk import lay_down_payload, to_door_menu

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


# The logon's prompts, each with the key that answers it (None: the main menu, the logon is over).
LOGON = [(r"\[General\]: ", None), (r"SY: *", "SYSPASS\r"), (r"Use it\? *", "Y"),
         (r"(Scan All[^\n]*|New Messages)\? *", "N"), (r"More\? \[Y/n/c\] *|\[PAUSE\] *|Hit a key[^\n]*", "\r")]


class Wwiv(walk.Board):
    LINE_FORMS = {"none": "fd:", "stdio": "stdio"}
    NODE_IN_DOOR_SYS = False  # WWIV empties the node's temporary directory at hang-up
    ENDS_IN_LOG = True

    def __init__(self, base):
        self.kit = usable_kit(base)
        self.dir = base / "wwiv"
        self.port = free_port_number()
        self.site = Site(base / "srv")
        self.DRIVE = re.escape(str(self.dir)) + r"/e/(\d)/temp/"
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

    def leftover_dirs(self):
        return [self.node_dir(n) for n in range(1, 5)]

    def node_dir(self, node):
        return self.dir / "e" / str(node) / "temp"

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
        for _ in range(20):  # the logon screens: More?, the message scan, ...
            _, key = LOGON[c.wait_prompt([p for p, _ in LOGON])]
            if key is None:
                break
            c.send(key)
        else:
            raise AssertionError(f"no main menu: {c.text()[-800:]!r}")
        c.send(".")
        self.at_board(c)
        return c

    @staticmethod
    def at_board(c):
        """At the chains list."""
        c.wait_prompt([r"Which Chain \([^)]*\): "])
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
    walk.the_menu_and_back(wwiv, form, charset)


BOARDS_DAMAGE = pytest.mark.xfail(strict=True, reason="the board's: WWIV's STDIO copy turns each LF into CR LF, "
                                  "drops Ctrl-C and a 0xFF with the two bytes after it: ZMODEM cannot pass (nor with "
                                  "sz -e)")


@pytest.mark.parametrize("form, charset", [("none", "cp437"), ("none", "utf8"),
                                           pytest.param("stdio", "cp437", marks=BOARDS_DAMAGE)])
def test_a_zmodem_download_is_byte_identical(wwiv, form, charset, tmp_path):
    walk.a_download(wwiv, form, charset, tmp_path / "got")


@pytest.mark.parametrize("charset, when", HANG_UPS)
@pytest.mark.parametrize("form", list(FORMS))
def test_a_hang_up_in_the_door_leaves_nothing(wwiv, form, charset, when):
    walk.a_hang_up(wwiv, form, charset, when)


def test_two_nodes_at_once_each_with_its_own_node_number(wwiv):
    """One shared ZELBBS.CNF and DUMMYLOK.DAT serve both nodes; each door
    reads the DOOR.SYS made from its own node's door.sys, whose node number
    (line 4) it takes."""
    calls = [wwiv.call("cp437"), wwiv.call("utf8", user="SYSOP", password="sysoppass", alone=False)]
    for i, c in enumerate(calls):  # the second once the first is in the door: WWIV asks it to join in
        wwiv.open_door(c, "none", joining=i > 0)
        to_door_menu(c)
    walk.two_nodes_at_once(wwiv, calls)
