"""Uploads that cannot be stored: a name that is taken (by a file or a
directory) and a files area that is read-only or full. The caller's sz is
stopped and told why; nothing is left behind, and the caller is back at the
menu."""
import os
import subprocess

import pytest

from calls import MENU, begin_transfer, quit_door, to_menu


def upload(c, board, tmp_path, name, size):
    data = tmp_path / "mine.bin"
    data.write_bytes(os.urandom(size))
    begin_transfer(c, "u", "z", name)
    status = c.transfer(["sz", "-b", "-q", str(data)], cwd=tmp_path, timeout=60)
    c.back_at(MENU)
    return status


def leftovers(files):
    return [p.name for p in files.iterdir() if p.name.startswith(".upload")]


def test_a_name_taken_by_a_directory_is_refused(board, doors, tmp_path):
    (board / "files" / "UPLOADS").mkdir()
    door = doors(board)
    c = door.connect()
    to_menu(c)
    assert upload(c, board, tmp_path, "uploads", 5000) != 0
    assert b"Upload refused: that name is taken." in c.transcript
    assert list((board / "files" / "UPLOADS").iterdir()) == [], "nothing lands inside the directory"
    assert not leftovers(board / "files")
    quit_door(c, door)


@pytest.fixture
def small_files_area(board):
    """The board's files area on a filesystem of its own, 256 KiB."""
    files = board / "files"
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(files)],
                      capture_output=True).returncode != 0:
        pytest.skip("no tmpfs can be mounted here")
    try:
        yield files
    finally:
        subprocess.run(["umount", "-l", str(files)], capture_output=True)


@pytest.mark.parametrize("case", ["read-only", "full"])
def test_an_area_that_cannot_store_says_so(board, doors, tmp_path, small_files_area, case):
    files = small_files_area
    if case == "read-only":
        subprocess.run(["mount", "-o", "remount,ro", str(files)], check=True)
        size, message = 5000, b"The upload could not be stored: the files area cannot be written."
    else:
        size, message = 1 << 20, b"The upload could not be stored: the files area is full"
    door = doors(board)
    c = door.connect()
    to_menu(c)
    assert upload(c, board, tmp_path, "big.bin", size) != 0
    assert message in c.transcript
    assert not (files / "BIG.BIN").exists()
    assert not leftovers(files)
    quit_door(c, door)
