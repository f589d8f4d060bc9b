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
import atexit
import itertools
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time

__all__ = ["Dtu", "Replay", "Tap", "Process", "ProcessFailed", "ExpectTimeout", "find_tool", "running"]

_running = set()
_running_lock = threading.Lock()
_serial = itertools.count(1)


class ProcessFailed(AssertionError):
    """A tool of the bench that could not start, or exited before it was
    stopped; the message has its exit status and standard error."""


class ExpectTimeout(AssertionError):
    """Dtu.expect() saw no such event in time; the message has the events
    it looked at."""


def find_tool(name, given=None):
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


def running():
    """The processes the benches started that are not yet reaped."""
    with _running_lock:
        return sorted(_running, key=lambda p: p.serial)


class Process:
    """One tool run for a bench, its output going to files in workdir."""

    def __init__(self, argv, workdir, pass_fds=()):
        self.serial = next(_serial)
        self.argv = [str(a) for a in argv]
        self.name = os.path.basename(self.argv[0])
        base = os.path.join(workdir, "%s-%d" % (self.name, self.serial))
        self.out_path, self.err_path = base + ".out", base + ".err"
        self.expected_exit = False
        self.returncode = None
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            # A session of its own: a Ctrl-C at the terminal reaches the test
            # runner, which stops the process in its turn.
            self._popen = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                           start_new_session=True, pass_fds=pass_fds)
        with _running_lock:
            _running.add(self)

    def __repr__(self):
        return "<%s pid %d>" % (self.name, self.pid)

    @property
    def pid(self):
        return self._popen.pid

    def alive(self):
        return self._popen.poll() is None

    def stderr_text(self, tail=None):
        try:
            with open(self.err_path, "rb") as f:
                data = f.read()
        except OSError:
            return ""
        if tail is not None and len(data) > tail:
            data = b"[... %d bytes before]\n" % (len(data) - tail) + data[-tail:]
        return data.decode("utf-8", "replace")

    def describe_exit(self):
        rc = self._popen.returncode
        how = "killed by signal %d" % -rc if rc < 0 else "exited with status %d" % rc
        return "%s (pid %d: %s) %s; its standard error:\n%s" % (
            self.name, self.pid, " ".join(self.argv), how, self.stderr_text(20000))

    def first_line(self, timeout=10.0):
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

    def died_early(self):
        """Whether it exited on its own, without being asked to."""
        return not self.expected_exit and self._popen.poll() is not None

    def check(self):
        if self.died_early():
            raise ProcessFailed(self.describe_exit())

    def send_signal(self, sig):
        if self.alive():
            self._popen.send_signal(sig)

    def stop(self, sig=signal.SIGINT, timeout=5.0):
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

    def kill(self):
        """Ends it at once, as a test of a line that goes away."""
        self.stop(signal.SIGKILL)


@atexit.register
def _stop_all():
    for p in running():
        p.stop()


def _option_args(options):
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

    process = None
    _own_workdir = None

    def _workdir(self, workdir):
        if workdir is None:
            workdir = self._own_workdir = tempfile.mkdtemp(prefix="zeldtu-bench-")
        self.workdir = os.fspath(workdir)
        return self.workdir

    def _start(self, argv, workdir, pass_fds=()):
        self.process = Process(argv, self._workdir(workdir), pass_fds)
        try:
            return self.process.first_line()
        except BaseException:
            self._stop()
            raise

    def _stop(self):
        return self.process.stop()

    def log(self):
        """Its standard error so far."""
        return self.process.stderr_text()

    def check(self):
        """Raises ProcessFailed if it has exited without being stopped."""
        self.process.check()

    # Whether it exits with 0 when stopped (a tap whose DTU went away does not).
    _stops_cleanly = True

    def close(self):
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

    def __enter__(self):
        return self

    def __exit__(self, exc_type, *exc):
        try:
            self.close()
        except ProcessFailed:
            if exc_type is None:
                raise


