"""yarvex-web against those without the token and against bad input: every
request without a session is refused (or shown the login), a WebSocket from
another origin is refused, nothing outside the built-in files is served, an
address beyond loopback needs TLS; malformed HTTP, oversized headers, bad
WebSocket frames and floods of connections are each answered or closed,
never a crash, a spin or memory without bound."""
import http.client
import json
import os
import pathlib
import shutil
import socket
import ssl
import stat
import struct
import subprocess
import tempfile
import time

import pytest

from calls import MENU, to_menu
from test_web import node_board
from conftest import cpu_seconds, rss_kib
import web_harness
from web_harness import (YARVEX_WEB, FakeNodes, open_fds, screen_tiles, wait_until, ws_frame, ws_page, ws_read,
                         ws_upgrade)

webs = web_harness.webs  # the harness's fixture, for pytest to find

LOGIN_FORM = b'<form method="post" action="/login">'


@pytest.fixture
def nodes_dir(tmp_path):
    d = tmp_path / "nodes"
    d.mkdir()
    return d


def test_without_a_session_only_the_login(tmp_path, nodes_dir, webs):
    web = webs([nodes_dir])
    assert stat.S_IMODE(os.stat(web.token_file).st_mode) == 0o600 and len(web.token) == 64
    stale = "yarvex_web=" + "ab" * 32
    form = {"Content-Type": "application/x-www-form-urlencoded"}
    cases = [  # method, path, headers, body, status, what the body holds
        ("GET", "/", {}, None, 200, LOGIN_FORM),
        ("GET", "/login.css", {}, None, 200, b"body"),
        ("GET", "/app.js", {}, None, 401, b"log in first"),
        ("GET", "/style.css", {}, None, 401, b""),
        ("GET", "/index.html", {}, None, 401, b""),
        ("GET", "/api/nodes", {}, None, 401, b"Bearer"),
        ("GET", "/metrics", {}, None, 401, b""),
        ("GET", "/api/nodes", {"Authorization": "Bearer " + "0" * 64}, None, 401, b""),
        ("GET", "/metrics", {"Authorization": "Basic " + web.token}, None, 401, b""),
        ("GET", "/?token=not-the-token", {}, None, 401, b"That token is not the one."),
        ("POST", "/login", form, "token=not-the-token", 401, LOGIN_FORM),
        ("POST", "/login", {**form, "Origin": "http://evil.example"}, f"token={web.token}", 403, b""),
        ("GET", "/", {"Cookie": stale}, None, 200, LOGIN_FORM),
        ("GET", "/app.js", {"Cookie": stale}, None, 401, b""),
        ("GET", "/api/nodes", {"Cookie": stale}, None, 401, b""),
        ("POST", "/logout", {"Cookie": stale}, None, 401, b""),
        ("PUT", "/", {}, "x", 405, b""),
        ("GET", "/etc/passwd", {}, None, 401, b""),
    ]
    for method, path, headers, body, status, holds in cases:
        got, h, text = web.request(method, path, headers, body)
        assert (got, holds in text) == (status, True), (method, path, headers, got, text[:200])
        assert "set-cookie" not in h, (method, path)
        assert h.get("cache-control") == "no-store" and h.get("x-content-type-options") == "nosniff"

    # A WebSocket needs the session and this page's origin.
    cookie = web.cookie()
    for sent_cookie, origin, status in [(None, web.base, b"401"), (stale, web.base, b"401"),
                                        (cookie, "http://evil.example", b"403"), (cookie, None, b"403"),
                                        (cookie, f"http://127.0.0.1.evil.example:{web.port}", b"403")]:
        s, answer = ws_upgrade(web, sent_cookie, origin)
        s.close()
        assert answer.startswith(b"HTTP/1.1 " + status), (sent_cookie, origin, answer)
    s, answer = ws_upgrade(web, cookie, web.base)
    s.close()
    assert answer.startswith(b"HTTP/1.1 101"), answer

    # With the session: the built-in files and nothing else.
    with_session = {"Cookie": cookie}
    for path in ("/etc/passwd", "/../../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd", "/page/app.js", "//app.js",
                 "/index.html", "/login.html", "/app.js/", "/APP.JS"):
        got, _, _ = web.request("GET", path, with_session)
        assert got == 404, path
    got, h, text = web.request("GET", "/app.js", with_session)
    assert got == 200 and h["content-type"].startswith("text/javascript") and b"WebSocket" in text
    assert "script-src 'self'" in h["content-security-policy"] and h["x-frame-options"] == "DENY"
    got, _, text = web.request("GET", "/", with_session)
    assert got == 200 and b'<script src="/app.js"' in text

    # Logging out ends the session; a restarted server knows no old session
    # and keeps its token.
    got, h, _ = web.request("POST", "/logout", {**with_session, "Origin": web.base})
    assert got == 303 and "Max-Age=0" in h["set-cookie"]
    assert web.request("GET", "/app.js", with_session)[0] == 401
    cookie = web.cookie()
    web.stop()
    again = webs([nodes_dir], token_file=web.token_file)
    assert again.token == web.token
    assert again.request("GET", "/app.js", {"Cookie": cookie})[0] == 401
    assert again.cookie()
    assert "a wrong token from 127.0.0.1" in web.stderr()


