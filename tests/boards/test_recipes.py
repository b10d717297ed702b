"""The README's recipes as text, where no board is needed: what the board
tests run is what the README and the shipped examples say, every recipe
runs the door through the drop-file adapter, Synchronet's command lines fit
its 100 characters, and the shared layout changes the sample's yarvex.cnf
in its first line only."""
import json
import re
import subprocess

from conftest import ROOT, Site, hjson_config, recipes

NAMES = {"layout", "check", "enigma-setup", "enigma-socket", "enigma-stdio", "synchronet-setup", "synchronet-stdio",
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
