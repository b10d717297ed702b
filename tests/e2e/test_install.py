"""Installing the door: `cmake --install` of the release build into a
temporary prefix, and the Debian package `scripts/package` makes (its files,
its dependencies, and `dpkg -i` / `dpkg -r` where the tests run as root).
Each puts the programs, the manual pages, the documentation, the examples
and the systemd units where they belong, runs (`--version`, `man`), and goes
away without a trace. Also: what `--version` and `--help` say, the build's
commit as cmake/build-id.cmake finds it, and the manual pages as a terminal
shows them."""
import contextlib
import fcntl
import gzip
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import tempfile
import time

import pytest

from conftest import ROOT, YARVEX, have

RELEASE = ROOT / "build" / "release"
DROPFILE = os.path.join(os.path.dirname(YARVEX), "yarvex-dropfile")
WEB = os.path.join(os.path.dirname(YARVEX), "yarvex-web")
ZELBBS_CNF = os.path.join(os.path.dirname(YARVEX), "make-zelbbs-cnf")  # the built copy, its version stamped
MAN = ROOT / "man"


def run(*argv, check=True, **kwargs):
    kwargs.setdefault("capture_output", True)
    kwargs.setdefault("text", True)
    kwargs.setdefault("timeout", 120)
    out = subprocess.run([str(a) for a in argv], **kwargs)
    if check:
        assert out.returncode == 0, f"{argv}: {out.returncode}\n{out.stdout}\n{out.stderr}"
    return out


def tree_files(top):
    return {str(p.relative_to(top)) for p in pathlib.Path(top).rglob("*") if p.is_file() or p.is_symlink()}


def units():
    return sorted(p.name for p in (ROOT / "examples" / "systemd").iterdir() if p.suffix in (".service", ".socket"))


def expected_files():
    """What an install puts under its prefix."""
    files = {"bin/yarvex", "bin/yarvex-dropfile", "bin/yarvex-web", "bin/make-zelbbs-cnf",
             "share/man/man1/yarvex.1.gz", "share/man/man1/yarvex-dropfile.1.gz", "share/man/man1/yarvex-web.1.gz",
             "share/man/man1/make-zelbbs-cnf.1.gz",
             "share/doc/yarvex/README.md", "share/doc/yarvex/LICENSE", "libexec/yarvex/telnet-node"}
    for folder in ("docs", "examples"):
        files |= {f"share/doc/yarvex/{folder}/{f}" for f in tree_files(ROOT / folder)}
    files |= {f"lib/systemd/system/{u}" for u in units()}
    return files


def settings_lines(text):
    return [line for line in text.splitlines() if line.strip() and not line.lstrip().startswith(("#", ";"))]


def rendered(page, *man_args, width=80):
    """A manual page as `man` shows it on a terminal WIDTH columns wide."""
    env = dict(os.environ, MANWIDTH=str(width), LANG="C.UTF-8", MANPAGER="cat", PAGER="cat")
    env.pop("MANPATH", None)
    out = run("man", *man_args, page, env=env)
    assert out.stderr == "", out.stderr
    return out.stdout


def unit_spelling(path):
    """A directory as a unit's command line writes it (systemd.syntax(7)):
    % doubled, blanks as escapes."""
    return str(path).replace("%", "%%").replace(" ", "\\x20").replace("\t", "\\x09")


