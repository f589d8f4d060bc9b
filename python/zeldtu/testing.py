# SPDX-License-Identifier: MIT
"""Test benches: a simulated DTU, the replay of a capture and a tap on a
line, each a process of the build's tools that is stopped and reaped when
the bench is done with it.

    with Dtu(noise=True) as dtu, zeldtu.Link(dtu.device) as link:
        link.send(b"hello")
        assert link.receive(timeout=2) == b"hello"

The tools are found by the path given, else $ZELDTU_SIM and $ZELDTU_SPY,
else on PATH.  A process that exits before it is stopped fails the bench
with its standard error (ProcessFailed); the pytest plugin
(zeldtu.pytest_plugin) gives the same as fixtures.
"""
from __future__ import annotations

import atexit
import itertools
import json
import os
import queue
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
from typing import Any, Callable, Dict, Iterable, List, Optional, Sequence, Tuple, Union

from . import _checks

__all__ = ["Dtu", "Replay", "Tap", "LinkBench", "Process", "ProcessFailed", "ExpectTimeout", "CommandRefused", "find_tool",
           "running", "stop_all"]

_running: "set[Process]" = set()
_running_lock = threading.Lock()
_serial = itertools.count(1)


class ProcessFailed(AssertionError):
    """A tool of the bench that could not start, or exited before it was
    stopped; the message has its exit status and standard error."""


class ExpectTimeout(AssertionError):
    """Dtu.expect() saw no such event in time; the message has the events
    it looked at."""


class CommandRefused(ValueError):
    """The simulator refused a command (its error event): ``command`` is the
    command's name, ``reason`` the simulator's, ``line`` what was sent and
    ``event`` the error event itself."""

    def __init__(self, event: Dict[str, Any], command: Optional[str]) -> None:
        self.event = event
        self.line = event.get("line", "")
        self.command = event.get("command") or command
        self.reason = event.get("reason", "")
        what = "the command %r" % self.command if self.command else "the line"
        super().__init__("zeldtu-sim refused %s: %s (the line: %s)" % (what, self.reason, self.line[:400]))


def find_tool(name: str, given: Optional[str] = None) -> str:
    """The path of a tool: given, else $ZELDTU_SIM / $ZELDTU_SPY, else PATH."""
    env = "ZELDTU_" + name.split("-")[-1].upper()
    tried = []
    for where, how in ((given, "the path given"), (os.environ.get(env), env)):
        if where:
            if os.access(where, os.X_OK):
                return where
            tried.append("%s %s: not an executable" % (how, where))
    found = shutil.which(name)
    if found:
        return found
    tried.append("%s not on PATH" % name)
    raise FileNotFoundError("%s not found; tried: %s" % (name, "; ".join(tried)))


def running() -> List["Process"]:
    """The processes the benches started that are not yet reaped."""
    with _running_lock:
        return sorted(_running, key=lambda p: p.serial)


class _Spawner(threading.Thread):
    """The one thread that starts the tools.  They are started with
    --die-with-parent, and the kernel tells a child of its parent's death
    when the thread that forked it ends: a thread that lives as long as the
    process makes that the process's death, whichever thread asked."""

    def __init__(self) -> None:
        super().__init__(name="zeldtu spawner", daemon=True)
        self._jobs: "queue.Queue[Tuple[Callable[[], Any], queue.Queue]]" = queue.Queue()
        self.start()

    def run(self) -> None:
        while True:
            fn, answer = self._jobs.get()
            try:
                answer.put((True, fn()))
            except BaseException as e:  # handed to the caller
                answer.put((False, e))

    def call(self, fn: Callable[[], Any]) -> Any:
        answer: queue.Queue = queue.Queue()
        self._jobs.put((fn, answer))
        ok, value = answer.get()
        if not ok:
            raise value
        return value


_spawner: Optional[_Spawner] = None
_spawner_lock = threading.Lock()


def _spawn(fn: Callable[[], Any]) -> Any:
    global _spawner
    with _spawner_lock:
        if _spawner is None or not _spawner.is_alive():
            _spawner = _Spawner()
    return _spawner.call(fn)


