#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""What a Python bench's waits cost, against the simulator of a build tree.

usage: bench/python_benches.py BUILD [--suite N]     (BUILD: build/host, say)

1. Bounded start-ups: how long Link("/dev/null", timeout=1), Link(dev,
   timeout=2) against a silent DTU and asyncio.wait_for(zeldtu.aio.open(dev),
   2) take to raise, and how long a new Link then takes on a prompt DTU.
2. A module of ten tests: sharing one start-up (dtu_link) against each
   test starting its own (dtu and a Link); the time beyond the start-up.
3. With --suite N: python/tests run one at a time, and with pytest-xdist's
   -n N.
"""
import asyncio
import os
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
python_dir = os.path.join(here, "..", "python")
sys.path.insert(0, python_dir)

import zeldtu  # noqa: E402
import zeldtu.aio  # noqa: E402
from zeldtu import testing  # noqa: E402


def timed_raise(fn):
    began = time.monotonic()
    try:
        fn()
    except Exception as e:  # the figure is how long it took to say so
        return time.monotonic() - began, type(e).__name__
    raise SystemExit("expected %r to raise" % fn)


def bounded_start_ups():
    took, what = timed_raise(lambda: zeldtu.Link("/dev/null", timeout=1))
    print("Link('/dev/null', timeout=1): %s after %.3f s" % (what, took))
    with testing.Dtu(quiet=True) as d:
        d.probes(False)
        took, what = timed_raise(lambda: zeldtu.Link(d.device, timeout=2))
        print("Link(dev, timeout=2), a silent DTU: %s after %.3f s" % (what, took))
        took, what = timed_raise(lambda: asyncio.run(asyncio.wait_for(zeldtu.aio.open(d.device), 2)))
        print("wait_for(aio.open(dev), 2), a silent DTU: %s after %.3f s" % (what, took))
        d.probes(True)
        began = time.monotonic()
        with zeldtu.Link(d.device, timeout=30):
            print("then Link(dev) on the same DTU, answering: up after %.3f s" % (time.monotonic() - began))


SHARED = '''
import pytest

@pytest.mark.parametrize("n", range(10))
def test_round_trip(dtu_link, n):
    dtu_link.link.send(b"message %d" % n)
    assert dtu_link.link.receive_exactly(9) == b"message %d" % n
'''

OWN = '''
import pytest, zeldtu

@pytest.mark.parametrize("n", range(10))
def test_round_trip(dtu, n):
    with zeldtu.Link(dtu().device) as link:
        link.send(b"message %d" % n)
        assert link.receive_exactly(9) == b"message %d" % n
'''


def pytest_wall(args, cwd=None):
    env = dict(os.environ, PYTHONPATH=python_dir)
    began = time.monotonic()
    result = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider"] + args, env=env,
                            cwd=cwd, capture_output=True, text=True)
    took = time.monotonic() - began
    if result.returncode != 0:
        raise SystemExit("pytest failed:\n" + result.stdout[-4000:])
    return took


def start_up_seconds():
    with testing.Dtu(quiet=True) as d:
        began = time.monotonic()
        with zeldtu.Link(d.device):
            return time.monotonic() - began


def ten_tests(build):
    start_up = start_up_seconds()
    with tempfile.TemporaryDirectory() as tmp:
        for name, text in (("test_shared.py", SHARED), ("test_own.py", OWN)):
            with open(os.path.join(tmp, name), "w") as f:
                f.write(text)
        for name, what in (("test_shared.py", "sharing one start-up (dtu_link)"),
                           ("test_own.py", "a start-up each")):
            took = pytest_wall(["-p", "zeldtu.pytest_plugin", "--zeldtu-build", build, name], cwd=tmp)
            print("ten tests, %s: %.2f s, %.2f s beyond one start-up (%.2f s)" % (what, took, took - start_up,
                                                                                  start_up))


def suite(build, workers):
    tests = os.path.join(python_dir, "tests")
    alone = pytest_wall([tests, "--zeldtu-build", build, "-p", "no:xdist"])
    side = pytest_wall([tests, "--zeldtu-build", build, "-n", str(workers)])
    print("python/tests: %.1f s one at a time, %.1f s with -n %d (%d cores)" % (alone, side, workers,
                                                                              os.cpu_count() or 0))


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    build = os.path.abspath(sys.argv[1])
    os.environ["ZELDTU_LIBRARY"] = os.path.join(build, "src", "libzeldtu.so.1")
    os.environ["ZELDTU_SIM"] = os.path.join(build, "tools", "zeldtu-sim")
    os.environ["ZELDTU_SPY"] = os.path.join(build, "tools", "zeldtu-spy")
    bounded_start_ups()
    ten_tests(build)
    if "--suite" in sys.argv:
        suite(build, int(sys.argv[sys.argv.index("--suite") + 1]))


if __name__ == "__main__":
    main()
