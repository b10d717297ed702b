"""yarvex-web for the end-to-end tests: the server on the nodes' socket
directories, headless Chromium through WebDriver (Debian's chromium,
chromium-driver and python3-selenium), a watcher that reads a node's screen
straight from its sysop socket, and the page's cells as the browser drew
them."""
import http.client
import os
import pathlib
import select
import socket
import struct
import subprocess
import tempfile
import time

import pytest

from conftest import ROOT, YARVEX

YARVEX_WEB = os.path.abspath(os.environ.get("YARVEX_WEB", str(pathlib.Path(YARVEX).parent / "yarvex-web")))
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"

# The glyphs of CP437 as the sysop's terminal shows them: Python's codec for
# the printable bytes, the PC's pictures for the control bytes (0 a blank).
CONTROL_GLYPHS = " ☺☻♥♦♣♠•◘○◙♂♀♪♫☼►◄↕‼¶§▬↨↑↓→←∟↔▲▼"
GLYPHS = [CONTROL_GLYPHS[b] if b < 32 else "⌂" if b == 0x7F else bytes([b]).decode("cp437") for b in range(256)]


class Web:
    """yarvex-web started on DIRS, listening where --listen says (a port the
    kernel picks by default); its address and token as it printed them."""

    def __init__(self, dirs, tmp, extra=(), listen="127.0.0.1:0", token_file=None):
        self.token_file = token_file or (tmp / "web-token")
        self.argv = [YARVEX_WEB, "--listen", listen, "--token-file", str(self.token_file), *extra]
        for d in dirs:
            self.argv += ["--nodes", str(d)]
        self.err_path = tmp / f"web-stderr.{time.time_ns()}"
        self.err = open(self.err_path, "wb")
        self.proc = subprocess.Popen(self.argv, stdout=subprocess.PIPE, stderr=self.err)
        line = self._line()
        self.url = line.split("yarvex-web: ", 1)[1].strip()
        self.token = self.token_file.read_text().strip()
        if self.url.startswith("http"):
            self.base = self.url.split("/?", 1)[0]
            self.hostport = self.base.split("://", 1)[1]
            self.host, self.port = self.hostport.rsplit(":", 1)
            self.port = int(self.port)

    def _line(self, timeout=30):
        deadline = time.time() + timeout
        got = b""
        while b"\n" not in got:
            left = deadline - time.time()
            if left <= 0 or self.proc.poll() is not None:
                raise AssertionError(f"yarvex-web did not start: {got!r} {self.stderr()}")
            r, _, _ = select.select([self.proc.stdout], [], [], left)
            if r:
                got += os.read(self.proc.stdout.fileno(), 4096)
        return got.decode()

    def stderr(self):
        self.err.flush()
        return self.err_path.read_text(errors="replace")

    def request(self, method, path, headers=None, body=None):
        """(status, headers dict with lower-case names, body bytes)."""
        c = http.client.HTTPConnection(self.host, self.port, timeout=20)
        try:
            c.request(method, path, body=body, headers=headers or {})
            r = c.getresponse()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
        finally:
            c.close()

    def cookie(self):
        """A session cookie, got for the token as a browser gets it."""
        status, headers, _ = self.request("GET", f"/?token={self.token}")
        assert status == 303 and headers["location"] == "/", (status, headers)
        return headers["set-cookie"].split(";", 1)[0]

    def api(self, path):
        status, _, body = self.request("GET", path, {"Authorization": f"Bearer {self.token}"})
        assert status == 200, (status, body)
        return body.decode()

    def stop(self):
        """Stops it (SIGTERM) and says whether it ended in order: status 0,
        nothing from the sanitizers."""
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        err = self.stderr()
        assert self.proc.returncode == 0 and "Sanitizer" not in err and "runtime error" not in err, err
        return err

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class Watcher:
    """A node's screen read straight from its sysop socket (HELLO in watch
    mode): the cells and INFO as the node has them."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.connect(str(path))
        self.sock.sendall(b"\x41\x01\x00\x02")
        self.buf = b""
        self.cells = bytearray(b" \x07" * 2000)
        self.ended = None

    def pump(self, timeout=0.1):
        r, _, _ = select.select([self.sock], [], [], timeout)
        if r:
            data = self.sock.recv(65536)
            if not data:
                self.ended = self.ended or "closed"
            self.buf += data
        while len(self.buf) >= 3:
            kind, n = self.buf[0], self.buf[1] | self.buf[2] << 8
            if len(self.buf) < 3 + n:
                break
            p, self.buf = self.buf[3:3 + n], self.buf[3 + n:]
            if kind == 0x01:
                self.cells[:] = p[3:]
            elif kind == 0x02:
                at = 4
                for _ in range(p[3]):
                    row = p[at]
                    self.cells[row * 160:(row + 1) * 160] = p[at + 1:at + 161]
                    at += 161
            elif kind == 0x04:
                self.ended = p.decode("cp437")

    def grid(self):
        """[[(glyph, fg, bg) x 80] x 25]"""
        self.pump(0)
        return [[(GLYPHS[self.cells[(r * 80 + c) * 2]], self.cells[(r * 80 + c) * 2 + 1] & 15,
                  (self.cells[(r * 80 + c) * 2 + 1] >> 4) & 7) for c in range(80)] for r in range(25)]

    def close(self):
        self.sock.close()


def browser(width=1280, height=900):
    """Headless Chromium, a profile of its own; --no-sandbox only as root."""
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service
    o = Options()
    o.binary_location = CHROMIUM
    for a in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
              "--disable-component-update", "--disable-sync", f"--window-size={width},{height}",
              "--user-data-dir=" + tempfile.mkdtemp(prefix="yx-chromium-")):
        o.add_argument(a)
    if os.geteuid() == 0:
        o.add_argument("--no-sandbox")
    return webdriver.Chrome(service=Service(CHROMEDRIVER), options=o)


# The cells of a screen as the page drew them: each row's spans, their text
# and their colour classes.
CELLS_JS = """
const grid = arguments[0].querySelector('.grid');
return Array.from(grid.children).map(row => {
  const out = [];
  for (const s of row.children) {
    const f = Number(/\\bf(\\d+)/.exec(s.className)[1]), b = Number(/\\bb(\\d+)/.exec(s.className)[1]);
    for (const ch of s.textContent) out.push([ch, f, b]);
  }
  return out;
});
"""


def page_grid(driver, element):
    return [[tuple(c) for c in row] for row in driver.execute_script(CELLS_JS, element)]


def grid_differences(page, node):
    """The first few cells where the page's grid differs from the node's."""
    out = []
    if len(page) != len(node):
        return [f"{len(page)} rows on the page"]
    for r, (a, b) in enumerate(zip(page, node)):
        if len(a) != len(b):
            out.append(f"row {r}: {len(a)} cells on the page")
            continue
        out += [f"row {r} col {c}: page {x!r}, node {y!r}" for c, (x, y) in enumerate(zip(a, b)) if x != y]
    return out[:6]


def wait_until(what, check, timeout=20, step=0.1, show=None):
    """Waits for check() to give something true; returns it. On time out
    the assertion names `what` and what show() gives then."""
    deadline = time.time() + timeout
    last = None
    while True:
        try:
            last = check()
        except Exception as e:  # the page may be between states
            last = e
        if last and not isinstance(last, Exception):
            return last
        if time.time() > deadline:
            seen = show() if show else last
            raise AssertionError(f"never: {what} (then: {seen!r})")
        time.sleep(step)


def ws_frame(opcode, payload, mask=True, fin=True):
    """One WebSocket frame as a client sends it (for the tests of bad frames)."""
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    m = 0x80 if mask else 0
    if n < 126:
        head += bytes([m | n])
    elif n < 65536:
        head += bytes([m | 126]) + struct.pack(">H", n)
    else:
        head += bytes([m | 127]) + struct.pack(">Q", n)
    if not mask:
        return head + payload
    key = os.urandom(4)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def ws_upgrade(web, cookie, origin, extra=b""):
    """A raw WebSocket connection to the page's /ws: the socket and the
    server's answer to the upgrade."""
    s = socket.create_connection((web.host, web.port), timeout=10)
    req = (f"GET /ws HTTP/1.1\r\nHost: {web.hostport}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           f"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n").encode()
    if origin:
        req += f"Origin: {origin}\r\n".encode()
    if cookie:
        req += f"Cookie: {cookie}\r\n".encode()
    s.sendall(req + extra + b"\r\n")
    answer = b""
    while b"\r\n\r\n" not in answer:
        data = s.recv(4096)
        if not data:
            break
        answer += data
    return s, answer


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def sample_root():
    return ROOT


@pytest.fixture
def webs(tmp_path):
    started = []

    def start(dirs, **kwargs):
        w = Web(dirs, tmp_path, **kwargs)
        started.append(w)
        return w

    yield start
    for w in started:
        w.stop()


@pytest.fixture
def browsers():
    started = []

    def start(**kwargs):
        b = browser(**kwargs)
        started.append(b)
        return b

    yield start
    for b in started:
        b.quit()


# Nodes that only speak the attach protocol (one Python process, each
# socket its own node): on HELLO each sends its INFO and a full screen of
# letters (node I: row R, column C holds 'A' + (I + R + C) % 26), then, with
# `infos`, that many more INFOs as fast as it can, the minutes counting down
# to 0. For the tests of a big board, without a door per node.
FAKE_NODES = r"""
import asyncio, struct, sys, time
path, count, infos = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])

def info(i, minutes):
    name = b"CALLER %d" % i
    body = struct.pack("<HhBq", i, minutes, 1, int(time.time())) + name
    return bytes([3]) + struct.pack("<H", len(body)) + body

def screen(i):
    cells = bytearray()
    for r in range(25):
        for c in range(80):
            cells += bytes([65 + (i + r + c) % 26, 0x1F])
    body = bytes([0, 0, 1]) + cells
    return bytes([1]) + struct.pack("<H", len(body)) + body

async def serve(i, reader, writer):
    try:
        await reader.readexactly(4)
        writer.write(info(i, infos) + screen(i))
        for m in range(infos - 1, -1, -1):
            writer.write(info(i, m))
            if m % 64 == 0:
                await writer.drain()
        await writer.drain()
        while await reader.read(4096):
            pass
    except (ConnectionError, asyncio.IncompleteReadError):
        pass
    writer.close()

async def main():
    servers = []
    for i in range(1, count + 1):
        servers.append(await asyncio.start_unix_server(lambda r, w, i=i: serve(i, r, w), f"{path}/node{i}.sock",
                                                       backlog=64))
    print("up", flush=True)
    await asyncio.Event().wait()

asyncio.run(main())
"""


class FakeNodes:
    def __init__(self, directory, count, infos=0):
        self.proc = subprocess.Popen(["/usr/bin/python3", "-c", FAKE_NODES, str(directory), str(count), str(infos)],
                                     stdout=subprocess.PIPE)
        assert self.proc.stdout.readline() == b"up\n"

    @staticmethod
    def row(node, r):
        """Row r of fake node `node` as its 80 cells of character and attribute."""
        return b"".join(bytes([65 + (node + r + c) % 26, 0x1F]) for c in range(80))

    def stop(self):
        self.proc.kill()
        self.proc.wait()


class WsPage:
    """A page's WebSocket as a raw socket, what came after the answer to
    the upgrade kept for the first reads."""

    def __init__(self, sock, pending=b""):
        self.sock, self.pending, self.buf = sock, pending, b""

    def recv(self, n):
        if self.pending:
            got, self.pending = self.pending, b""
            return got
        return self.sock.recv(n)

    def sendall(self, data):
        self.sock.sendall(data)

    def settimeout(self, t):
        self.sock.settimeout(t)

    def close(self):
        self.sock.close()


def ws_read(page):
    """The next whole message the server sends on a WsPage: (opcode,
    payload), or None when the connection ends (frames from the server are
    not masked; fragments are joined)."""
    buf = page.buf
    parts, kind = [], None
    while True:
        while len(buf) >= 2:
            n, at = buf[1] & 0x7F, 2
            if n == 126:
                if len(buf) < 4:
                    break
                n, at = struct.unpack(">H", buf[2:4])[0], 4
            elif n == 127:
                if len(buf) < 10:
                    break
                n, at = struct.unpack(">Q", buf[2:10])[0], 10
            if len(buf) < at + n:
                break
            op, fin, payload, buf = buf[0] & 0x0F, buf[0] & 0x80, buf[at:at + n], buf[at + n:]
            if op != 0:
                kind = op
            parts.append(payload)
            if fin:
                page.buf = buf
                return kind, b"".join(parts)
        try:
            chunk = page.recv(1 << 20)
        except (ConnectionResetError, socket.timeout):
            chunk = b""
        if not chunk:
            page.buf = buf
            return None
        buf += chunk


def ws_page(web, cookie):
    """A page's WebSocket (the answer 101 checked)."""
    s, answer = ws_upgrade(web, cookie, web.base)
    assert answer.startswith(b"HTTP/1.1 101"), answer
    return WsPage(s, answer.split(b"\r\n\r\n", 1)[1])


def screen_tiles(payload):
    """A binary message of screens: {id: {row: 160 bytes}}."""
    out = {}
    at = 0
    while at + 6 <= len(payload):
        node_id, n = struct.unpack("<IH", payload[at:at + 6])
        body = payload[at + 6:at + 6 + n]
        at += 6 + n
        rows = out.setdefault(node_id, {})
        p = 4
        for _ in range(body[3]):
            rows[body[p]] = body[p + 1:p + 161]
            p += 161
    return out
