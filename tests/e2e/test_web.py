"""The sysop's web console (yarvex-web) in a real browser: headless Chromium
driven through WebDriver, real nodes on the sample board with their sysop
sockets in a directory, and the server on that directory."""
import json
import os
import pathlib
import re

import pytest

from conftest import ROOT, make_board
from calls import MENU, to_menu
from test_attach import read_text
import web_harness
from web_harness import Watcher, grid_differences, page_grid, wait_until

webs, browsers = web_harness.webs, web_harness.browsers  # the harness's fixtures, for pytest to find

pytest.importorskip("selenium")
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys


def node_board(tmp_path, n, name=None):
    """The sample board as node N (DOOR.SYS line 4), with the caller's name."""
    board = make_board(tmp_path / f"board{n}", "node")
    dropfile = board / "bbs" / "DOOR.SYS"
    fields = dropfile.read_bytes().split(b"\r\n")
    fields[3] = str(n).encode()
    if name:
        fields[9] = name.encode("cp437")
    dropfile.write_bytes(b"\r\n".join(fields))
    return board


def tiles(b):
    return b.find_elements(By.CSS_SELECTOR, "#tiles .tile")


def tile_of(b, node):
    for t in tiles(b):
        if t.get_attribute("data-node") == str(node):
            return t
    return None


def text_of(grid):
    return ["".join(c[0] for c in row) for row in grid]


def keys_line(b):
    return b.find_element(By.ID, "keys").text


