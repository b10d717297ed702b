// The sysop's web console: a tile per live node, one node full size with
// the keys. The server sends JSON for what the nodes are doing and binary
// frames for their screens (the rows that changed, as the attach protocol
// carries them); the page sends JSON: which node it shows, and keys.
"use strict";

const COLS = 80, ROWS = 25, CALLER_ROWS = 23;
let named = new Set();    // the keys sent by their names (the server's list)

let glyphs = [];          // CP437 byte -> the character drawn for it
const nodes = new Map();  // id -> {info, cells, cursor, tile, rows}
let socket = null;
let shown = 0;            // the id of the node shown full size, 0 for none
let gone = null;          // how the node shown full size ended
let haveKeys = false;

const $ = (id) => document.getElementById(id);

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

function makeGrid(into) {
  const grid = el("div", "grid");
  const rows = [];
  for (let r = 0; r < ROWS; r++) {
    const row = el("div", r >= CALLER_ROWS ? "status" : "");
    row.appendChild(spanOf("f7 b0", " ".repeat(COLS)));
    rows.push(row);
    grid.appendChild(row);
  }
  into.replaceChildren(grid);
  return rows;
}

// One row as runs of spans of one attribute each.
function drawRow(rowEl, n, r, withCursor) {
  const spans = [];
  let run = "", cls = null;
  for (let c = 0; c < COLS; c++) {
    const at = (r * COLS + c) * 2;
    const attr = n.cells[at + 1];
    let k = "f" + (attr & 15) + " b" + ((attr >> 4) & 7);
    if (withCursor && n.cursor.shown && n.cursor.row === r && n.cursor.col === c) k += " cur";
    if (k !== cls) {
      if (cls !== null) spans.push(spanOf(cls, run));
      cls = k;
      run = "";
    }
    run += glyphs[n.cells[at]] || " ";
  }
  spans.push(spanOf(cls, run));
  rowEl.replaceChildren(...spans);
}

function spanOf(cls, text) {
  const s = el("span", cls);
  s.textContent = text;
  return s;
}

function drawAll(n, rowEls, withCursor) {
  for (let r = 0; r < ROWS; r++) drawRow(rowEls[r], n, r, withCursor);
}

function duration(started) {
  if (!started) return "";
  let s = Math.max(0, Math.floor((Date.now() - Date.parse(started)) / 1000));
  const h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60);
  s %= 60;
  const two = (x) => String(x).padStart(2, "0");
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

function label(info) {
  return info.node > 0 ? `Node ${info.node}` : info.state === "waiting" ? "A node" : "Node ?";
}

function describe(n) {
  const i = n.info;
  n.tile.classList.toggle("waiting", i.state === "waiting");
  n.head.num.textContent = label(i);
  n.head.caller.textContent = i.state === "waiting" ? "" : i.caller;
  n.foot.act.textContent = i.activity;
  n.foot.mins.textContent = i.state === "waiting" ? "" : `${i.minutes_left} min left`;
  n.foot.since.textContent = (i.state === "waiting" ? "waiting " : "on for ") + duration(i.started);
  n.tile.dataset.node = i.node ?? 0;
  if (shown === n.id) $("title").textContent = title(i);
}

function title(i) {
  return i.state === "waiting" ? `${label(i)}: waiting for a caller`
    : `${label(i)}: ${i.caller ?? ""}, ${i.minutes_left} min left, ${i.activity}, on for ${duration(i.started)}`;
}

function addNode(info) {
  let n = nodes.get(info.id);
  if (!n) {
    n = { id: info.id, cells: new Uint8Array(COLS * ROWS * 2), cursor: { row: 0, col: 0, shown: true } };
    for (let i = 0; i < COLS * ROWS; i++) { n.cells[2 * i] = 32; n.cells[2 * i + 1] = 7; }
    n.tile = el("article", "tile");
    n.tile.tabIndex = 0;
    n.tile.dataset.id = info.id;
    const head = el("div", "head"), foot = el("div", "foot"), screen = el("div", "screen");
    n.head = { num: el("b"), caller: el("span", "caller") };
    head.append(n.head.num, n.head.caller);
    n.foot = { act: el("span", "act"), mins: el("span", "mins"), since: el("span", "since") };
    foot.append(n.foot.act, n.foot.mins, n.foot.since);
    n.rows = makeGrid(screen);
    n.tile.append(head, screen, foot);
    n.tile.addEventListener("click", () => { location.hash = "#node-" + n.id; });
    n.tile.addEventListener("keydown", (e) => { if (e.key === "Enter") location.hash = "#node-" + n.id; });
    nodes.set(info.id, n);
    placeTile(n, info);
  }
  const moved = n.info && n.info.node !== info.node;
  n.info = info;
  if (moved) placeTile(n, info);
  describe(n);
  $("none").hidden = nodes.size > 0;
  if (!shown && location.hash === "#node-" + info.id) openNode(info.id);
}

// Tiles in node order.
function placeTile(n, info) {
  const tiles = $("tiles");
  let before = null;
  for (const t of tiles.children) {
    const o = nodes.get(Number(t.dataset.id));
    if (o && o !== n && o.info && (o.info.node || 1e9) > (info.node || 1e9)) { before = t; break; }
  }
  tiles.insertBefore(n.tile, before);
}

function removeNode(id, how) {
  const n = nodes.get(id);
  if (!n) return;
  n.tile.remove();
  nodes.delete(id);
  $("none").hidden = nodes.size > 0;
  if (shown === id) {
    gone = how;
    haveKeys = false;
    showKeys();
  }
}