class Process:
    """One tool run for a bench, its output going to files in workdir.  It
    is started with --die-with-parent: it ends when this process dies,
    however it dies."""

    def __init__(self, argv: Sequence[Any], workdir: str, pass_fds: Sequence[int] = ()) -> None:
        self.serial = next(_serial)
        self.argv = [str(a) for a in argv]
        self.argv.insert(1, "--die-with-parent")
        self.name = os.path.basename(self.argv[0])
        base = os.path.join(workdir, "%s-%d" % (self.name, self.serial))
        self.out_path, self.err_path = base + ".out", base + ".err"
        self.expected_exit = False
        self.returncode: Optional[int] = None
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            # A session of its own: a Ctrl-C at the terminal reaches the test
            # runner, which stops the process in its turn.
            self._popen = _spawn(lambda: subprocess.Popen(
                self.argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err, start_new_session=True,
                pass_fds=pass_fds))
        with _running_lock:
            _running.add(self)

    def __repr__(self) -> str:
        return "<%s pid %d>" % (self.name, self.pid)

    @property
    def pid(self) -> int:
        """Its process id."""
        return self._popen.pid

    def alive(self) -> bool:
        """Whether it is still running."""
        return self._popen.poll() is None

    def stderr_text(self, tail: Optional[int] = None) -> str:
        """Its standard error so far (the last tail bytes, if given)."""
        try:
            with open(self.err_path, "rb") as f:
                data = f.read()
        except OSError:
            return ""
        if tail is not None and len(data) > tail:
            data = b"[... %d bytes before]\n" % (len(data) - tail) + data[-tail:]
        return data.decode("utf-8", "replace")

    def describe_exit(self) -> str:
        """How it ended, with its command line and standard error."""
        rc = self._popen.returncode
        how = "killed by signal %d" % -rc if rc < 0 else "exited with status %d" % rc
        return "%s (pid %d: %s) %s; its standard error:\n%s" % (
            self.name, self.pid, " ".join(self.argv), how, self.stderr_text(20000))

    def first_line(self, timeout: float = 10.0) -> str:
        """The first line of the process's output (the path it serves)."""
        deadline = time.monotonic() + timeout
        while True:
            with open(self.out_path, "rb") as f:
                line = f.readline()
            if line.endswith(b"\n"):
                return line.decode().strip()
            if not self.alive():
                raise ProcessFailed("before giving its path, " + self.describe_exit())
            if time.monotonic() > deadline:
                raise ProcessFailed("%s (pid %d) gave no path within %g s; its standard error:\n%s" % (
                    self.name, self.pid, timeout, self.stderr_text(20000)))
            time.sleep(0.01)

    def died_early(self) -> bool:
        """Whether it exited on its own, without being asked to."""
        return not self.expected_exit and self._popen.poll() is not None

    def check(self) -> None:
        """Raises ProcessFailed if it exited without being stopped."""
        if self.died_early():
            raise ProcessFailed(self.describe_exit())

    def send_signal(self, sig: int) -> None:
        """Sends it a signal, if it is still running."""
        if self.alive():
            self._popen.send_signal(sig)

    def stop(self, sig: int = signal.SIGINT, timeout: float = 5.0) -> Optional[int]:
        """Stops and reaps it (the signal, then SIGKILL after timeout);
        gives the exit status.  Stopping it again gives the same."""
        if self.returncode is not None:
            return self.returncode
        if self._popen.poll() is None:
            self.expected_exit = True
            self._popen.send_signal(sig)
            try:
                self._popen.wait(timeout)
            except subprocess.TimeoutExpired:
                self._popen.kill()
                self._popen.wait()
        self.returncode = self._popen.returncode
        with _running_lock:
            _running.discard(self)
        return self.returncode

    def kill(self) -> None:
        """Ends it at once, as a test of a line that goes away."""
        self.stop(signal.SIGKILL)