def cert_pair(tmp_path):
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True)
    return cert, key


def test_where_it_listens(tmp_path, nodes_dir, webs):
    token = tmp_path / "token"
    cert, key = cert_pair(tmp_path)
    refused = [  # options, what the one line on standard error says
        (["--listen", "0.0.0.0:0"], "--listen 0.0.0.0:0: an address beyond loopback needs TLS"),
        (["--listen", "[::]:0"], "--listen [::]:0: an address beyond loopback needs TLS"),
        (["--listen", "192.0.2.7:8023"], "an address beyond loopback needs TLS"),
        (["--listen", "nowhere"], "--listen nowhere: ADDRESS:PORT"),
        (["--listen", "example.org:80"], "is not a numeric address"),
        (["--tls-cert", str(cert)], "--tls-cert and --tls-key: give both"),
        (["--listen", f"unix:{tmp_path}/w.sock", "--tls-cert", str(cert), "--tls-key", str(key)], "TLS is for a TCP"),
        (["--tls-cert", str(tmp_path / "none.pem"), "--tls-key", str(key)], "--tls-cert"),
        (["--nodes", str(tmp_path / "missing")], "not a directory"),
    ]
    for options, said in refused:
        argv = [YARVEX_WEB, "--nodes", str(nodes_dir), "--token-file", str(token), *options]
        out = subprocess.run(argv, capture_output=True, text=True, timeout=20)
        assert out.returncode == 2 and said in out.stderr and out.stderr.count("\n") == 1, (options, out)
    out = subprocess.run([YARVEX_WEB, "--token-file", str(token)], capture_output=True, text=True, timeout=20)
    assert out.returncode == 2 and "--nodes" in out.stderr, out
    os.chmod(token, 0o644)
    out = subprocess.run([YARVEX_WEB, "--nodes", str(nodes_dir), "--token-file", str(token)], capture_output=True,
                         text=True, timeout=20)
    assert out.returncode == 2 and "others may read or write it" in out.stderr, out
    os.chmod(token, 0o600)

    # TLS on loopback: the cookie is Secure; plain HTTP to it gets nothing.
    web = webs([nodes_dir], extra=["--tls-cert", str(cert), "--tls-key", str(key)], token_file=token)
    assert web.url.startswith("https://127.0.0.1:"), web.url
    context = ssl.create_default_context(cafile=str(cert))
    c = http.client.HTTPSConnection(web.host, web.port, context=context, timeout=20)
    c.request("GET", f"/?token={web.token}")
    r = c.getresponse()
    assert r.status == 303 and "; Secure" in r.getheader("Set-Cookie") and "HttpOnly" in r.getheader("Set-Cookie")
    c.close()
    got = raw_exchange(web, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
    assert not got.startswith(b"HTTP/"), got  # a TLS alert at most, then closed

    # A Unix socket for a reverse proxy.
    path = tmp_path / "web.sock"
    web = webs([nodes_dir], listen=f"unix:{path}", token_file=token)
    assert web.url == f"unix:{path} (the token is in {token})", web.url
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o660
    s = socket.socket(socket.AF_UNIX)
    s.connect(str(path))
    s.sendall(f"GET /api/nodes HTTP/1.1\r\nHost: console\r\nAuthorization: Bearer {web.token}\r\n"
              "Connection: close\r\n\r\n".encode())
    answer = b""
    while chunk := s.recv(4096):
        answer += chunk
    s.close()
    assert answer.startswith(b"HTTP/1.1 200") and answer.endswith(b'{"nodes":[]}\n'), answer
    out = subprocess.run([YARVEX_WEB, "--nodes", str(nodes_dir), "--listen", f"unix:{path}", "--token-file",
                          str(token)], capture_output=True, text=True, timeout=20)
    assert out.returncode == 2 and "something is already listening there" in out.stderr, out
    web.stop()
    assert not path.exists()


def raw_exchange(web, data, read_for=10):
    """Sends `data` on a new connection; what comes back until it closes."""
    s = socket.create_connection((web.host, web.port), timeout=read_for)
    try:
        s.sendall(data)
    except OSError:
        pass
    got = b""
    try:
        while chunk := s.recv(65536):
            got += chunk
    except (ConnectionResetError, socket.timeout):
        pass
    s.close()
    return got


def test_bad_http_gets_an_answer_and_the_connection_closed(nodes_dir, webs):
    web = webs([nodes_dir])
    cases = [
        (b"GARBAGE\r\n\r\n", b"400"),
        (b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + os.urandom(64) + b"\r\n\r\n", b"400"),
        (b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 20000 + b"\r\n\r\n", b"431"),
        (b"GET / HTTP/1.1\r\n" + b"".join(b"X-%d: y\r\n" % i for i in range(2000)) + b"\r\n", b"431"),
        (b"POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" + b"t" * 10000, b"413"),
        (b"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", b"400"),
        (b"GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", b"400"),
        (b"GET / HTTP/9.9\r\n\r\n", b"400"),
    ]
    for data, status in cases:
        got = raw_exchange(web, data)
        assert got.startswith(b"HTTP/1.1 " + status), (data[:60], got[:200])
        assert b"Connection: close" in got, got[:300]
    assert web.request("GET", "/")[0] == 200  # and it still serves


def close_code(s):
    """The code of the close frame the server sends (after any others), or
    None when the connection just ends."""
    buf = b""
    while True:
        while len(buf) >= 2:
            n = buf[1] & 0x7F
            at = 2
            if n == 126:
                n, at = struct.unpack(">H", buf[2:4])[0], 4
            elif n == 127:
                n, at = struct.unpack(">Q", buf[2:10])[0], 10
            if len(buf) < at + n:
                break
            op, payload, buf = buf[0] & 0x0F, buf[at:at + n], buf[at + n:]
            if op == 0x8:
                return struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else 1005
            if op == 0xA:
                return "pong"
        try:
            chunk = s.recv(65536)
        except (ConnectionResetError, socket.timeout):
            return None
        if not chunk:
            return None
        buf += chunk


def test_bad_websocket_frames_close_the_page(nodes_dir, webs):
    web = webs([nodes_dir])
    cookie = web.cookie()
    view = b'{"t":"view","id":1}'
    cases = [  # the frames sent, the close code (or a pong for a good exchange)
        ("unmasked", ws_frame(0x1, view, mask=False), 1002),
        ("binary", ws_frame(0x2, b"\x00\x01"), 1003),
        ("not JSON", ws_frame(0x1, b"{not json"), 1008),
        ("nested JSON", ws_frame(0x1, b'{"t":{"x":1}}'), 1008),
        ("too long", ws_frame(0x1, b'{"t":"' + b"x" * 8000 + b'"}'), 1009),
        ("a length of 2^40", bytes([0x81, 0xFF]) + struct.pack(">Q", 1 << 40) + os.urandom(64), 1009),
        ("fragments past the limit", ws_frame(0x1, b"{" + b" " * 3000, fin=False) + ws_frame(0x0, b" " * 3000), 1009),
        ("a continuation first", ws_frame(0x0, view), 1002),
        ("reserved bits", bytes([0xF1]) + ws_frame(0x1, view)[1:], 1002),
        ("fragmented, a ping between", ws_frame(0x1, view[:5], fin=False) + ws_frame(0x9, b"p") +
         ws_frame(0x0, view[5:12], fin=False) + ws_frame(0x0, view[12:]) + ws_frame(0x9, b"q"), "pong"),
    ]
    for what, frames, code in cases:
        s, answer = ws_upgrade(web, cookie, web.base)
        assert answer.startswith(b"HTTP/1.1 101"), answer
        s.settimeout(10)
        s.sendall(frames)
        assert close_code(s) == code, what
        s.close()
    assert web.request("GET", "/")[0] == 200


def test_floods_of_connections_are_bounded(nodes_dir, webs):
    web = webs([nodes_dir])
    pid = web.proc.pid
    before = rss_kib(pid)
    held = []
    for i in range(600):  # silent ones, and ones that never finish their request
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect((web.host, web.port))
        except BlockingIOError:
            pass
        held.append(s)
        if i % 2:
            try:
                s.send(b"GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ")
            except OSError:
                pass
    # The oldest idle ones were let go to make room: a request still gets in.
    wait_until("an answer amid the flood", lambda: web.request("GET", "/")[0] == 200)
    assert open_fds(pid) < 256 + 64, open_fds(pid)
    cookie = web.cookie()
    pages = []
    for _ in range(40):  # pages: past the limit one is told so
        s, answer = ws_upgrade(web, cookie, web.base)
        pages.append(s)
        if not answer.startswith(b"HTTP/1.1 101"):
            assert answer.startswith(b"HTTP/1.1 503"), answer
            break
    else:
        raise AssertionError("40 pages taken")
    metrics = web.api("/metrics")
    assert "\nyarvex_sysops_attached 32\n" in metrics, metrics
    for s in held + pages:
        s.close()
    grown = rss_kib(pid) - before
    assert grown < 48 * 1024, f"the flood grew yarvex-web by {grown} KiB"
    wait_until("the pages let go", lambda: "\nyarvex_sysops_attached 0\n" in web.api("/metrics"))
    start = cpu_seconds(pid)
    time.sleep(2)  # quiet again: it sleeps
    assert cpu_seconds(pid) - start < 0.5


def test_a_page_that_does_not_read_never_slows_a_node(tmp_path, doors, webs):
    sockets = tmp_path / "nodes"
    sockets.mkdir()
    door = doors(node_board(tmp_path, 1, "MARY ANN SMITH"), extra=["--sysop-socket", str(sockets)])
    c = door.connect()
    to_menu(c)
    web = webs([sockets])
    cookie = web.cookie()
    # A page that takes nothing, with as little room as a socket can have.
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
    s.connect((web.host, web.port))
    s.sendall(f"GET /ws HTTP/1.1\r\nHost: {web.hostport}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              f"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
              f"Origin: {web.base}\r\nCookie: {cookie}\r\n\r\n".encode())
    before = rss_kib(web.proc.pid)
    for _ in range(20):  # the file list, again and again: the screen changes all along
        c.send("f\r")
        c.read_until(b"MORE - ")
        c.send("c")
        c.read_until(b"file(s)")
        c.send("x")
        c.read_until(MENU)
    grown = rss_kib(web.proc.pid) - before
    assert grown < 16 * 1024, f"{grown} KiB"
    # A page that reads is served all the while.
    nodes = json.loads(web.api("/api/nodes"))["nodes"]
    assert nodes and nodes[0]["caller"] == "MARY ANN SMITH"
    s.close()
    c.send("q\r")
    assert c.wait_closed()


def test_the_console_follows_the_nodes_and_passes_over_the_rest(tmp_path, doors, webs):
    """Sockets that are no node of the sysop's are left out (and named once
    on standard error); nodes that start after the console appear, under
    their new name too, and go when they end."""
    sockets = tmp_path / "nodes"
    sockets.mkdir()
    stale = socket.socket(socket.AF_UNIX)
    stale.bind(str(sockets / "stale.sock"))
    stale.close()
    mute = socket.socket(socket.AF_UNIX)  # takes connections and never answers
    mute.bind(str(sockets / "mute.sock"))
    mute.listen(4)
    (sockets / "plain.sock").write_text("not a socket")
    stranger = None
    shared = pathlib.Path(tempfile.mkdtemp(prefix="yx-web-shared-"))  # a directory others may write to
    os.chmod(shared, 0o1777)
    if os.geteuid() == 0:  # a listener of another user, answering like a node
        stranger = subprocess.Popen(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3",
                                     "-c", "import socket,sys\ns=socket.socket(socket.AF_UNIX)\ns.bind(sys.argv[1])\n"
                                     "s.listen(4)\nprint('up',flush=True)\nwhile True:\n c,_=s.accept()\n c.recv(16)\n"
                                     " c.sendall(b'\\x03\\x0d\\x00'+bytes([9,0,60,0,1])+bytes(8))",
                                     str(shared / "stranger.sock")], stdout=subprocess.PIPE)
        assert stranger.stdout.readline() == b"up\n"
    try:
        web = webs([sockets, shared])

        def listed():
            return json.loads(web.api("/api/nodes"))["nodes"]

        door = doors(node_board(tmp_path, 4, "LATE CALLER"), extra=["--sysop-socket", str(sockets)])
        wait_until("the new node waiting", lambda: [n["state"] for n in listed()] == ["waiting"], show=listed)
        c = door.connect()
        to_menu(c)
        wait_until("the node in its call, once", lambda: [(n["node"], n["caller"]) for n in listed()] ==
                   [(4, "LATE CALLER")], show=listed)
        assert (sockets / "node4.sock").exists()
        wait_until("the mute one named", lambda: "mute.sock: it does not answer as a node" in web.stderr())
        if stranger:
            wait_until("the stranger named", lambda: "stranger.sock: not a node of yours (uid 65534)" in web.stderr())
        c.send("q\r")
        assert c.wait_closed()
        wait_until("the node gone", lambda: listed() == [], show=listed)
        err = web.stderr()
        assert "stale.sock" not in err and "plain.sock" not in err and err.count("mute.sock") == 1, err
    finally:
        mute.close()
        if stranger:
            stranger.kill()
            stranger.wait()
        shutil.rmtree(shared)


