"""The README's recipes as text, where no board is needed: what the board
tests run is what the README and the shipped examples say, every recipe
runs the door through the drop-file adapter, Synchronet's command lines fit
its 100 characters, and the shared layout changes the sample's yarvex.cnf
in its first line only."""
import json
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import time

import pytest

from caller import Caller
from conftest import ROOT, Site, free_port_number, hjson_config, recipes

NAMES = {"uninstall", "layout", "check", "telnet", "enigma-setup", "enigma-socket", "enigma-stdio", "synchronet-setup", "synchronet-stdio",
         "synchronet-socket", "wwiv-none", "wwiv-stdio"}
WRAPPERS = [ROOT / "examples" / "boards" / "synchronet" / f"yarvex-{form}.sh" for form in ("stdio", "socket")]


def test_the_readme_has_every_recipe_and_the_examples_say_the_same():
    blocks = recipes()
    assert set(blocks) == NAMES
    chains = json.loads((ROOT / "examples" / "boards" / "wwiv" / "chains.json").read_text())["chains"]
    assert [json.loads(blocks[name]) for name in ("wwiv-none", "wwiv-stdio")] == chains, \
        "examples/boards/wwiv/chains.json holds the README's chains"
    menu = (ROOT / "examples" / "boards" / "enigma" / "yarvex.hjson").read_text()
    flat = " ".join(menu.split())
    for name in ("enigma-socket", "enigma-stdio"):
        assert " ".join(blocks[name].split()) in flat, f"examples/boards/enigma/yarvex.hjson lacks {name}"


def test_every_recipe_runs_the_door_through_the_adapter():
    blocks = recipes()
    for name in ("enigma-socket", "enigma-stdio"):
        config = hjson_config(blocks[name])
        assert config["cmd"] == "/usr/local/bin/yarvex-dropfile" and "preCmd" not in config
        args = config["args"]
        split = args.index("--")
        assert args[split + 1] == "/usr/local/bin/yarvex"
        assert args[args.index("--doorsys") + 1] == "{dropFilePath}"
    for name, line in (("wwiv-none", "fd:%H,"), ("wwiv-stdio", "stdio,")):
        chain = json.loads(blocks[name])
        command = chain["filename"]
        assert re.fullmatch(r"cd /srv/bbs/yarvex/door && exec /usr/local/bin/yarvex-dropfile --from %R --node-dir %I "
                            r"-- /usr/local/bin/yarvex --com1 " + re.escape(line) + r"\S+ .*yarvex\.cnf", command), command
        assert "%" not in re.sub(r"%[RIH]", "", command), "WWIV expands every %x: only %R, %I and %H are meant"
        assert chain["multi_user"] and chain["exec_mode"] == ("none" if name == "wwiv-none" else "STDIO")
    for wrapper in WRAPPERS:
        text = wrapper.read_text()
        command = text.replace("\\\n", " ")  # continuation lines joined
        assert re.search(r"^exec /usr/local/bin/yarvex-dropfile .* -- /usr/local/bin/yarvex ", command, re.M), text
        assert "charset=auto" in text, "Synchronet untranslated: the door serves a UTF-8 terminal itself"
        assert subprocess.run(["sh", "-n", str(wrapper)]).returncode == 0


def test_synchronet_command_lines_fit_in_100_characters():
    blocks = recipes()
    for name, arguments in (("synchronet-stdio", " %n"), ("synchronet-socket", " %n %H")):
        fields = dict(re.findall(r"^\s*(\w+)=(.*)$", blocks[name], re.M))
        assert len(fields["cmd"]) <= 100 and len(fields["startup_dir"]) <= 100
        assert fields["cmd"].endswith(arguments)
        settings = int(fields["settings"], 16)
        assert settings & 0x4000 and settings & 0x0800, "native, untranslated"
        assert bool(settings & 0x0004) == (name == "synchronet-stdio"), "standard I/O or socket"
        assert fields["type"] == ("3" if name == "synchronet-stdio" else "12"), "GAP (extended) DOOR.SYS / Mystic"


def test_the_layout_changes_the_sample_configuration_in_line_1_only(tmp_path):
    site = Site(tmp_path / "srv")
    site.root.mkdir()
    site.run_sh("layout")
    sample = (ROOT / "examples" / "sample" / "door" / "yarvex.cnf").read_bytes().split(b"\r\n")
    laid = (site.yarvex / "door" / "yarvex.cnf").read_bytes().split(b"\r\n")
    assert laid[0] == b"D:\\" and laid[1:] == sample[1:]
    record = (site.yarvex / "shared" / "ZELBBS.CNF").read_bytes()
    assert len(record) == 258 and record[232:] == b"D:\\".ljust(26)
    assert (site.yarvex / "shared" / "DUMMYLOK.DAT").exists() and (site.yarvex / "logs").is_dir()
    assert (site.yarvex / "files" / "game.zip").exists()


