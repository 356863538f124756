"""What a lab installs: `cmake --install` into a scratch prefix, the man pages, the Debian package
and the systemd unit, each run against the simulator as the user would run them."""

import gzip
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys

import pytest

import harness
from harness import SCPI, SOURCE, run_bridge

BUILD = os.environ.get("HALVREN_BUILD") or os.path.dirname(SCPI)
IDN = "Halvren,HM-200,,1.0.3"
TOOL_TIMEOUT = 120


def tool(*argv, cwd=None, env=None, check=True):
    p = subprocess.run(list(argv), cwd=cwd, env=env, capture_output=True, text=True,
                       timeout=TOOL_TIMEOUT)
    if check and p.returncode != 0:
        raise AssertionError("%s: exit %d\n%s%s" % (" ".join(argv), p.returncode, p.stdout, p.stderr))
    return p


def project_version():
    with open(os.path.join(BUILD, "CMakeCache.txt"), encoding="utf-8") as f:
        return re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.+)$", f.read(), re.M).group(1)


PYTHON_VERSION = "%d.%d" % sys.version_info[:2]


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    """The build installed into a scratch prefix."""
    p = tmp_path_factory.mktemp("prefix")
    tool("cmake", "--install", BUILD, "--prefix", str(p))
    return p


def site(prefix):
    """Where an install into prefix puts the package (prefixes other than /usr)."""
    return prefix / ("lib/python%s/dist-packages" % PYTHON_VERSION)


def installed_env(prefix):
    """The environment of a user of that install: its package on the path, not the build's."""
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "HALVREN_PYTHON")}
    env["PYTHONPATH"] = str(site(prefix))
    return env


def cleaned_python_path():
    """sys.path of Debian's python3 for a user who set nothing."""
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    return tool(sys.executable, "-c", "import sys; print(\"\\n\".join(sys.path))", cwd="/",
                env=env).stdout.split()


def serve_one_client(bin_dir, make_sim, make_bridge, monkeypatch):
    """The bridge and the simulator of bin_dir, end to end: *IDN? and one waveform block."""
    monkeypatch.setattr(harness, "SIM", os.path.join(bin_dir, "halvren-sim"))
    monkeypatch.setattr(harness, "SCPI", os.path.join(bin_dir, "halvren-scpi"))
    bridge = make_bridge(make_sim(mode="scope"))
    c = bridge.connect()
    try:
        assert c.query("*IDN?") == IDN
        c.send("STOP")
        points = int(c.query("WAV:PRE?").split(",")[2])
        assert len(c.query_block("WAV:DATA?")) == points > 0
    finally:
        c.close()
    assert bridge.interrupt()[0] == 0


def test_install_puts_everything_in_place_and_runs(prefix, make_sim, make_bridge, monkeypatch):
    doc = "share/doc/halvren-scpi/"
    for path in ["bin/halvren-scpi", "bin/halvren-sim", "share/man/man1/halvren-scpi.1.gz",
                 "share/man/man1/halvren-sim.1.gz", "lib/systemd/system/halvren-scpi@.service",
                 doc + "README.md", doc + "copyright", doc + "sim/README.md",
                 doc + "examples/plot_waveform.py", doc + "examples/60-halvren-scpi.rules",
                 doc + "examples/ttyACM0.env"]:
        assert (prefix / path).is_file(), path
    assert os.access(prefix / (doc + "examples/plot_waveform.py"), os.X_OK)
    # The rule starts the unit that is installed, by the tty's kernel name.
    rule = (prefix / (doc + "examples/60-halvren-scpi.rules")).read_text()
    assert 'TAG+="systemd"' in rule and 'ENV{SYSTEMD_WANTS}+="halvren-scpi@%k.service"' in rule
    serve_one_client(str(prefix / "bin"), make_sim, make_bridge, monkeypatch)


def test_readme_links_are_installed(prefix):
    """The README's links, and those of the pages it links to, lead to installed files."""
    doc = prefix / "share/doc/halvren-scpi"
    pages, seen, broken = [doc / "README.md"], set(), []
    while pages:
        page = pages.pop()
        seen.add(page)
        for link in re.findall(r"\]\(([^)#:]+)", page.read_text(encoding="utf-8")):
            target = (page.parent / link).resolve()
            if not target.is_file():
                broken.append((page.name, link))
            elif target.suffix == ".md" and target not in seen:
                pages.append(target)
    assert len(seen) > 5 and broken == []


