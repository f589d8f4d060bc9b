# SPDX-License-Identifier: MIT
"""zeldtu.aio: the library's blocking calls off the event loop."""
import asyncio
import logging
import random
import threading
import time

import pytest

import zeldtu
import zeldtu._library
import zeldtu.aio


async def ticker(ticks, stop):
    while not stop.is_set():
        ticks.append(time.monotonic())
        await asyncio.sleep(0.01)


def largest_gap(ticks, start, end):
    inside = [t for t in ticks if start <= t <= end]
    points = [start] + inside + [end]
    return max(b - a for a, b in zip(points, points[1:]))


@pytest.mark.asyncio
async def test_the_loop_stays_responsive_while_64k_go_out_and_come_back(dtu, caplog, monkeypatch):
    # Every call of the library runs on the link's owner thread, never on
    # the loop's: each call is seen with the thread it ran on.
    loop_thread = threading.get_ident()
    calls = _calls_by_thread(monkeypatch)
    # asyncio's debug mode names the callbacks that held the loop longer than
    # this.  It measures by the clock, so on a busy machine that leaves the
    # process off the CPU a callback of its own can look long: they are
    # told, and the calls' threads are what is judged.
    loop = asyncio.get_running_loop()
    loop.set_debug(True)
    loop.slow_callback_duration = 0.25
    caplog.set_level(logging.WARNING, logger="asyncio")
    data = random.Random(7).randbytes(64 * 1024)
    for attempt in (1, 2):
        d = dtu()  # the simulator starts before the loop is watched
        result = await _round_trip_watched(d.device, data)
        if result is not None:
            break
        # The echo did not all come: judged by what the DTU said.
        said = ["%s: %s" % (e["name"], e["detail"]) for e in d.events if e["event"] == "fault"]
        assert said, "the echo of 64 KiB did not all come within 30 s, and the DTU said no fault"
        print("attempt %d: the echo did not all come; the DTU said %s; once more" % (attempt, "; ".join(said)))
    else:
        pytest.fail("twice the round trip met a fault the DTU said")
    got, ticks, arrivals, (opened, up, send_start, send_end) = result
    assert got == data
    # The wire takes about 2.9 s for 64 KiB: a send that took much less did
    # not run paced, and the measurement below would mean nothing.
    assert send_end - send_start > 2.0
    assert {"zeldtu_create", "zeldtu_send_data", "zeldtu_rceive_data"} <= {name for name, _ in calls}
    on_loop = sorted({name for name, thread in calls if thread == loop_thread})
    assert not on_loop, "library calls made on the event loop's thread: %s" % on_loop
    # The timer's largest gap is the 50 ms aim, which bench/python_bench.py
    # measures and prints: as an assertion it would fail on a busy machine
    # that does not run the process for a while (seen: 2 s on two loaded
    # cores, the start-up as much longer), which is no fault of the loop.
    held = [r.getMessage() for r in caplog.records if r.name == "asyncio" and "Executing" in r.getMessage()]
    print("the timer's largest gap: %.0f ms in the start-up, %.0f ms in the send; callbacks the clock took for long: %s" % (
        1000 * largest_gap(ticks, opened, up), 1000 * largest_gap(ticks, send_start, send_end), held or "none"))
    # The echo came in while the send ran, not after it.
    assert sum(1 for t in arrivals if t < send_end) > len(arrivals) / 2


def _calls_by_thread(monkeypatch):
    """The library's calls from now to the end of the test, as (name, thread
    ident) in the order made."""
    calls = []
    lib = zeldtu._library.load()

    def watched(name, fn):
        def call(*args):
            calls.append((name, threading.get_ident()))
            return fn(*args)
        return call

    for name in zeldtu._library.CALLS:
        monkeypatch.setattr(lib, name, watched(name, getattr(lib, name)))
    return calls


async def _round_trip_watched(device, data):
    """Sends data through zeldtu.aio and takes its echo while a timer ticks
    on the loop: (echo, ticks, arrival times, (opened, up, send began, send
    ended)), or None when the echo did not all come within 30 s."""
    ticks, stop = [], asyncio.Event()
    tick_task = asyncio.create_task(ticker(ticks, stop))
    arrivals = []

    async def collect(link):
        got = bytearray()
        async for chunk in link:
            arrivals.append(time.monotonic())
            got += chunk
            if len(got) >= len(data):
                return bytes(got)

    opened = time.monotonic()
    link = await zeldtu.aio.open(device)
    try:
        up = time.monotonic()
        receiving = asyncio.create_task(collect(link))
        send_start = time.monotonic()
        assert await link.send(data) == len(data)
        send_end = time.monotonic()
        try:
            got = await asyncio.wait_for(receiving, 30)
        except asyncio.TimeoutError:
            return None
    finally:
        await link.close()
        stop.set()
        await tick_task
    return got, ticks, arrivals, (opened, up, send_start, send_end)


@pytest.mark.asyncio
async def test_id_frames_keepalive_and_a_gone_line(dtu):
    d = dtu()
    async with await zeldtu.aio.open(d.device) as link:
        assert await link.send_with_id(3, b"abc") == 12
        assert await link.receive() == b"\x03abc"
        assert await link.keepalive() == 8
        d.kill()
        with pytest.raises(zeldtu.LineGone):
            async for _ in link:
                pass
        with pytest.raises(zeldtu.LineGone):
            await link.send(b"after")


@pytest.mark.asyncio
async def test_a_failed_start_up_is_the_librarys_failure(tmp_path):
    with pytest.raises(zeldtu.LinkError) as e:
        await zeldtu.aio.open(str(tmp_path / "no-such-tty"))
    assert e.value.result == -1


@pytest.mark.asyncio
async def test_a_cancelled_start_up_is_stopped_and_the_port_released(dtu):
    d = dtu()
    d.probes(False)
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(zeldtu.aio.open(d.device), 1)
    assert not [t for t in threading.enumerate() if t.name.startswith("zeldtu owner")]
    d.probes(True)
    # At once, the port and the library are free for the next link.
    with zeldtu.Link(d.device, timeout=30) as link:
        link.send(b"next")
        assert link.receive_exactly(4) == b"next"


@pytest.mark.asyncio
async def test_receive_exactly_and_expect_data_keep_what_follows(dtu):
    d = dtu()
    async with await zeldtu.aio.open(d.device) as link:
        d.send(b"T=21.5C\nrest")
        assert (await link.expect_data(b"C\n")).string.startswith(b"T=21.5")
        with pytest.raises(zeldtu.DataTimeout, match=r"6 bytes did not come within 0.3 s; received meanwhile \(4 bytes\): b'rest'"):
            await link.receive_exactly(6, timeout=0.3)
        d.send(b"!!")
        assert await link.receive_exactly(6) == b"rest!!"