def stop_all(timeout: float = 5.0) -> None:
    """Stops and reaps every process the benches started that is still
    there (the pytest plugin calls it on SIGTERM and SIGHUP)."""
    procs = running()
    for p in procs:  # all asked at once, so that they stop side by side
        p.send_signal(signal.SIGINT)
    for p in procs:
        p.stop(timeout=timeout)


atexit.register(stop_all)


def _option_args(options: Dict[str, Any]) -> List[str]:
    """zeldtu-sim's options from keywords: noise=True is --noise, empty=12
    is --empty 12, echo=False is --no-echo; False and None leave one out."""
    args = []
    for key, value in options.items():
        name = "--" + key.replace("_", "-")
        if key == "echo":
            if not value:
                args.append("--no-echo")
        elif value is True:
            args.append(name)
        elif value is not None and value is not False:
            args += [name, str(value)]
    return args


class _Bench:
    """What Dtu, Replay and Tap share: their process, stopped at close()."""

    process: "Process"
    _own_workdir: Optional[str] = None

    def _workdir(self, workdir: Union[str, "os.PathLike[str]", None]) -> str:
        if workdir is None:
            workdir = self._own_workdir = tempfile.mkdtemp(prefix="zeldtu-bench-")
        self.workdir = os.fspath(workdir)
        return self.workdir

    def _start(self, argv: List[str], workdir: Optional[str], pass_fds: Sequence[int] = ()) -> str:
        self.process = Process(argv, self._workdir(workdir), pass_fds)
        try:
            return self.process.first_line()
        except BaseException:
            self._stop()
            raise

    def _stop(self) -> Optional[int]:
        return self.process.stop()

    def log(self) -> str:
        """Its standard error so far."""
        return self.process.stderr_text()

    def check(self) -> None:
        """Raises ProcessFailed if it has exited without being stopped."""
        self.process.check()

    # Whether it exits with 0 when stopped (a tap whose DTU went away does not).
    _stops_cleanly = True

    def close(self) -> None:
        """Stops it; ProcessFailed if it had exited before, or if it did not
        exit with 0 when stopped."""
        early = self.process.died_early()
        running = self.process.alive()
        rc = self._stop()
        failed = early or (running and self._stops_cleanly and rc != 0)
        try:
            if early:
                raise ProcessFailed(self.process.describe_exit())
            if failed:
                raise ProcessFailed("when stopped, " + self.process.describe_exit())
        finally:
            if self._own_workdir is not None and not failed:
                shutil.rmtree(self._own_workdir, ignore_errors=True)

    def __enter__(self) -> Any:
        return self

    def __exit__(self, exc_type: Any, *exc: object) -> None:
        try:
            self.close()
        except ProcessFailed:
            if exc_type is None:
                raise