def test_installed_python_package_is_the_projects(prefix):
    """Its programs are pip's entry points, with no path of their own: they import the installed
    package, whose version is the project's."""
    assert (site(prefix) / "halvren" / "__init__.py").is_file()
    assert (site(prefix) / ("halvren-%s.dist-info" % project_version()) / "entry_points.txt").is_file()
    env = installed_env(prefix)
    code = ("import halvren, importlib.metadata as m; "
            "print(halvren.__file__, halvren.__version__, m.version('halvren'))")
    where, version, meta = tool(sys.executable, "-c", code, cwd="/", env=env).stdout.split()
    assert where.startswith(str(site(prefix))) and version == meta == project_version()
    for name in PYTHON_PROGRAMS:
        program = prefix / "bin" / name
        assert "sys.path" not in program.read_text()
        assert tool(str(program), "--help", env=env).stdout.startswith("usage: " + name)


def test_default_prefix_install_is_importable_by_debians_python(tmp_path):
    """/usr/local (CMake's default) puts the package where /usr/bin/python3 looks by itself; the
    package's /usr layout is checked in the .deb."""
    tool("cmake", "--install", BUILD, "--prefix", "/usr/local",
         env=dict(os.environ, DESTDIR=str(tmp_path)))
    where = "/usr/local/lib/python%s/dist-packages" % PYTHON_VERSION
    assert (tmp_path / where.lstrip("/") / "halvren" / "__init__.py").is_file()
    assert (tmp_path / "usr/local/bin/halvren-log").is_file()
    assert where in cleaned_python_path()


def test_pip_installs_the_project_offline(tmp_path):
    """Debian's pip and setuptools, no network, no build isolation: pyproject.toml is enough."""
    src = tmp_path / "src"
    shutil.copytree(os.path.join(SOURCE, "python"), src,
                    ignore=shutil.ignore_patterns("__pycache__", "CMakeLists.txt", "stage.cmake"))
    p = tool(sys.executable, "-m", "pip", "install", "--no-deps", "--no-build-isolation",
             "--no-index", "--root-user-action=ignore", "--target", str(tmp_path / "t"), str(src))
    assert "Successfully installed halvren-%s" % project_version() in p.stdout
    assert sorted(os.listdir(tmp_path / "t" / "bin")) == sorted(PYTHON_PROGRAMS)
    meta = tool(sys.executable, "-c", "import importlib.metadata as m; d = m.metadata('halvren'); "
                "print(d.get_all('Provides-Extra'))", env=dict(os.environ, PYTHONPATH=str(tmp_path / "t"))).stdout
    assert "plot" in meta and "pymeasure" in meta


def readme_block(containing):
    """The installation page's indented command block that holds `containing`, as one shell
    script."""
    with open(os.path.join(SOURCE, "docs", "install.md"), encoding="utf-8") as f:
        blocks = re.findall(r"(?:^    \S.*\n(?:^      .*\n)*)+", f.read(), re.M)
    block = [b for b in blocks if containing in b]
    assert len(block) == 1, blocks
    return "\n".join(line[4:] for line in block[0].splitlines())


def tree_state(root):
    """Every path under root with its size and modification time."""
    out = {}
    for where, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(where, name)
            st = os.lstat(path)
            out[os.path.relpath(path, root)] = (st.st_size, st.st_mtime_ns)
    return out