class _EventStream:
    """The simulator's event stream, one JSON object a line, read by a
    thread of its own into a list (and copied to a file for reports)."""

    def __init__(self, fd, path):
        self.path = path
        self.events = []
        self.ended = False
        self.cv = threading.Condition()
        self._file = os.fdopen(fd, "rb")
        self._thread = threading.Thread(target=self._read, name="zeldtu events", daemon=True)
        self._thread.start()

    def _read(self):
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

    def join(self, timeout):
        self._thread.join(timeout)

    def text(self):
        try:
            with open(self.path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""


def _matches(event, names, fields):
    if event.get("event") not in names:
        return False
    for key, want in fields.items():
        got = event.get(key)
        if not (want(got) if callable(want) else got == want):
            return False
    return True


class Dtu(_Bench):
    """zeldtu-sim on a new pseudo-terminal, driven by the test: ``device``
    is the path for the application to open; keywords are the simulator's
    options (Dtu(noise=True, empty=12, silent=4, echo=False)).

    What the DTU sees and does comes as events (``events``, ``expect()``);
    what it is to do next goes as commands (``send()``, ``frame()``,
    ``probes()``, ``silent()``, ``fault()``, ``unplug()``, ``replug()``,
    ``command()``), acted on at once.  zeldtu-sim(1) gives both formats.
    """

    _control = None
    _events = None
    _controlled = True  # a control channel of its own

    def __init__(self, *, sim=None, workdir=None, args=(), **options):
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
            self.device = self.process.first_line()
        except BaseException:
            self._stop()
            raise

    def __repr__(self):
        return "<Dtu %s>" % self.device

    def _stop(self):
        if self._control is not None:
            self._control.close()
        rc = self.process.stop()
        if self._events is not None:
            self._events.join(5)
        return rc

    def kill(self):
        """Takes the line away for good: the simulator is killed, its end of
        the terminal closes."""
        self.process.kill()

    # Events.

    @property
    def events(self):
        """Every event so far, as dicts."""
        with self._events.cv:
            return list(self._events.events)

    def events_text(self):
        return self._events.text()

    def expect(self, event, /, timeout=5.0, **fields):
        """The next event of that name (after the last one expect() gave)
        whose fields are as given (a value, or a predicate on it):
        dtu.expect("frame", dir="in", name="data").  event may be a tuple
        of names, any of which will do.  Raises ExpectTimeout when none
        comes in time, ProcessFailed when the simulator exits."""
        names = (event,) if isinstance(event, str) else tuple(event)
        deadline = time.monotonic() + timeout
        stream = self._events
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

    # Commands.

    def control(self, line):
        """Writes one line to the control channel as it is."""
        if self._control is None:
            raise ValueError("this simulator takes no commands")
        try:
            self._control.write(line.encode() + b"\n")
        except BrokenPipeError:
            self.process.check()
            raise

    def command(self, command, /, **fields):
        """One command: dtu.command("silent", seconds=2)."""
        self.control(json.dumps(dict(command=command, **fields)))

    def send(self, data, id=None):
        """The DTU sends data in a data frame (led by an id byte if given)."""
        fields = {"data": bytes(data).hex()}
        if id is not None:
            fields["id"] = id
        self.command("send", **fields)

    def frame(self, raw):
        """The DTU sends these bytes as they are (a broken frame, say)."""
        self.command("frame", bytes=bytes(raw).hex())

    def probes(self, answer):
        """Answer probes, or not."""
        self.command("probes", answer=bool(answer))

    def silent(self, seconds):
        """Answer nothing and send nothing for that long."""
        self.command("silent", seconds=seconds)

    def fault(self, name, on=True, value=None):
        """Switch one of the fault options: dtu.fault("noise"), dtu.fault("delay", value=500)."""
        fields = {"name": name, "on": bool(on)}
        if value is not None:
            fields["value"] = value
        self.command("fault", **fields)

    def unplug(self, seconds=None):
        """The line goes away (back by itself after seconds, if given)."""
        if seconds is None:
            self.command("unplug")
        else:
            self.command("unplug", seconds=seconds)

    def replug(self):
        self.command("replug")


class Replay(Dtu):
    """zeldtu-sim --replay CAPTURE: the DTU of a capture, played back; its
    events as a Dtu's, but no commands."""

    _controlled = False

    def __init__(self, capture, *, then_echo=False, sim=None, workdir=None, args=()):
        super().__init__(sim=sim, workdir=workdir, args=args, replay=os.fspath(capture), then_echo=then_echo)


_TIMELINE = re.compile(r"^\s*(\d+\.\d+) (app>dtu|dtu>app) (.*)$")


class Tap(_Bench):
    """zeldtu-spy --pcap on a DTU's line (a Dtu or a device path): ``path``
    is the terminal the application opens instead, ``capture`` the pcap
    file (complete once stop() has returned), timeline() what it saw."""

    def __init__(self, target, *, pcap=None, spy=None, workdir=None, args=()):
        device = target.device if isinstance(target, Dtu) else os.fspath(target)
        if workdir is None:
            workdir = self._own_workdir = tempfile.mkdtemp(prefix="zeldtu-bench-")
        self.capture = os.fspath(pcap) if pcap is not None else os.path.join(workdir, "tap-%d.pcap" % next(_serial))
        self.timeline_path = self.capture + ".timeline"
        argv = [find_tool("zeldtu-spy", spy), "--pcap", self.capture, "--log", self.timeline_path] + list(args)
        self.path = self._start(argv + [device], workdir)

    _stops_cleanly = False  # 1 when the DTU's line went away first

    def __repr__(self):
        return "<Tap %s>" % self.path

    def timeline_text(self):
        try:
            with open(self.timeline_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def timeline(self):
        """The timeline's lines as events: {"t": seconds, "dir": "app>dtu"
        or "dtu>app", "what": the tap's words ("probe", "FAULT stray bytes:
        ...")}."""
        events = []
        for line in self.timeline_text().splitlines():
            m = _TIMELINE.match(line)
            if m:
                events.append({"t": float(m.group(1)) / 1000, "dir": m.group(2), "what": m.group(3)})
        return events

    def stop(self):
        """Stops the tap: the capture and the timeline are then complete."""
        return self.process.stop()