def test_the_check_finds_the_laid_out_tree_ready(tmp_path):
    """The README's layout, then its check, as printed: a call would start,
    with the shared ZELBBS.CNF and DUMMYLOK.DAT and the node's DOOR.SYS."""
    site = Site(tmp_path / "srv")
    site.root.mkdir()
    site.run_sh("layout")
    script = site.local(recipes()["check"])
    out = subprocess.run(["sh", "-e", "-c", script], cwd=ROOT, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stdout + out.stderr
    assert "a call would start: node 1" in out.stdout, out.stdout
    shared = site.yarvex / "shared"
    assert f"ZELBBS.CNF ({shared}/ZELBBS.CNF)" in out.stdout, out.stdout
    assert f"DUMMYLOK.DAT ({shared}/DUMMYLOK.DAT)" in out.stdout, out.stdout
    assert f"DOOR.SYS ({site.yarvex}/check/DOOR.SYS)" in out.stdout, out.stdout
    # The sample serves every protocol it offers: nothing to warn of.
    assert "warning" not in out.stdout + out.stderr, out.stdout + out.stderr


@pytest.mark.parametrize("letter, option", [("Z", "--zmodem"), ("Y", "--ymodem"), ("X", "--xmodem")])
def test_the_sample_batch_files_move_a_file_each_way(tmp_path, letter, option):
    """Each protocol the sample offers, through its batch files as the door
    runs them (/bin/sh, port, rate, the full name; the line on standard
    input and output) against lrzsz on the caller's side."""
    if shutil.which("sz") is None or shutil.which("rz") is None:
        pytest.skip("lrzsz")
    site = Site(tmp_path / "srv")
    site.root.mkdir()
    site.run_sh("layout")
    door, files = site.yarvex / "door", site.yarvex / "files"
    caller = tmp_path / "caller"
    caller.mkdir()

    def transfer(batch, name, other):
        ours, theirs = socket.socketpair()
        with ours, theirs:
            script = subprocess.Popen(["/bin/sh", str(door / batch), "1", "38400", str(files / name)],
                                      stdin=ours, stdout=ours, stderr=subprocess.PIPE, cwd=door)
            peer = subprocess.Popen(other, stdin=theirs, stdout=theirs, stderr=subprocess.PIPE, cwd=caller)
            ours.close()
            theirs.close()
            assert script.wait(timeout=60) == 0, script.stderr.read()
            assert peer.wait(timeout=60) == 0, peer.stderr.read()

    sent = (files / "game.zip").read_bytes()
    transfer(f"EXTS{letter}.BAT", "game.zip",
             ["rz", option, "-b", "-q"] + (["game.zip"] if letter == "X" else []))
    got = (caller / "game.zip").read_bytes()
    # XMODEM knows no length: the last block is filled up with Ctrl-Z.
    assert got == sent if letter != "X" else got.rstrip(b"\x1a") == sent.rstrip(b"\x1a")
    (caller / "up.bin").write_bytes(bytes(range(256)) * 40)
    transfer(f"EXTR{letter}.BAT", "new.bin", ["sz", option, "-b", "-q", "up.bin"])
    stored = (files / "new.bin").read_bytes()
    assert stored == (caller / "up.bin").read_bytes(), "stored under the caller's name"
    assert not [p for p in files.iterdir() if p.name.startswith(".upload.")]


def unit_command(site, unit, run_dir):
    """The ExecStart of one of examples/systemd's units, as this site runs it:
    telnet-node from the source tree, /run/yarvex a directory of the test's."""
    text = (ROOT / "examples" / "systemd" / unit).read_text()
    line = re.search(r"^ExecStart=(.*)$", text, re.M).group(1)
    line = line.replace("/usr/local/libexec/yarvex/telnet-node", str(ROOT / "examples" / "systemd" / "telnet-node"))
    return shlex.split(site.local(line).replace("/run/yarvex", str(run_dir)))


def test_the_telnet_door_gives_each_caller_a_node_of_its_own(tmp_path):
    """The README's layout and its telnet door as printed, then the service's
    own command line for each connection as systemd starts it (Accept=yes,
    the connection on standard input and output: systemd-socket-activate
    --inetd does the same): two callers at once are nodes 1 and 2, each with
    its DOOR.SYS and sysop socket; a caller who finds every node taken is
    told so; a node a caller has left is the next caller's."""
    import fcntl
    if shutil.which("systemd-socket-activate") is None:
        pytest.skip("systemd-socket-activate (systemd)")
    site = Site(tmp_path / "srv")
    site.root.mkdir()
    site.run_sh("layout")
    site.run_sh("telnet")
    run_dir = tmp_path / "run"
    run_dir.mkdir()
    command = unit_command(site, "yarvex@.service", run_dir)
    socket_unit = (ROOT / "examples" / "systemd" / "yarvex.socket").read_text()
    nodes = int(re.search(r"^MaxConnections=(\d+)$", socket_unit, re.M).group(1))
    assert command[2] == str(nodes), "telnet-node has as many nodes as the socket takes callers"
    port = free_port_number()
    activator = subprocess.Popen(["systemd-socket-activate", "--accept", "--inetd", "-l", f"127.0.0.1:{port}",
                                  *command], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                 start_new_session=True)
    callers = []
    held = []
    try:
        def call():
            deadline = time.time() + 20
            while True:
                try:
                    c = Caller(socket.create_connection(("127.0.0.1", port), timeout=5))
                    callers.append(c)
                    return c
                except ConnectionRefusedError:
                    assert time.time() < deadline and activator.poll() is None, "the socket never listened"
                    time.sleep(0.05)

        first, second = call(), call()
        for c in (first, second):
            c.read_until(b"Press [")
        for n in (1, 2):
            dropfile = (site.yarvex / "telnet" / f"node{n}" / "DOOR.SYS").read_bytes().split(b"\r\n")
            assert dropfile[3] == str(n).encode() and dropfile[9] == b"MARY ANN SMITH", dropfile[:10]
            assert _appears(run_dir / f"node{n}.sock"), sorted(os.listdir(run_dir))
        # Every other node held: the next caller hears so and is let go.
        for n in range(3, nodes + 1):
            lock = open(_made(site.yarvex / "telnet" / f"node{n}" / "lock"), "w")
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            held.append(lock)
        busy = call()
        busy.read_until(f"All {nodes} nodes are busy".encode())
        busy.wait_closed()
        # A caller leaves (whichever node he had): his node is the next caller's.
        first.hang_up()
        deadline = time.time() + 20
        while len(list(run_dir.glob("node*.sock"))) > 1 and time.time() < deadline:
            time.sleep(0.05)
        assert len(list(run_dir.glob("node*.sock"))) == 1, sorted(os.listdir(run_dir))
        # His node is free once its door has ended: telnet-node's lock (which
        # the door holds to its last line, after its socket is gone) is free.
        assert _freed(site.yarvex / "telnet" / "node1" / "lock", site.yarvex / "telnet" / "node2" / "lock")
        again = call()
        again.read_until(b"Press [")
        assert _appears(run_dir / "node1.sock") and _appears(run_dir / "node2.sock"), sorted(os.listdir(run_dir))
    finally:
        for c in callers:
            c.sock.close()
        for lock in held:
            lock.close()
        os.killpg(activator.pid, signal.SIGTERM)
        activator.wait(timeout=20)
        deadline = time.time() + 20
        while site.processes() and time.time() < deadline:
            time.sleep(0.1)
    assert not site.processes()
    log = (site.yarvex / "logs" / "yarvex.log").read_text()
    assert log.count("\n") >= 3, log


def _freed(*locks, timeout=20):
    """Whether one of the telnet nodes' LOCKS can be taken within TIMEOUT (it
    is let go at once: the lock is only looked at)."""
    import fcntl
    deadline = time.time() + timeout
    while time.time() < deadline:
        for path in locks:
            with open(path, "a") as f:
                try:
                    fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                except BlockingIOError:
                    continue
                fcntl.flock(f, fcntl.LOCK_UN)
                return True
        time.sleep(0.05)
    return False


def _appears(path, timeout=20):
    """Whether PATH is there within TIMEOUT (a node names its socket once it knows its number)."""
    deadline = time.time() + timeout
    while not path.exists() and time.time() < deadline:
        time.sleep(0.05)
    return path.exists()


def _made(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    return path


def test_the_telnet_client_the_readme_calls_with_comes_with_the_set_up():
    """`run-sample --node` and the README tell the sysop to `telnet`: the
    packages scripts/setup installs for running the door hold a telnet
    client."""
    setup = (ROOT / "scripts" / "setup").read_text()
    sets = dict(re.findall(r'^(\w+)="([^"]*)"', setup, re.M))
    first = set((sets["build"] + " " + sets["run"]).split())
    assert "inetutils-telnet" in first, first
    assert "telnet 127.0.0.1" in (ROOT / "scripts" / "run-sample").read_text()