def test_the_console_shows_every_node_and_types_to_one(tmp_path, doors, webs, browsers):
    sockets = tmp_path / "nodes"
    sockets.mkdir()
    callers = []
    for n, name in ((1, "MARY ANN SMITH"), (2, "JOHN RÖSSLER")):
        door = doors(node_board(tmp_path, n, name), extra=["--sysop-socket", str(sockets)])
        c = door.connect()
        to_menu(c)
        callers.append(c)
    doors(node_board(tmp_path, 3), extra=["--sysop-socket", str(sockets)])  # no caller: it waits for one
    web = webs([sockets])
    b = browsers()

    # The address with the token logs in, and the token leaves the address bar.
    b.get(web.url)
    wait_until("the token out of the address", lambda: b.current_url == web.base + "/")
    cookie = next(c for c in b.get_cookies() if c["name"] == "yarvex_web")
    assert cookie["httpOnly"] and cookie["sameSite"] == "Strict" and not cookie["secure"], cookie
    wait_until("three tiles", lambda: len(tiles(b)) == 3)
    def heads():
        return [t.find_element(By.CSS_SELECTOR, ".head").text.replace("\n", " ") for t in tiles(b)]

    wait_until("the tiles in node order, the waiting one last",
               lambda: heads() == ["Node 1 MARY ANN SMITH", "Node 2 JOHN RÖSSLER", "A node"], show=heads)
    heads = tiles(b)
    assert "waiting for a caller" in heads[2].text and "waiting" in heads[2].get_attribute("class")
    assert "at the menu" in heads[0].text and "min left" in heads[0].text

    # Each tile is its node's screen, cell for cell: the character's glyph,
    # its colour and its background.
    watchers = {n: Watcher(sockets / f"node{n}.sock") for n in (1, 2)}
    for n, w in watchers.items():
        wait_until(f"node {n}'s tile drawn as its screen", lambda: page_grid(b, tile_of(b, n)) == w.grid(),
                   show=lambda: grid_differences(page_grid(b, tile_of(b, n)), w.grid()))
    grid = page_grid(b, tile_of(b, 1))
    assert "[Q]uit to Board:" in "".join(text_of(grid)[:23])
    assert text_of(grid)[23].startswith(" 1 (") and "[End]=Keys" in text_of(grid)[24]
    assert any(cell[1] != 7 for row in grid for cell in row), "the colours are drawn"

    # A change on a node reaches its tile.
    callers[0].send("f\r")
    callers[0].read_until(b"MORE - ")
    wait_until("the file list on node 1's tile", lambda: "MORE - " in "".join(text_of(page_grid(b, tile_of(b, 1)))))
    wait_until("node 1's tile as its screen again", lambda: page_grid(b, tile_of(b, 1)) == watchers[1].grid(),
               show=lambda: grid_differences(page_grid(b, tile_of(b, 1)), watchers[1].grid()))
    if os.environ.get("YX_WEB_SCREENSHOT"):  # the README's picture
        b.set_window_size(1280, 560)
        b.save_screenshot(os.environ["YX_WEB_SCREENSHOT"])
        b.set_window_size(1280, 900)
    callers[0].send("c")
    callers[0].read_until(b"file(s)")
    callers[0].send("x")
    callers[0].read_until(MENU)

    # The API and the metrics, with the token as a bearer.
    nodes = json.loads(web.api("/api/nodes"))["nodes"]
    assert [n["node"] for n in nodes[:2]] == [1, 2], nodes
    assert nodes[0]["caller"] == "MARY ANN SMITH" and nodes[1]["caller"] == "JOHN RÖSSLER", nodes
    assert nodes[0]["state"] == "in a call" and nodes[0]["activity"] in ("at the menu", "in a display"), nodes
    assert isinstance(nodes[0]["minutes_left"], int) and re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ",
                                                                      nodes[0]["started"]), nodes
    assert nodes[2] == {"node": None, "caller": None, "minutes_left": None, "activity": "waiting for a caller",
                        "started": nodes[2]["started"], "state": "waiting"}, nodes
    assert sorted(nodes[0]) == ["activity", "caller", "minutes_left", "node", "started", "state"]

    # One node full size, with the keys: chat both ways.
    tile_of(b, 1).click()
    wait_until("the keys", lambda: "You have the sysop's keys" in keys_line(b))
    big = b.find_element(By.ID, "big")
    b.find_element(By.CSS_SELECTOR, "#pad button[data-key=F10]").click()
    callers[0].read_until(b"Hi, This is")
    wait_until("the chat on the page", lambda: "Hi, This is" in "".join(text_of(page_grid(b, big))))
    ActionChains(b).send_keys("hello from the page").perform()
    read_text(callers[0], b"hello from the page")
    callers[0].send("and from the caller")
    wait_until("the caller's words on the page",
               lambda: "and from the caller" in "".join(text_of(page_grid(b, big))))
    ActionChains(b).send_keys(Keys.ESCAPE).perform()
    callers[0].read_until(MENU)
    ActionChains(b).send_keys(Keys.F5).perform()  # the page keeps it from reloading; the node refuses it
    wait_until("F5 refused", lambda: b.find_element(By.ID, "notice").text ==
               "F5 is not available from an attached screen")

    # A second browser logs in at the form and watches: it is told so, and
    # what it types goes nowhere (a Q Enter that reached the menu would end
    # the call as the caller's own quit).
    b2 = browsers()
    b2.get(web.base + "/")
    b2.find_element(By.ID, "token").send_keys(web.token + Keys.ENTER)
    wait_until("the second browser's tiles", lambda: len(tiles(b2)) == 3,
               show=lambda: (b2.current_url, b2.page_source[:600]))
    assert b2.current_url == web.base + "/"
    tile_of(b2, 1).click()
    wait_until("read-only", lambda: keys_line(b2) == "read-only: another sysop has the keys")
    assert "off" in b2.find_element(By.ID, "pad").get_attribute("class")
    ActionChains(b2).send_keys("q" + Keys.ENTER).perform()
    metrics = web.api("/metrics")
    assert "\nyarvex_nodes_in_call 2\n" in metrics and "\nyarvex_nodes_waiting 1\n" in metrics, metrics
    assert "\nyarvex_sysops_attached 2\n" in metrics and "# TYPE yarvex_sysops_attached gauge" in metrics

    # F8 from the page throws the caller out; both pages say how it ended.
    b.find_element(By.CSS_SELECTOR, "#pad button[data-key=F8]").click()
    callers[0].read_until(b"Returning You To The BBS")
    assert callers[0].wait_closed()
    for page in (b, b2):
        wait_until("the end on the page", lambda: keys_line(page) == "The node has ended: thrown out by the sysop")
    b2.find_element(By.ID, "back").click()
    wait_until("the tile gone", lambda: len(tiles(b2)) == 2)

    # On a phone's width the tiles stack and the 80 columns still fit.
    b2.set_window_size(390, 844)
    fits = b2.execute_script("""
      return Array.from(document.querySelectorAll('#tiles .tile')).every(t => {
        const g = t.querySelector('.grid');
        return t.getBoundingClientRect().width <= window.innerWidth && g.scrollWidth <= g.clientWidth + 1;
      });""")
    assert fits
    for w in watchers.values():
        w.close()


def test_a_browser_shows_a_big_board(tmp_path, webs, browsers):
    """A board of 1,000 nodes with full screens (fake ones: one Python
    process answering the attach protocol) joins in a real browser: every
    tile, in node order, the last one's screen cell for cell. (Before, the
    join went as one message of 4 MB and the page was dropped: no tiles.)"""
    from web_harness import FakeNodes
    sockets = tmp_path / "nodes"
    sockets.mkdir()
    fake = FakeNodes(sockets, 1000)
    try:
        web = webs([sockets])
        wait_until("every node shown", lambda: len(json.loads(web.api("/api/nodes"))["nodes"]) == 1000, timeout=60)
        b = browsers()
        b.get(web.url)
        wait_until("1,000 tiles", lambda: len(tiles(b)) == 1000, timeout=120)
        last = tiles(b)[-1]
        assert last.get_attribute("data-node") == "1000"
        want = "".join(chr(65 + (1000 + 24 + c) % 26) for c in range(80))
        wait_until("the last tile's screen", lambda: text_of(page_grid(b, last))[24] == want, timeout=60,
                   show=lambda: text_of(page_grid(b, last))[24])
    finally:
        fake.stop()