def check_installed(prefix, door_dir):
    """The tree under PREFIX is a whole install whose units name programs in
    DOOR_DIR (and telnet-node in DOOR_DIR's ../libexec/yarvex)."""
    prefix = pathlib.Path(prefix)
    libexec = pathlib.Path(door_dir).parent / "libexec"
    missing = {f for f in expected_files() if not (prefix / f).is_file()}
    assert not missing, missing
    for program in ("yarvex", "yarvex-dropfile", "yarvex-web", "make-zelbbs-cnf"):
        built = run(RELEASE / program, "--version").stdout
        assert run(prefix / "bin" / program, "--version").stdout == built
    assert "man yarvex" in run(prefix / "bin" / "yarvex", "--help").stdout
    with tempfile.TemporaryDirectory() as scratch:
        cnf = pathlib.Path(scratch) / "ZELBBS.CNF"
        run(prefix / "bin" / "make-zelbbs-cnf", "--sysop", "SAM", "--users", "C:\\USERS", cnf)
        assert len(cnf.read_bytes()) == 258
    # The documentation and the examples as they are in the source.
    for f in expected_files():
        if f.startswith("share/doc/yarvex/") and not f.endswith((".service", ".socket")):
            source = ROOT / f.removeprefix("share/doc/yarvex/")
            assert (prefix / f).read_bytes() == source.read_bytes(), f
            assert os.access(prefix / f, os.X_OK) == os.access(source, os.X_OK), f
    for page in ("yarvex.1", "yarvex-dropfile.1", "yarvex-web.1", "make-zelbbs-cnf.1"):
        assert gzip.decompress((prefix / "share/man/man1" / f"{page}.gz").read_bytes()) == (MAN / page).read_bytes()
    # The units, in systemd's directory and in the examples, name the programs where they are.
    for unit in units():
        source = (ROOT / "examples" / "systemd" / unit).read_text()
        for where in ("lib/systemd/system", "share/doc/yarvex/examples/systemd"):
            text = (prefix / where / unit).read_text()
            assert [l for l in text.splitlines() if l.startswith("#")] == \
                [l for l in source.splitlines() if l.startswith("#")], "the comments stay as written"
            assert settings_lines(text) == [l.replace("/usr/local/bin/", f"{unit_spelling(door_dir)}/")
                                            .replace("/usr/local/libexec/", f"{unit_spelling(libexec)}/")
                                            for l in settings_lines(source)]
        for line in settings_lines(text):
            if line.startswith("ExecStart"):
                words = line.split("=", 1)[1].split()
                if words[0] == f"{unit_spelling(libexec)}/yarvex/telnet-node":
                    words = words[3:]  # TREE NODES, then the door's command
                assert words[0] in (f"{unit_spelling(door_dir)}/yarvex", f"{unit_spelling(door_dir)}/yarvex-web"), line
    if have("systemd-analyze") and (pathlib.Path(door_dir) / "yarvex").exists():
        found = run("systemd-analyze", "verify", *[f"./{u}" for u in units()], check=False,
                    cwd=prefix / "lib/systemd/system")
        assert found.returncode == 0 and "yarvex" not in found.stderr, found.stderr


# --- cmake --install ---------------------------------------------------------------------------

# A plain prefix; a staging root whose path ends as the default prefix does
# (the units' own /usr/local/bin is in the directory put in for it); one with
# a blank and a per cent sign, which a unit's command line spells otherwise.
@pytest.mark.parametrize("under", ["prefix", "stage/usr/local", "a 50% stage/usr/local"])
def test_cmake_install_into_a_prefix_and_away_again(tmp_path, under):
    prefix = tmp_path / under
    manifest = RELEASE / "install_manifest.txt"
    run("cmake", "--install", RELEASE, "--prefix", prefix, timeout=120)
    assert tree_files(prefix) == expected_files(), "everything, and nothing else"
    check_installed(prefix, prefix / "bin")
    text = rendered("yarvex", "-M", prefix / "share" / "man")
    assert "yarvex-dropfile(1)" in text and "EXIT STATUS" in text
    assert "SYNOPSIS" in rendered("yarvex-dropfile", "-M", prefix / "share" / "man")
    # The README's way to take it away again, as printed but for the prefix
    # and sudo: no file left, and no directory but the prefix's own places.
    listed = manifest.read_text().splitlines()
    assert {str(pathlib.Path(p).relative_to(prefix)) for p in listed} == expected_files()
    recipe = re.search(r"<!-- recipe: uninstall -->\n```sh\n(.*?)```", (ROOT / "README.md").read_text(), re.S).group(1)
    script = recipe.replace("sudo ", "").replace("/usr/local", shlex.quote(str(prefix)))
    run("sh", "-e", "-c", script, cwd=ROOT)
    assert tree_files(prefix) == set()
    left = {str(d.relative_to(prefix)) for d in prefix.rglob("*") if d.is_dir()}
    assert left <= {"bin", "lib", "share", "share/man"}, sorted(left)


# --- the Debian package ------------------------------------------------------------------------

@pytest.fixture(scope="module")
def package(tmp_path_factory):
    if not have("dpkg-deb"):
        pytest.skip("dpkg-deb")
    out = run(ROOT / "scripts" / "package", tmp_path_factory.mktemp("package"), timeout=900)
    deb = pathlib.Path(out.stdout.strip().splitlines()[-1])
    assert deb.is_file() and deb.name.startswith("yarvex_") and deb.suffix == ".deb", out.stdout
    return deb


def control(deb, field):
    return run("dpkg-deb", "-f", deb, field).stdout.strip()


def package_names(relation):
    return {re.split(r"[\s(:]", alternative.strip())[0]
            for item in relation.split(",") for alternative in item.split("|") if alternative.strip()}


