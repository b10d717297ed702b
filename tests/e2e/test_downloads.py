"""What a download sends: a regular file below the files area's real path.
A name that a link leads out of the area is refused by the sample's
EXTSZ.BAT and the caller told why; links inside the area, and an area that
is itself a link, send as usual; what is no file never reaches the batch
file."""
import os
import time

import pytest

from calls import MENU, begin_transfer, quit_door, to_menu
from conftest import Door, have
from monkey import leftovers, processes_of

pytestmark = pytest.mark.skipif(not (have("sz") and have("rz")), reason="lrzsz")

OUTSIDE = b"Download refused: that file is not in the files area."


def lay_out(board, tmp_path, case):
    """Makes the case's name in the files area; returns (name, what the
    caller receives or None, the words the caller is told or None)."""
    files = board / "files"
    secret = tmp_path / "secret.txt"
    secret.write_bytes(b"not for callers\n")
    game = (files / "game.zip").read_bytes()
    if case == "a link out of the area":
        (files / "SHADOW.TXT").symlink_to(secret)
        return "shadow.txt", None, OUTSIDE
    if case == "a relative link up and out":
        (files / "DOORSYS.TXT").symlink_to("../bbs/DOOR.SYS")
        return "doorsys.txt", None, OUTSIDE
    if case == "a link to a link out":
        (files / "inner.lnk").symlink_to(secret)
        (files / "TWICE.TXT").symlink_to("inner.lnk")
        return "twice.txt", None, OUTSIDE
    if case == "a link inside the area":
        (files / "LATEST.ZIP").symlink_to("game.zip")
        return "latest.zip", ("game.zip", game), None  # sent under the file's own name
    if case == "an area that is a link itself":
        real = tmp_path / "elsewhere"
        files.rename(real)
        files.symlink_to(real)
        return "game.zip", ("game.zip", game), None
    if case == "a pipe":
        os.mkfifo(files / "PIPE.TXT")
        return "pipe.txt", None, b"File Not Found!"
    raise AssertionError(case)


@pytest.mark.parametrize("case", ["a link out of the area", "a relative link up and out", "a link to a link out",
                                  "a link inside the area", "an area that is a link itself", "a pipe"])
def test_a_download_is_a_file_of_the_files_area(board, doors, tmp_path, case):
    name, sent, told = lay_out(board, tmp_path, case)
    door = doors(board)
    c = door.connect()
    to_menu(c)
    got = tmp_path / "got"
    got.mkdir()
    if told == b"File Not Found!":  # the door's own test: no batch file runs
        c.send("d\r")
        c.read_until(b"Please Select Protocol: ")
        c.send("z\r")
        c.read_until(b"Download: ")
        c.send(name + "\r")
        c.read_until(told)
        c.send("x")
        c.read_until(MENU)
    else:
        begin_transfer(c, "d", "z", name)
        status = c.transfer(["rz", "-b", "-q"], cwd=got)
        c.back_at(MENU)
        if sent:
            assert status == 0
            assert [p.name for p in got.iterdir()] == [sent[0]]
            assert (got / sent[0]).read_bytes() == sent[1]
        else:
            assert status != 0
            assert told in c.transcript[c.transfer_began:]
    if not sent:
        assert list(got.iterdir()) == [], "nothing reached the caller"
    quit_door(c, door)


def test_a_door_ended_in_a_transfer_leaves_no_batch_file(board, tmp_path):
    """The tests' Door.kill() ends what the door started too: its batch file
    leads a process group of its own, which the door's SIGKILL leaves; on a
    raw line sz holds the caller's socket itself and would wait on."""
    door = Door(board, raw=True)
    c = door.connect(telnet=False)
    to_menu(c)
    begin_transfer(c, "d", "z", "game.zip")  # sz waits for a receiver that never starts
    deadline = time.time() + 20
    while not any(cmd.split()[:1] == ["sz"] for _, _, cmd in processes_of(under=[board])):
        assert time.time() < deadline, "sz never started"
        time.sleep(0.05)
    door.kill()
    assert leftovers(under=[board], grace=2) == []
