"""A caller at a terminal program, as a board sees one: telnet with the
terminal type and window size told, a screen (pyte) that answers the
board's and the door's cursor position requests as a CP437 or a UTF-8
terminal would, and `rz` behind it for downloads (Caller.transfer)."""
import re
import socket
import sys
import pathlib
import time

import pyte

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "e2e"))
from caller import Caller, DO, DONT, IAC, SB, SE, WILL, WONT

TTYPE, NAWS = 24, 31
ANSI = re.compile(rb"\x1b\[[0-9;?=]*[ -/]*[@-~]|\x1b[()][0-9A-Za-z]|\x1b[@-Z\\-_]")


class BoardScreen(pyte.Screen):
    """pyte's screen, taking the extra parameters some boards give cursor moves (ESC [ 1 ; 2 D)."""

    def cursor_back(self, count=None, *rest):
        super().cursor_back(count)

    def cursor_forward(self, count=None, *rest):
        super().cursor_forward(count)

    def cursor_up(self, count=None, *rest):
        super().cursor_up(count)

    def cursor_down(self, count=None, *rest):
        super().cursor_down(count)

    def report_device_status(self, mode, *rest, **kwargs):
        super().report_device_status(mode, **kwargs)


class Terminal(Caller):
    """`charset`: cp437 (a BBS terminal: SyncTERM, NetRunner) or utf8 (an
    ordinary terminal's telnet); `term`: the terminal type it tells."""

    def __init__(self, port, charset="cp437", term=None, rows=24, cols=80, answer_changes_only=False):
        super().__init__(socket.create_connection(("127.0.0.1", port), timeout=10), telnet=True)
        # A board that answers every DO SGA with WILL SGA (WWIV) loops with a
        # terminal that answers every WILL SGA: such a terminal answers only
        # a request that changes an option's state.
        self.answer_changes_only = answer_changes_only
        self.agreed = set()  # (command, option) the terminal last answered
        self.charset = charset
        self.term = (term or ("ansi" if charset == "cp437" else "xterm")).encode()
        self.rows, self.cols = rows, cols
        self.sb = bytearray()
        self.screen = BoardScreen(cols, rows)
        self.screen.write_process_input = lambda text: self.send(text.encode("ascii"))
        if charset == "utf8":
            self.stream = pyte.ByteStream(self.screen)
        else:
            self.stream = pyte.Stream(self.screen)
        self.on_screen = True  # off while a transfer program has the line

    # --- telnet: the terminal type and the window size ------------------------------------------
    def _decode(self, data):
        out = bytearray()
        for b in data:
            if self.state == 0:
                if b == IAC:
                    self.state = 1
                else:
                    out.append(b)
            elif self.state == 1:
                if b == IAC:
                    out.append(IAC)
                    self.state = 0
                elif b in (DO, DONT, WILL, WONT):
                    self.command = b
                    self.state = 2
                elif b == SB:
                    self.sb.clear()
                    self.state = 3
                else:
                    self.state = 0
            elif self.state == 2:
                self.negotiation.append((self.command, b))
                self._answer(self.command, b)
                self.state = 0
            elif self.state == 3:
                if b == IAC:
                    self.state = 4
                else:
                    self.sb.append(b)
            elif self.state == 4:
                if b == SE:
                    if self.sb[:2] == bytes([TTYPE, 1]):  # SEND
                        self.sock.sendall(bytes([IAC, SB, TTYPE, 0]) + self.term + bytes([IAC, SE]))
                    self.state = 0
                else:
                    self.sb.append(b)
                    self.state = 3
        return bytes(out)

    def _answer(self, command, option):
        if command == DO and option == TTYPE:
            self.sock.sendall(bytes([IAC, WILL, TTYPE]))
        elif command == DO and option == NAWS:
            c, r = self.cols, self.rows
            self.sock.sendall(bytes([IAC, WILL, NAWS, IAC, SB, NAWS, c >> 8, c & 255, r >> 8, r & 255, IAC, SE]))
        elif self.answer_changes_only:
            if command in (WONT, DONT):  # the option off: a WILL or DO after it is a change again
                self.agreed.discard((WILL if command == WONT else DO, option))
                return
            if (command, option) in self.agreed:
                return
            self.agreed.add((command, option))
            reply = self.reply_to(command, option)
            if reply:
                self.sock.sendall(reply)
        else:
            super()._answer(command, option)

    # --- the screen ---------------------------------------------------------------------------------
    def _pump(self, timeout):
        before = len(self.transcript)
        got = super()._pump(timeout)
        if got and self.on_screen:
            data = bytes(self.transcript[before:])
            self.stream.feed(data if self.charset == "utf8" else data.decode("cp437"))
        return got

    def transfer(self, argv, cwd, timeout=60):
        self.on_screen = False
        try:
            return super().transfer(argv, cwd, timeout)
        finally:
            self.on_screen = True

    def text(self):
        """What the caller read since the call began, ANSI codes out, as its terminal decodes it."""
        raw = ANSI.sub(b"", bytes(self.transcript))
        return raw.decode("utf-8" if self.charset == "utf8" else "cp437", "replace")

    def rows_shown(self):
        return list(self.screen.display)

    def wait_text(self, needle, timeout=30):
        """Reads until the decoded text holds `needle` (str)."""
        deadline = time.time() + timeout
        while needle not in self.text():
            if self.closed or time.time() > deadline:
                raise AssertionError(f"never showed {needle!r}; last: {self.text()[-600:]!r}")
            self._pump(0.1)
        self.pending.clear()

    def send(self, data):
        self.since = len(self.transcript)  # where the board's answer to these keys begins
        super().send(data)

    def wait_prompt(self, prompts, timeout=30):
        """Reads until what came since the last keys sent ends in one of
        `prompts` (regular expressions over the decoded text, ANSI codes
        out): a board's prompt is the last thing it sends before it reads.
        Returns the prompt's index."""
        deadline = time.time() + timeout
        while True:
            since = min(getattr(self, "since", 0), len(self.transcript))
            tail = ANSI.sub(b"", bytes(self.transcript[since:]))
            tail = tail.decode("utf-8" if self.charset == "utf8" else "cp437", "replace")
            for i, prompt in enumerate(prompts):
                if re.search(f"(?:{prompt})\\Z", tail):
                    self.pending.clear()
                    return i
            if self.closed or time.time() > deadline:
                raise AssertionError(f"no prompt of {prompts!r}; last: {tail[-600:]!r}")
            self._pump(0.1)
