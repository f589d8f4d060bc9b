# SPDX-License-Identifier: MIT
"""zeldtu.testing and its pytest fixtures."""
import os
import signal
import subprocess
import sys
import time

import pytest

import zeldtu
from zeldtu import testing


def exchange(device, messages):
    """Starts up on device, sends each message and takes what comes back."""
    got = []
    with zeldtu.Link(device) as link:
        for m in messages:
            link.send(m)
            back = bytearray()
            while len(back) < len(m):
                chunk = link.receive(timeout=5)
                assert chunk, "nothing came back for %r; so far %r" % (m, bytes(back))
                back += chunk
            got.append(bytes(back))
    return got


def test_a_capture_made_by_the_tap_replays_the_same_bytes(dtu, dtu_tap, dtu_replay):
    messages = [b"hello", bytes(range(256)) * 3, b"\x55\xff\xaa in the data"]
    tap = dtu_tap(dtu())
    first = exchange(tap.path, messages)
    assert first == messages
    assert tap.stop() == 0
    said = [(e["dir"], e["name"]) for e in tap.events("frame")]
    assert ("app>dtu", "config") in said and said.count(("dtu>app", "data")) == 6  # 768 bytes in three frames
    assert tap.events("config")[0]["baud"] == 115200
    assert tap.events("stop")[0]["faults"] == {}
    assert exchange(dtu_replay(tap.capture).device, messages) == first


def test_a_tool_that_cannot_start_fails_with_its_standard_error(tmp_path):
    with pytest.raises(testing.ProcessFailed) as e:
        testing.Dtu(workdir=tmp_path, empty="many")
    assert "exited with status 2" in str(e.value) and "--empty takes a count" in str(e.value)
    assert testing.running() == []


def test_options_as_keywords():
    assert testing._option_args({"noise": True, "empty": 12, "echo": False, "split": False, "silent": None,
                                 "then_echo": True}) == ["--noise", "--empty", "12", "--no-echo", "--then-echo"]


BENCH_TESTS = '''
import os, signal, time

def test_dies_early(dtu):
    d = dtu()
    os.kill(d.process.pid, signal.SIGTERM)
    d.process._popen.wait()

def test_fails(dtu, dtu_tap):
    t = dtu_tap(dtu(quiet=True, answer=0x51))
    assert False, "the test's own failure"

def test_passes(dtu):
    dtu()
'''


def test_fixtures_stop_everything_and_report_what_went_wrong(pytester):
    pytester.makepyfile(BENCH_TESTS)
    result = pytester.runpytest("-p", "zeldtu.pytest_plugin", "-p", "no:cacheprovider")
    result.assert_outcomes(passed=2, failed=1, errors=1)
    out = result.stdout.str()
    # The process that exited early fails its test at teardown, with its
    # exit and standard error.
    assert "ERROR at teardown of test_dies_early" in out
    assert "zeldtu-sim (pid" in out and "exited with status 0" in out
    # A failing test's report carries each process's output.
    assert "zeldtu-sim pid" in out and "zeldtu-spy pid" in out and ": timeline" in out
    assert testing.running() == []


def package_path():
    """PYTHONPATH for a child pytest that is to find this package."""
    package = os.path.dirname(os.path.dirname(zeldtu.__file__))
    return os.pathsep.join(filter(None, [package, os.environ.get("PYTHONPATH")]))


HELD_BENCH = '''
import os, time

def test_held(dtu, dtu_tap):
    d = dtu()
    tap = dtu_tap(d)
    with open(os.environ["ZELDTU_PIDS"], "w") as f:
        f.write("%d %d\\n" % (d.process.pid, tap.process.pid))
    time.sleep(120)
'''