def test_readme_pip_command_installs_and_leaves_the_checkout_clean(tmp_path):
    """The README's pip command, as a user runs it from a checkout: the package and its programs
    in the environment, nothing new in the checkout (pip and setuptools build in the tree they
    are given: a build/ left there puts a module deleted later into the next install)."""
    checkout = tmp_path / "checkout"
    shutil.copytree(os.path.join(SOURCE, "python"), checkout / "python",
                    ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info"))
    before = tree_state(checkout)
    venv = tmp_path / "venv"
    script = readme_block("pip install").replace("~/halvren", str(venv))
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "HALVREN_PYTHON")}
    env["PATH"] = "/usr/bin:/bin"  # python3 is Debian's, as for a user who set nothing
    tool("bash", "-euo", "pipefail", "-c", script, cwd=str(checkout), env=env)
    assert tree_state(checkout) == before
    code = "import halvren; print(halvren.__file__, halvren.__version__)"
    where, version = tool(str(venv / "bin/python3"), "-c", code, cwd="/", env=env).stdout.split()
    assert where.startswith(str(venv)) and version == project_version()
    for name in PYTHON_PROGRAMS:
        assert tool(str(venv / "bin" / name), "--help", env=env).stdout.startswith("usage: " + name)


def test_install_and_package_work_after_building_only_the_programs(tmp_path):
    """What scripts/demo builds (the bridge and the simulator) is enough to install and to make
    the packages: nothing they hold comes from the rest of the build."""
    with open(os.path.join(BUILD, "CMakeCache.txt"), encoding="utf-8") as f:
        if re.search(r"^HALVREN_SANITIZE:STRING=.+$", f.read(), re.M):
            pytest.skip("the packaging does not depend on the sanitizers: checked in the plain build")
    build = tmp_path / "build"
    tool("cmake", "-S", SOURCE, "-B", str(build), "-G", "Ninja", "-DHALVREN_TESTS=OFF",
         "-DHALVREN_BENCH=OFF")
    subprocess.run(["cmake", "--build", str(build), "--target", "halvren-scpi", "halvren-sim"],
                   check=True, capture_output=True, timeout=900)
    tool("cmake", "--install", str(build), "--prefix", str(tmp_path / "prefix"))
    assert (tmp_path / "prefix/share/man/man1/halvren-log.1.gz").is_file()
    tool("cpack", "-G", "DEB", cwd=str(build))
    assert sorted(f.split("_")[0] for f in os.listdir(build) if f.endswith(".deb")) == [
        "halvren-scpi", "python3-halvren"]


def test_install_into_an_unwritable_prefix_fails_with_cmakes_error(tmp_path):
    blocker = tmp_path / "a-file"
    blocker.write_text("")
    p = tool("cmake", "--install", BUILD, "--prefix", str(blocker / "usr"), check=False)
    assert p.returncode != 0
    assert "CMake Error" in p.stderr and str(blocker / "usr") in p.stderr


# --- man pages ---

PYTHON_PROGRAMS = ["halvren-log", "halvren-capture", "halvren-view"]


def roff_text(s):
    s = re.sub(r"\\f[BIRP]", "", s)
    return s.replace("\\-", "-").replace("\\[u2026]", "\u2026").replace("\\(aq", "'")


def roff_tag(line):
    """What a .B, .BI or .BR line shows: .B joins its words with blanks, the others alternate fonts
    and join their arguments without."""
    macro, _, rest = line.partition(" ")
    words = [q or w for q, w in re.findall(r'"([^"]*)"|(\S+)', rest)]
    return roff_text((" " if macro == ".B" else "").join(words))


# Options beyond a program's usage text, whose lines are fixed: its page documents them.
UNLISTED = {"halvren-scpi": {"-clients N": "clients served at once, 1 to 16 (default 1)"}}


def page_options(source):
    """{option as the page shows it, with its argument: first line of its description} of the
    OPTIONS section."""
    section = re.search(r"^\.SH OPTIONS\n(.*?)^\.SH ", source, re.M | re.S).group(1)
    return {roff_tag(m.group(1)): roff_text(m.group(2))
            for m in re.finditer(r"^\.TP\n(\.BI? .*|\.BR .*)\n(.*)$", section, re.M)}


