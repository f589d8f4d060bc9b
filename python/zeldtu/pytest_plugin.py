# SPDX-License-Identifier: MIT
"""pytest fixtures for benches with a simulated DTU.

    def test_echo(dtu):
        d = dtu(noise=True)
        with zeldtu.Link(d.device) as link:
            link.send(b"hi")
            assert link.receive(timeout=2) == b"hi"

Fixtures: ``dtu`` (a factory of zeldtu.testing.Dtu: dtu(noise=True,
empty=12)), ``dtu_replay`` (a factory: dtu_replay(capture)) and ``dtu_tap``
(a factory: dtu_tap(d) taps the line of a Dtu).  What they started is
stopped and reaped at the end of the test; a process that exited before
fails the test with its standard error, and a failing test's report has the
standard error (and the tap's timeline) of each.  --zeldtu-build DIR takes
the library and the tools from a build tree.
"""
import os

import pytest

from . import testing

_benches = pytest.StashKey[list]()
# A report's section holds at most this much of a process's output.
_TAIL = 20000


def pytest_addoption(parser):
    group = parser.getgroup("zeldtu")
    group.addoption("--zeldtu-build", metavar="DIR",
                    help="a libzeldtu build tree: its src/libzeldtu.so.1, tools/zeldtu-sim and tools/zeldtu-spy "
                         "are used (sets ZELDTU_LIBRARY, ZELDTU_SIM, ZELDTU_SPY)")


def pytest_configure(config):
    build = config.getoption("--zeldtu-build", None)
    if build:
        build = os.path.abspath(build)
        os.environ["ZELDTU_LIBRARY"] = os.path.join(build, "src", "libzeldtu.so.1")
        os.environ["ZELDTU_SIM"] = os.path.join(build, "tools", "zeldtu-sim")
        os.environ["ZELDTU_SPY"] = os.path.join(build, "tools", "zeldtu-spy")


def _track(request, bench):
    request.node.stash.setdefault(_benches, []).append(bench)
    return bench


def _close_all(benches):
    """Stops every one, the last started first (a tap before the DTU it
    taps), and then fails with what exited early."""
    failures = []
    for b in reversed(benches):
        try:
            b.close()
        except testing.ProcessFailed as e:
            failures.append(str(e))
    if failures:
        pytest.fail("\n\n".join(failures), pytrace=False)


def _factory(request, tmp_path, make):
    made = []

    def start(*args, **kwargs):
        b = make(*args, workdir=tmp_path, **kwargs)
        made.append(_track(request, b))
        return b

    return start, made


@pytest.fixture
def dtu(request, tmp_path):
    """A factory of simulated DTUs: dtu(noise=True, empty=12)."""
    start, made = _factory(request, tmp_path, testing.Dtu)
    yield start
    _close_all(made)


@pytest.fixture
def dtu_replay(request, tmp_path):
    """A factory of replays: dtu_replay(capture, then_echo=False)."""
    start, made = _factory(request, tmp_path, testing.Replay)
    yield start
    _close_all(made)


@pytest.fixture
def dtu_tap(request, tmp_path, dtu):
    """A factory of taps: dtu_tap(d) for a Dtu d (or a device path); stopped
    before the DTUs."""
    start, made = _factory(request, tmp_path, testing.Tap)
    yield start
    _close_all(made)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if not report.failed:
        return
    for b in item.stash.get(_benches, []):
        p = b.process
        report.sections.append(("%s pid %d: standard error" % (p.name, p.pid), p.stderr_text(_TAIL)))
        if isinstance(b, testing.Dtu):
            report.sections.append(("%s pid %d: events" % (p.name, p.pid), b.events_text()[-_TAIL:]))
        if isinstance(b, testing.Tap):
            report.sections.append(("%s pid %d: timeline" % (p.name, p.pid), b.timeline_text()[-_TAIL:]))
