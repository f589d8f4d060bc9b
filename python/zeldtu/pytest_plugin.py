# SPDX-License-Identifier: MIT
"""pytest fixtures for benches with a simulated DTU, or a real one.

    def test_echo(dtu_link):
        dtu_link.link.send(b"hi")
        assert dtu_link.link.receive_exactly(2) == b"hi"

    def test_noise(dtu):
        d = dtu(noise=True)
        with zeldtu.Link(d.device) as link:
            ...

Fixtures: ``dtu_link`` (a zeldtu.testing.LinkBench: a DTU with a link
started once for the module, or the session with --zeldtu-link-scope
session, and reset at each test's start), ``dtu`` (a factory of
zeldtu.testing.Dtu: dtu(noise=True, empty=12)), ``dtu_replay`` (a factory:
dtu_replay(capture)) and ``dtu_tap`` (a factory: dtu_tap(d) taps the line of
a Dtu).  What they started is stopped and reaped at the end of the test (of
the module, for dtu_link), and on SIGTERM and SIGHUP; a process that exited
before fails the test with its standard error, and a failing test's report
has the standard error, events and timeline of each.

--zeldtu-build DIR takes the library and the tools from a build tree.
--zeldtu-device PATH makes dtu_link use that device (a real DTU) and skips,
with the reason, the tests that need the simulator's control: those that
use ``dtu`` or ``dtu_link.dtu``, or are marked ``zeldtu_sim``.
"""
from __future__ import annotations

import json
import os
import signal
from typing import Any, Callable, Dict, Iterator, List, Optional, Tuple

import pytest

from . import testing

_benches = pytest.StashKey[List[Tuple[Any, int]]]()
# A report's section holds at most this much of a process's output.
_TAIL = 20000
_TOOLS = (("ZELDTU_LIBRARY", ("src", "libzeldtu.so.1")), ("ZELDTU_SIM", ("tools", "zeldtu-sim")),
          ("ZELDTU_SPY", ("tools", "zeldtu-spy")))
# The events a failing test's report lists whole.
_SAID = ("fault", "error", "unplug", "replug")
_NEEDS_SIM = "needs the simulator's control; --zeldtu-device %s is a real DTU"


def pytest_addoption(parser: pytest.Parser) -> None:
    """The plugin's options, in a group of their own."""
    group = parser.getgroup("zeldtu")
    group.addoption("--zeldtu-build", metavar="DIR",
                    help="a libzeldtu build tree: its src/libzeldtu.so.1, tools/zeldtu-sim and tools/zeldtu-spy "
                         "are used (sets ZELDTU_LIBRARY, ZELDTU_SIM, ZELDTU_SPY)")
    group.addoption("--zeldtu-device", metavar="PATH",
                    help="a DTU's serial device: dtu_link starts up on it instead of a simulated DTU, and the "
                         "tests that need the simulator's control are skipped")
    group.addoption("--zeldtu-link-scope", choices=("module", "session"), default="module",
                    help="how widely dtu_link's start-up is shared (default: module)")
    group.addoption("--zeldtu-timeout", metavar="SECONDS", type=float, default=30.0,
                    help="dtu_link's start-up time limit (default: 30)")


def pytest_configure(config: pytest.Config) -> None:
    """The marker, the build tree (checked once, here), the signal handlers."""
    config.addinivalue_line("markers", "zeldtu_sim: the test needs the simulator's control (skipped with "
                                       "--zeldtu-device)")
    build = config.getoption("--zeldtu-build", None)
    if build:
        build = os.path.abspath(build)
        for env, parts in _TOOLS:
            path = os.path.join(build, *parts)
            if not os.path.exists(path):
                raise pytest.UsageError("--zeldtu-build %s: no %s there (is it a built libzeldtu tree?)"
                                        % (build, os.path.join(*parts)))
            os.environ[env] = path
    _reap_on_signals(config)


def _reap_on_signals(config: pytest.Config) -> None:
    """On SIGTERM and SIGHUP (a CI job's time limit, a closed terminal) the
    benches' processes are stopped and reaped before the signal takes its
    course.  Only where the signal's handling is the default: a runner that
    handles it itself keeps it."""
    if not hasattr(signal, "pthread_sigmask"):
        return
    saved: Dict[int, Any] = {}

    def reap(signum: int, frame: Any) -> None:
        testing.stop_all(timeout=1.0)
        signal.signal(signum, saved.get(signum, signal.SIG_DFL))
        os.kill(os.getpid(), signum)

    for sig in (signal.SIGTERM, signal.SIGHUP):
        try:
            if signal.getsignal(sig) == signal.SIG_DFL:
                saved[sig] = signal.signal(sig, reap)
        except ValueError:
            return  # not the main thread: nothing installed

    def restore() -> None:
        for sig, old in saved.items():
            if signal.getsignal(sig) is reap:
                signal.signal(sig, old)

    config.add_cleanup(restore)


