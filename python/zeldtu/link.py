# SPDX-License-Identifier: MIT
"""zeldtu.Link: the library's calls from Python."""
from __future__ import annotations

import ctypes
import os
import re
import select
import threading
import time
from typing import Callable, Dict, List, NamedTuple, Optional, Tuple, Union

from . import _checks, _library, constants
from ._startup import CannotOpen, StartUp, NotATerminal as _NotATerminal

__all__ = ["Link", "LinkError", "LineGone", "StartUpTimeout", "DataTimeout", "NotATerminal", "Receiver",
           "line_format", "receiver_state"]

_GONE = select.POLLHUP | select.POLLERR | select.POLLNVAL
# A frame split by a stall of this process is sent again at most this many
# times in a row before the send fails.
_SPLITS_IN_A_ROW = 3
_PARITY = {"N": 0, "O": 1, "E": 2, "S": 3, "M": 4}
# The payload of one frame, and of an id frame after its id byte.
_FRAME_PAYLOAD = constants.DTU_FRAME_MAX - 8
_ID_DATA_MAX = _FRAME_PAYLOAD - 1
# The configuration frame carries the baud rate in three bytes.
_BAUD_MAX = 0xFFFFFF
_INT_MAX = 2**31 - 1
# How long a start-up that is stopped may take to see its line gone: at
# once, or at the end of the library's longest wait (2 s) where it cannot
# be cut short.
_STOP_WITHIN = 2.5
# A failure's message shows at most this much of the data received.
_SHOWN = 2000

# param.init_string is the caller's pointer, not a copy: the last init text
# handed to the library stays alive for as long as the library may read it.
_init_kept: Optional[bytes] = None


class LinkError(OSError):
    """A call of the library that failed; ``call`` and ``result`` are the
    library's own (the call's name and the int it returned)."""

    def __init__(self, call: str, result: int, what: str) -> None:
        self.call = call
        self.result = result
        super().__init__("%s returned %d: %s" % (call, result, what))


class LineGone(LinkError):
    """The line went away (the DTU's terminal closed, the adapter
    unplugged): close the link, and open a new one once the line is back."""


class NotATerminal(LinkError):
    """The device is not a terminal (/dev/null, a file): no DTU could
    answer on it, so the start-up is refused at once."""


class StartUpTimeout(LinkError, TimeoutError):
    """The start-up did not end within the Link's timeout: it was stopped
    and the port closed (``result`` is -1)."""


class DataTimeout(TimeoutError):
    """receive_exactly() or expect_data() did not get what it waited for in
    time; ``received`` is the data that came meanwhile (also in the
    message), which is given back to the next receiving call."""

    def __init__(self, what: str, received: bytes) -> None:
        self.received = received
        super().__init__("%s; received meanwhile (%d bytes): %s" % (what, len(received), _shown(received)))


def _pattern(pattern: Union[bytes, "re.Pattern[bytes]"]) -> "re.Pattern[bytes]":
    """What expect_data() looks for: bytes as they are, or a bytes regex."""
    if isinstance(pattern, re.Pattern):
        if not isinstance(pattern.pattern, bytes):
            raise TypeError("pattern must be a bytes pattern, re.compile(rb\"...\"), not a str one")
        return pattern
    return re.compile(re.escape(_checks.payload("pattern", pattern)))


class _Expectation:
    """What expect_data() waits for, as the receiving loop's test of enough:
    the end of the first match in the data so far, or None, keeping the
    match for the caller."""

    def __init__(self, pattern: Union[bytes, "re.Pattern[bytes]"]) -> None:
        self.regex = _pattern(pattern)
        self.match: Optional["re.Match[bytes]"] = None
        self.missing = "no %r in the data" % (self.regex.pattern,)

    def __call__(self, got: bytes) -> Optional[int]:
        self.match = self.regex.search(got)
        return None if self.match is None else self.match.end()


def _shown(data: bytes) -> str:
    if len(data) <= _SHOWN:
        return repr(data)
    return "... %d bytes before ... %r" % (len(data) - _SHOWN, data[-_SHOWN:])


class Receiver(NamedTuple):
    """The receiver's globals at one moment (a copy: only reading them is
    supported)."""

    proto_state: int
    head_num: int
    len_num: int
    data_len: int
    mode: int
    readError: int