def wrong_guess(web, source="127.0.0.1", path="/api/nodes"):
    """A wrong bearer sent on a connection of its own from `source`, its
    answer not waited for: the socket."""
    s = socket.socket()
    s.bind((source, 0))
    s.connect((web.host, web.port))
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: {web.hostport}\r\nAuthorization: Bearer {'0' * 64}\r\n\r\n".encode())
    return s


def test_it_ends_in_order_with_answers_waiting_and_a_close_unanswered(nodes_dir, webs):
    """SIGTERM while answers to wrong tokens wait and while a page has not
    answered the server's close: status 0, nothing from the sanitizers.
    (Before, the handlers destroyed with the io_context reached into the
    server already gone: SIGSEGV, heap-use-after-free in ~HttpConn.)"""
    web = webs([nodes_dir])
    held = [wrong_guess(web, path="/?token=not-the-token") for _ in range(6)]
    wait_until("the guesses named", lambda: web.stderr().count("a wrong token from") >= 4)
    web.stop()
    for s in held:
        s.close()

    web = webs([nodes_dir])
    cookie = web.cookie()
    s = ws_page(web, cookie)
    s.sendall(ws_frame(0x2, b"\x00"))  # refused: the server's close, never answered
    assert close_code(s) == 1003
    web.stop()
    s.close()


