"""A caller on a telnet line: reads the door's output with the telnet commands
taken out, answers option negotiation as a terminal program does, and can hand
its connection to a real transfer program (rz, sz) for a while."""
import os
import select
import subprocess
import time

IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
BINARY, ECHO, SGA = 0, 1, 3


class Caller:
    def __init__(self, sock, telnet=True):
        self.sock = sock
        self.sock.setblocking(False)
        self.telnet = telnet
        self.state = 0
        self.command = 0
        self.pending = bytearray()  # decoded, not yet consumed by read_until
        self.transcript = bytearray()  # all decoded bytes
        self.negotiation = []  # (command, option) received
        self.closed = False
        self.transfer_began = 0  # where the transcript stood when the last transfer began

    # --- the wire ---------------------------------------------------------------
    def _decode(self, data):
        if not self.telnet or (self.state == 0 and IAC not in data):
            return bytes(data)  # the common case: no telnet command in the chunk
        out = bytearray()
        for b in data:
            if not self.telnet:
                out.append(b)
            elif self.state == 0:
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
            elif self.state == 4:
                self.state = 0 if b == SE else 3
        return bytes(out)

    @staticmethod
    def reply_to(command, option):
        """What a terminal program answers to DO or WILL, or None."""
        if command == DO:
            return bytes([IAC, WILL if option in (BINARY, SGA) else WONT, option])
        if command == WILL:
            return bytes([IAC, DO if option in (BINARY, SGA, ECHO) else DONT, option])
        return None

    def _answer(self, command, option):
        reply = self.reply_to(command, option)
        if reply:
            self.sock.sendall(reply)

    def _pump(self, timeout):
        r, _, _ = select.select([self.sock], [], [], timeout)
        if not r:
            return False
        try:
            data = self.sock.recv(65536)
        except (ConnectionResetError, BlockingIOError):
            data = b""
        if not data:
            self.closed = True
            return False
        decoded = self._decode(data)
        self.pending += decoded
        self.transcript += decoded
        return True

    # --- what the tests use ---------------------------------------------------------
    def read_until(self, needle, timeout=15):
        if isinstance(needle, str):
            needle = needle.encode("cp437")
        deadline = time.time() + timeout
        searched = 0
        while True:
            at = self.pending.find(needle, searched)
            if at >= 0:
                break
            searched = max(0, len(self.pending) - len(needle) + 1)
            if self.closed or time.time() > deadline:
                raise AssertionError(f"never got {needle!r}; last bytes: {bytes(self.pending[-400:])!r}")
            self._pump(min(0.2, max(0.0, deadline - time.time())))
        at += len(needle)
        got = bytes(self.pending[:at])
        del self.pending[:at]
        return got

    def read_for(self, seconds):
        deadline = time.time() + seconds
        while time.time() < deadline and not self.closed:
            self._pump(0.05)
        got = bytes(self.pending)
        self.pending.clear()
        return got

    def wait_closed(self, timeout=10):
        deadline = time.time() + timeout
        while not self.closed and time.time() < deadline:
            self._pump(0.1)
        return self.closed

    def send(self, data):
        if isinstance(data, str):
            data = data.encode("cp437")
        if self.telnet:
            data = data.replace(b"\xff", b"\xff\xff")
        self.sock.setblocking(True)
        self.sock.sendall(data)
        self.sock.setblocking(False)

    def hang_up(self):
        self.sock.close()
        self.closed = True

    def transfer(self, argv, cwd, timeout=60):
        """Runs a transfer program on this connection until it ends; returns
        its exit status. What the door sends afterwards stays readable."""
        proc = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, bufsize=0)
        self.transfer_began = len(self.transcript)
        to_program = bytearray(self.pending)
        self.pending.clear()
        out = proc.stdout.fileno()
        inp = proc.stdin.fileno()
        os.set_blocking(inp, False)
        deadline = time.time() + timeout
        reading_program = True
        while time.time() < deadline:
            done = proc.poll() is not None
            if done and not reading_program:
                break
            wr = [inp] if to_program and not done else []
            rd = [self.sock] + ([out] if reading_program else [])
            r, w, _ = select.select(rd, wr, [], 0.1)
            if self.sock in r:
                try:
                    data = self.sock.recv(65536)
                except BlockingIOError:
                    data = b""
                if not data:
                    self.closed = True
                    break
                decoded = self._decode(data)
                self.transcript += decoded
                if done:
                    self.pending += decoded
                else:
                    to_program += decoded
            if out in r:
                data = os.read(out, 65536)
                if data:
                    self.send(data)
                else:
                    reading_program = False
            if w and to_program:
                try:
                    n = os.write(inp, bytes(to_program))
                    del to_program[:n]
                except (BrokenPipeError, BlockingIOError):
                    pass
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        # What the program did not take is the door speaking again.
        self.pending += to_program
        return proc.returncode

    def back_at(self, prompt, timeout=30):
        """After a transfer: waits until the door's next prompt has come (the
        transcript has every byte since the transfer began, those the
        program took too), so the door has taken the line back and waits at
        it. When the program took the prompt, Enter asks for it again (once
        it has come: keys typed during a display are dropped)."""
        if isinstance(prompt, str):
            prompt = prompt.encode("cp437")
        deadline = time.time() + timeout
        while prompt not in self.transcript[self.transfer_began:]:
            if self.closed or time.time() > deadline:
                raise AssertionError(f"never got {prompt!r} after the transfer; last bytes: "
                                     f"{bytes(self.transcript[-400:])!r}")
            self._pump(min(0.2, max(0.0, deadline - time.time())))
        if prompt in self.pending:
            return self.read_until(prompt)
        self.pending.clear()
        self.send("\r")
        return self.read_until(prompt)
