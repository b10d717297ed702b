"""The README's recipes run against real boards: ENiGMA½, Synchronet and WWIV,
each set up once per test session from its kit in ../shared/peers (beside
the repository), in a temporary directory. The recipe text is the README's
own (the blocks marked `<!-- recipe: NAME -->`), with only the paths
changed: the installed binaries become the build's, /srv/bbs a temporary
directory."""
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

PEERS = pathlib.Path(os.environ.get("YARVEX_PEERS", str(ROOT.parent / "shared" / "peers")))
ENIGMA_KIT = PEERS / "enigma"
SYNCHRONET_KIT = PEERS / "synchronet"
WWIV_KIT = PEERS / "wwiv"
YARVEX = os.path.abspath(os.environ.get("YARVEX", str(ROOT / "build" / "release" / "yarvex")))
DROPFILE = os.path.join(os.path.dirname(YARVEX), "yarvex-dropfile")
INSTALLED = {"/usr/local/bin/yarvex-dropfile": DROPFILE, "/usr/local/bin/yarvex": YARVEX}


def recipes():
    """The README's marked blocks: {name: text}."""
    text = (ROOT / "README.md").read_text()
    found = re.findall(r"<!-- recipe: ([\w-]+) -->\n```\w*\n(.*?)```", text, re.S)
    blocks = dict(found)
    assert len(blocks) == len(found), "a recipe name is used twice"
    return blocks


class Site:
    """The sysop's machine: /srv/bbs is `root` here."""

    def __init__(self, root):
        self.root = pathlib.Path(root)
        self.yarvex = self.root / "yarvex"

    def local(self, text):
        """A recipe's text with this site's paths."""
        for installed, built in INSTALLED.items():
            text = text.replace(installed, built)
        return text.replace("/srv/bbs", str(self.root))

    def run_sh(self, name):
        """Runs a recipe's shell block in the source tree, as the README says."""
        script = self.local(recipes()[name])
        subprocess.run(["sh", "-e", "-c", script], cwd=ROOT, check=True, timeout=60)

    def copy_example(self, relative, to):
        """A shipped example (a wrapper script) with this site's paths, as the sysop edits it."""
        src = ROOT / relative
        dest = pathlib.Path(to)
        dest.write_text(self.local(src.read_text()))
        dest.chmod(src.stat().st_mode)

    def leftovers(self, *dirs):
        """Files the adapter, the door or its transfer programs would leave behind."""
        found = []
        for d in (self.yarvex, *dirs):
            for path in pathlib.Path(d).rglob("*"):
                if path.name.startswith((".yarvex-dropfile.", ".upload.")) or path.suffix == ".sock":
                    found.append(str(path))
        return found

    def processes(self):
        """Live processes of the door's (yarvex, yarvex-dropfile, sz, rz, a batch file's shell) on this site."""
        found = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                cmdline = open(f"/proc/{pid}/cmdline", "rb").read().replace(b"\0", b" ").decode("utf-8", "replace")
                cwd = os.readlink(f"/proc/{pid}/cwd")
                state = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[0]
            except OSError:
                continue
            if state == "Z":
                continue
            if cwd.startswith(str(self.yarvex)) or str(self.yarvex) in cmdline:
                found.append(f"{pid}: {cmdline.strip()}")
        return found


def hjson_config(text):
    """The `config` of an abracadabra menu entry as the README writes it
    (one `key: value` a line, bare strings, `args: [ JSON ]` over lines)."""
    body = text[text.index("config: {") + len("config: {"):]
    config = {}
    lines = iter(body.splitlines())
    for line in lines:
        line = line.strip()
        if line.startswith("}"):
            break
        if not line:
            continue
        key, _, value = line.partition(":")
        value = value.strip()
        if value.startswith("["):
            while value.count("[") > value.count("]"):
                value += " " + next(lines).strip()
            config[key] = json.loads(value)
        else:
            config[key] = value
    return config


def board_base(tmp_path_factory, name):
    """Where a board is set up: a new temporary directory, or (YARVEX_BOARDS_DIR,
    for whoever runs these often) a lasting one, where the kit's set-up is quick
    the second time; the door's site in it is laid out anew."""
    keep = os.environ.get("YARVEX_BOARDS_DIR")
    if not keep:
        return tmp_path_factory.mktemp(name)
    base = pathlib.Path(keep) / name
    base.mkdir(parents=True, exist_ok=True)
    shutil.rmtree(base / "srv", ignore_errors=True)
    return base


def have(program):
    return shutil.which(program) is not None


def kit_missing(kit):
    """Why a board's tests cannot run here, or None."""
    if not (kit / "setup").exists():
        return f"no board kit at {kit}"
    if not (have("sz") and have("rz")):
        return "no lrzsz (sz, rz)"
    if kit.name == "enigma":
        try:
            version = subprocess.run(["node", "--version"], capture_output=True, text=True).stdout.strip()
        except OSError:
            version = ""
        if not re.fullmatch(r"v(\d+)\..*", version) or int(version[1:].split(".")[0]) < 20:
            return f"ENiGMA½ needs Node.js 20 or later (node --version: {version or 'none'})"
    return None


def free_port_number():
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def pytest_terminal_summary(terminalreporter):
    """The hang-up times: from the caller's hang-up to nothing of the door's left running."""
    from walk import GONE_AFTER
    if GONE_AFTER:
        terminalreporter.write_line("hang-up to nothing left (s):")
        for test, seconds in GONE_AFTER:
            terminalreporter.write_line(f"  {test}: {'still running' if seconds is None else seconds}")