def usage_options(program, env):
    """The same, from the usage text the program prints for -h (the binaries) or --help (the
    python programs, argparse: unwrapped, so the page keeps each description on one line)."""
    name = os.path.basename(program)
    if name in PYTHON_PROGRAMS:
        # Wide enough that argparse breaks no line; a long option still puts its help below.
        text = tool(program, "--help", env=dict(env, COLUMNS="1000")).stdout
        out, last = {}, None
        for line in text.split("\noptions:\n", 1)[1].splitlines():
            m = re.match(r"^  (-\S.*?)(?:\s{2,}(\S.*))?$", line)
            if m:
                last = m.group(1)
                out[last] = m.group(2) or ""
            elif line.strip() and last:
                out[last] = (out[last] + " " + line.strip()).strip()
        return out
    text = tool(program, "-h").stderr
    # The bridge puts the description on a line of its own; the simulator in a column.
    rx = (r"^  (-\S+(?: \S+)?)\n    \t(.*)$" if name == "halvren-scpi"
          else r"^  (-\S+(?: \S+)?)\s{2,}(.*)$")
    return dict(re.findall(rx, text, re.M))


@pytest.mark.parametrize("name", ["halvren-scpi", "halvren-sim"] + PYTHON_PROGRAMS)
def test_man_page_lints_clean_and_lists_the_usage_options(prefix, name):
    with gzip.open(prefix / "share/man/man1" / (name + ".1.gz"), "rt", encoding="utf-8") as f:
        source = f.read()
    assert re.search(r'^\.TH \S+ 1 \S+ "halvren-scpi %s"' % re.escape(project_version()), source, re.M)
    sections = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "SIGNALS", "FILES",
                "ENVIRONMENT", "EXAMPLES", "SEE ALSO"]
    if name in PYTHON_PROGRAMS:
        sections.append("OUTPUT")
    for section in sections:
        assert re.search(r"^\.SH %s$" % section, source, re.M), section
    # The pages of the family name each other.
    see_also = source[source.index(".SH SEE ALSO"):]
    family = ["halvren-scpi", "halvren-sim"] + (PYTHON_PROGRAMS if name in PYTHON_PROGRAMS else [])
    assert [n for n in family if n != name and ".BR %s (1)" % n.replace("-", "\\-") not in see_also] == []
    lint = subprocess.run(["groff", "-man", "-ww", "-z"], input=source, capture_output=True,
                          text=True, timeout=TOOL_TIMEOUT)
    assert (lint.returncode, lint.stderr) == (0, "")
    want = usage_options(str(prefix / "bin" / name), installed_env(prefix))
    assert want
    want.update(UNLISTED.get(name, {}))
    assert page_options(source) == want


# --- the Debian package ---

@pytest.fixture(scope="module")
def packages(tmp_path_factory):
    """{package name: .deb path} as cpack makes them from the build tree."""
    out = tmp_path_factory.mktemp("cpack")
    tool("cpack", "-G", "DEB", "-B", str(out), "--config", os.path.join(BUILD, "CPackConfig.cmake"),
         cwd=BUILD)
    debs = {f.split("_")[0]: os.path.join(out, f) for f in os.listdir(out) if f.endswith(".deb")}
    return debs


def control(deb):
    text = tool("dpkg-deb", "-I", deb).stdout
    return dict(re.findall(r"^ (\S+): (.*)$", text, re.M))


def test_deb_holds_the_bridge_and_runs_unpacked(packages, tmp_path, make_sim, make_bridge,
                                                 monkeypatch):
    arch = tool("dpkg", "--print-architecture").stdout.strip()
    deb = packages["halvren-scpi"]
    assert os.path.basename(deb) == "halvren-scpi_%s_%s.deb" % (project_version(), arch)
    fields = control(deb)
    assert (fields["Package"], fields["Version"], fields["Architecture"]) == (
        "halvren-scpi", project_version(), arch)
    # dpkg-shlibdeps found the libraries the binaries link.
    assert "libc6 (>=" in fields["Depends"] and "libutf8proc" in fields["Depends"]
    assert fields["Description"].startswith("SCPI over TCP bridge")

    with open(os.path.join(SOURCE, "packaging", "debian", "changelog"), encoding="utf-8") as f:
        assert f.readline().startswith("halvren-scpi (%s) " % project_version())

    listing = tool("dpkg-deb", "-c", deb).stdout
    for path in ["./usr/bin/halvren-scpi", "./usr/bin/halvren-sim",
                 "./usr/share/man/man1/halvren-scpi.1.gz", "./usr/share/man/man1/halvren-sim.1.gz",
                 "./usr/lib/systemd/system/halvren-scpi@.service",
                 "./usr/share/doc/halvren-scpi/copyright", "./usr/share/doc/halvren-scpi/changelog.gz",
                 "./usr/share/doc/halvren-scpi/examples/60-halvren-scpi.rules"]:
        assert re.search(r"^-\S+ root/root .* %s$" % re.escape(path), listing, re.M), path

    root = tmp_path / "root"
    tool("dpkg-deb", "-x", deb, str(root))
    for exe in ["halvren-scpi", "halvren-sim"]:
        assert ", stripped" in tool("file", str(root / "usr/bin" / exe)).stdout
    unit = (root / "usr/lib/systemd/system/halvren-scpi@.service").read_text()
    assert "\nExecStart=/usr/bin/halvren-scpi " in unit
    serve_one_client(str(root / "usr/bin"), make_sim, make_bridge, monkeypatch)