class _EventStream:
    """The simulator's event stream, one JSON object a line, read by a
    thread of its own into a list (and copied to a file for reports)."""

    def __init__(self, fd: int, path: str) -> None:
        self.path = path
        self.events: List[Dict[str, Any]] = []
        self.ended = False
        self.cv = threading.Condition()
        self._file = os.fdopen(fd, "rb")
        self._thread = threading.Thread(target=self._read, name="zeldtu events", daemon=True)
        self._thread.start()

    def _read(self) -> None:
        with self._file, open(self.path, "wb") as copy:
            for line in self._file:
                copy.write(line)
                copy.flush()
                try:
                    event = json.loads(line)
                except ValueError:
                    event = {"event": "unreadable", "line": line.decode("utf-8", "replace")}
                with self.cv:
                    self.events.append(event)
                    self.cv.notify_all()
        with self.cv:
            self.ended = True
            self.cv.notify_all()

    def join(self, timeout: float) -> None:
        self._thread.join(timeout)

    def text(self) -> str:
        try:
            with open(self.path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""


def _matches(event: Dict[str, Any], names: Tuple[str, ...], fields: Dict[str, Any]) -> bool:
    if event.get("event") not in names:
        return False
    for key, want in fields.items():
        got = event.get(key)
        if not (want(got) if callable(want) else got == want):
            return False
    return True


class _Simulator(_Bench):
    """zeldtu-sim with its event stream: what Dtu and Replay share."""

    _control = None
    _events: Optional[_EventStream] = None
    _controlled = False  # a control channel of its own

    def __init__(self, *, sim: Optional[str] = None, workdir: Optional[str] = None, args: Iterable[str] = (),
                 **options: Any) -> None:
        self._workdir(workdir)
        events_r, events_w = os.pipe()
        fds = [events_w]
        argv = [find_tool("zeldtu-sim", sim), "--events", str(events_w)]
        if self._controlled:
            control_r, control_w = os.pipe()
            fds.append(control_r)
            argv += ["--control", str(control_r)]
        argv += _option_args(options) + list(args)
        try:
            self.process = Process(argv, self.workdir, pass_fds=fds)
        finally:
            for fd in fds:
                os.close(fd)
        self._events = _EventStream(events_r, os.path.join(self.workdir, "zeldtu-sim-%d.events" % self.process.serial))
        if self._controlled:
            self._control = os.fdopen(control_w, "wb", buffering=0)
        self._cursor = 0
        try:
            self._first_device: str = self.process.first_line()
        except BaseException:
            self._stop()
            raise

    @property
    def device(self) -> str:
        """The path of the terminal plugged in: the first line's, then each
        replug's (the last one's while the line is away)."""
        for e in reversed(self.events):
            if e["event"] == "replug":
                return str(e["device"])
        return self._first_device

    def _wait_for_replug(self, seen: int, timeout: float = 10.0) -> None:
        """Waits for a replug event after the first seen events, leaving
        expect()'s place as it was."""
        stream = self._events
        assert stream is not None
        deadline = time.monotonic() + timeout
        with stream.cv:
            while not any(e["event"] == "replug" for e in stream.events[seen:]):
                if stream.ended:
                    self.process.check()
                    raise ExpectTimeout("no replug event: the event stream ended")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise ExpectTimeout("no replug event within %g s" % timeout)
                stream.cv.wait(min(left, 0.5))

    def __repr__(self) -> str:
        return "<%s %s>" % (type(self).__name__, self.device)

    def _stop(self) -> Optional[int]:
        if self._control is not None:
            self._control.close()
        rc = self.process.stop()
        if self._events is not None:
            self._events.join(5)
        return rc

    def kill(self) -> None:
        """Takes the line away for good: the simulator is killed, its end of
        the terminal closes."""
        self.process.kill()

    # Events.

    @property
    def events(self) -> List[Dict[str, Any]]:
        """Every event so far, as dicts."""
        assert self._events is not None
        with self._events.cv:
            return list(self._events.events)

    def events_text(self, since: int = 0) -> str:
        """The event stream as written (from event number since on)."""
        assert self._events is not None
        if since == 0:
            return self._events.text()
        return "".join(json.dumps(e) + "\n" for e in self.events[since:])

    def expect(self, event: Union[str, Tuple[str, ...]], /, timeout: float = 5.0, **fields: Any) -> Dict[str, Any]:
        """The next event of that name (after the last one expect() gave)
        whose fields are as given (a value, or a predicate on it):
        dtu.expect("frame", dir="in", name="data").  event may be a tuple
        of names, any of which will do.  Raises ExpectTimeout when none
        comes in time, ProcessFailed when the simulator exits."""
        names = (event,) if isinstance(event, str) else tuple(event)
        timeout = _checks.timeout("timeout", timeout) or 0.0
        deadline = time.monotonic() + timeout
        stream = self._events
        assert stream is not None
        with stream.cv:
            while True:
                for i in range(self._cursor, len(stream.events)):
                    if _matches(stream.events[i], names, fields):
                        self._cursor = i + 1
                        return stream.events[i]
                if stream.ended:
                    self.process.check()
                    raise ExpectTimeout("no %s event %r: the event stream ended" % ("/".join(names), fields))
                left = deadline - time.monotonic()
                if left <= 0:
                    seen = [json.dumps(e) for e in stream.events[self._cursor:]]
                    raise ExpectTimeout("no %s event %s within %g s; the events since the last one expected:\n%s"
                                        % ("/".join(names), fields or "", timeout, "\n".join(seen[-50:]) or "(none)"))
                stream.cv.wait(min(left, 0.5))

    def skip_events(self) -> None:
        """expect() looks only at what comes after this."""
        self._cursor = len(self.events)


class Dtu(_Simulator):
    """zeldtu-sim on a new pseudo-terminal, driven by the test: ``device``
    is the path for the application to open; keywords are the simulator's
    options (Dtu(noise=True, empty=12, silent=4, echo=False)).

    What the DTU sees and does comes as events (``events``, ``expect()``);
    what it is to do next goes as commands (``send()``, ``frame()``,
    ``probes()``, ``silent()``, ``fault()``, ``unplug()``, ``replug()``,
    ``command()``), acted on at once.  Each command returns once it is in
    effect (the simulator's accepted event, in its turn after the commands
    before it), and raises CommandRefused with its reason when it was
    refused.  zeldtu-sim(1) gives both formats.
    """

    _controlled = True
    # How long a command waits for the simulator to say it took it: at once,
    # but behind a send held by a silence, for the silence's end.
    command_timeout = 30.0

    def control(self, line: str) -> Dict[str, Any]:
        """Writes one line to the control channel as it is and gives the
        simulator's accepted event once it is in effect; CommandRefused when
        it refuses it."""
        if self._control is None:
            raise ValueError("this simulator takes no commands")
        if "\n" in line or "\r" in line:
            raise ValueError("a control line holds no line break: %r" % line[:200])
        return self._answered(line, None)

    def _answered(self, line: str, command: Optional[str]) -> Dict[str, Any]:
        stream = self._events
        assert stream is not None and self._control is not None
        with stream.cv:
            start = len(stream.events)
        try:
            self._control.write(line.encode() + b"\n")
        except BrokenPipeError:
            self.process.check()
            raise
        deadline = time.monotonic() + self.command_timeout
        with stream.cv:
            i = start
            while True:
                for i in range(i, len(stream.events)):
                    e = stream.events[i]
                    if e.get("event") in ("accepted", "error") and _same_line(e.get("line"), line):
                        if e["event"] == "error":
                            raise CommandRefused(e, command)
                        return e
                i = len(stream.events)
                if stream.ended:
                    self.process.check()
                    raise ProcessFailed("the event stream ended before the simulator took %s" % line[:200])
                left = deadline - time.monotonic()
                if left <= 0:
                    raise ExpectTimeout("the simulator said nothing of %s within %g s" % (line[:200], self.command_timeout))
                stream.cv.wait(min(left, 0.5))

    def command(self, command: str, /, **fields: Any) -> Dict[str, Any]:
        """One command: dtu.command("silent", seconds=2); gives its accepted
        event, CommandRefused with the simulator's reason otherwise."""
        return self._answered(json.dumps(dict(command=command, **fields)), command)

    def send(self, data: _checks.Buffer, frame_id: Optional[int] = None) -> None:
        """The DTU sends data (bytes-like) in a data frame, led by the byte
        frame_id if given."""
        fields: Dict[str, Any] = {"data": _checks.payload("data", data).hex()}
        if frame_id is not None:
            fields["id"] = frame_id
        self.command("send", **fields)

    def frame(self, raw: _checks.Buffer) -> None:
        """The DTU sends these bytes as they are (a broken frame, say)."""
        self.command("frame", bytes=_checks.payload("raw", raw).hex())

    def probes(self, answer: bool, skip: int = 0) -> None:
        """Answer probes, or not; with skip, leave that many unanswered first."""
        fields: Dict[str, Any] = {"answer": answer}
        if skip:
            fields["skip"] = skip
        self.command("probes", **fields)

    def silent(self, seconds: float) -> None:
        """Answer nothing and send nothing for that long."""
        self.command("silent", seconds=seconds)

    def fault(self, name: str, on: bool = True, value: Optional[int] = None) -> None:
        """Switch one of the fault options: dtu.fault("noise"), dtu.fault("delay", value=500)."""
        fields: Dict[str, Any] = {"name": name, "on": on}
        if value is not None:
            fields["value"] = value
        self.command("fault", **fields)

    # What reset() switches off: each fault option of the control channel.
    _FAULTS_OFF = (("noise", False), ("split", False), ("echo", True), ("delay", False), ("answer", False))

    def reset(self) -> None:
        """Back to a plain DTU, as a test that shares it with others wants
        at its start: every fault option off (the echo on), probes answered,
        no silence.  A line that was unplugged is the test's own to give
        back; a start-up option (--noise, ...) stays."""
        for name, on in self._FAULTS_OFF:
            self.fault(name, on=on)
        self.probes(True)
        self.silent(0)
        self.skip_events()

    def unplug(self, seconds: Optional[float] = None) -> None:
        """The line goes away (back by itself after seconds, if given)."""
        if seconds is None:
            self.command("unplug")
        else:
            self.command("unplug", seconds=seconds)

    def replug(self, new_name: bool = False) -> None:
        """The line comes back (a new terminal, with a DTU just powered up),
        with new_name under a path the last terminal did not have; device
        is the new terminal's once this returns."""
        seen = len(self.events)
        if new_name:
            self.command("replug", new_name=True)
        else:
            self.command("replug")
        self._wait_for_replug(seen)


def _same_line(said: Optional[str], sent: str) -> bool:
    """Whether the simulator's line is the one sent (which it cuts at 1 MiB)."""
    if said is None:
        return False
    return said == sent or (len(said) >= 1 << 20 and sent.startswith(said))


class Replay(_Simulator):
    """zeldtu-sim --replay CAPTURE: the DTU of a capture, played back; its
    events as a Dtu's, but no commands."""

    def __init__(self, capture: Union[str, "os.PathLike[str]"], *, then_echo: bool = False, sim: Optional[str] = None,
                 workdir: Optional[str] = None, args: Iterable[str] = ()) -> None:
        super().__init__(sim=sim, workdir=workdir, args=args, replay=os.fspath(capture), then_echo=then_echo)


class Tap(_Bench):
    """zeldtu-spy --pcap on a DTU's line (a Dtu or a device path): ``path``
    is the terminal the application opens instead, ``capture`` the pcap
    file (complete once stop() has returned), events() what it saw (its
    --events, zeldtu-spy(1)), timeline_text() its timeline."""

    def __init__(self, target: Union["Dtu", str, "os.PathLike[str]"], *, pcap: Union[str, "os.PathLike[str]", None] = None,
                 spy: Optional[str] = None, workdir: Optional[str] = None, args: Iterable[str] = ()) -> None:
        device = target.device if isinstance(target, Dtu) else os.fspath(target)
        if workdir is None:
            workdir = self._own_workdir = tempfile.mkdtemp(prefix="zeldtu-bench-")
        self.capture = os.fspath(pcap) if pcap is not None else os.path.join(workdir, "tap-%d.pcap" % next(_serial))
        self.timeline_path = self.capture + ".timeline"
        self.events_path = self.capture + ".events"
        argv = [find_tool("zeldtu-spy", spy), "--pcap", self.capture, "--log", self.timeline_path,
                "--events", self.events_path] + list(args)
        self.path = self._start(argv + [device], workdir)

    _stops_cleanly = False  # 1 when the DTU's line went away first

    def __repr__(self) -> str:
        return "<Tap %s>" % self.path

    def timeline_text(self) -> str:
        """The timeline as the spy wrote it."""
        try:
            with open(self.timeline_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def events(self, event: Optional[str] = None, **fields: Any) -> List[Dict[str, Any]]:
        """The tap's events so far (all of them once stop() has returned),
        those named ``event`` with those fields where given: frames
        ({"event": "frame", "dir": "app>dtu" or "dtu>app", "name": "data",
        "payload": hex, ...}), faults, unplug and replug, the summary's stop."""
        try:
            with open(self.events_path, encoding="utf-8") as f:
                text = f.read()
        except OSError:
            return []
        # What follows the last newline is a line still being written.
        got = [json.loads(line) for line in text.split("\n")[:-1] if line]
        return [e for e in got if (event is None or e["event"] == event) and all(e.get(k) == v for k, v in fields.items())]

    def stop(self) -> Optional[int]:
        """Stops the tap: the capture and the timeline are then complete."""
        return self.process.stop()


class LinkBench:
    """A DTU with a link already started up on it, for tests that share one
    start-up (the pytest plugin's ``dtu_link``): ``link`` is the zeldtu.Link,
    ``device`` its path, ``dtu`` the simulated DTU that answers it.  Given a
    device (a real DTU), there is no simulator: ``simulated`` is False and
    ``dtu`` calls no_simulator() (by default a LookupError).

    ``reset()`` makes it as a test sharing it wants it at its start; a line
    that went away or a simulator that exited is started again there.
    """

    def __init__(self, device: Optional[str] = None, *, workdir: Optional[str] = None, timeout: float = 30.0,
                 no_simulator: Optional[Callable[[], Any]] = None, **link_options: Any) -> None:
        self._real_device = device
        self._workdir_path = workdir
        self._timeout = timeout
        self._link_options = link_options
        self._no_simulator = no_simulator
        self._sim: Optional[Dtu] = None
        self.link: Any = None
        self.restarts = 0
        self._start()

    def _start(self) -> None:
        if self._real_device is None:
            self._sim = Dtu(workdir=self._workdir_path)
        self.device = self._real_device or self._sim.device  # type: ignore[union-attr]
        self._open_link()

    def _open_link(self) -> None:
        from .link import Link
        try:
            self.link = Link(self.device, timeout=self._timeout, **self._link_options)
        except BaseException:
            self._close_sim()
            raise
        # The library drives one port per process: a test that opens a link
        # of its own has this one closed, and reset() starts it up again.
        self.link._holder.give_way = self.link.close

    @property
    def simulated(self) -> bool:
        """Whether the DTU is the simulator (not a real one)."""
        return self._sim is not None

    @property
    def dtu(self) -> Dtu:
        """The simulated DTU, to drive and to watch."""
        if self._sim is None:
            if self._no_simulator is not None:
                self._no_simulator()
            raise LookupError("a real DTU on %s: no simulator to drive" % self.device)
        return self._sim

    def _healthy(self) -> bool:
        if self.link is None or self.link.line_gone():
            return False
        return self._sim is None or (self._sim.process.alive() and self._sim.device == self.device)

    def reset(self) -> None:
        """A plain DTU and nothing waiting on the link: the simulator's
        faults off (Dtu.reset()), the data that came and was not taken
        thrown away.  A line that is gone (or a simulator that exited) means
        a new simulator and a new start-up, counted in ``restarts``."""
        if not self._healthy():
            self.restarts += 1
            try:
                self.close()
            except ProcessFailed:
                pass  # failed the test that was running when it exited
            self._start()
        elif self.link.closed:  # it gave way to a test's own link
            self.restarts += 1
            self._open_link()
        if self._sim is not None:
            self._sim.reset()
        self.drain()

    def drain(self) -> bytes:
        """Takes what waits on the link, a frame half received included
        (given up after the quiet time), and gives it."""
        got = bytearray()
        # A DTU that never stops sending is left to the test after a while.
        until = time.monotonic() + 2.0
        while time.monotonic() < until:
            data = self.link.receive(0)
            if data:
                got += data
            elif self.link.mid_frame():
                time.sleep(0.11)  # the quiet time, after which the half frame is given up
            else:
                break
        return bytes(got)

    def close(self) -> None:
        """Closes the link and stops the simulator."""
        try:
            if self.link is not None:
                self.link.close()
        finally:
            self._close_sim()

    def _close_sim(self) -> None:
        sim, self._sim = self._sim, None
        if sim is not None:
            sim.close()

    def __enter__(self) -> "LinkBench":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
