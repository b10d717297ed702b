"""An idle node costs nothing: at a prompt the door sleeps until the next
whole second, so over a window of the host's clock it wakes about once a
second (counted by the kernel's voluntary context switches of the process),
and a key still wakes it at once."""
import time

from calls import MENU, quit_door, to_menu


def wakeups(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("voluntary_ctxt_switches"):
            return int(line.split()[1])
    raise AssertionError("no context switch count")


def test_an_idle_node_wakes_a_few_times_a_second(board, doors):
    door = doors(board)
    c = door.connect()
    to_menu(c)
    before, t0 = wakeups(door.proc.pid), time.monotonic()
    deadline = t0 + 10
    while time.monotonic() < deadline:  # the window: ten seconds of the host's clock
        c.read_for(min(1.0, deadline - time.monotonic()))
    after, t1 = wakeups(door.proc.pid), time.monotonic()
    per_second = (after - before) / (t1 - t0)
    assert per_second <= 3, f"{per_second:.1f} wake-ups a second at a prompt"
    c.send("x")  # a key is echoed at once, whatever the sleep
    c.read_until(b"X")
    c.send("\r")
    c.read_until(MENU)
    quit_door(c, door)
