"""An idle node wakes for what the door has to do on time and for nothing
else, and a key wakes it at once. Both are read from the door's trace
(`--trace`), which has a line for every sleep: how long it asked for, how
long it slept, and what ended it (a descriptor or the time):

    1.116 slept 1000 of 1000 ms on 1 descriptors, woken by the time
    3.552 slept 436 of 999 ms on 1 descriptors, woken by fd 5 in;

The kernel's count of the process's voluntary context switches checks that
the trace's sleeps are all of them.

What the door has to do on time at a prompt: today it looks at its clock at
every whole second of the host's clock (the status row's clock and the time
and idle limits are counted from there), so it asks to sleep at most until
the next second: `DUE_MS`. When the door sleeps until the next of its
events instead (the status clock's next minute, the time limit's next
change, the idle limit's end), `DUE_MS` becomes the time to the nearest of
those, `WAKES` the few of them worth waiting for (with the door's clock made
fast, as compare-builds does for the limits), and the same checks hold."""
import os
import re
import time

from calls import MENU, quit_door, to_menu

DUE_MS = 1000  # the longest an idle door may sleep: to its clock's next second
WAKES = 8  # the sleeps watched at the menu
SLEPT = re.compile(r"^ *([0-9.]+) slept (\d+) of (-?\d+) ms on \d+ descriptors, woken by (.*)$")


def voluntary_switches(pid):
    """The process's voluntary context switches, all its threads'."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/status") as f:
            total += sum(int(line.split()[1]) for line in f if line.startswith("voluntary_ctxt_switches"))
    return total


class Trace:
    """The door's trace file, read as it grows."""

    def __init__(self, path):
        self.path = path
        self.offset = 0

    def mark(self):
        """From here on, only what the door writes after now."""
        self.offset = os.path.getsize(self.path)

    def lines(self):
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            return f.read().decode("ascii", "replace").splitlines()

    def sleeps(self):
        """(at seconds, slept ms, asked ms, woken by) of every sleep since the mark."""
        found = (SLEPT.match(line) for line in self.lines())
        return [(float(m[1]), int(m[2]), int(m[3]), m[4]) for m in found if m]

    def wait_for(self, what, c, timeout):
        """Reads the caller's line until `what(self)` holds; returns what came on it."""
        deadline = time.monotonic() + timeout
        got = b""
        while not what(self):
            assert time.monotonic() < deadline, f"the trace never showed it: {self.lines()[-20:]}"
            got += c.read_for(0.1)
        return got


def traced_door(doors, board, tmp_path):
    trace = tmp_path / "trace"
    door = doors(board, extra=["--trace", str(trace)])
    c = door.connect()
    to_menu(c)
    return door, c, Trace(trace)


def test_an_idle_node_wakes_for_its_clock_and_no_more(board, doors, tmp_path):
    door, c, trace = traced_door(doors, board, tmp_path)
    # The sleep under way at the menu's prompt ends first: the window begins with the next.
    trace.mark()
    trace.wait_for(lambda t: len(t.sleeps()) >= 1, c, 30)
    trace.mark()
    switched = voluntary_switches(door.proc.pid)
    # The watch ends early at a sleep past its due time: the checks below say which.
    sent = trace.wait_for(lambda t: len(t.sleeps()) >= WAKES or any(s[2] > DUE_MS for s in t.sleeps()), c, 60)
    assert sent == b"", "the door sent something at an idle prompt"
    switched = voluntary_switches(door.proc.pid) - switched
    sleeps = trace.sleeps()
    for at, slept, asked, why in sleeps:
        assert why == "the time", f"woken by {why} at {at} s with nothing typed"
        assert 0 <= asked <= DUE_MS, f"asked to sleep {asked} ms at {at} s: past the clock's next second"
        # The door times its sleeps on the coarse monotonic clock (a tick of 4 ms at 250 Hz).
        assert slept >= asked - 10, f"slept {slept} of {asked} ms at {at} s: cut short with nothing to do"
    # Not more often than due: one sleep a DUE_MS of the window's time, from
    # the first sleep's start to the last one's end (a busy machine only
    # makes fewer).
    first_at, first_slept, _, _ = sleeps[0]
    window_ms = (sleeps[-1][0] - first_at) * 1000 + first_slept
    assert len(sleeps) <= window_ms / DUE_MS + 1, f"{len(sleeps)} sleeps in {window_ms:.0f} ms"
    # And the trace tells every wait: a poll is one switch, writing the trace none (a few: a lock).
    assert switched <= len(sleeps) + 4, f"{switched} voluntary context switches for {len(sleeps)} traced sleeps"
    c.send("\r")
    c.read_until(MENU, timeout=30)
    quit_door(c, door)


def test_a_key_wakes_an_idle_node_at_once(board, doors, tmp_path):
    door, c, trace = traced_door(doors, board, tmp_path)
    # Asleep at the prompt: a sleep or two since the menu came.
    trace.mark()
    trace.wait_for(lambda t: len(t.sleeps()) >= 2, c, 30)
    trace.mark()
    c.send("x")
    c.read_until(b"X", timeout=60)  # the echo, however loaded the machine
    # The key's bytes were read after a sleep that its descriptor ended: a
    # door that looked at the line only when its sleep ran out would show
    # the read after "woken by the time".
    trace.wait_for(lambda t: any(" read " in line for line in t.lines()), c, 30)
    lines = trace.lines()
    read = next(i for i, line in enumerate(lines) if re.search(r"line fd \d+: read ", line))
    fd = re.search(r"line fd (\d+): read ", lines[read])[1]
    woke = [line for line in lines[:read] if SLEPT.match(line)]
    assert woke and woke[-1].endswith(f"woken by fd {fd} in;"), lines[:read + 1]
    c.send("\r")
    c.read_until(MENU, timeout=30)
    quit_door(c, door)