def keep_alive(web, source, cookie=None):
    """A kept connection from `source` that has had one answer (the login's
    style sheet) and now sits idle."""
    c = http.client.HTTPConnection(web.host, web.port, timeout=20, source_address=(source, 0))
    c.request("GET", "/login.css", headers={"Cookie": cookie} if cookie else {})
    r = c.getresponse()
    r.read()
    assert r.status == 200
    return c


def probe(web, cookie, tries=10):
    """The sysop's own request with the session, from 127.0.0.1, `tries`
    times on new connections: how many were answered."""
    answered = 0
    for _ in range(tries):
        try:
            if web.request("GET", "/api/nodes", {"Cookie": cookie})[0] == 200:
                answered += 1
        except OSError:
            pass
    return answered


def test_one_client_cannot_lock_the_sysop_out(nodes_dir, webs):
    """Connections are capped per address, idle kept ones go first, the
    delayed answers of one sender are bounded and a 503 closes. (Before,
    256 kept connections or 256 waiting guesses took every place: the
    sysop's probe was refused nearly every time.)"""
    web = webs([nodes_dir])
    cookie = web.cookie()
    # 256 kept connections, idle, from another address and from the sysop's own.
    for source in ("127.0.0.2", "127.0.0.1"):
        held = []
        for _ in range(256):
            try:
                held.append(keep_alive(web, source))
            except OSError:
                break
        assert probe(web, cookie) == 10, source
        for c in held:
            c.close()
    # 256 guesses at once from one address: four wait, the rest are told
    # 429 and closed without a look at the token; the sysop is served.
    guesses = [wrong_guess(web, "127.0.0.2") for _ in range(256)]
    assert probe(web, cookie) == 10
    told = []
    for s in guesses[:64]:
        s.settimeout(20)
        got = b""
        try:
            while b"\r\n\r\n" not in got and (chunk := s.recv(4096)):
                got += chunk
        except OSError:
            pass
        told.append(got[:12])
    # Those not shed to make room for newer ones from the same address:
    # beyond the four waiting, told so at once.
    assert b"HTTP/1.1 429" in told and told.count(b"HTTP/1.1 401") <= 4 + 4, told
    for s in guesses:
        s.close()
    # A 503 to an extra page closes its connection.
    pages = [ws_page(web, cookie) for _ in range(32)]
    s, answer = ws_upgrade(web, cookie, web.base)
    assert answer.startswith(b"HTTP/1.1 503") and b"Connection: close" in answer, answer
    s.settimeout(10)
    assert s.recv(4096) == b""
    for p in pages + [s]:
        p.close()