# Screenshots a person looks at: the phone test leaves its own here.
ARTIFACTS = pathlib.Path(os.environ.get("YX_ARTIFACTS", str(ROOT / "build" / "test-artifacts")))

# The computed font size and the visibility of each element named: on the
# screen, inside its tile, and not cut short (no ellipsis, nothing hidden).
LEGIBLE_JS = """
const [box, selectors] = arguments;
const b = box.getBoundingClientRect();
return selectors.map(sel => {
  const e = box.querySelector(sel);
  if (!e) return [sel, 0, false, ''];
  const r = e.getBoundingClientRect(), size = parseFloat(getComputedStyle(e).fontSize);
  const whole = e.scrollWidth <= e.clientWidth + 1 || getComputedStyle(e).display === 'inline';
  const inside = r.width > 0 && r.left >= b.left - 1 && r.right <= b.right + 1 && r.right <= window.innerWidth + 1;
  return [sel, size, whole && inside, e.textContent];
});
"""


def test_a_phone_reads_a_node_at_a_glance(tmp_path, doors, webs, browsers):
    """At 390 px wide (a phone held upright) the tiles give the caller, what
    the door is doing and the minutes left in letters of 12 px or more,
    whole, however small the screen in the tile; one node full size has its
    screen text at 10 px or more, scrolled sideways inside its box (never
    the page), with a hint to turn the phone; turned (844 x 390), the 80
    columns fit without scrolling and the hint is gone. Screenshots of each
    go to build/test-artifacts (YX_ARTIFACTS)."""
    sockets = tmp_path / "nodes"
    sockets.mkdir()
    door = doors(node_board(tmp_path, 1, "MARY ANN SMITH"), extra=["--sysop-socket", str(sockets)])
    c = door.connect()
    to_menu(c)
    web = webs([sockets])
    b = browsers(width=390, height=844)
    b.set_window_size(390, 844)
    b.get(web.url)
    wait_until("the tile", lambda: len(tiles(b)) == 1 and "MARY ANN SMITH" in tiles(b)[0].text)
    assert b.execute_script("return window.innerWidth") == 390
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    tile = tiles(b)[0]
    wait_until("the minutes left", lambda: "min left" in tile.text)
    for sel, size, shown, text in b.execute_script(LEGIBLE_JS, tile, [".caller", ".act", ".mins"]):
        assert shown and size >= 12, (sel, size, shown, text)
    grid_size = b.execute_script("return parseFloat(getComputedStyle(arguments[0].querySelector('.grid')).fontSize)",
                                 tile)
    b.save_screenshot(str(ARTIFACTS / "web-phone-tiles.png"))

    tile.click()
    big = b.find_element(By.ID, "big")
    wait_until("the node full size", lambda: "[Q]uit to Board:" in "".join(text_of(page_grid(b, big))))
    measure = """
      const big = document.getElementById('big'), turn = document.getElementById('turn');
      return {font: parseFloat(getComputedStyle(big.querySelector('.grid')).fontSize),
              page: document.documentElement.scrollWidth, inner: window.innerWidth,
              box: big.clientWidth, content: big.scrollWidth,
              turn: !!turn && turn.offsetParent !== null && parseFloat(getComputedStyle(turn).fontSize)};"""
    upright = b.execute_script(measure)
    b.save_screenshot(str(ARTIFACTS / "web-phone-node.png"))
    assert upright["font"] >= 10, upright
    assert upright["page"] <= upright["inner"], f"the page itself scrolls sideways: {upright}"
    assert upright["content"] > upright["box"], f"80 columns at that size are wider than the phone: {upright}"
    assert upright["turn"] and upright["turn"] >= 12, f"no hint to turn the phone: {upright}"
    # The box scrolls to the screen's last column.
    b.execute_script("arguments[0].scrollLeft = arguments[0].scrollWidth", big)
    assert b.execute_script("return arguments[0].scrollLeft", big) > 0

    b.set_window_size(844, 390)
    wait_until("turned", lambda: b.execute_script("return window.innerWidth") == 844)
    turned = b.execute_script(measure)
    b.save_screenshot(str(ARTIFACTS / "web-phone-node-turned.png"))
    assert turned["font"] >= 10 and turned["content"] <= turned["box"] + 1, turned
    assert turned["page"] <= turned["inner"] and not turned["turn"], turned
    assert grid_size > 0
