"""Hostile callers on the real door: a seeded monkey on a telnet and a raw
line (and signals in the first second of a stdio call), and a table of
hostile calls whose outcome is known. Every call ends with the caller silent
(the door must not spin), a hang-up, and the door gone soon after with
status 0, no sanitizer report and no child left."""
import os
import random
import struct
import time

import pytest

from monkey import (
    AYT, AO, BRK, COMPRESS2, DM, DO, DONT, EC, EL, GA, IAC, IP, LINEMODE, NAWS, NEW_ENVIRON, NOP, SB, SE,
    TTYPE, WILL, WONT, HANGUP_LIMIT, MonkeyCaller, connect, end_problems, rss_problem, run_monkey,
    spin_problem, start_door, telnet_escape, unread_by_door, wait_exit, zlib_bomb,
)
from conftest import door_asleep, make_board, rss_kib

NEWS = b"Board News"
MENU = b"[Q]uit to Board: "
ANYKEY = b"Press ["

MONKEY_SECONDS = float(os.environ.get("YX_MONKEY_SECONDS", "30"))


@pytest.mark.parametrize("line", ["telnet", "raw", "stdio"])
def test_monkey(tmp_path, line):
    seed = int(os.environ.get("YX_MONKEY_SEED", random.randrange(1 << 32)))
    print(f"monkey on the {line} line: seed {seed} (replay: YX_MONKEY_SEED={seed})")
    sessions, problems = run_monkey(line, MONKEY_SECONDS, seed, tmp_path)
    print(f"{sessions} calls")
    assert not problems, f"seed {seed} (YX_MONKEY_SEED={seed}), {len(problems)} problems in {sessions} calls:\n" + \
        "\n".join(problems)


# --- hostile calls with a known outcome -------------------------------------------------

def every_well_formed_command():
    """Negotiation of every option, the bare commands, and subnegotiations a
    client might volunteer (COMPRESS2 apart: it has its own case)."""
    out = bytearray()
    for option in range(256):
        for command in (WILL, WONT, DO, DONT):
            out += bytes([IAC, command, option])
    for command in (NOP, DM, BRK, IP, AO, AYT, EC, EL, GA):
        out += bytes([IAC, command])
    for option, payload in [(NAWS, struct.pack(">HH", 80, 25)), (NAWS, b"\xff\xff\xff\xff"), (TTYPE, b"\x00ANSI"),
                            (NEW_ENVIRON, b"\x00\x00USER\x01mary"), (LINEMODE, b"\x01\x03"), (201, b"Core.Hello {}"),
                            (200, b""), (TTYPE, bytes(range(256)))]:
        out += bytes([IAC, SB, option]) + telnet_escape(payload) + bytes([IAC, SE])
    return bytes(out)


def settle(c, door, timeout=30):
    """Waits until whatever the bytes sent so far bring about is done: the
    door has read them all, the caller all the door sent and owes no
    answer, and the door sleeps in poll() with nothing to do (seen twice in a
    row, so that no passing look at a descriptor counts)."""
    deadline = time.time() + timeout
    calm = 0
    while calm < 2:
        assert time.time() < deadline and not c.closed, "the door never went quiet"
        got = c.pump(0.02)
        quiet = got == 0 and not c.replies and unread_by_door(c.sock) == 0 and door_asleep(door.proc.pid)
        calm = calm + 1 if quiet else 0


def still_at_the_first_prompt(c, door):
    """What came so far is the door's negotiation answers, not a key: the
    open screen's prompt still waits. Then a key moves on to the news."""
    settle(c, door)
    assert NEWS not in c.since, "a telnet command was taken as a key"
    c.push(b"x", 5)
    c.expect(NEWS, timeout=10)


def type_ahead(size):
    def scenario(c, door):
        keys = (b"xx" + b"\r" * size)[:size]
        assert c.push(keys, 10) == size
        # It is all taken in: the prompts answered, then the menu again for every Enter.
        c.expect(MENU, timeout=20)
        p = spin_problem(c, door.proc.pid)
        assert not p, p
        c.forget()
        c.push(b"\r", 5)
        c.expect(MENU, timeout=30)
    return scenario


def telnet_commands_are_no_keys(c, door):
    c.expect(ANYKEY)
    c.forget()
    c.push(every_well_formed_command(), 10)
    still_at_the_first_prompt(c, door)


def compress2_is_not_taken_up(c, door):
    """A client asking to compress what it sends (IAC SB COMPRESS2 IAC SE)
    is not obeyed: the key after it is a key."""
    c.expect(ANYKEY)
    c.forget()
    c.push(bytes([IAC, SB, COMPRESS2, IAC, SE]), 5)
    still_at_the_first_prompt(c, door)


