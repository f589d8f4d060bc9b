# SPDX-License-Identifier: MIT
"""zeldtu.aio: a link under asyncio, without blocking the event loop.

Every call into the library runs on one thread of the link's own, its
owner (the library is driven from one thread): the start-up, the paced
sends, and the receiving calls too.  The event loop watches the descriptor
(loop.add_reader) and hands the owner a receive when it is readable; the
owner sends long data a frame at a time and receives between the frames, so
data from the DTU comes in as it arrives while a long send runs.

    async with await zeldtu.aio.open(device) as link:
        await link.send(b"hello")
        async for data in link:
            ...
"""
from __future__ import annotations

import asyncio
import collections
import re
import threading
from typing import Any, Callable, Deque, List, Optional, Union

from . import _checks, constants
from ._library import Param
from .link import DataTimeout, LineGone, LineSpec, Link as _SyncLink, Pending, Receiver, _Expectation

__all__ = ["Link", "open", "LineGone"]

# zeldtu_send_data's frame size: each piece of a long send is one frame,
# about 11 ms on the wire, the longest a receive waits behind a send.
SEND_PIECE = 250
# Receiving calls made in one turn before the owner looks at its jobs again.
_DRAIN_CALLS = 64
_GONE = object()    # in the queue: the line went away after what is before it
_CLOSED = object()  # in the queue: the link was closed
# A start-up stopped through its port returns within milliseconds.
_JOIN_WITHIN = 2.0


def _post(loop: asyncio.AbstractEventLoop, fn: Callable[..., Any], *args: Any) -> None:
    """Hands fn to the event loop from the owner thread; a loop that has
    closed has nobody left waiting for it."""
    try:
        loop.call_soon_threadsafe(fn, *args)
    except RuntimeError:
        pass


class _Owner(threading.Thread):
    """The one thread that calls the library for a link."""

    def __init__(self, name: str) -> None:
        super().__init__(name=name, daemon=True)
        self._cv = threading.Condition()
        self._jobs: Deque[Callable[[], Any]] = collections.deque()
        self._receive_wanted = False
        self._stopping = False
        self.receive: Optional[Callable[[], None]] = None  # what a wanted receive runs; set once the link is up

    def submit(self, fn: Callable[[], Any]) -> None:
        """Queues a job for the thread."""
        with self._cv:
            self._jobs.append(fn)
            self._cv.notify()

    def want_receive(self) -> None:
        """Asks for a receive at the next turn."""
        with self._cv:
            self._receive_wanted = True
            self._cv.notify()

    def stop(self) -> None:
        """Ends the thread once its jobs are done."""
        with self._cv:
            self._stopping = True
            self._cv.notify()

    def between_pieces(self) -> None:
        """Called by a long job between its pieces: a receive wanted meanwhile
        runs now rather than after the whole job."""
        with self._cv:
            wanted, self._receive_wanted = self._receive_wanted, False
        if wanted and self.receive is not None:
            self.receive()

    def run(self) -> None:
        while True:
            with self._cv:
                while not (self._jobs or self._receive_wanted or self._stopping):
                    self._cv.wait()
                if self._receive_wanted:
                    self._receive_wanted = False
                    job = self.receive
                elif self._jobs:
                    job = self._jobs.popleft()
                else:
                    return
            if job is not None:
                job()


