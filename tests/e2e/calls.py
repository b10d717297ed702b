"""A caller's walk through the sample board, shared by the end-to-end tests:
the prompts as the door sends them, to the menu, into a transfer, and out."""

MENU = b"[Q]uit to Board: "
ANYKEY = b"Press ["
RETURNING = b"Returning to The Yarvex Sample Board.\r\n"


def to_menu(c):
    """From the open screen, past the news, to the menu."""
    c.read_until(ANYKEY)  # the open screen
    c.send("x")
    c.read_until(ANYKEY)  # the news
    c.send("x")
    return c.read_until(MENU)


def begin_transfer(c, command, letter, name):
    """From the menu to "Please Begin Your Transfer Now."."""
    c.send(command + "\r")
    c.read_until(b"Please Select Protocol: ")
    c.send(letter + "\r")
    c.read_until(b"Download: " if command == "d" else b"Upload: ")
    c.send(name + "\r")
    c.read_until(b"Please Begin Your Transfer Now.\r\n")


def quit_to_board(c):
    """From the menu back to the board."""
    c.send("q\r")
    return c.read_until(RETURNING)


def quit_door(c, door):
    """Quits, and the door ends with status 0."""
    quit_to_board(c)
    assert c.wait_closed()
    code, err = door.wait()
    assert code == 0, err
