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
from walk import NAME, PAYLOAD, back_at_menu, begin_download, download, lay_down_payload, log_lines, quit_door, to_door_menu, wait_gone

pytestmark = pytest.mark.skipif(kit_missing(ENIGMA_KIT) is not None, reason=str(kit_missing(ENIGMA_KIT)))

FORMS = {"socket": ("YARVEX", "enigma-socket"), "stdio": ("YARVEXIO", "enigma-stdio")}
BOARDS_DAMAGE = pytest.mark.xfail(strict=True, reason="the board's: ENiGMA½ re-encodes every byte from 0x80 up "
                                  "for a UTF-8 terminal type, so a download cannot arrive intact")


class Enigma:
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

    def drop_dirs(self):
        return [self.dir / "enigma" / "drop"]

    def call(self, charset):
        """A caller logged in, at the Doors Menu."""
        c = Terminal(self.port, charset=charset)
        c.wait_text("log off", 60)  # the first screen: lOGIN / apply / log off
        c.quiet()
        c.send("\r")
        c.quiet(0.5)
        c.send("caller\r")
        c.quiet(0.5)
        c.send("doorkit99\r")
        for _ in range(30):  # the screens after the logon, each waiting for a key
            c.quiet(0.7)
            if "Main Menu" in c.text() or c.closed:
                break
            c.send("\r")
        assert "Main Menu" in c.text(), c.text()[-800:]
        c.quiet(0.5)
        c.send("D\r")
        self.at_doors_menu(c)
        return c

    @staticmethod
    def at_doors_menu(c):
        c.wait_text("Doors Menu")
        c.quiet(0.5)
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
    c = enigma.call(charset)
    enigma.open_door(c, form)
    to_door_menu(c)
    shown = c.text()
    assert "[Q]uit to Board:" in shown and "Y A R V E X" in shown and "░▒▓█" in shown, shown
    # The board encodes the door's CP437 for the terminal: box drawing as UTF-8 for xterm, as bytes for ansi.
    assert ("╔".encode() in c.transcript) == (charset == "utf8") and (b"\xc9" in c.transcript) == (charset == "cp437")
    quit_door(c)
    enigma.at_doors_menu(c)  # the board takes the caller back
    c.hang_up()
    # The node's DOOR.SYS, the one shared ZELBBS.CNF, and DUMMYLOK.DAT beside it: the node number from DOOR.SYS.
    log = log_lines(enigma.site)
    node_dir = enigma.dir / "enigma" / "drop" / "node1"
    shared = enigma.site.yarvex / "shared"
    for line in (f"file opened: D:\\\\DOOR.SYS = {node_dir}/DOOR.SYS", f"file opened: D:\\\\ZELBBS.CNF = {shared}/ZELBBS.CNF",
                 f"file opened: D:\\\\DUMMYLOK.DAT = {shared}/DUMMYLOK.DAT"):
        assert line in log, log


@pytest.mark.parametrize("charset", ["cp437", pytest.param("utf8", marks=BOARDS_DAMAGE)])
@pytest.mark.parametrize("form", list(FORMS))
def test_a_zmodem_download_is_byte_identical(enigma, form, charset, tmp_path):
    c = enigma.call(charset)
    enigma.open_door(c, form)
    to_door_menu(c)
    try:
        status, data = download(c, tmp_path / "got")
        assert status == 0 and data == PAYLOAD
        back_at_menu(c)
        quit_door(c)
    finally:
        c.hang_up()


@pytest.mark.parametrize("charset, when", HANG_UPS)
@pytest.mark.parametrize("form", list(FORMS))
def test_a_hang_up_in_the_door_leaves_nothing(enigma, form, charset, when):
    c = enigma.call(charset)
    enigma.open_door(c, form)
    to_door_menu(c)
    if when == "during a download":
        begin_download(c, NAME.lower())
        c.read_until(b"**\x18B0", timeout=20)  # sz has begun: its first ZMODEM header
        assert any(" sz " in p for p in enigma.site.processes()), enigma.site.processes()
    assert enigma.site.processes(), "the door runs"
    c.hang_up()
    procs, files = wait_gone(enigma.site, 2, *enigma.drop_dirs())
    assert procs == [] and files == []
    assert not list((enigma.dir / "enigma" / "drop").rglob("DOOR.SYS")), "ENiGMA½ took its drop file away"