def _device(config: pytest.Config) -> Optional[str]:
    return config.getoption("--zeldtu-device", None)


def pytest_runtest_setup(item: pytest.Item) -> None:
    """Skips a test marked zeldtu_sim when the DTU is a real one."""
    device = _device(item.config)
    if device and item.get_closest_marker("zeldtu_sim") is not None:
        pytest.skip(_NEEDS_SIM % device)


def _track(request: pytest.FixtureRequest, bench: Any, since: int = 0) -> Any:
    request.node.stash.setdefault(_benches, []).append((bench, since))
    return bench


def _close_all(benches: List[Any]) -> None:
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


def _factory(request: pytest.FixtureRequest, tmp_path: Any, make: Callable[..., Any]) -> Tuple[Callable[..., Any], List[Any]]:
    made: List[Any] = []

    def start(*args: Any, **kwargs: Any) -> Any:
        b = make(*args, workdir=tmp_path, **kwargs)
        made.append(_track(request, b))
        return b

    return start, made


@pytest.fixture
def dtu(request: pytest.FixtureRequest, tmp_path: Any) -> Iterator[Callable[..., testing.Dtu]]:
    """A factory of simulated DTUs: dtu(noise=True, empty=12)."""
    device = _device(request.config)
    if device:
        pytest.skip(_NEEDS_SIM % device)
    start, made = _factory(request, tmp_path, testing.Dtu)
    yield start
    _close_all(made)


@pytest.fixture
def dtu_replay(request: pytest.FixtureRequest, tmp_path: Any) -> Iterator[Callable[..., testing.Replay]]:
    """A factory of replays: dtu_replay(capture, then_echo=False)."""
    start, made = _factory(request, tmp_path, testing.Replay)
    yield start
    _close_all(made)


@pytest.fixture
def dtu_tap(request: pytest.FixtureRequest, tmp_path: Any, dtu: Any) -> Iterator[Callable[..., testing.Tap]]:
    """A factory of taps: dtu_tap(d) for a Dtu d (or a device path); stopped
    before the DTUs."""
    start, made = _factory(request, tmp_path, testing.Tap)
    yield start
    _close_all(made)


def _link_scope(fixture_name: str, config: pytest.Config) -> Any:
    return config.getoption("--zeldtu-link-scope", "module")


@pytest.fixture(scope=_link_scope)
def _dtu_link_shared(request: pytest.FixtureRequest, tmp_path_factory: pytest.TempPathFactory) -> Iterator[testing.LinkBench]:
    device = _device(request.config)

    def no_simulator() -> None:
        pytest.skip(_NEEDS_SIM % device)

    bench = testing.LinkBench(device, workdir=str(tmp_path_factory.mktemp("dtu_link")),
                              timeout=request.config.getoption("--zeldtu-timeout"), no_simulator=no_simulator)
    yield bench
    bench.close()


@pytest.fixture
def dtu_link(request: pytest.FixtureRequest, _dtu_link_shared: testing.LinkBench) -> Iterator[testing.LinkBench]:
    """A DTU with a link started up on it, shared by the module's tests (or
    the session's); each test gets it reset (testing.LinkBench.reset():
    the simulator's faults off, nothing waiting on the link).  With
    --zeldtu-device, the real DTU on that device; dtu_link.dtu then skips
    the test."""
    bench = _dtu_link_shared
    bench.reset()
    if bench.simulated:
        _track(request, bench.dtu, len(bench.dtu.events))
    yield bench
    if bench.simulated:
        bench.dtu.check()  # one that exited fails the test it exited in


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item: pytest.Item, call: pytest.CallInfo[None]) -> Iterator[Any]:
    """A failing test's report gets each bench's standard error, events and timeline."""
    outcome: Any = yield
    report = outcome.get_result()
    if not report.failed:
        return
    for b, since in item.stash.get(_benches, []):
        p = b.process
        report.sections.append(("%s pid %d: standard error" % (p.name, p.pid), p.stderr_text(_TAIL)))
        if hasattr(b, "events_text"):
            # The faults the simulator said, whole: a stall or a broken frame
            # early on is what a tail of the events would leave out.
            said = [json.dumps(e) for e in b.events[since:] if e.get("event") in _SAID]
            if said:
                report.sections.append(("%s pid %d: faults, errors, unplugs" % (p.name, p.pid),
                                        "\n".join(said[-200:])))
            title = "%s pid %d: events%s" % (p.name, p.pid, " since the test began" if since else "")
            report.sections.append((title, b.events_text(since)[-_TAIL:]))
        if isinstance(b, testing.Tap):
            report.sections.append(("%s pid %d: timeline" % (p.name, p.pid), b.timeline_text()[-_TAIL:]))
