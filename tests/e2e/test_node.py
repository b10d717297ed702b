"""The door as a telnet node: a caller over TCP reads the screens, pages the
file list, downloads and uploads with real lrzsz, meets every failure message,
hangs up, and quits."""
import os
import time

import pytest

from conftest import set_config_item

from calls import ANYKEY, MENU, begin_transfer, quit_door, to_menu


def test_screens_menu_and_quit(board, doors):
    door = doors(board)
    c = door.connect()
    first = c.read_until(ANYKEY)
    assert b"\x1b[2J" in first
    assert b"Y A R V E X" in first  # the ANSI open screen (DOOR.SYS says GR)
    assert (255, 1) not in c.negotiation
    assert (251, 1) in c.negotiation, "the door echoes"
    c.send("x")
    assert b"Board News" in c.read_until(ANYKEY)
    c.send("x")
    menu = c.read_until(MENU)
    assert b"Yarvex File Door" in menu
    quit_door(c, door)
    assert b"Yarvex " in c.transcript and b"thanks for calling" in c.transcript


def test_file_list_pages_with_the_more_prompt(board, doors):
    door = doors(board)
    c = door.connect()
    to_menu(c)
    c.send("f\r")
    page = c.read_until(b"edisplay")
    assert b"Directory of C:\\FILES" in page
    assert b"MORE - " in page
    c.send("c")
    rest = c.read_until(ANYKEY)
    assert b"file(s)" in rest
    c.send("x")
    c.read_until(MENU)
    quit_door(c, door)


@pytest.mark.parametrize("name", ["game.zip", "sampler.bin"])
def test_download_with_rz(board, doors, tmp_path, name):
    door = doors(board)
    c = door.connect()
    to_menu(c)
    begin_transfer(c, "d", "z", name)
    got = tmp_path / "got"
    got.mkdir()
    assert c.transfer(["rz", "-b", "-q"], cwd=got) == 0
    received = got / name
    assert received.read_bytes() == (board / "files" / name).read_bytes()
    c.back_at(MENU)
    quit_door(c, door)


def test_upload_with_sz_and_no_overwrite(board, doors, tmp_path):
    door = doors(board)
    c = door.connect()
    to_menu(c)
    upload = tmp_path / "mine.bin"
    upload.write_bytes(os.urandom(20000) + b"\xff\xff\r\n\r\x00")
    begin_transfer(c, "u", "z", "new.zip")
    assert c.transfer(["sz", "-b", "-q", str(upload)], cwd=tmp_path) == 0
    c.back_at(MENU)
    stored = board / "files" / "NEW.ZIP"
    assert stored.read_bytes() == upload.read_bytes()
    # The same name again: the file that is there stays as it was.
    before = (board / "files" / "game.zip").read_bytes()
    begin_transfer(c, "u", "z", "game.zip")
    c.transfer(["sz", "-b", "-q", str(upload)], cwd=tmp_path)
    c.back_at(MENU)
    assert (board / "files" / "game.zip").read_bytes() == before
    assert not (board / "files" / "GAME.ZIP").exists()
    assert not [p for p in (board / "files").iterdir() if p.name.startswith(".upload")]
    quit_door(c, door)


def test_every_failure_message(board, doors):
    set_config_item(board, 12, "K")  # protocol K has no batch files
    door = doors(board)
    c = door.connect()
    to_menu(c)
    cases = [
        ("z", "ab", b"Complete Filename with extension required."),
        ("z", "..\\users", b"Complete Filename with extension required."),
        ("z", "a b.zip", b"Complete Filename with extension required."),
        ("z", "*.zip", b"Complete Filename with extension required."),
        ("z", "nofile.zip", b"File Not Found!"),
        ("k", "game.zip", b"Please notify sysop, protocol batch file is missing"),
    ]
    for letter, name, message in cases:
        c.send("d\r")
        c.read_until(b"Please Select Protocol: ")
        c.send(letter + "\r")
        c.read_until(b"Download: ")
        c.send(name + "\r")
        shown = c.read_until(ANYKEY)
        assert message in shown, name
        assert b"\x1b[0;1;31m" in shown
        c.send("x")
        c.read_until(MENU)
    # N at the protocol prompt goes back to the menu.
    c.send("d\r")
    c.read_until(b"Please Select Protocol: ")
    c.send("n\r")
    c.read_until(MENU)
    quit_door(c, door)


def test_hang_up_at_a_prompt_frees_the_node_at_once(board, doors):
    door = doors(board)
    c = door.connect()
    c.read_until(ANYKEY)
    c.hang_up()
    started = time.time()
    code, err = door.wait(timeout=10)
    assert time.time() - started < 3
    assert code == 0
    assert "Lost Carrier!" in err
    assert "Returning to The Yarvex Sample Board." in err


def test_hang_up_in_the_middle_of_a_download(board, doors, tmp_path):
    door = doors(board)
    c = door.connect()
    to_menu(c)
    begin_transfer(c, "d", "z", "sampler.bin")
    c.read_until(b"\x18B0")  # sz has begun
    c.hang_up()
    code, err = door.wait(timeout=60)
    assert code == 0
    assert "Lost Carrier!" in err


def test_a_flood_and_stray_telnet_commands(board, doors):
    door = doors(board)
    c = door.connect()
    c.read_until(ANYKEY)
    c.sock.setblocking(True)
    c.sock.sendall(b"\xff\xfb\x18\xff\xf1\xff\xfe\x05" + b"z" * (1 << 20) + b"\xff")
    c.sock.setblocking(False)
    c.send("\xff")  # completes the bare IAC
    c.read_until(MENU, timeout=60)  # the flood answered the prompts and reached the menu
    # The flood typed Z, no command, and the rest went past the prompt's one
    # place; Enter comes after all of it (a byte stream keeps its order): the
    # menu again.
    c.send("\r")
    c.read_until(MENU, timeout=30)
    c.hang_up()
    code, err = door.wait(timeout=15)
    assert code == 0 and "Lost Carrier!" in err


def test_restricted_mode_entry_check(board, doors):
    set_config_item(board, 5, "20")  # seconds for the entry key
    set_config_item(board, 6, "75")  # K
    set_config_item(board, 7, '"SESAME"')
    set_config_item(board, 8, "100")
    set_config_item(board, 17, "Y")
    door = doors(board)
    c = door.connect()
    # A byte that comes before the door has opened its port is lost, as on a
    # PC: the clear screen is the door's first output, with the port open.
    c.read_until(b"\x1b[2J")
    c.send("k")
    c.read_until(b":")
    c.send("sesame\r")
    page = c.read_until(ANYKEY)
    assert b"Board News" in page, "past the check: the news, without the open screen"
    assert b"SESAME" not in c.transcript and b"******" in c.transcript
    c.send("x")
    c.read_until(MENU)
    quit_door(c, door)

    refused = doors(board)
    c = refused.connect()
    c.read_until(b"\x1b[2J")
    c.send("kwrong\r")
    assert c.wait_closed(timeout=10)
    code, _ = refused.wait()
    assert code == 0
    assert b"Board News" not in c.transcript


def test_hang_up_at_the_more_prompt_of_a_display(board, doors):
    door = doors(board)
    c = door.connect()
    to_menu(c)
    c.send("f\r")
    c.read_until(b"edisplay")
    c.hang_up()
    started = time.time()
    code, err = door.wait(timeout=10)
    assert time.time() - started < 3
    assert code == 0 and "Lost Carrier!" in err
