"""What each installed program says of its own command line, beside its
manual page: --help in the GNU layout (a usage line first, the options with
their value names as the manual writes them, 80 columns, the manual page
named last), a usage error as one line naming the word at fault with status
2, --version, and the pages' SEE ALSO naming each other."""
import os
import re
import subprocess

import pytest

from conftest import ROOT, YARVEX, have

BUILT = os.path.dirname(YARVEX)
MAN = ROOT / "man"
# Every program the install rules put in bin, by its manual page; the
# script's built copy, which carries its version.
PROGRAMS = ["yarvex", "yarvex-dropfile", "yarvex-web", "make-zelbbs-cnf"]


def program(name):
    return os.path.join(BUILT, name)


def run(*argv, **kwargs):
    return subprocess.run([str(a) for a in argv], capture_output=True, text=True, timeout=30, **kwargs)


def rendered(page, width=80):
    env = dict(os.environ, MANWIDTH=str(width), LANG="C.UTF-8", MANPAGER="cat", PAGER="cat")
    env.pop("MANPATH", None)
    out = run("man", "-l", MAN / page, env=env)
    assert out.returncode == 0 and out.stderr == "", out.stderr
    return out.stdout


def section(text, name):
    m = re.search(rf"^{name}\n(.*?)(?=^\S|\Z)", text, re.M | re.S)
    assert m, name
    return m.group(1)


def manual_options(page):
    """The options the page's OPTIONS section lists, each with the value its
    tag gives ("" for none): `--log syslog, --log journal` is two."""
    tags = re.findall(r"^ {7}(-\S.*)$", section(rendered(page), "OPTIONS"), re.M)
    items = []
    for tag in tags:
        for item in tag.split(", "):
            name, _, value = item.strip().partition(" ")
            items.append((name, value))
    assert items, page
    return items


def help_options(text):
    """--help's options: each name with the value name beside it."""
    found = {}
    for short, long, value in re.findall(r"^  (?:(-\w), |    )(--[\w-]+)(?: (\S+))?", text, re.M):
        found[long] = value
        if short:
            found[short] = value
    return found


def forms(value):
    """What a value name of --help stands for: itself, each alternative of
    A|B, and each with and without its [optional] part."""
    out = {value}
    for alternative in value.split("|"):
        out.add(alternative)
        out.add(re.sub(r"\[.*?\]", "", alternative))
        out.add(alternative.replace("[", "").replace("]", ""))
    return out


@pytest.mark.parametrize("name", PROGRAMS)
def test_help_is_laid_out_as_gnu_programs_do_with_the_manual_pages_words(name):
    """Before, yarvex's --help had 12 lines wider than 80 columns (one of 235),
    yarvex-dropfile's said TEXT, Excludes:, REQUIRED and INT:INT in [0 - 32767]
    where its page says FILE and DIR, --log had no syslog and --console no auto,
    and make-zelbbs-cnf had no manual page."""
    if not have("man"):
        pytest.skip("man")
    out = run(program(name), "--help")
    assert out.returncode == 0 and out.stderr == "", out.stderr
    lines = out.stdout.splitlines()
    wide = [line for line in lines if len(line) > 80]
    assert not wide, wide
    assert lines[0].startswith(f"Usage: {name} "), lines[0]
    assert lines[-1] == f"See {name}(1) (man {name}) for the whole of it.", lines[-1]
    listed = help_options(out.stdout)
    for option, value in manual_options(f"{name}.1"):
        assert option in listed, f"--help lacks {option}, which {name}(1) lists"
        if value:
            assert value in forms(listed[option]), f"{option}: the page says {value}, --help {listed[option]}"
    for word in ("TEXT", "INT", "REQUIRED", "Excludes", "Positionals"):
        assert not re.search(rf"\b{word}\b", out.stdout), word
    page = rendered(f"{name}.1")
    for option in listed:
        assert option in page, f"{name}(1) lacks {option}, which --help lists"


def test_make_zelbbs_cnf_names_its_version_as_the_others_do():
    """Before, it had no --version (argparse: unrecognized arguments)."""
    own = run(program("make-zelbbs-cnf"), "--version")
    door = run(YARVEX, "--version")
    assert own.returncode == 0, own.stderr
    assert re.fullmatch(r"make-zelbbs-cnf \d+\.\d+\.\d+ \(.*\)\n", own.stdout), own.stdout
    assert own.stdout.split(" ", 1)[1] == door.stdout.split(" ", 1)[1], "the same version and commit"