def receiver_state(library: Optional[str] = None) -> Receiver:
    """The receiver's globals of the library (see zeldtu.load)."""
    return Receiver(*_library.load(library).receiver_values())


LineSpec = Union[str, "_library.LineFormat", Tuple[int, ...]]


def line_format(line: LineSpec = "8N1", extra: int = 0) -> _library.LineFormat:
    """A dtu_line_format from "8N1" (data bits, parity N/O/E/S/M, stop
    bits), or from a (parity, data_bits, stop_bits[, extra]) tuple."""
    if isinstance(line, _library.LineFormat):
        return line
    if isinstance(line, str):
        if len(line) != 3 or line[0] not in "5678" or line[1].upper() not in _PARITY or line[2] not in "12":
            raise ValueError("line format %r: data bits 5-8, parity N/O/E/S/M, stop bits 1 or 2, as in 8N1" % line)
        return _library.LineFormat(_PARITY[line[1].upper()], int(line[0]), int(line[2]), _checks.whole("extra", extra, 0, 255))
    if not isinstance(line, tuple) or len(line) not in (3, 4):
        raise TypeError("line must be text such as \"8N1\", a LineFormat or a (parity, data_bits, stop_bits[, extra]) "
                        "tuple, not %r" % (line,))
    ranges = (("parity", 0, 4), ("data_bits", 5, 8), ("stop_bits", 1, 2), ("extra", 0, 255))
    return _library.LineFormat(*(_checks.whole("line's " + n, v, lo, hi) for (n, lo, hi), v in zip(ranges, line)))


class Pending:
    """A start-up about to run: the arguments checked, the library claimed
    for it.  Link() runs it on a thread of its own and waits; zeldtu.aio runs
    it on the link's owner thread.  ``stop()`` ends it through the port."""

    # Called by the library's claim when another link is to open: a holder
    # that may be closed for it (a bench's shared link) sets it.
    give_way: Optional[Callable[[], None]] = None

    def __init__(self, device: _checks.PathLike, baud: int = 115200, line: LineSpec = "8N1", flag: int = 0,
                 word1: int = 0, word2: int = 0, init: Union[str, bytes, None] = None, *,
                 library: Optional[str] = None, bufsize: int = constants.DTU_FRAME_MAX) -> None:
        raw_device = _checks.path("device", device)
        self.device = os.fsdecode(raw_device)
        self.bufsize = _checks.whole("bufsize", bufsize, 1, _INT_MAX)
        args = (_checks.whole("baud", baud, 1, _BAUD_MAX), line_format(line), _checks.whole("flag", flag, 0, 255),
                _checks.whole("word1", word1, 0, 0xFFFF), _checks.whole("word2", word2, 0, 0xFFFF))
        init_bytes = _checks.text("init", init)
        self.library = _library.load(library)
        self.library.claim(self)
        self._claimed = True
        try:
            self._startup = StartUp(lambda: self._create(args, raw_device, init_bytes), raw_device)
        except BaseException as e:
            self._claimed = False
            self.library.release(self)
            # As the library would have failed, without its start-up.
            if isinstance(e, CannotOpen):
                raise LinkError("zeldtu_create", -1, "%s could not be opened: %s" % (self.device, e.strerror)) from None
            if isinstance(e, _NotATerminal):
                raise NotATerminal("zeldtu_create", -1, str(e)) from None
            raise

    def __repr__(self) -> str:
        return "<zeldtu link on %s>" % self.device

    def _create(self, args: tuple, device: bytes, init: Optional[bytes]) -> int:
        global _init_kept
        _init_kept = init
        return int(self.library.zeldtu_create(*args, device, init))

    def run(self) -> None:
        """Runs the start-up in this thread (which is to drive the link)."""
        self._startup.run()

    @property
    def done(self) -> threading.Event:
        """Set once the start-up has returned."""
        return self._startup.done

    def stop(self) -> bool:
        """Ends the start-up through its port; whether it has returned."""
        return self._startup.stop(_STOP_WITHIN)

    def release(self) -> None:
        """Gives the library up once the start-up has returned, closing the
        port if it came up after all."""
        if not self._claimed or not self.done.is_set():
            return
        fd = self._startup.result
        if fd is not None and fd >= 0:
            self.library.zeldtu_destroy(fd)
        self._claimed = False
        self.library.release(self)

    def take(self) -> int:
        """The port's descriptor from a finished start-up; the library's
        failure or the start-up's own exception otherwise (released)."""
        su = self._startup
        if su.error is not None:
            self.release()
            raise su.error
        fd = su.result
        assert fd is not None, "the start-up has not run"
        if fd < 0:
            self.release()
            raise LinkError("zeldtu_create", fd, "%s could not be opened and set up, or its line went away"
                            % self.device)
        return fd

    def timed_out(self, timeout: Optional[float]) -> StartUpTimeout:
        """Stops the start-up that ran out of time and says so."""
        returned = self.stop()
        self.release()
        what = "no DTU answered on %s within %g s; the start-up was stopped and the port closed" % (
            self.device, timeout if timeout is not None else 0)
        if not returned:
            what += " (the library had not yet opened the device; it is released once its open returns)"
            threading.Thread(target=self._release_when_done, daemon=True, name="zeldtu release").start()
        return StartUpTimeout("zeldtu_create", -1, what)

    def _release_when_done(self) -> None:
        self.done.wait()
        self.release()