def compress2_bomb(c, door):
    """COMPRESS2, then a deflate stream of 64 MB of zeros: memory stays bounded."""
    c.expect(ANYKEY)
    c.push(bytes([IAC, SB, COMPRESS2, IAC, SE]) + zlib_bomb(), 5)
    settle(c, door)  # all of it read and done with
    p = rss_problem(door.proc.pid)
    assert not p, p


def compress2_then_no_deflate_stream(c, door):
    """COMPRESS2, and later bytes that are no deflate stream (nor keys at the
    prompt): the door goes on, and the key after them is a key."""
    c.expect(ANYKEY)
    c.forget()
    c.push(bytes([IAC, SB, COMPRESS2, IAC, SE]), 5)
    settle(c, door)  # read by the door on its own, the door idle again
    c.push(b"\x00" * 4, 5)
    still_at_the_first_prompt(c, door)


def endless_subnegotiation(c, door):
    """A subnegotiation of 1 MB, longer than any buffer for one, then its end:
    the door goes on (what it makes of the overflow is its own business)."""
    c.expect(ANYKEY)
    payload = bytes(random.Random(7).choice(b"xyz\r ") for _ in range(1 << 20))
    sent = c.push(bytes([IAC, SB, TTYPE]) + payload + bytes([IAC, SE]), 20)
    assert sent == len(payload) + 5


def negotiation_flood_unread(c, door):
    """IAC DO over and over, the answers never read: the door stops taking
    input rather than queue answers without bound."""
    c.expect(ANYKEY)
    base = rss_kib(door.proc.pid)
    c.reading = False
    flood = bytes([IAC, DO, 99]) * (1 << 20)  # 3 MB a round
    sent, grown = 0, 0
    deadline = time.time() + 8
    while time.time() < deadline and sent < 64 * len(flood) and grown < 32 * 1024 and not c.closed:
        sent += c.push(flood, 1.0)
        grown = rss_kib(door.proc.pid) - base
    assert grown < 32 * 1024, f"{sent >> 20} MB of IAC DO, answers unread: resident memory grew by {grown >> 10} MB"


def burst_at_connect(c, door):
    """1 MB of random bytes before the door has said anything."""
    c.push(random.Random(11).randbytes(1 << 20), 20)


CASES = [
    ("type-ahead of 100 bytes at connect", "telnet", type_ahead(100)),
    ("type-ahead of 100 bytes at connect", "raw", type_ahead(100)),
    ("type-ahead of 3000 bytes at connect", "telnet", type_ahead(3000)),
    ("telnet commands are no keys", "telnet", telnet_commands_are_no_keys),
    ("COMPRESS2 is not taken up", "telnet", compress2_is_not_taken_up),
    ("COMPRESS2 then no deflate stream", "telnet", compress2_then_no_deflate_stream),
    ("COMPRESS2 bomb", "telnet", compress2_bomb),
    ("endless subnegotiation", "telnet", endless_subnegotiation),
    ("negotiation flood, answers unread", "telnet", negotiation_flood_unread),
    ("1 MB burst at connect", "telnet", burst_at_connect),
    ("1 MB burst at connect", "raw", burst_at_connect),
]


@pytest.mark.parametrize("name, line, scenario", CASES, ids=[f"{n} ({l})" for n, l, _ in CASES])
def test_hostile_call(tmp_path, name, line, scenario):
    board = make_board(tmp_path / "board", "node")
    errpath = tmp_path / "door.err"
    with open(errpath, "wb") as err:
        door = start_door(board, raw=line == "raw", errfile=err)
    c = MonkeyCaller(connect(door), telnet=line == "telnet")
    problems = []
    ended = False
    try:
        try:
            scenario(c, door)
        except AssertionError as e:
            problems.append(f"{name}: {e}")
        if not c.closed:
            c.reading = True
            p = spin_problem(c, door.proc.pid) or rss_problem(door.proc.pid)
            if p:
                problems.append(p)
            how = "close"
            deadline = time.time() + 10
            while unread_by_door(c.sock) > 0 and time.time() < deadline and not c.closed:
                c.pump(0.05)
            if unread_by_door(c.sock) > 0:
                how = "reset"  # the door has not read what was sent: the line is cut
            c.hang_up(how)
        ended = wait_exit(door.proc, HANGUP_LIMIT)
    finally:
        if not c.closed:
            c.hang_up("reset")
        door.kill()
    problems += end_problems(door, errpath.read_text(errors="replace"), [board], ended=ended)
    assert not problems, "\n".join(problems)