def test_the_package_holds_the_install_under_usr_with_what_it_needs(package, tmp_path):
    assert control(package, "Package") == "yarvex"
    listing = run("dpkg-deb", "-c", package).stdout.splitlines()
    files = {line.split()[-1].removeprefix("./") for line in listing if line.startswith("-")}
    assert files == {f"usr/{f}" for f in expected_files()}
    root = tmp_path / "root"
    run("dpkg-deb", "-x", package, root)
    check_installed(root / "usr", "/usr/bin")
    assert rendered(str(root / "usr/share/man/man1/yarvex.1.gz"), "-l").startswith("YARVEX(1)")
    # Depends: the package of every shared library the programs load, and
    # python3 for make-zelbbs-cnf; lrzsz recommended.
    depends = package_names(control(package, "Depends"))
    assert {"python3", "adduser"} <= depends
    # The postinst makes the units' user.
    run("dpkg-deb", "-e", package, tmp_path / "control")
    postinst = (tmp_path / "control" / "postinst").read_text()
    assert "adduser --system" in postinst and " bbs" in postinst
    assert run("sh", "-n", tmp_path / "control" / "postinst").returncode == 0
    assert package_names(control(package, "Recommends")) == {"lrzsz"}
    for program in ("yarvex", "yarvex-dropfile", "yarvex-web"):
        libraries = re.findall(r"=> (/\S+)|^\s*(/\S+) \(", run("ldd", root / "usr/bin" / program).stdout, re.M)
        for path in {a or b for a, b in libraries}:
            owner = run("dpkg", "-S", path, check=False)
            if owner.returncode != 0:
                owner = run("dpkg", "-S", os.path.realpath(path))
            name = owner.stdout.split(":")[0].strip()
            assert name in depends, f"{program} loads {path} of {name}, which Depends lacks: {depends}"


