"""An idle node wakes for what the door has to do on time and for nothing
else, and a key wakes it at once. Both are read from the door's trace
(`--trace`), which has two lines for every sleep: how long it may last and
the timer it lasts until, then how long it lasted and what ended it (a
descriptor, the time or a signal):

    0.052 sleeping up to 31406 ms, until the time limit, on 1 descriptors
    0.056 slept 4 ms, woken by fd 7 in;

The kernel's count of the process's voluntary context switches checks that
the trace's sleeps are all of them.

What the door has to do on time at the menu: the status clock's next
minute (with the sysop's screen), the next change of the minutes left, the
idle limit's end; and the host's wall clock, which can be set behind its
back, is looked at every `LONGEST_MS`. So a sleep at the menu lasts until
one of those: never to the next second's turn, as the door once slept."""
import os
import re
import time

from calls import MENU, quit_door, to_menu

LONGEST_MS = 10000  # the longest sleep: the look at the wall clock
TIMERS = ("the status clock", "the time limit", "the idle limit", "a look at the wall clock")
SLEEPING = re.compile(r"^ *([0-9.]+) sleeping up to (-?\d+) ms, until (.*), on \d+ descriptors$")
SLEPT = re.compile(r"^ *([0-9.]+) slept (\d+) ms, woken by (.*)$")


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
        """(at seconds, asked ms, until what) of every sleep begun since the mark."""
        found = (SLEEPING.match(line) for line in self.lines())
        return [(float(m[1]), int(m[2]), m[3]) for m in found if m]

    def wakes(self):
        """(at seconds, slept ms, woken by) of every sleep ended since the mark."""
        found = (SLEPT.match(line) for line in self.lines())
        return [(float(m[1]), int(m[2]), m[3]) for m in found if m]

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
    # Asleep at the menu's prompt: the sleep begun there says how long and
    # for what. What the prompt sent came before it, and is in the socket.
    trace.wait_for(lambda t: any(s[1] > 1000 for s in t.sleeps()), c, 30)
    c.read_for(0.1)
    at, asked, until = trace.sleeps()[-1]
    assert until in TIMERS, f"asleep at {at} s until {until}"
    assert 1000 < asked <= LONGEST_MS, f"asked to sleep {asked} ms at {at} s, until {until}"
    # Three seconds of the sleep: no wake in them at all (a door that woke
    # at every second's turn would switch three times), and nothing sent.
    trace.mark()
    switched = voluntary_switches(door.proc.pid)
    sent = b""
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline:
        sent += c.read_for(0.1)
    switched = voluntary_switches(door.proc.pid) - switched
    assert sent == b"", "the door sent something at an idle prompt"
    wakes = trace.wakes()
    assert len(wakes) <= 1, f"woke {len(wakes)} times in 3 s: {trace.lines()}"
    for woke_at, slept, why in wakes:
        assert why == "the time", f"woken by {why} at {woke_at} s with nothing typed"
    # And the trace tells every wait: a poll is one switch, writing the trace none (a few: a lock).
    assert switched <= 2 * len(wakes) + 4, f"{switched} voluntary context switches for {len(wakes)} traced wakes"
    c.send("\r")
    c.read_until(MENU, timeout=30)
    quit_door(c, door)


def test_a_key_wakes_an_idle_node_at_once(board, doors, tmp_path):
    door, c, trace = traced_door(doors, board, tmp_path)
    # Asleep at the prompt, until one of its timers.
    trace.wait_for(lambda t: t.sleeps(), c, 30)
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
    woke = [line for line in lines[:read] if SLEPT.match(line)]  # the sleep under way at the mark
    assert woke and woke[-1].endswith(f"woken by fd {fd} in;"), lines[:read + 1]
    c.send("\r")
    c.read_until(MENU, timeout=30)
    quit_door(c, door)