def test_python_package_holds_the_package_and_its_programs(packages, tmp_path):
    deb = packages["python3-halvren"]
    fields = control(deb)
    assert fields["Architecture"] == "all"
    assert fields["Depends"].startswith("python3, python3-pyvisa, python3-pyvisa-py, python3-numpy")
    assert fields["Suggests"] == "python3-prometheus-client"  # halvren-log --metrics only
    listing = tool("dpkg-deb", "-c", deb).stdout
    site_ = "./usr/lib/python3/dist-packages/"
    for path in [site_ + "halvren/__init__.py", site_ + "halvren/programs/log.py",
                 site_ + "halvren-%s.dist-info/METADATA" % project_version(),
                 "./usr/bin/halvren-log", "./usr/bin/halvren-capture", "./usr/bin/halvren-view",
                 "./usr/share/man/man1/halvren-log.1.gz"]:
        assert re.search(r"^-\S+ root/root .* %s$" % re.escape(path), listing, re.M), path
    assert "__pycache__" not in listing and "RECORD" not in listing
    # optional: h5py only for halvren-capture's .h5 series
    assert "python3-h5py" in fields["Recommends"] and "h5py" not in fields["Depends"]
    # Byte code made on install, removed on removal, as Debian's own Python packages do.
    tool("dpkg-deb", "-e", deb, str(tmp_path / "control"))
    assert "py3compile -p python3-halvren" in (tmp_path / "control/postinst").read_text()
    assert "py3clean -p python3-halvren" in (tmp_path / "control/prerm").read_text()


def test_python_package_runs_unpacked(packages, tmp_path):
    """The package's tree as dpkg would lay it out, without touching this machine's packages:
    Debian's python3 imports it from its dist-packages, its programs run, its README is beside
    its copyright."""
    root = tmp_path / "root"
    tool("dpkg-deb", "-x", packages["python3-halvren"], str(root))
    where = root / "usr/lib/python3/dist-packages"
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "HALVREN_PYTHON")}
    env["PYTHONPATH"] = str(where)
    code = "import halvren; print(halvren.__file__, halvren.__version__)"
    assert tool(sys.executable, "-c", code, cwd="/", env=env).stdout.split() == [
        str(where / "halvren/__init__.py"), project_version()]
    for name in PYTHON_PROGRAMS:
        assert tool(str(root / "usr/bin" / name), "--help", env=env).stdout.startswith("usage: " + name)
    doc = root / "usr/share/doc/python3-halvren"
    with open(os.path.join(SOURCE, "python", "README.md"), encoding="utf-8") as f:
        assert (doc / "README.md").read_text(encoding="utf-8") == f.read()
    assert (doc / "copyright").is_file()


# dpkg -i and --purge change this machine's packages, and another run may be checking whether the
# package is installed at the same moment: only where the run owns the machine's package state.
DPKG_TESTS = os.environ.get("HALVREN_DPKG_TESTS") == "1"


