# SPDX-License-Identifier: MIT
"""zeldtu.testing and its pytest fixtures."""
import signal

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
    said = [(e["dir"], e["what"].split(" ")[0]) for e in tap.timeline()]
    assert ("app>dtu", "config:") in said and said.count(("dtu>app", "data")) == 6  # 768 bytes in three frames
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
