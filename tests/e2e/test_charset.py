"""Callers on UTF-8 terminals: a pyte screen that answers the cursor request
as a real terminal does sees the sample's CP437 art as the right glyphs at
the right cells; a client that does not answer gets the CP437 bytes as they
are; a ZMODEM download on a UTF-8 line arrives byte-identical."""
import time

import pyte

from calls import ANYKEY, MENU, begin_transfer, quit_door, to_menu


class Utf8Terminal:
    """A UTF-8 terminal of 80x25 on a caller's connection: what the door
    sends is drawn, and a cursor position request is answered from the
    screen's own cursor."""

    def __init__(self, caller):
        self.caller = caller
        self.screen = pyte.Screen(80, 25)
        self.screen.write_process_input = lambda text: caller.send(text)
        self.stream = pyte.ByteStream(self.screen)
        self.fed = 0

    def wait_for(self, text, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            self.caller.read_for(0.05)
            new = bytes(self.caller.transcript[self.fed:])
            self.fed += len(new)
            self.stream.feed(new)
            if any(text in row for row in self.screen.display):
                return self.screen.display
        raise AssertionError(f"never showed {text!r}:\n" + "\n".join(self.screen.display))


def test_a_utf8_terminal_sees_the_art(board, doors):
    door = doors(board, line_options=",charset=auto")
    term = Utf8Terminal(door.connect())
    rows = term.wait_for("Press [Any Key]")
    assert rows[0].startswith("╔" + "═" * 60 + "╗"), rows[0]  # the box's top corners on the first row
    assert "Y A R V E X" in rows[1]
    assert any("░▒▓█" in r for r in rows), "\n".join(rows)
    assert term.caller.transcript.count(b"\x1b[2J\x1b[H") >= 1, "a clear screen homes the cursor"
    assert b"\xc9" not in term.caller.transcript, "no CP437 byte reaches a UTF-8 terminal"
    term.caller.send("x")
    term.wait_for("Board News")
    term.caller.send("x")
    term.wait_for("uit to Board")
    quit_door(term.caller, door)


def test_a_terminal_that_does_not_answer_gets_cp437(board, doors):
    door = doors(board, line_options=",charset=auto", raw=True)
    c = door.connect(telnet=False)
    first = c.read_until(ANYKEY, timeout=20)  # after the one-second wait for an answer
    assert first.startswith(b"\r\xc3\xa9\x1b[6n\r\x1b[K"), first[:40]
    assert b"\x1b[2J\x1b[H\x1b[0;1;34m\xc9\xcd\xcd" in first, "the open screen's CP437 bytes, unchanged"
    assert b"\xe2\x95" not in first
    c.send("x")
    c.read_until(ANYKEY)
    c.send("x")
    c.read_until(MENU)
    quit_door(c, door)


def test_a_download_on_a_utf8_line_is_byte_identical(board, doors, tmp_path):
    door = doors(board, line_options=",charset=utf8")
    c = door.connect()
    to_menu(c)
    begin_transfer(c, "d", "z", "sampler.bin")
    got = tmp_path / "got"
    got.mkdir()
    assert c.transfer(["rz", "-b", "-q"], cwd=got) == 0
    sent = (board / "files" / "sampler.bin").read_bytes()
    assert any(b in sent for b in (b"\xff", b"\r", b"\x00"))
    assert (got / "sampler.bin").read_bytes() == sent
    c.back_at(MENU)
    quit_door(c, door)