def test_python_package_installs_and_removes_cleanly(packages):
    """dpkg on this machine: importable once installed, byte-compiled; nothing left once removed."""
    if not DPKG_TESTS:
        pytest.skip("installs a package on this machine: HALVREN_DPKG_TESTS=1 (.ci/run) allows it")
    assert os.geteuid() == 0, "HALVREN_DPKG_TESTS=1: installing a package needs root"
    status = tool("dpkg-query", "-W", "-f=${db:Status-Status}", "python3-halvren", check=False)
    assert status.stdout in ("", "not-installed", "config-files"), (
        "python3-halvren is installed on this machine (%s): not touching it" % status.stdout)
    where = "/usr/lib/python3/dist-packages/halvren"
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "HALVREN_PYTHON")}
    probe = [sys.executable, "-c", "import halvren; print(halvren.__file__)"]
    try:
        installed = tool("dpkg", "-i", packages["python3-halvren"], check=False)
        assert installed.returncode == 0, installed.stderr
        assert tool(*probe, cwd="/", env=env).stdout.strip() == where + "/__init__.py"
        assert os.path.isdir(where + "/__pycache__") and os.path.isdir(where + "/programs/__pycache__")
        assert tool("/usr/bin/halvren-log", "--help", env=env).returncode == 0
    finally:
        tool("dpkg", "--purge", "python3-halvren", check=False)
    assert not os.path.exists(where) and not os.path.exists("/usr/share/doc/python3-halvren")
    assert tool(*probe, cwd="/", env=env, check=False).returncode != 0


def test_lintian_finds_no_errors_and_only_the_accepted_warnings(packages):
    with open(os.path.join(SOURCE, "packaging", "README.md"), encoding="utf-8") as f:
        notes = f.read()
    for deb in packages.values():
        p = tool("lintian", "--no-cfg", deb, check=False)
        tags = re.findall(r"^([EW]): \S+: (\S+)", p.stdout, re.M)
        assert [t for kind, t in tags if kind == "E"] == [], p.stdout
        # Every warning is one the packaging notes accept, with a reason.
        assert [t for kind, t in tags if kind == "W" and "`%s`" % t not in notes] == [], p.stdout


# --- the systemd unit ---

@pytest.fixture
def unit_text(prefix):
    return (prefix / "lib/systemd/system/halvren-scpi@.service").read_text()


def test_unit_verifies_and_scores_ok(prefix, unit_text, tmp_path):
    instance = tmp_path / "halvren-scpi@ttyACM0.service"
    instance.write_text(unit_text)
    env = dict(os.environ, MANPATH=str(prefix / "share/man"))
    v = tool("systemd-analyze", "verify", str(instance), env=env, check=False)
    assert (v.returncode, v.stdout + v.stderr) == (0, "")
    s = tool("systemd-analyze", "security", "--offline=true", str(instance), check=False)
    m = re.search(r"Overall exposure level for \S+: (\d+\.\d+) (\w+)", s.stdout)
    assert m, s.stdout + s.stderr
    score = float(m.group(1))
    assert score < 2.0 and m.group(2) == "OK", s.stdout
    with open(os.path.join(SOURCE, "docs", "install.md"), encoding="utf-8") as f:
        assert "exposure %s OK" % m.group(1) in f.read()


def exec_start(unit, tty, env_file):
    """The unit's ExecStart as systemd runs it for instance `tty` (a kernel name such as ttyACM0
    or pts/7), with the environment file at env_file standing for the unit's EnvironmentFile."""
    instance = tool("systemd-escape", tty).stdout.strip()  # pts/7 is the instance pts-7
    unescaped = tool("systemd-escape", "-u", instance).stdout.strip()
    assert unescaped == tty
    env = {}
    for line in unit.splitlines():
        if line.startswith("Environment="):
            k, v = line[len("Environment="):].split("=", 1)
            env[k] = v
        elif line.startswith("EnvironmentFile="):
            assert line.startswith("EnvironmentFile=-/etc/halvren-scpi/%I.env")
            if os.path.exists(env_file):
                for kv in open(env_file, encoding="utf-8").read().splitlines():
                    if kv and not kv.startswith("#"):
                        k, v = kv.split("=", 1)
                        env[k] = v
    command = re.search(r"^ExecStart=(.*)$", unit, re.M).group(1)
    command = command.replace("%I", unescaped).replace("%i", instance)
    # ${NAME} is one word; the rest is split at blanks.
    return [re.sub(r"\$\{(\w+)\}", lambda m: env[m.group(1)], w) for w in shlex.split(command)]