@contextlib.contextmanager
def one_package_test_at_a_time():
    """dpkg -i / dpkg -r of this package by one test run on the machine at a time."""
    with open("/run/lock/yarvex-package-test.lock" if os.path.isdir("/run/lock") else "/tmp/yarvex-package-test.lock",
              "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


def dpkg(*args):
    """dpkg, waiting its turn while apt or another dpkg holds the lock."""
    deadline = time.time() + 300
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    while True:
        out = run("dpkg", *args, check=False, env=env, timeout=300)
        if out.returncode == 0 or "lock" not in out.stderr or time.time() > deadline:
            return out
        time.sleep(1)


def known(name):
    """dpkg has a record of the package: installed, or removed with files left, or half done."""
    out = run("dpkg-query", "-W", "-f=${Status}", name, check=False)
    return out.returncode == 0 and out.stdout.strip() not in ("", "unknown ok not-installed")


@pytest.mark.skipif(os.geteuid() != 0, reason="dpkg -i needs root (the cmake --install test covers the tree)")
def test_dpkg_installs_runs_and_removes_it_cleanly(package):
    files = [pathlib.Path("/usr") / f for f in sorted(expected_files())]
    with one_package_test_at_a_time():
        if known("yarvex"):
            pytest.skip("a yarvex package is installed on this machine: left alone")
        there = [str(f) for f in files if f.exists()]
        if there:
            pytest.skip(f"files the package would replace are here already: {there[:3]}")
        out = dpkg("-i", package)
        try:
            assert out.returncode == 0, out.stdout + out.stderr
            assert run("dpkg-query", "-W", "-f=${Status}", "yarvex").stdout == "install ok installed"
            check_installed("/usr", "/usr/bin")
            # The units' user, made by the postinst as a system user with no login.
            user = run("getent", "passwd", "bbs").stdout.split(":")
            assert int(user[2]) < 1000 and user[6].strip() in ("/usr/sbin/nologin", "/bin/false"), user
            assert run("yarvex", "--version", env=dict(os.environ, PATH="/usr/bin:/bin")).stdout == \
                run(RELEASE / "yarvex", "--version").stdout
            excluded = run("sh", "-c", "cat /etc/dpkg/dpkg.cfg.d/* 2>/dev/null", check=False).stdout
            if "path-exclude=/usr/share/man" not in excluded:
                assert "/usr/share/man/man1/yarvex.1.gz" in run("man", "-w", "-a", "yarvex").stdout
                text = rendered("yarvex")
                assert text.startswith("YARVEX(1)") and "yarvex-dropfile(1)" in text
            out = dpkg("-r", "yarvex")
            assert out.returncode == 0, out.stdout + out.stderr
            assert not known("yarvex"), "nothing left of it, not even its record"
            left = [str(f) for f in files if f.exists()]
            assert not left, left
            assert not pathlib.Path("/usr/share/doc/yarvex").exists()
        finally:
            if known("yarvex"):
                dpkg("--purge", "yarvex")


# --- what the programs say of themselves -------------------------------------------------------

def git(*args, cwd=ROOT):
    return run("git", "-C", cwd, *args, check=False)


def test_version_names_the_commit_and_help_names_the_values():
    head = git("rev-parse", "HEAD")
    for program, name in ((YARVEX, "yarvex"), (DROPFILE, "yarvex-dropfile"), (WEB, "yarvex-web")):
        version = run(program, "--version").stdout
        m = re.fullmatch(rf"{name} \d+\.\d+\.\d+ \((.*)\)\n", version)
        assert m, version
        if head.returncode == 0:
            described = re.fullmatch(r"git (?:.*-g)?([0-9a-f]{7,40})(-dirty)?", m.group(1))
            assert described, version
            assert head.stdout.startswith(described.group(1)), \
                f"{program} says {version.strip()}, HEAD is {head.stdout.strip()}: built before the last commit?"
        else:
            assert m.group(1) == "no git checkout"
    text = run(YARVEX, "--help").stdout
    for value in ("--com1 LINE", "--com2 LINE", "--drive X=DIR[:DIR...]", "--console auto|tty|none", "--log FILE",
                  "--shell PATH", "--sysop-socket PATH", "--attach PATH", "--nodes DIR", "[OPTION]... [CONFIG]",
                  "CONFIG:", "man yarvex"):
        assert value in text, value


def test_the_build_id_follows_the_commits(tmp_path):
    """cmake/build-id.cmake, which every build runs: the header names the
    commit, changes with a new one, is left alone (no rebuild) when nothing
    changed, and falls back where there is no checkout of this tree."""
    repo = tmp_path / "repo"
    repo.mkdir()
    header = tmp_path / "out" / "yx_build_id.h"

    def build_id(source=repo, fallback=None):
        args = [f"-DSOURCE={source}", f"-DOUT={header}"] + ([f"-DFALLBACK={fallback}"] if fallback else [])
        run("cmake", *args, "-P", ROOT / "cmake" / "build-id.cmake")
        return re.search(r'#define YX_BUILT_FROM "(.*)"', header.read_text()).group(1)

    def commit(text):
        (repo / "file").write_text(text)
        git("add", "file", cwd=repo)
        run("git", "-C", repo, "-c", "user.name=t", "-c", "user.email=t@localhost", "commit", "-qm", text)
        return git("rev-parse", "--short=12", "HEAD", cwd=repo).stdout.strip()

    git("init", "-q", cwd=repo)
    assert build_id() == "no git checkout", "a repository without a commit"
    first = commit("one")
    assert build_id() == f"git {first}"
    os.utime(header, (1, 1))
    assert build_id() == f"git {first}" and header.stat().st_mtime == 1, "unchanged: not rewritten"
    second = commit("two")
    assert build_id() == f"git {second}" and header.stat().st_mtime != 1
    (repo / "file").write_text("changed")
    assert build_id() == f"git {second}-dirty"
    (repo / "sub").mkdir()
    assert build_id(repo / "sub") == "no git checkout", "a tree inside another repository"
    plain = tmp_path / "plain"
    plain.mkdir()
    assert build_id(plain) == "no git checkout"
    assert build_id(plain, fallback="release tarball 1.0.0") == "release tarball 1.0.0"


# --- the manual pages --------------------------------------------------------------------------

HELP_OPTION = re.compile(r"^\s+(?:-h, )?(--[a-z0-9-]+)", re.M)


@pytest.mark.parametrize("program, page", [(YARVEX, "yarvex.1"), (DROPFILE, "yarvex-dropfile.1"),
                                           (WEB, "yarvex-web.1"), (ZELBBS_CNF, "make-zelbbs-cnf.1")])
def test_the_manual_pages_fit_a_terminal_and_name_every_option(program, page):
    if not have("man"):
        pytest.skip("man")
    text = rendered(str(MAN / page), "-l")
    long = [line for line in text.splitlines() if len(line) > 80]
    assert not long, long
    help_text = run(program, "--help").stdout
    options = set(HELP_OPTION.findall(help_text))
    assert options, help_text
    missing = {o for o in options if o not in text}
    assert not missing, f"{page} lacks {missing}"
    for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "FILES", "EXAMPLES", "SEE ALSO"):
        assert f"\n{section}\n" in text, section
    if page == "yarvex.1":
        # Every line form and line option --help names, and the signals.
        forms = re.search(r"^LINE: (.*?)\n\n", help_text, re.M | re.S).group(1)
        words = set(re.findall(r"(tcp-[a-z-]+|fd-raw|fd|stdio|tty|nodcd|nocts|charset|stall)\b", forms))
        assert {"tcp-listen", "tcp-connect", "fd", "stdio", "tty", "charset"} <= words, forms
        for word in words:
            assert re.search(rf"^ {{7}}{re.escape(word)}[:=\s]", text, re.M), f"no entry for {word}"
        for sig in ("SIGHUP", "SIGTERM", "SIGINT"):
            assert sig in text
        assert shutil.which("mandoc") is None or run("mandoc", "-T", "lint", MAN / page).stdout == ""