class Link:
    """A link whose library calls run on an owner thread; use ``await
    zeldtu.aio.open(...)`` to make one.  ``async for data in link`` gives
    the data from the DTU as it comes, and raises LineGone when the line
    goes away."""

    def __init__(self, loop: asyncio.AbstractEventLoop, owner: _Owner, sync: _SyncLink) -> None:
        self._loop = loop
        self._owner = owner
        self._sync = sync
        self._fd = sync.fileno()
        self._incoming: "asyncio.Queue[Any]" = asyncio.Queue()
        self._gone: Optional[LineGone] = None
        self._closed = False
        self._held = b""
        self._quiet_timer: Optional[asyncio.TimerHandle] = None
        self._closing = threading.Event()  # long sends stop at the next piece
        # While a long send runs, the owner looks at the descriptor itself
        # between the pieces, and the loop does not watch it.
        self._owner_polls = False
        owner.receive = self._drain
        loop.add_reader(self._fd, self._readable)

    # The event loop's side.

    def _readable(self) -> None:
        self._loop.remove_reader(self._fd)
        self._owner.want_receive()

    def _watch(self, on: bool) -> None:
        if self._closed or self._gone is not None:
            return
        if on:
            self._loop.add_reader(self._fd, self._readable)
        else:
            self._loop.remove_reader(self._fd)

    def _quiet_over(self) -> None:
        self._quiet_timer = None
        self._owner.want_receive()

    def _delivered(self, chunks: List[bytes], gone: Optional[LineGone], mid_frame: bool) -> None:
        for c in chunks:
            self._incoming.put_nowait(c)
        if self._closed:
            return
        if gone is not None:
            self._gone = gone
            self._incoming.put_nowait(_GONE)
            return
        if not self._owner_polls:
            self._loop.add_reader(self._fd, self._readable)
        if self._quiet_timer is not None:
            self._quiet_timer.cancel()
            self._quiet_timer = None
        if mid_frame:
            # The library gives up a frame cut short on the first call that
            # finds nothing after the quiet time: make that call.
            self._quiet_timer = self._loop.call_later(constants.DTU_QUIET_MS / 1000 + 0.005, self._quiet_over)

    # The owner's side.

    def _drain(self) -> None:
        chunks: List[bytes] = []
        gone: Optional[LineGone] = None
        try:
            for _ in range(_DRAIN_CALLS):
                data = self._sync.receive(0)
                if not data:
                    break
                chunks.append(data)
        except LineGone as e:
            gone = e
        except ValueError:
            return  # closed meanwhile
        mid = self._sync.mid_frame()
        _post(self._loop, self._delivered, chunks, gone, mid)

    def _call(self, fn: Callable[..., Any], *args: Any, pieces: bool = False) -> "asyncio.Future[Any]":
        """Runs fn on the owner; its result or exception comes back to the
        awaiting task."""
        fut = self._loop.create_future()
        cancelled = threading.Event()
        fut.add_done_callback(lambda f: cancelled.set() if f.cancelled() else None)

        def settle(setter: Callable[[Any], None], value: Any) -> None:
            if not fut.done():
                setter(value)

        def job() -> None:
            try:
                r = fn(*args, cancelled) if pieces else fn(*args)
            except BaseException as e:  # handed to the awaiting task
                _post(self._loop, settle, fut.set_exception, e)
            else:
                _post(self._loop, settle, fut.set_result, r)

        if self._closed:
            raise ValueError("the link is closed")
        self._owner.submit(job)
        return fut

    def _send_in_pieces(self, data: bytes, cancelled: threading.Event) -> int:
        sent = 0
        view = memoryview(data)
        if not data:
            return self._sync.send(b"")
        # The loop's callbacks come in the order posted: it stops watching
        # before what the pieces' receives deliver, and watches again after.
        self._owner_polls = True
        _post(self._loop, self._watch, False)
        try:
            for off in range(0, len(data), SEND_PIECE):
                if cancelled.is_set():
                    break
                if self._closing.is_set():
                    raise ValueError("the link was closed after %d of %d bytes were sent" % (sent, len(data)))
                sent += self._sync.send(view[off:off + SEND_PIECE])
                self._owner.between_pieces()
                if self._sync.waiting():
                    self._drain()
        finally:
            self._owner_polls = False
            _post(self._loop, self._watch, True)
        return sent

    # What a program calls.

    def fileno(self) -> int:
        """The port's descriptor (the loop watches it)."""
        return self._fd

    @property
    def receiver(self) -> Receiver:
        """The receiver's globals now (a copy), as zeldtu.Link.receiver."""
        return self._sync.receiver

    @property
    def param(self) -> Param:
        """The settings record (a copy), as zeldtu.Link.param."""
        return self._sync.param

    async def send(self, data: _checks.Buffer) -> int:
        """Sends data (bytes-like; in frames of 250 bytes, receiving between
        them); returns len(data).  Cancelled, it stops after the frame going
        out."""
        return await self._call(self._send_in_pieces, _checks.payload("data", data), pieces=True)

    async def send_with_id(self, frame_id: int, data: _checks.Buffer) -> int:
        """Sends one data frame led by the byte frame_id, as
        zeldtu.Link.send_with_id()."""
        return await self._call(self._sync.send_with_id, frame_id, _checks.payload("data", data))

    async def keepalive(self) -> int:
        """Sends the keep-alive frame."""
        return await self._call(self._sync.keepalive)

    async def _next(self) -> Any:
        if self._held:  # what a wait that ran out of time took
            held, self._held = self._held, b""
            return held
        item = await self._incoming.get()
        if item is _GONE or item is _CLOSED:
            self._incoming.put_nowait(item)  # gone stays gone, closed stays closed
            if item is _GONE and self._gone is not None:
                raise self._gone
        return item

    async def receive(self) -> bytes:
        """The next data from the DTU (waits for it); LineGone once the line
        is gone and everything received before it has been taken."""
        item = await self._next()
        if item is _CLOSED:
            raise ValueError("the link is closed")
        return item

    async def _collect(self, enough: Callable[[bytes], Optional[int]], what: str, timeout: Optional[float]) -> bytes:
        """Receives until enough(data) gives where to cut it; the rest waits
        for the next receiving call, as does all of it after a DataTimeout
        or a LineGone."""
        timeout = _checks.timeout("timeout", timeout)
        deadline = None if timeout is None else self._loop.time() + timeout
        got, self._held = self._held, b""
        while True:
            cut = enough(got)
            if cut is not None:
                self._held = got[cut:]
                return got[:cut]
            try:
                if deadline is None:
                    more = await self.receive()
                else:
                    left = deadline - self._loop.time()
                    if left <= 0:
                        raise asyncio.TimeoutError
                    more = await asyncio.wait_for(self.receive(), left)
            except asyncio.TimeoutError:
                self._held = got
                raise DataTimeout("%s within %g s" % (what, timeout or 0.0), got) from None
            except BaseException:
                self._held = got
                raise
            got += more

    async def receive_exactly(self, n: int, timeout: Optional[float] = 5.0) -> bytes:
        """Exactly n bytes of the DTU's data, as zeldtu.Link.receive_exactly()."""
        n = _checks.whole("n", n, 0, 2**62)
        return await self._collect(lambda got: n if len(got) >= n else None, "%d bytes did not come" % n, timeout)

    async def expect_data(self, pattern: Union[bytes, "re.Pattern[bytes]"],
                          timeout: Optional[float] = 5.0) -> "re.Match[bytes]":
        """Receives until the data holds pattern and gives the match, as
        zeldtu.Link.expect_data()."""
        expected = _Expectation(pattern)
        await self._collect(expected, expected.missing, timeout)
        assert expected.match is not None
        return expected.match

    def __aiter__(self) -> "Link":
        return self

    async def __anext__(self) -> bytes:
        item = await self._next()
        if item is _CLOSED:
            raise StopAsyncIteration
        return item

    async def close(self) -> None:
        """Closes the port on the owner thread and ends the thread."""
        if self._closed:
            return
        self._closing.set()
        fut = self._call(self._sync.close)
        self._closed = True
        self._incoming.put_nowait(_CLOSED)
        if self._quiet_timer is not None:
            self._quiet_timer.cancel()
        if self._gone is None:
            self._loop.remove_reader(self._fd)
        try:
            await fut
        finally:
            self._owner.stop()
            self._owner.join()

    async def __aenter__(self) -> "Link":
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.close()