def test_a_page_joins_a_board_of_300_busy_nodes(tmp_path, webs, monkeypatch):
    """Every tile of 300 nodes with full screens reaches a joining page, in
    messages under the bound, the tiles at the top of the page first.
    (Before, the join went as one message of 1.2 MB and the page was
    dropped past 1 MiB queued: 0 tiles, closed.)"""
    # Under AddressSanitizer freed memory is held back a while (its
    # quarantine), which the resident set would count as the pages' own.
    monkeypatch.setenv("ASAN_OPTIONS", os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0")
    sockets = tmp_path / "nodes"
    sockets.mkdir()
    fake = FakeNodes(sockets, 300)
    try:
        web = webs([sockets])
        wait_until("every node shown", lambda: len(json.loads(web.api("/api/nodes"))["nodes"]) == 300, timeout=60)
        s = ws_page(web, web.cookie())
        s.settimeout(30)
        ids, rows, order, largest = {}, {}, [], 0
        while len(rows) < 300 or any(len(r) < 25 for r in rows.values()):
            m = ws_read(s)
            assert m is not None, f"closed after {len(rows)} tiles"
            op, payload = m
            largest = max(largest, len(payload))
            if op == 1:
                msg = json.loads(payload)
                if msg["t"] == "node":
                    ids[msg["id"]] = msg["node"]
            elif op == 2:
                for node_id, got in screen_tiles(payload).items():
                    assert node_id in ids, "a screen before its node"
                    if node_id not in rows:
                        order.append(ids[node_id])
                    rows.setdefault(node_id, {}).update(got)
        for node_id, got in rows.items():
            assert got[24] == FakeNodes.row(ids[node_id], 24), ids[node_id]
        assert largest <= 80 * 1024, largest
        assert order[:20] == list(range(1, 21)), order[:20]

        # What a page costs per node: a row's count of changes per row, not a
        # copy of the screen. (Before, 4.1 KiB per page per node.)
        before = rss_kib(web.proc.pid)
        pages = [ws_page(web, web.cookie()) for _ in range(8)]
        for p in pages:
            p.settimeout(30)
            tiles = set()
            while len(tiles) < 300:
                m = ws_read(p)
                assert m is not None
                if m[0] == 2:
                    tiles.update(screen_tiles(m[1]))
        per_tile = (rss_kib(web.proc.pid) - before) / (8 * 300)
        assert per_tile < 1.5, f"{per_tile:.2f} KiB per page per node"
        for p in pages + [s]:
            p.close()
    finally:
        fake.stop()


def test_a_node_changing_fast_is_coalesced(tmp_path, webs):
    """A node sending its INFO over and over reaches a page a few times,
    its last state last. (Before, each went: 2,000 messages.)"""
    sockets = tmp_path / "nodes"
    sockets.mkdir()
    web = webs([sockets])
    s = ws_page(web, web.cookie())
    s.settimeout(20)
    fake = FakeNodes(sockets, 1, infos=2000)
    try:
        minutes = []
        while not minutes or minutes[-1] != 0:
            m = ws_read(s)
            assert m is not None
            if m[0] == 1 and json.loads(m[1])["t"] == "node":
                minutes.append(json.loads(m[1])["minutes_left"])
        assert len(minutes) < 100, len(minutes)
        s.close()
    finally:
        fake.stop()


def test_a_session_s_end_ends_its_pages(nodes_dir, webs):
    """Logging out, or the session let go for a 65th, closes the session's
    open pages (1008). (Before, they went on receiving screens.)"""
    web = webs([nodes_dir])
    cookie = web.cookie()
    s = ws_page(web, cookie)
    s.settimeout(10)
    other = ws_page(web, web.cookie())
    assert web.request("POST", "/logout", {"Cookie": cookie, "Origin": web.base})[0] == 303
    assert close_code(s) == 1008
    s.close()
    for _ in range(64):
        web.cookie()
    other.settimeout(10)
    assert close_code(other) == 1008
    other.close()


def test_bearers_and_wrong_guesses(nodes_dir, webs):
    """The bearer scheme in any case; a wrong bearer named on standard
    error as a wrong token is. (Before, "bearer" was refused and wrong
    bearers went unnamed.)"""
    web = webs([nodes_dir])
    for scheme in ("Bearer", "bearer", "BEARER"):
        status, _, _ = web.request("GET", "/metrics", {"Authorization": f"{scheme} {web.token}"})
        assert status == 200, scheme
    assert web.request("GET", "/metrics", {"Authorization": "Bearer " + "1" * 64})[0] == 401
    assert "a wrong token as a bearer from 127.0.0.1" in web.stderr()


def test_only_the_console_s_own_names(nodes_dir, webs):
    """A request whose Host is not a name of the console gets 421 and is
    closed (DNS rebinding), an Origin must have the console's scheme.
    (Before, any Host was served, and https:// passed on plain HTTP.)"""
    web = webs([nodes_dir], extra=["--host", "Board.Example"])
    port = web.port
    cases = [  # Host, status
        (f"127.0.0.1:{port}", b"200"), (f"localhost:{port}", b"200"), (f"board.example:{port}", b"200"),
        (f"[::1]:{port}", b"200"), (f"evil.example:{port}", b"421"), ("evil.example", b"421"), ("", b"421"),
        ("x" * 4000, b"421"), (f"127.0.0.1:{port + 1}", b"421"), ("127.0.0.1", b"421"),
        (f"127.0.0.1.evil.example:{port}", b"421"),
    ]
    for host, status in cases:
        got = raw_exchange(web, f"GET / HTTP/1.1\r\nHost: {host}\r\n\r\n".encode(), read_for=5)
        assert got.startswith(b"HTTP/1.1 " + status), (host[:40], got[:100])
    got = raw_exchange(web, b"GET / HTTP/1.1\r\n\r\n")
    assert got.startswith(b"HTTP/1.1 421") and b"Connection: close" in got, got[:200]
    cookie = web.cookie()
    s, answer = ws_upgrade(web, cookie, f"https://127.0.0.1:{port}")
    s.close()
    assert answer.startswith(b"HTTP/1.1 403"), answer


def test_a_body_s_framing_that_is_not_chunked_alone_is_refused(nodes_dir, webs):
    """What follows such a request is never served as a request of its own
    (request smuggling behind a proxy). (Before, it was: 200, then 200.)"""
    web = webs([nodes_dir])
    smuggled = f"GET /login.css HTTP/1.1\r\nHost: {web.hostport}\r\n\r\n"
    for te in ("chunked, identity", "xchunked", "gzip", "identity", "chunked\r\nTransfer-Encoding: chunked",
               "chunked\r\nContent-Length: 5"):
        req = f"POST /login HTTP/1.1\r\nHost: {web.hostport}\r\nTransfer-Encoding: {te}\r\n\r\n0\r\n\r\n" + smuggled
        got = raw_exchange(web, req.encode())
        assert got.startswith(b"HTTP/1.1 400") and got.count(b"HTTP/1.1") == 1, (te, got[:300])
    req = (f"POST /login HTTP/1.1\r\nHost: {web.hostport}\r\nTransfer-Encoding: Chunked \r\nConnection: close\r\n\r\n"
           "5\r\ntoken\r\n0\r\n\r\n")
    assert raw_exchange(web, req.encode()).startswith(b"HTTP/1.1 401")


def test_logged_names_show_their_control_characters(tmp_path, webs):
    """A socket named with a line feed and ESC, and a proxy's
    X-Forwarded-For with an 8-bit CSI, are logged with those as \\xNN: no
    forged line, no raw escape. (Before, both went to standard error verbatim.)"""
    sockets = tmp_path / "nodes"
    sockets.mkdir()
    mute = socket.socket(socket.AF_UNIX)  # takes connections and never answers
    mute.bind(str(sockets / "a\nyarvex-web: forged\x1b[2J.sock"))
    mute.listen(4)
    try:
        path = tmp_path / "web.sock"
        web = webs([sockets], listen=f"unix:{path}")
        wait_until("the mute one named", lambda: "does not answer as a node" in web.stderr())
        s = socket.socket(socket.AF_UNIX)
        s.connect(str(path))
        s.sendall(b"GET /?token=wrong HTTP/1.1\r\nHost: console\r\nX-Forwarded-For: 1.2.3.4\x9b31m\r\n"
                  b"Connection: close\r\n\r\n")
        while s.recv(4096):
            pass
        s.close()
        err = web.stderr()
        assert "\x1b" not in err and "\nyarvex-web: forged" not in err, err
        assert "a\\x0ayarvex-web: forged\\x1b[2J.sock: it does not answer as a node" in err, err
        assert "a wrong token from unix 1.2.3.4\\x9b31m" in err, err
    finally:
        mute.close()


def test_tls_keeps_forward_secret_suites_and_checks_its_key(tmp_path, nodes_dir, webs):
    """TLS 1.2 offers ECDHE with AEAD only; a key others may read, an
    encrypted one or a missing one is refused with a line that says so.
    (Before, static RSA and CBC-SHA1 suites were taken, the world-readable
    key silently, the encrypted one waited at a pass-phrase prompt, and a
    missing one said "asio.ssl error".)"""
    cert, key = cert_pair(tmp_path)
    token = tmp_path / "token"
    web = webs([nodes_dir], extra=["--tls-cert", str(cert), "--tls-key", str(key)], token_file=token)

    def handshake(ciphers):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        ctx.set_ciphers(ciphers + ":@SECLEVEL=0")
        try:
            with socket.create_connection((web.host, web.port), timeout=10) as raw:
                with ctx.wrap_socket(raw) as s:
                    return s.cipher()[0]
        except (ssl.SSLError, ConnectionResetError):
            return None

    assert handshake("AES128-SHA:AES256-GCM-SHA384") is None
    assert handshake("ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA384") is None
    assert handshake("ECDHE-RSA-AES128-GCM-SHA256") == "ECDHE-RSA-AES128-GCM-SHA256"
    assert handshake("ECDHE-RSA-CHACHA20-POLY1305") == "ECDHE-RSA-CHACHA20-POLY1305"

    readable = tmp_path / "readable.pem"
    shutil.copy(key, readable)
    os.chmod(readable, 0o644)
    encrypted = tmp_path / "encrypted.pem"
    subprocess.run(["openssl", "pkey", "-in", str(key), "-aes256", "-passout", "pass:secret", "-out", str(encrypted)],
                   check=True, capture_output=True)
    os.chmod(encrypted, 0o600)
    not_a_key = tmp_path / "not-a-key.pem"
    shutil.copy(cert, not_a_key)
    os.chmod(not_a_key, 0o600)
    for bad, said in [(readable, "others may read the private key"), (encrypted, "the key is encrypted"),
                      (tmp_path / "none.pem", "cannot read it: No such file or directory"),
                      (not_a_key, "not a private key in PEM")]:
        argv = [YARVEX_WEB, "--nodes", str(nodes_dir), "--token-file", str(token), "--tls-cert", str(cert),
                "--tls-key", str(bad)]
        out = subprocess.run(argv, capture_output=True, text=True, timeout=20, stdin=subprocess.DEVNULL)
        assert out.returncode == 2 and f"--tls-key {bad}: {said}" in out.stderr, out
        assert out.stderr.count("\n") == 1, out.stderr


def test_a_fifo_token_file_and_unanswered_closes(tmp_path, nodes_dir, webs):
    """A FIFO as the token file is refused at once; pages refused with a
    close they never answer free their slots at once. (Before, the start
    hung for good, and 32 such pages locked new ones out for 30 s.)"""
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo, 0o600)
    out = subprocess.run([YARVEX_WEB, "--nodes", str(nodes_dir), "--token-file", str(fifo)], capture_output=True,
                         text=True, timeout=20)
    assert out.returncode == 2 and "not a regular file" in out.stderr, out
    web = webs([nodes_dir])
    cookie = web.cookie()
    refused = []
    for _ in range(40):
        s = ws_page(web, cookie)
        s.settimeout(10)
        s.sendall(ws_frame(0x2, b"\x00"))
        assert close_code(s) == 1003
        refused.append(s)  # never answered, never closed
    s = ws_page(web, cookie)
    s.close()
    for s in refused:
        s.close()


def test_a_changed_token_file_takes_effect(tmp_path, nodes_dir, webs):
    """The token file rewritten: the new token works, the old one and its
    sessions (and their pages) not; the file gone: no token works.
    (Before, the old token and cookies went on until a restart.)"""
    web = webs([nodes_dir])
    old, cookie = web.token, web.cookie()
    page = ws_page(web, cookie)
    page.settimeout(10)
    new = "f" * 64
    web.token_file.write_text(new + "\n")
    assert web.request("GET", "/metrics", {"Authorization": f"Bearer {new}"})[0] == 200
    assert close_code(page) == 1008
    page.close()
    assert web.request("GET", "/metrics", {"Cookie": cookie})[0] == 401
    assert web.request("GET", "/metrics", {"Authorization": f"Bearer {old}"})[0] == 401
    web.token_file.unlink()
    assert web.request("GET", "/metrics", {"Authorization": f"Bearer {new}"})[0] == 401
    err = web.stderr()
    assert "every session ended" in err and "it is gone; no token is taken until it is back" in err, err
