"""Uploads that cannot be stored: a name that is taken (by a file or a
directory) and a files area that is read-only, full, or out of inodes. The
caller's sz is stopped and told why; nothing is left behind, and the caller
is back at the menu."""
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
def own_files_area(board):
    """Mounts the board's files area as a tmpfs of its own, with the options
    given (its size, its number of inodes: the root directory takes one)."""
    files = board / "files"
    mounted = []

    def mount(options):
        if subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(files)],
                          capture_output=True).returncode != 0:
            pytest.skip("no tmpfs can be mounted here")
        mounted.append(files)
        return files

    yield mount
    for f in mounted:
        subprocess.run(["umount", "-l", str(f)], capture_output=True)


FULL = b"The upload could not be stored: the files area is full"


# Read-only; 256 KiB for a 1 MiB upload; no free inode (no scratch directory
# can be made); one free inode (the scratch directory takes it, and rz skips
# the file it cannot create, ending with status 0 and the caller's sz content).
@pytest.mark.parametrize("case, options, size, message", [
    ("read-only", "size=256k", 5000, b"The upload could not be stored: the files area cannot be written."),
    ("full", "size=256k", 1 << 20, FULL),
    ("no free inode", "size=1m,nr_inodes=1", 5000, FULL + b"."),
    ("one free inode", "size=1m,nr_inodes=2", 5000, FULL + b"."),
])
def test_an_area_that_cannot_store_says_so(board, doors, tmp_path, own_files_area, case, options, size, message):
    files = own_files_area(options)
    if case == "read-only":
        subprocess.run(["mount", "-o", "remount,ro", str(files)], check=True)
    door = doors(board)
    c = door.connect()
    to_menu(c)
    status = upload(c, board, tmp_path, "big.bin", size)
    if case != "one free inode":  # there the receiver has ended content before the script can tell
        assert status != 0
    assert message in c.transcript[c.transfer_began:]
    assert not (files / "BIG.BIN").exists()
    assert not leftovers(files)
    quit_door(c, door)