async def open(device: _checks.PathLike, baud: int = 115200, line: LineSpec = "8N1", flag: int = 0, word1: int = 0,
               word2: int = 0, init: Union[str, bytes, None] = None, *, library: Optional[str] = None,
               bufsize: int = constants.DTU_FRAME_MAX) -> Link:
    """Starts up the DTU on device on a new owner thread (the start-up takes
    seconds; the loop runs on meanwhile) and gives the link.  Bound it with
    asyncio.wait_for() or a task's cancel(): a cancelled start-up is stopped
    through its port and the port released before the cancellation goes on,
    so that a new link can open at once."""
    loop = asyncio.get_running_loop()
    pending = Pending(device, baud, line, flag, word1, word2, init, library=library, bufsize=bufsize)
    owner = _Owner("zeldtu owner %s" % pending.device)
    owner.start()
    fut: "asyncio.Future[None]" = loop.create_future()

    def start() -> None:
        pending.run()
        _post(loop, settle)

    def settle() -> None:
        if not fut.done():
            fut.set_result(None)

    owner.submit(start)
    try:
        await fut
        sync = _SyncLink._from(pending)
    except BaseException:
        # Cancelled while the start-up ran (or it failed): stopped through
        # the port, which takes a few milliseconds, and released here.
        pending.stop()
        owner.stop()
        owner.join(_JOIN_WITHIN)
        pending.release()
        raise
    return Link(loop, owner, sync)
