# SPDX-License-Identifier: MIT
"""The library's start-up, run so that it can be stopped.

zeldtu_create() waits without end for a DTU that does not answer, and a
thread in a C call cannot be stopped from Python.  The library ends its
start-up at once when the line goes away, so stopping it is done through
the port: the descriptor the library opened is replaced (dup2) by one whose
line is gone, a pipe with no writer, which its next look at the port sees.
The device itself is then closed, released for the next start-up, and the
library closes the stand-in as it closes a port it gave up on.

A wait the library is in keeps waiting on the device it began on (a poll
holds its file), up to 2 s; a signal with a handler that does nothing ends
it, and the library, which retries an interrupted wait, looks again, at
the stand-in.  The signal is SIGRTMAX, taken only where it has no handler
of its own.
"""
from __future__ import annotations

import ctypes
import os
import signal
import stat
import threading
import time
from typing import Callable, Optional, Set

__all__ = ["StartUp", "CannotOpen", "NotATerminal"]


class CannotOpen(OSError):
    """The device could not be opened (errno and strerror as open's)."""


class NotATerminal(OSError):
    """The device is not a terminal: the start-up would never be answered."""


_NUDGE = getattr(signal, "SIGRTMAX", None)
_nudge_ready: Optional[bool] = None
_nudge_lock = threading.Lock()


def _nudge_handler() -> bool:
    """Whether SIGRTMAX has a handler that does nothing (installed here at
    first use, where it had none: its default would end the process).
    A C function, as a signal may come to any thread; getpid takes no
    argument, does nothing and may be called in a handler."""
    global _nudge_ready
    with _nudge_lock:
        if _nudge_ready is None:
            _nudge_ready = False
            if _NUDGE is not None and hasattr(signal, "pthread_kill") and signal.getsignal(_NUDGE) == signal.SIG_DFL:
                try:
                    libc = ctypes.CDLL(None, use_errno=True)
                    libc.signal.argtypes = [ctypes.c_int, ctypes.c_void_p]
                    libc.signal.restype = ctypes.c_void_p
                    previous = libc.signal(_NUDGE, ctypes.cast(libc.getpid, ctypes.c_void_p))
                    _nudge_ready = previous in (None, 0)  # SIG_DFL before: nothing else uses it
                except (OSError, AttributeError):
                    pass
        return _nudge_ready


def _open_fds() -> Set[int]:
    try:
        return {int(n) for n in os.listdir("/proc/self/fd")}
    except OSError:
        return set()


class StartUp:
    """One zeldtu_create() call: ``run()`` makes it (in whatever thread is
    to own the link), ``stop()`` ends it from any other, ``done`` is set when
    it has returned and ``result`` is what it returned."""

    def __init__(self, create: Callable[[], int], device: bytes) -> None:
        self._create = create
        self.device = device
        self.done = threading.Event()
        self.result: Optional[int] = None
        self.error: Optional[BaseException] = None
        self._stopping = threading.Event()
        self._thread: Optional[int] = None
        self._running = threading.Lock()
        # Held open for as long as the start-up runs: it tells the library's
        # descriptor from others by its device, and, being the device's
        # other opener, keeps a real port's lines from dropping between this
        # look and the library's own open.
        self._probe = self._open_terminal(device)
        self._rdev = os.fstat(self._probe).st_rdev
        self._before = self._on_device()

    @staticmethod
    def _open_terminal(device: bytes) -> int:
        try:
            fd = os.open(device, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK | os.O_CLOEXEC)
        except OSError as e:
            raise CannotOpen(e.errno, e.strerror) from None
        if not os.isatty(fd):
            os.close(fd)
            raise NotATerminal("%s is not a terminal: no DTU can answer on it" % os.fsdecode(device))
        return fd

    def run(self) -> None:
        """Makes the call; in the thread that is to drive the link."""
        self._thread = threading.get_ident()
        try:
            if not self._stopping.is_set():
                self.result = self._create()
        except BaseException as e:  # handed to whoever waits
            self.error = e
        finally:
            self._close_probe()
            with self._running:
                self.done.set()

    def _close_probe(self) -> None:
        fd, self._probe = self._probe, -1
        if fd >= 0:
            os.close(fd)

    def _on_device(self) -> Set[int]:
        """The descriptors open on the device now."""
        found = set()
        for fd in _open_fds():
            try:
                st = os.fstat(fd)
            except OSError:
                continue
            if stat.S_ISCHR(st.st_mode) and st.st_rdev == self._rdev:
                found.add(fd)
        return found

    def _library_port(self) -> Optional[int]:
        """The descriptor the library opened on the device, once it has:
        the one that was not open on it before."""
        new = sorted(self._on_device() - self._before)
        return new[0] if new else None

    def stop(self, within: float = 1.0) -> bool:
        """Ends the start-up through its port; whether the call returned
        within that many seconds.  Until the library has opened the device
        (a real port's open can wait for its carrier) there is no port to
        end it through, and it is looked for again every 10 ms."""
        self._stopping.set()
        hung_up = False
        deadline = time.monotonic() + within
        while not self.done.is_set() and time.monotonic() < deadline:
            fd = self._library_port()
            if fd is not None and not self.done.is_set():
                self._hang_up(fd)
                hung_up = True
            if hung_up and self._thread is not None and _NUDGE is not None and _nudge_handler():
                with self._running:  # the thread is still there while done is not set
                    if not self.done.is_set():
                        signal.pthread_kill(self._thread, _NUDGE)
            if self.done.wait(0.01):
                break
        return self.done.is_set()

    @staticmethod
    def _hang_up(fd: int) -> None:
        r, w = os.pipe()
        os.close(w)
        try:
            os.dup2(r, fd, inheritable=False)
        finally:
            os.close(r)