def test_unit_exec_start_serves_the_simulator(prefix, unit_text, tmp_path, make_sim, make_bridge,
                                              monkeypatch):
    env_file = tmp_path / "instance.env"
    assert exec_start(unit_text, "ttyACM0", env_file)[1:] == [
        "-port", "/dev/ttyACM0", "-listen", "127.0.0.1:5025", "-clients", "1"]
    env_file.write_text("# per-instance settings\nHALVREN_LISTEN=127.0.0.1:0\nHALVREN_CLIENTS=2\n")
    sim = make_sim()
    argv = exec_start(unit_text, sim.device[len("/dev/"):], env_file)
    assert argv[0] == str(prefix / "bin/halvren-scpi")
    monkeypatch.setattr(harness, "SCPI", argv[0])
    bridge = make_bridge(argv=argv[1:])
    both = [bridge.connect(), bridge.connect()]  # HALVREN_CLIENTS=2: served side by side
    try:
        assert [c.query("*IDN?") for c in both] == [IDN, IDN]
    finally:
        for c in both:
            c.close()
    # KillSignal=SIGINT: the bridge's clean stop.
    assert "\nKillSignal=SIGINT\n" in unit_text
    assert bridge.interrupt()[0] == 0

    # A device gone before the bridge opened it: the bridge's own message, for the journal.
    monkeypatch.setattr(harness, "SCPI", argv[0])
    missing = exec_start(unit_text, "ttyHALVRENGONE0", env_file)
    assert run_bridge(*missing[1:]) == (
        1, "", "halvren-scpi: open /dev/ttyHALVRENGONE0: No such file or directory\n")



def syscall_set(names):
    """System call names, with systemd's @groups expanded."""
    out = set()
    for name in names:
        if not name.startswith("@"):
            out.add(name)
            continue
        listing = tool("systemd-analyze", "syscall-filter", name).stdout.splitlines()[1:]
        out |= syscall_set(l.strip() for l in listing if l.strip() and not l.strip().startswith("#"))
    return out


def test_unit_syscall_filter_allows_what_the_bridge_calls(prefix, unit_text, tmp_path, make_sim,
                                                          make_bridge, monkeypatch):
    with open(os.path.join(BUILD, "CMakeCache.txt"), encoding="utf-8") as f:
        if re.search(r"^HALVREN_SANITIZE:STRING=.+$", f.read(), re.M):
            pytest.skip("sanitizer run-times make system calls of their own")
    if tool("strace", "-o", os.devnull, "true", check=False).returncode != 0:
        pytest.skip("not allowed to trace here")
    allowed, denied = set(), set()
    for line in unit_text.splitlines():
        if line.startswith("SystemCallFilter="):
            value = line[len("SystemCallFilter="):]
            if value.startswith("~"):
                denied |= syscall_set(value[1:].split())
            else:
                allowed |= syscall_set(value.split())
    log = tmp_path / "trace"
    monkeypatch.setattr(harness, "SCPI", shutil.which("strace") or "strace")
    bridge = make_bridge(argv=["-f", "-qq", "-o", str(log), str(prefix / "bin/halvren-scpi"),
                               "-port", make_sim(mode="scope").device, "-listen", "127.0.0.1:0"])
    c = bridge.connect()
    try:
        assert c.query("*IDN?") == IDN
        c.send("STOP")
        assert len(c.query_block("WAV:FRAM?")) > 0
    finally:
        c.close()
    # SIGINT to the bridge itself: strace, its parent, passes on its exit status.
    with open("/proc/%d/task/%d/children" % (bridge.proc.pid, bridge.proc.pid)) as f:
        os.kill(int(f.read().split()[0]), signal.SIGINT)
    assert bridge.proc.wait(harness.STOP_TIMEOUT) == 0
    called = set(re.findall(r"^\d+\s+(\w+)\(", log.read_text(), re.M))
    assert {"flock", "ioctl", "accept4"} & called  # the trace is the bridge's
    assert sorted(called - (allowed - denied)) == []