def gone(pid):
    """Whether the process has ended (a zombie that nobody reaps has)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP, signal.SIGKILL], ids=["TERM", "HUP", "KILL"])
def test_a_run_killed_leaves_no_simulator_or_tap(pytester, tmp_path, sig):
    pytester.makepyfile(HELD_BENCH)
    pids_file = tmp_path / "pids"
    env = dict(os.environ, ZELDTU_PIDS=str(pids_file), PYTHONPATH=package_path())
    # The run takes the signals' default handling whatever this one inherited
    # (under nohup SIGHUP comes ignored, and then the plugin rightly leaves it so).
    run = subprocess.Popen(["env", "--default-signal=TERM,HUP", sys.executable, "-m", "pytest", "-q", "-p",
                            "zeldtu.pytest_plugin", "-p", "no:cacheprovider", str(pytester.path)], env=env, cwd=pytester.path,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    pids = []
    try:
        deadline = time.monotonic() + 60
        while not pids_file.exists() or not pids_file.read_text().endswith("\n"):
            assert run.poll() is None, run.stdout.read().decode()
            assert time.monotonic() < deadline, "the bench did not start its tools within 60 s"
            time.sleep(0.05)
        pids = [int(p) for p in pids_file.read_text().split()]
        run.send_signal(sig)
        run.wait(30)
        # Once the run has ended, its tools end within 2 s.
        ended = time.monotonic()
        while not all(gone(p) for p in pids) and time.monotonic() < ended + 2:
            time.sleep(0.02)
        assert [p for p in pids if not gone(p)] == [], "left running after the run ended by signal %d" % sig
        assert run.returncode == -sig
    finally:
        if run.poll() is None:
            run.kill()
            run.wait()
        for p in pids:  # whatever the outcome, nothing of this test outlives it
            if not gone(p):
                os.kill(p, signal.SIGKILL)


DEVICE_BENCH = '''
import pytest

def test_round_trip(dtu_link):
    dtu_link.link.send(b"ping")
    assert dtu_link.link.receive_exactly(4) == b"ping"

def test_expect(dtu_link):
    dtu_link.link.send(b"T=21C\\\\n")
    assert dtu_link.link.expect_data(b"\\\\n").string.startswith(b"T=21C")

def test_drives_the_simulator(dtu_link):
    dtu_link.dtu.fault("noise")

@pytest.mark.zeldtu_sim
def test_marked(dtu_link):
    pass

def test_factory(dtu):
    dtu()
'''


def test_the_same_bench_on_a_device_skips_what_needs_the_simulator(pytester, dtu):
    # A simulator started by hand stands in for a real DTU.
    d = dtu()
    pytester.makepyfile(DEVICE_BENCH)
    result = pytester.runpytest("-p", "zeldtu.pytest_plugin", "-p", "no:cacheprovider", "-rs",
                                "--zeldtu-device", d.device)
    result.assert_outcomes(passed=2, skipped=3)
    result.stdout.fnmatch_lines(["*needs the simulator's control; --zeldtu-device %s is a real DTU*" % d.device])
    # One start-up for the module, on that device.
    assert sum(1 for e in d.events if e["event"] == "config") == 1


def test_a_wrong_build_tree_fails_once_at_the_start(pytester, tmp_path, monkeypatch):
    monkeypatch.setenv("PYTHONPATH", package_path())
    pytester.makepyfile(DEVICE_BENCH)
    result = pytester.runpytest_subprocess("-p", "zeldtu.pytest_plugin", "--zeldtu-build", str(tmp_path))
    assert result.ret == pytest.ExitCode.USAGE_ERROR
    result.stderr.fnmatch_lines(["*--zeldtu-build %s: no src/libzeldtu.so.1 there*" % tmp_path])


SHARING_BENCH = '''
import zeldtu

def test_shared(dtu_link):
    dtu_link.dtu.fault("echo", on=False)
    dtu_link.link.send(b"unheard")

def test_own_link(dtu):
    with zeldtu.Link(dtu().device) as link:
        link.send(b"own")
        assert link.receive_exactly(3) == b"own"

def test_shared_again(dtu_link):
    # Started up again after it gave way, and reset: the echo is back on.
    assert dtu_link.restarts == 1
    dtu_link.link.send(b"echoed")
    assert dtu_link.link.receive_exactly(6) == b"echoed"
'''


def test_the_shared_link_gives_way_to_a_tests_own_and_comes_back_reset(pytester):
    pytester.makepyfile(SHARING_BENCH)
    pytester.runpytest("-p", "zeldtu.pytest_plugin", "-p", "no:cacheprovider").assert_outcomes(passed=3)
