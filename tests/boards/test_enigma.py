"""The README's ENiGMA½ recipes (socket and stdio) on a real ENiGMA½: a
caller logs in over telnet, opens the door from the Doors Menu, downloads a
file of every byte value with ZMODEM (rz behind the terminal), quits back
to the board, and hangs up in the door, which then ends with everything it
started. A caller whose terminal type makes ENiGMA½ speak UTF-8 gets the
door's bytes re-encoded by the board: that download fails, and the test
says so as the board's."""
import json
import subprocess

import pytest

from conftest import ENIGMA_KIT, Site, board_base, free_port_number, hjson_config, kit_missing, recipes
from terminal import Terminal
import walk
from walk import lay_down_payload

pytestmark = pytest.mark.skipif(kit_missing(ENIGMA_KIT) is not None, reason=str(kit_missing(ENIGMA_KIT)))

FORMS = {"socket": ("YARVEX", "enigma-socket"), "stdio": ("YARVEXIO", "enigma-stdio")}
BOARDS_DAMAGE = pytest.mark.xfail(strict=True, reason="the board's: ENiGMA½ re-encodes every byte from 0x80 up "
                                  "for a UTF-8 terminal type, so a download cannot arrive intact")


# The screens after the logon, each ending in its prompt, and the key that
# answers it (None: the Main Menu's status row and command field, the logon is over).
LOGON = [(r"Main Menu[^\n]*\d+:\d\d [ap]m *", None), (r">> smash your keyboard <<\s*", "\r"),
         (r"yeah! / nAH", "\r"), (r"yes / no", "\r")]


class Enigma(walk.Board):
    DRIVE = None  # the one node
    LINE_FORMS = None
    NODE_IN_DOOR_SYS = False  # ENiGMA½ takes its drop file away at the door's end
    ENDS_IN_LOG = False

    def __init__(self, base):
        self.dir = base / "enigma"
        self.port = free_port_number()
        self.site = Site(base / "srv")
        subprocess.run([str(ENIGMA_KIT / "setup"), str(self.dir), "--port", str(self.port)], check=True,
                       stdout=subprocess.DEVNULL, timeout=600)
        self.site.root.mkdir()
        self.site.run_sh("layout")
        self.site.run_sh("enigma-setup")
        lay_down_payload(self.site)
        blocks = recipes()
        for form, (key, recipe) in FORMS.items():
            config = hjson_config(self.site.local(blocks[recipe]))
            subprocess.run([str(ENIGMA_KIT / "add-door"), str(self.dir), key, json.dumps(config), "--desc",
                            f"Yarvex ({form})"], check=True, stdout=subprocess.DEVNULL, timeout=60)
        subprocess.run([str(ENIGMA_KIT / "start"), str(self.dir)], check=True, stdout=subprocess.DEVNULL, timeout=90)

    def stop(self):
        subprocess.run([str(ENIGMA_KIT / "stop"), str(self.dir)], stdout=subprocess.DEVNULL, timeout=60)

    def leftover_dirs(self):
        return [self.dir / "enigma" / "drop"]

    def node_dir(self, node):
        return self.dir / "enigma" / "drop" / f"node{node}"

    @staticmethod
    def after_menu(c, charset):
        # The board encodes the door's CP437 for the terminal: box drawing as UTF-8 for xterm, as bytes for ansi.
        assert ("╔".encode() in c.transcript) == (charset == "utf8") and (b"\xc9" in c.transcript) == (charset == "cp437")

    def after_hang_up(self):
        return [str(p) for p in (self.dir / "enigma" / "drop").rglob("DOOR.SYS")]  # ENiGMA½ takes it away

    def call(self, charset):
        """A caller logged in, at the Doors Menu."""
        c = Terminal(self.port, charset=charset)
        c.wait_text("log off", 60)  # the first screen: lOGIN / apply / log off
        c.send("\r")
        c.wait_prompt([r"\d+\.\d+\.\d+\S* +"])  # the login form: the board's version, the empty name field
        c.send("caller\r")
        c.wait_prompt([r"caller +"])  # the name in its field, the empty password field
        c.send("doorkit99\r")
        for _ in range(30):  # the screens after the logon, each waiting for a key
            _, key = LOGON[c.wait_prompt([p for p, _ in LOGON])]
            if key is None:
                break
            c.send(key)
        else:
            raise AssertionError(f"no main menu: {c.text()[-800:]!r}")
        c.send("D\r")
        self.at_board(c)
        return c

    @staticmethod
    def at_board(c):
        """At the Doors Menu: its status row (the menu's name, the time) and the empty command field."""
        c.wait_prompt([r"Doors Menu[^\n]*\d+:\d\d [ap]m *"])
        c.transcript.clear()

    def open_door(self, c, form):
        c.send(FORMS[form][0] + "\r")


@pytest.fixture(scope="session")
def enigma(tmp_path_factory):
    board = Enigma(board_base(tmp_path_factory, "enigma"))
    yield board
    board.stop()


CHARSETS = ["cp437", "utf8"]
HANG_UPS = [("cp437", "at the menu"), ("utf8", "at the menu"), ("cp437", "during a download")]


@pytest.mark.parametrize("charset", CHARSETS)
@pytest.mark.parametrize("form", list(FORMS))
def test_the_menu_and_back_to_the_board(enigma, form, charset):
    walk.the_menu_and_back(enigma, form, charset)


@pytest.mark.parametrize("charset", ["cp437", pytest.param("utf8", marks=BOARDS_DAMAGE)])
@pytest.mark.parametrize("form", list(FORMS))
def test_a_zmodem_download_is_byte_identical(enigma, form, charset, tmp_path):
    walk.a_download(enigma, form, charset, tmp_path / "got")


@pytest.mark.parametrize("charset, when", HANG_UPS)
@pytest.mark.parametrize("form", list(FORMS))
def test_a_hang_up_in_the_door_leaves_nothing(enigma, form, charset, when):
    walk.a_hang_up(enigma, form, charset, when)
