# SPDX-License-Identifier: MIT
"""zeldtu.Link: the library's calls from Python."""
import ctypes
import os
import select
import time
from typing import NamedTuple

from . import _library, constants

__all__ = ["Link", "LinkError", "LineGone", "Receiver", "line_format", "receiver_state"]

_GONE = select.POLLHUP | select.POLLERR | select.POLLNVAL
# A frame split by a stall of this process is sent again at most this many
# times in a row before the send fails.
_SPLITS_IN_A_ROW = 3
_PARITY = {"N": 0, "O": 1, "E": 2, "S": 3, "M": 4}

# param.init_string is the caller's pointer, not a copy: the last init text
# handed to the library stays alive for as long as the library may read it.
_init_kept = None


class LinkError(OSError):
    """A call of the library that failed; ``call`` and ``result`` are the
    library's own (the call's name and the int it returned)."""

    def __init__(self, call, result, what):
        self.call = call
        self.result = result
        super().__init__("%s returned %d: %s" % (call, result, what))


class LineGone(LinkError):
    """The line went away (the DTU's terminal closed, the adapter
    unplugged): close the link, and open a new one once the line is back."""


class Receiver(NamedTuple):
    """The receiver's globals at one moment (a copy: only reading them is
    supported)."""

    proto_state: int
    head_num: int
    len_num: int
    data_len: int
    mode: int
    readError: int


def receiver_state(library=None):
    """The receiver's globals of the library (see zeldtu.load)."""
    return Receiver(*_library.load(library).receiver_values())


def line_format(line="8N1", extra=0):
    """A dtu_line_format from "8N1" (data bits, parity N/O/E/S/M, stop
    bits), or from a (parity, data_bits, stop_bits[, extra]) tuple."""
    if isinstance(line, _library.LineFormat):
        return line
    if isinstance(line, str):
        if len(line) != 3 or line[0] not in "5678" or line[1].upper() not in _PARITY or line[2] not in "12":
            raise ValueError("line format %r: data bits 5-8, parity N/O/E/S/M, stop bits 1 or 2, as in 8N1" % line)
        return _library.LineFormat(_PARITY[line[1].upper()], int(line[0]), int(line[2]), extra)
    return _library.LineFormat(*line)


class Link:
    """A DTU on a serial device, through libzeldtu.

    Opening it runs the library's start-up (zeldtu_create), which blocks
    until the DTU answers (4 s against a prompt one; there is no time
    limit).  Sends block at wire speed.  A Link is driven from one thread;
    the library holds one port per process, so one Link is open at a time.
    zeldtu.aio gives the same without blocking an event loop.
    """

    def __init__(self, device, baud=115200, line="8N1", flag=0, word1=0, word2=0, init=None,
                 *, library=None, bufsize=constants.DTU_FRAME_MAX):
        global _init_kept
        self.library = _library.load(library)
        self.device = device
        self._fd = -1
        self._gone_seen = False
        self._buf = ctypes.create_string_buffer(bufsize)
        self._bufsize = bufsize
        fmt = line_format(line)
        init_bytes = init.encode() if isinstance(init, str) else init
        self.library.claim(self)
        try:
            _init_kept = init_bytes
            fd = self.library.zeldtu_create(baud, fmt, flag, word1, word2, os.fsencode(device), init_bytes)
        except BaseException:
            self.library.release(self)
            raise
        if fd < 0:
            self.library.release(self)
            raise LinkError("zeldtu_create", fd, "%s could not be opened and set up" % device)
        self._fd = fd
        self.frames_sent_again = 0
        self._poll = select.poll()
        self._poll.register(fd, select.POLLIN)
        self._rceive = self.library.zeldtu_rceive_data

    def __repr__(self):
        return "<zeldtu.Link %s fd %d>" % (self.device, self._fd)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def fileno(self):
        return self._fd

    @property
    def closed(self):
        return self._fd < 0

    @property
    def receiver(self):
        """The receiver's globals now (a copy)."""
        return Receiver(*self.library.receiver_values())

    @property
    def param(self):
        """The settings record as the last start-up filled it (a copy)."""
        return self.library.param_copy()

    def mid_frame(self):
        return self.library.mid_frame()

    def counters(self):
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

    def _open_fd(self, call):
        if self._fd < 0:
            raise ValueError("%s on a closed link" % call)
        return self._fd

    def waiting(self):
        """Whether the descriptor has something to look at now: bytes to
        receive, or the line gone."""
        return bool(self._poll.poll(0))

    def line_gone(self):
        """Whether the descriptor says the line is gone (POLLHUP, POLLERR)."""
        return any(ev & _GONE for _, ev in self._poll.poll(0))

    def _failed(self, call, result, what):
        cls = LineGone if self.line_gone() else LinkError
        return cls(call, result, what)

    def _split(self):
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

    def send(self, data):
        """Sends data in data frames of at most 250 bytes; returns len(data).
        Empty data sends one empty data frame.  A frame split on the line by
        a stall of this process (a busy machine) is sent again, and counted
        in frames_sent_again."""
        fd = self._open_fd("send")
        data = bytes(data)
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

    def send_with_id(self, id, data):
        """Sends one data frame: the byte id, then data; returns the bytes
        written (len(data) + 9).  Sent again when split, as send() does."""
        fd = self._open_fd("send_with_id")
        data = bytes(data)
        for attempt in range(_SPLITS_IN_A_ROW + 1):
            r = self.library.zeldtu_send_withid(fd, data, len(data), id)
            if r == len(data) + 9:
                return r
            if r < 0 or attempt == _SPLITS_IN_A_ROW or not self._split():
                break
            self.frames_sent_again += 1
        raise self._failed("zeldtu_send_withid", r, "a frame of %d bytes did not go out whole" % (len(data) + 9))

    def keepalive(self):
        """Sends the keep-alive frame."""
        fd = self._open_fd("keepalive")
        r = self.library.zeldtu_dog(fd)
        if r != 8:
            raise self._failed("zeldtu_dog", r, "the keep-alive frame did not go out whole")
        return r

    def receive(self, timeout=0.0):
        """The next data from the DTU, as bytes: what one receiving call
        gives (one frame's payload, or the next part of a long one).

        timeout 0 (the default) does not wait: b"" when nothing is waiting;
        a number waits up to that many seconds for data; None waits until
        data comes.  Raises LineGone once the line is gone and nothing
        more can be read.
        """
        fd = self._open_fd("receive")
        deadline = None if timeout is None else time.monotonic() + timeout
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

    def close(self):
        """Closes the port (zeldtu_destroy); closing again does nothing."""
        if self._fd < 0:
            return
        fd, self._fd = self._fd, -1
        self._poll.unregister(fd)
        try:
            self.library.zeldtu_destroy(fd)
        finally:
            self.library.release(self)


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