class Link:
    """A DTU on a serial device, through libzeldtu.

    Opening it runs the library's start-up (zeldtu_create): 4 s against a
    prompt DTU, and without end against one that does not answer unless
    ``timeout`` (seconds) is given; when it runs out the start-up is
    stopped, the port closed and StartUpTimeout raised.  A device that is
    not a terminal is refused at once (NotATerminal).  Sends block at wire
    speed.  A Link is driven from one thread; the library holds one port per
    process, so one Link is open at a time.  zeldtu.aio gives the same
    without blocking an event loop.
    """

    def __init__(self, device: _checks.PathLike, baud: int = 115200, line: LineSpec = "8N1", flag: int = 0,
                 word1: int = 0, word2: int = 0, init: Union[str, bytes, None] = None, *,
                 timeout: Optional[float] = None, library: Optional[str] = None,
                 bufsize: int = constants.DTU_FRAME_MAX) -> None:
        timeout = _checks.timeout("timeout", timeout)
        pending = Pending(device, baud, line, flag, word1, word2, init, library=library, bufsize=bufsize)
        # On a thread of its own, so that a timeout or a Ctrl-C here can
        # stop it: a thread inside a C call runs no Python.
        runner = threading.Thread(target=pending.run, name="zeldtu start-up %s" % pending.device, daemon=True)
        runner.start()
        try:
            finished = pending.done.wait(timeout)
        except BaseException:
            if pending.stop():
                runner.join()
            pending.release()
            raise
        if not finished:
            error = pending.timed_out(timeout)
            if pending.done.is_set():
                runner.join()
            raise error
        runner.join()
        self._adopt(pending, pending.take())

    @classmethod
    def _from(cls, pending: Pending) -> "Link":
        """The link of a start-up that ran elsewhere (zeldtu.aio's owner)."""
        link = cls.__new__(cls)
        link._adopt(pending, pending.take())
        return link

    def _adopt(self, pending: Pending, fd: int) -> None:
        self.library = pending.library
        self.device = pending.device
        self._holder = pending
        self._fd = fd
        self._gone_seen = False
        self._bufsize = pending.bufsize
        self._buf = ctypes.create_string_buffer(self._bufsize)
        self._pending = b""  # received, not yet given: what a failed wait took
        self.frames_sent_again = 0
        self._poll = select.poll()
        self._poll.register(fd, select.POLLIN)
        self._rceive = self.library.zeldtu_rceive_data

    def __repr__(self) -> str:
        return "<zeldtu.Link %s fd %d>" % (self.device, self._fd)

    def __enter__(self) -> "Link":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def fileno(self) -> int:
        """The port's descriptor, for a poll or selector of the caller's."""
        return self._fd

    @property
    def closed(self) -> bool:
        """Whether close() has been called."""
        return self._fd < 0

    @property
    def receiver(self) -> Receiver:
        """The receiver's globals now (a copy)."""
        return Receiver(*self.library.receiver_values())

    @property
    def param(self) -> _library.Param:
        """The settings record as the last start-up filled it (a copy)."""
        return self.library.param_copy()

    def mid_frame(self) -> bool:
        """Whether the receiver is inside a frame (its quiet time runs)."""
        return self.library.mid_frame()

    def counters(self) -> Dict[str, Union[int, bool]]:
        """The library's link counters since this link's start-up, as a dict
        by the names of struct zeldtu_counters (zeldtu_counters(3));
        ``serial_counts`` is a bool."""
        c = _library.Counters()
        result = self.library.zeldtu_counters(ctypes.byref(c), ctypes.sizeof(c))
        if result != 0:
            raise LinkError("zeldtu_counters", result, "the counters were refused")
        counts = {name: getattr(c, name) for name, _ in _library.Counters._fields_[2:]}
        counts["serial_counts"] = bool(c.serial_counts)
        return counts

    def _open_fd(self, call: str) -> int:
        if self._fd < 0:
            raise ValueError("%s on a closed link" % call)
        return self._fd

    def waiting(self) -> bool:
        """Whether the descriptor has something to look at now: bytes to
        receive, or the line gone."""
        return bool(self._pending) or bool(self._poll.poll(0))

    def line_gone(self) -> bool:
        """Whether the descriptor says the line is gone (POLLHUP, POLLERR)."""
        return any(ev & _GONE for _, ev in self._poll.poll(0))

    def _failed(self, call: str, result: int, what: str) -> LinkError:
        cls = LineGone if self.line_gone() else LinkError
        return cls(call, result, what)

    def _split(self) -> bool:
        """Whether a frame that did not go out whole was split by a stall of
        this process (the port still takes bytes) rather than held by the
        line's flow control or lost with the line.  The library then wrote
        none of its rest, and the DTU drops the half it got: sending again
        from what was counted as sent delivers the rest once."""
        self._poll.modify(self._fd, select.POLLOUT)
        try:
            ready = self._poll.poll(0)
        finally:
            self._poll.modify(self._fd, select.POLLIN)
        revents = ready[0][1] if ready else 0
        return bool(revents & select.POLLOUT) and not revents & _GONE

    def send(self, data: _checks.Buffer) -> int:
        """Sends data (bytes-like) in data frames of at most 250 bytes;
        returns len(data).  Empty data sends one empty data frame.  A frame
        split on the line by a stall of this process (a busy machine) is
        sent again, and counted in frames_sent_again."""
        data = _checks.payload("data", data)
        fd = self._open_fd("send")
        done, splits = 0, 0
        while True:
            rest = data[done:]
            r = self.library.zeldtu_send_data(fd, rest, len(rest))
            if r == len(rest):
                return len(data)
            if r < 0 or splits == _SPLITS_IN_A_ROW or not self._split():
                raise self._failed("zeldtu_send_data", r, "%d of %d bytes went out" % (done + max(r, 0), len(data)))
            splits = splits + 1 if r == 0 else 1
            done += r
            self.frames_sent_again += 1

    def send_with_id(self, frame_id: int, data: _checks.Buffer) -> int:
        """Sends one data frame: the byte frame_id (0 to 255), then data (at
        most 20471 bytes); returns the bytes written (len(data) + 9).  Sent
        again when split, as send() does."""
        frame_id = _checks.whole("frame_id", frame_id, 0, 255)
        data = _checks.payload("data", data)
        if len(data) > _ID_DATA_MAX:
            raise ValueError("data too long for one frame: %d bytes, at most %d after the id byte"
                             % (len(data), _ID_DATA_MAX))
        fd = self._open_fd("send_with_id")
        for attempt in range(_SPLITS_IN_A_ROW + 1):
            r = self.library.zeldtu_send_withid(fd, data, len(data), frame_id)
            if r == len(data) + 9:
                return r
            if r < 0 or attempt == _SPLITS_IN_A_ROW or not self._split():
                break
            self.frames_sent_again += 1
        raise self._failed("zeldtu_send_withid", r, "a frame of %d bytes did not go out whole" % (len(data) + 9))

    def keepalive(self) -> int:
        """Sends the keep-alive frame; returns 8."""
        fd = self._open_fd("keepalive")
        r = self.library.zeldtu_dog(fd)
        if r != 8:
            raise self._failed("zeldtu_dog", r, "the keep-alive frame did not go out whole")
        return r

    def receive(self, timeout: Optional[float] = 0.0) -> bytes:
        """The next data from the DTU, as bytes: what one receiving call
        gives (one frame's payload, or the next part of a long one).

        timeout 0 (the default) does not wait: b"" when nothing is waiting;
        a positive number waits up to that many seconds for data; None waits
        until data comes; anything else is a ValueError.  Raises LineGone
        once the line is gone and nothing more can be read.
        """
        timeout = _checks.timeout("timeout", timeout)
        if self._pending:
            data, self._pending = self._pending, b""
            return data
        return self._receive(None if timeout is None else time.monotonic() + timeout)

    def _receive(self, deadline: Optional[float]) -> bytes:
        fd = self._open_fd("receive")
        while True:
            n = self._rceive(fd, self._buf, self._bufsize)
            if n > 0:
                return ctypes.string_at(self._buf, n)
            if n < 0:
                raise LinkError("zeldtu_rceive_data", n, "refused its arguments")
            if self._gone_seen:
                raise LineGone("zeldtu_rceive_data", n, "the line to %s is gone" % self.device)
            left = None if deadline is None else max(0.0, deadline - time.monotonic())
            ready = self._poll.poll(_wait_ms(left, self.library.mid_frame()))
            revents = ready[0][1] if ready else 0
            if revents & _GONE:
                # One more call takes what the port still holds, if anything.
                self._gone_seen = True
            elif not revents and left == 0.0:
                return b""

    def _collect(self, enough: Callable[[bytes], Optional[int]], what: str, timeout: Optional[float]) -> bytes:
        """Receives until enough(data) gives where to cut it (an int); the
        rest waits for the next receiving call.  DataTimeout, or LineGone,
        with what came meanwhile given back the same way."""
        timeout = _checks.timeout("timeout", timeout)
        deadline = None if timeout is None else time.monotonic() + timeout
        got, self._pending = self._pending, b""
        while True:
            cut = enough(got)
            if cut is not None:
                got, self._pending = got[:cut], got[cut:]
                return got
            try:
                more = self._receive(deadline)
            except LineGone as e:
                self._pending = got
                e.args = (e.args[0] + "; received meanwhile (%d bytes): %s" % (len(got), _shown(got)),)
                raise
            if not more and deadline is not None and time.monotonic() >= deadline:
                self._pending = got
                raise DataTimeout("%s within %g s" % (what, timeout or 0.0), got)
            got += more

    def receive_exactly(self, n: int, timeout: Optional[float] = 5.0) -> bytes:
        """Exactly n bytes of the DTU's data (what comes after them waits for
        the next receiving call), within timeout seconds (None: no limit);
        DataTimeout with what came meanwhile when they do not come."""
        n = _checks.whole("n", n, 0, 2**62)
        return self._collect(lambda got: n if len(got) >= n else None, "%d bytes did not come" % n, timeout)

    def expect_data(self, pattern: Union[bytes, "re.Pattern[bytes]"], timeout: Optional[float] = 5.0) -> "re.Match[bytes]":
        """Receives until the DTU's data holds pattern (bytes, found as they
        are, or a compiled bytes regular expression) and gives the first
        match, on the data received so far; what follows the match waits for
        the next receiving call.  DataTimeout with the data seen when it does
        not come within timeout seconds."""
        expected = _Expectation(pattern)
        self._collect(expected, expected.missing, timeout)
        assert expected.match is not None
        return expected.match

    def close(self) -> None:
        """Closes the port (zeldtu_destroy); closing again does nothing."""
        if self._fd < 0:
            return
        fd, self._fd = self._fd, -1
        self._poll.unregister(fd)
        try:
            self.library.zeldtu_destroy(fd)
        finally:
            self.library.release(self._holder)


def _wait_ms(left, mid_frame):
    """poll's timeout: up to the deadline, and no longer than the quiet time
    while a frame is half received, so that a frame cut short is given up."""
    if left == 0.0:
        return 0
    quiet = constants.DTU_QUIET_MS if mid_frame else None
    if left is None:
        return -1 if quiet is None else quiet
    ms = int(left * 1000) + 1
    return ms if quiet is None else min(ms, quiet)
