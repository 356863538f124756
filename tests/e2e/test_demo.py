"""scripts/demo as a user runs it: ready on the simulator, and Ctrl-C (SIGINT to the terminal's
process group) stops the bridge and the simulator and exits 0. And scripts/deps, which it runs
first, against stand-ins for dpkg-query and apt-get."""

import os
import signal
import subprocess
import time

import pytest

from harness import READY, SCPI, SIM, SOURCE, STOP_TIMEOUT, Client, _LineReader, wait_until


@pytest.mark.parametrize("paced", [False, True])
def test_demo_stops_both_on_ctrl_c(paced):
    argv = [os.path.join(SOURCE, "scripts", "demo")] + (["--paced"] if paced else [])
    env = dict(os.environ, HALVREN_SCPI=SCPI, HALVREN_SIM=SIM)
    # A session of its own stands for the terminal: Ctrl-C signals the whole group.
    p = subprocess.Popen(argv + ["-listen", "127.0.0.1:0"], env=env, stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
    try:
        out = _LineReader(p.stdout)
        ready = None
        while ready is None:
            line = out.line()
            assert line is not None, p.stderr.read().decode()
            ready = READY.match(line)
        c = Client(ready.group(1), int(ready.group(2)))
        assert c.query("*IDN?") == "Halvren,HM-200,,1.0.3"
        c.close()
        os.killpg(p.pid, signal.SIGINT)
        assert p.wait(STOP_TIMEOUT) == 0
        err = p.stderr.read().decode()
        assert "unbound variable" not in err
        assert ("(-baud 115200)" in err) == paced
        # Nothing of the group is left running.
        assert wait_until(lambda: not _group_alive(p.pid))
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait(STOP_TIMEOUT)


def _group_alive(pgid):
    try:
        os.killpg(pgid, 0)
        return True
    except ProcessLookupError:
        return False


# --- scripts/deps ---

# dpkg-query answers "<eflag> <status>" from the table (packages not in it are installed, "-" is a
# package dpkg does not know); apt-get logs its arguments, and its update fails on the lists lock
# as often as the lock file says.
FAKE_DPKG_QUERY = """#!/bin/sh
for p; do :; done
line=$(grep "^$p " "$FAKE/status") || { echo "ok installed"; exit 0; }
state=${line#* }
[ "$state" = "-" ] && { echo "dpkg-query: no packages found matching $p" >&2; exit 1; }
echo "$state"
"""
FAKE_APT_GET = """#!/bin/sh
echo "$*" >> "$FAKE/apt.log"
case " $* " in *" update "*)
  n=$(cat "$FAKE/locked" 2>/dev/null || echo 0)
  if [ "$n" -gt 0 ]; then
    echo $((n - 1)) > "$FAKE/locked"
    echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 1 (apt-get)" >&2
    exit 100
  fi
  [ -e "$FAKE/offline" ] && { echo "E: Failed to fetch" >&2; exit 100; }
esac
exit 0
"""


def run_deps(tmp_path, status, locked=0, offline=False):
    """scripts/deps with dpkg-query saying `status` ({package: "eflag status" or "-"}); its exit
    status, standard error and the apt-get command lines."""
    bin_ = tmp_path / "bin"
    bin_.mkdir()
    for name, text in [("dpkg-query", FAKE_DPKG_QUERY), ("apt-get", FAKE_APT_GET),
                       ("sudo", '#!/bin/sh\nexec "$@"\n')]:
        (bin_ / name).write_text(text)
        (bin_ / name).chmod(0o755)
    (tmp_path / "status").write_text("".join("%s %s\n" % kv for kv in status.items()))
    (tmp_path / "locked").write_text(str(locked))
    if offline:
        (tmp_path / "offline").write_text("")
    env = dict(os.environ, PATH="%s:/usr/bin:/bin" % bin_, FAKE=str(tmp_path))
    env.pop("HALVREN_APT_WAIT", None)
    p = subprocess.run([os.path.join(SOURCE, "scripts", "deps")], env=env, capture_output=True,
                       text=True, timeout=60)
    log = tmp_path / "apt.log"
    return p.returncode, p.stderr, log.read_text().splitlines() if log.exists() else []


def test_deps_counts_a_package_with_pending_triggers_as_installed(tmp_path):
    """Unpacked and configured, its triggers left to another dpkg run (or held back from
    upgrades): its files are in place, nothing to install."""
    assert run_deps(tmp_path, {"cmake": "ok triggers-pending", "g++": "ok triggers-awaited",
                               "python3-numpy": "ok installed"}) == (0, "", [])


def test_deps_installs_what_is_not_configured_and_waits_for_the_dpkg_lock(tmp_path):
    status = {"cmake": "ok half-configured", "socat": "ok unpacked", "lintian": "-",
              "strace": "reinstreq installed", "xauth": "ok config-files"}
    rc, err, calls = run_deps(tmp_path, status)
    assert rc == 0, err
    assert len(calls) == 2 and calls[0].endswith("update")
    install = calls[1].split()
    assert "-o" in install and "DPkg::Lock::Timeout=600" in install
    assert install[install.index("install") + 1:] == ["cmake", "xauth", "socat", "strace", "lintian"]


def test_deps_tries_the_update_again_while_another_apt_run_holds_the_lists(tmp_path):
    started = time.monotonic()
    rc, err, calls = run_deps(tmp_path, {"cmake": "-"}, locked=1)
    assert rc == 0, err
    assert "waiting for another apt run to finish" in err
    assert [c.split()[-1] for c in calls] == ["update", "update", "cmake"]
    assert time.monotonic() - started >= 4


def test_deps_fails_at_once_when_the_update_fails_otherwise(tmp_path):
    rc, err, calls = run_deps(tmp_path, {"cmake": "-"}, offline=True)
    assert rc == 1 and "E: Failed to fetch" in err
    assert [c.split()[-1] for c in calls] == ["update"]
