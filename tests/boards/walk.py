"""What every board test does inside the door, and after: the sample
board's menu, a ZMODEM download with rz behind the caller's terminal, Q back
to the board, and the hang-up that leaves nothing behind."""
import os
import time

from calls import ANYKEY, MENU

# The door's last words (a board may make its CR LF CR CR LF).
RETURNING = b"Returning to The Yarvex Sample Board."

# Every byte value, and the bytes a line must carry untouched: telnet's IAC,
# CR NUL, CR LF and LF CR, ZMODEM's ZDLE, XON and XOFF.
AWKWARD = b"\xff\xff\r\x00\r\n\n\r\x18\x11\x13\x91\x93\x00\xff\x0d"
PAYLOAD = bytes(range(256)) * 16 + AWKWARD * 32 + bytes(range(255, -1, -1)) * 16
NAME = "BYTES.BIN"


def lay_down_payload(site):
    (site.yarvex / "files" / NAME.lower()).write_bytes(PAYLOAD)


def to_door_menu(c):
    """From the door's open screen, past the news, to its menu."""
    c.read_until(ANYKEY, timeout=30)
    c.send("x")
    c.read_until(ANYKEY)
    c.send("x")
    return c.read_until(MENU)


def begin_download(c, name):
    """From the menu to "Please Begin Your Transfer Now." (its line end as the board makes it)."""
    c.send("d\r")
    c.read_until(b"Please Select Protocol: ")
    c.send("z\r")
    c.read_until(b"Download: ")
    c.send(name + "\r")
    c.read_until(b"Please Begin Your Transfer Now.")


def download(c, into):
    """The payload down with ZMODEM: rz behind the terminal. Returns what arrived (None: nothing)."""
    into.mkdir(exist_ok=True)
    begin_download(c, NAME.lower())
    status = c.transfer(["rz", "-b", "-q", "-y"], cwd=into, timeout=60)
    got = [p for p in into.iterdir()]
    data = got[0].read_bytes() if len(got) == 1 else None
    return status, data


def back_at_menu(c):
    """After a transfer: the door's prompt (asked again with Enter if rz took it)."""
    return c.back_at(MENU, timeout=20)


def quit_door(c):
    c.send("q\r")
    c.read_until(RETURNING, timeout=20)


# How long each hang-up took to leave nothing running: (test, seconds), shown at the end of the run.
GONE_AFTER = []


def wait_gone(site, seconds, *dirs):
    """Waits up to `seconds` for the site's processes to end; returns what is left (processes, files)."""
    began = time.time()
    deadline = began + seconds
    while True:
        procs = site.processes()
        if not procs or time.time() > deadline:
            test = os.environ.get("PYTEST_CURRENT_TEST", "?").split(" ")[0].split("::")[-1]
            GONE_AFTER.append((test, round(time.time() - began, 2) if not procs else None))
            return procs, site.leftovers(*dirs)
        time.sleep(0.05)


def log_lines(site):
    """The door's log on this site, without the date, time and pid: its last call's lines."""
    path = site.yarvex / "logs" / "yarvex.log"
    lines = [line.split(" ", 2)[2] for line in path.read_text(errors="replace").splitlines()]
    last = max(i for i, line in enumerate(lines) if "] start: " in line)
    pid = lines[last].split("]", 1)[0]
    return [line.split("] ", 1)[1] for line in lines if line.startswith(pid + "]")]