@pytest.mark.parametrize("page", [f"{p}.1" for p in PROGRAMS])
def test_each_manual_page_names_the_others(page):
    """Before, yarvex(1) named no yarvex-web(1) and yarvex-dropfile(1) only yarvex(1)."""
    if not have("man"):
        pytest.skip("man")
    see_also = section(rendered(page), "SEE ALSO")
    for other in PROGRAMS:
        if f"{other}.1" != page:
            assert f"{other}(1)" in see_also, f"{page} lacks {other}(1)"


# Each, the line on standard error it says (and status 2). Before: "--nodes is
# required", "--node-dir is required", "--console: At Most 1 required but
# received 2", "--log: 1 required TEXT missing", "Value 0 not in range [1 -
# 32767]", argparse's usage line and "error: the following arguments are
# required".
USAGE_ERRORS = [
    ("yarvex-web", ["--bogus"], "unknown option --bogus (see --help)"),
    ("yarvex-web", ["--nodes", "/tmp", "--listen"], "--listen needs a value (ADDRESS:PORT|unix:PATH)"),
    ("yarvex-web", ["--nodes", "/tmp", "stray"], "unexpected argument 'stray' (see --help)"),
    ("yarvex-dropfile", ["--bogus"], "unknown option --bogus (see --help)"),
    ("yarvex-dropfile", ["--bogus=1", "--", "yarvex"], "unknown option --bogus (see --help)"),
    ("yarvex-dropfile", ["--node-dir", "/tmp", "--from", "door.sys", "--node", "0"],
     "--node: '0' is not a number from 1 to 32767"),
    ("yarvex-dropfile", ["--node-dir", "/tmp", "--from", "x", "--name", "nick"], "--name: 'nick' is not real or alias"),
    ("yarvex-dropfile", ["--sysop", "A", "--sysop", "B"], "--sysop is given more than once"),
    ("yarvex", ["--bogus"], "unknown option --bogus (see --help)"),
    ("yarvex", ["--console", "tty", "--console", "none"], "--console is given more than once"),
    ("yarvex", ["--console", "screen"], "--console: 'screen' is not auto, tty or none"),
    ("yarvex", ["--log"], "--log needs a value (FILE|syslog|journal)"),
    ("yarvex", ["--com1", "stdio", "--com1", "stdio"], "--com1 is given more than once"),
    ("make-zelbbs-cnf", ["--bogus"], "unknown option --bogus (see --help)"),
    ("make-zelbbs-cnf", ["--sysop"], "--sysop needs a value (NAME)"),
    ("make-zelbbs-cnf", ["--users", "C:\\U", "out.cnf"], "--sysop is needed (see --help)"),
    ("make-zelbbs-cnf", ["--sysop", "S" * 17, "--users", "C:\\U", "out.cnf"],
     "--sysop '" + "S" * 17 + "' is longer than 16 characters"),
]


@pytest.mark.parametrize("name, args, said", USAGE_ERRORS, ids=[f"{e[0]} {' '.join(e[1])}"[:60] for e in USAGE_ERRORS])
def test_a_usage_error_is_one_line_naming_what_is_wrong(tmp_path, name, args, said):
    out = run(program(name), *args, cwd=tmp_path)
    assert (out.returncode, out.stderr, out.stdout) == (2, f"{name}: {said}\n", ""), out
    assert list(tmp_path.iterdir()) == [], "nothing written"


def test_nodes_of_a_directory_with_none_says_so_and_lists_nothing(tmp_path):
    """A list of no nodes is a list: status 0 and nothing on standard output,
    for a script that counts the lines; standard error tells the sysop.
    Before, it said nothing at all."""
    out = run(YARVEX, "--nodes", tmp_path)
    assert (out.returncode, out.stdout) == (0, ""), out
    assert out.stderr == f"yarvex: --nodes {tmp_path}: no node is listening there\n"
    (tmp_path / "stale.sock").write_bytes(b"")  # no socket: no node either
    out = run(YARVEX, "--nodes", tmp_path)
    assert out.returncode == 0 and out.stdout == "" and out.stderr.endswith("no node is listening there\n"), out
    out = run(YARVEX, "--nodes", tmp_path / "stale.sock")
    assert (out.returncode, out.stderr) == (2, f"yarvex: --nodes {tmp_path / 'stale.sock'}: not a directory\n"), out