// A binary frame: per node, its id (u32), a length (u16) and the ROWS
// payload: cursor row, column, shown; a count of rows, each its number and
// 80 cells of character and attribute.
function applyScreens(buf) {
  const v = new DataView(buf), bytes = new Uint8Array(buf);
  let at = 0;
  while (at + 6 <= bytes.length) {
    const id = v.getUint32(at, true), len = v.getUint16(at + 4, true);
    at += 6;
    const end = at + len, n = nodes.get(id);
    if (!n || len < 4 || end > bytes.length) { at = end; continue; }
    n.cursor = { row: bytes[at], col: bytes[at + 1], shown: bytes[at + 2] !== 0 };
    const count = bytes[at + 3];
    let p = at + 4;
    const changed = [];
    for (let i = 0; i < count && p + 1 + COLS * 2 <= end; i++) {
      const r = bytes[p];
      if (r < ROWS) {
        n.cells.set(bytes.subarray(p + 1, p + 1 + COLS * 2), r * COLS * 2);
        changed.push(r);
      }
      p += 1 + COLS * 2;
    }
    for (const r of changed) drawRow(n.rows[r], n, r, false);
    if (shown === id) drawAll(n, bigRows, true);  // the cursor may have moved too
    at = end;
  }
  window.yxDrawn = performance.now();
}

function onMessage(m) {
  switch (m.t) {
    case "hello":
      glyphs = Array.from(m.cp437);
      named = new Set(m.named);
      break;
    case "node":
      addNode(m);
      break;
    case "gone":
      removeNode(m.id, m.how);
      break;
    case "keys":
      if (m.id !== shown) break;
      haveKeys = m.keys;
      keysWhy = m.why;
      showKeys();
      break;
    case "notice":
      if (m.id === shown) {
        $("notice").textContent = m.text;
        $("notice").hidden = false;
      }
      break;
  }
}

let keysWhy = "";
function showKeys() {
  const k = $("keys");
  k.className = "keys";
  if (gone !== null) {
    k.textContent = "The node has ended: " + gone;
    k.classList.add("ended");
  } else if (haveKeys) {
    k.textContent = "You have the sysop's keys: what you type goes to the door (F10 chat, Esc, F8 throws the caller out).";
    k.classList.add("have");
  } else {
    k.textContent = keysWhy || "read-only";
    k.classList.add("watch");
  }
  $("pad").classList.toggle("off", !haveKeys || gone !== null);
}

// --- one node full size -----------------------------------------------------------------

let bigRows = [];

function openNode(id) {
  const n = nodes.get(id);
  if (!n) { location.hash = ""; return; }
  shown = id;
  gone = null;
  haveKeys = false;
  keysWhy = "asking the node for the keys";
  $("notice").hidden = true;
  $("all").hidden = true;
  $("one").hidden = false;
  bigRows = makeGrid($("big"));
  drawAll(n, bigRows, true);
  $("title").textContent = title(n.info);
  showKeys();
  send({ t: "view", id });
}

function closeNode() {
  if (!shown) return;
  shown = 0;
  gone = null;
  $("one").hidden = true;
  $("all").hidden = false;
  send({ t: "leave" });
}

function followHash() {
  const m = /^#node-(\d+)$/.exec(location.hash);
  if (m && Number(m[1]) !== shown) openNode(Number(m[1]));
  else if (!m) closeNode();
}

function send(m) {
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(m));
}

function sendKey(key, ctrl) {
  if (!shown || !haveKeys || gone !== null) return;
  $("notice").hidden = true;
  send({ t: "key", key, ctrl: !!ctrl });
}

// A key typed while a node is shown full size goes to it; the browser's own
// keys (with Alt or Meta) stay the browser's.
function onKeyDown(e) {
  if (!shown || e.altKey || e.metaKey || e.isComposing || e.key === "Unidentified") return;
  if (!named.has(e.key) && [...e.key].length !== 1) return;  // Shift, Control and the like
  if (!haveKeys || gone !== null) return;
  e.preventDefault();
  sendKey(e.key, e.ctrlKey);
}

// A phone's keyboard types into the field and says little in its key events.
function onBeforeInput(e) {
  e.preventDefault();
  if (e.inputType === "insertText" && e.data) for (const ch of e.data) sendKey(ch, false);
  else if (e.inputType === "deleteContentBackward") sendKey("Backspace", false);
  else if (e.inputType === "insertLineBreak" || e.inputType === "insertParagraph") sendKey("Enter", false);
}

// --- the connection -------------------------------------------------------------------------

function connect() {
  const link = $("link");
  socket = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/ws");
  socket.binaryType = "arraybuffer";
  socket.onopen = () => {
    link.textContent = "live";
    link.classList.remove("lost");
  };
  socket.onmessage = (e) => {
    if (typeof e.data === "string") onMessage(JSON.parse(e.data));
    else applyScreens(e.data);
  };
  socket.onclose = () => {
    link.textContent = "connection lost: trying again";
    link.classList.add("lost");
    for (const id of [...nodes.keys()]) removeNode(id, "the connection to this console was lost");
    // A session that has ended goes back to the login.
    fetch("/api/nodes", { credentials: "same-origin" }).then((r) => {
      if (r.status === 401) location.replace("/");
      else setTimeout(connect, 2000);
    }, () => setTimeout(connect, 2000));
  };
}

document.addEventListener("DOMContentLoaded", () => {
  $("back").addEventListener("click", () => { location.hash = ""; });
  for (const b of $("pad").querySelectorAll("button[data-key]")) {
    b.addEventListener("click", () => sendKey(b.dataset.key, false));
  }
  $("typing").addEventListener("beforeinput", onBeforeInput);
  document.addEventListener("keydown", onKeyDown);
  window.addEventListener("hashchange", () => { if (shown) closeNode(); followHash(); });
  setInterval(() => { for (const n of nodes.values()) describe(n); }, 1000);
  connect();
});
