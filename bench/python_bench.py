#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The Python binding's costs, against the simulator of a build tree.

usage: bench/python_bench.py BUILD [SECONDS]     (BUILD: build/host, say)

1. The cost of one receiving call from Python, with nothing waiting: the
   bare ctypes call, and zeldtu.Link.receive() (the call, and the poll that
   looks for a gone line).
2. A full line (230400 baud) through zeldtu.aio for SECONDS (default 10):
   the data goes out at wire speed and the simulator echoes every frame, so
   the line is full both ways; then the same with the echo off.  The CPU of
   the whole Python process (every thread) per second of line, for both;
   the difference is what receiving a full line costs.
"""
import asyncio
import os
import resource
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "python"))

import zeldtu  # noqa: E402
import zeldtu.aio  # noqa: E402
from zeldtu import testing  # noqa: E402

# Bytes a second on the wire: 10 bits a byte at the link's speed.
WIRE_BYTES_PER_S = zeldtu.DTU_LINK_BAUD / 10
# A data frame of 250 payload bytes is 258 bytes on the wire.
FRAME_PAYLOAD, FRAME_WIRE = 250, 258


def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def per_call(fn, n):
    start = time.perf_counter()
    for _ in range(n):
        fn()
    return (time.perf_counter() - start) / n * 1e6


def receiving_calls():
    with testing.Dtu(quiet=True) as dtu, zeldtu.Link(dtu.device) as link:
        raw, fd, buf = link.library.zeldtu_rceive_data, link.fileno(), link._buf
        n = 200000
        bare = per_call(lambda: raw(fd, buf, len(buf)), n)
        wrapped = per_call(lambda: link.receive(0), n)
    print("receiving call, nothing waiting: ctypes call %.2f us, Link.receive() %.2f us" % (bare, wrapped))


async def full_line(echo, seconds):
    payload = bytes(range(256)) * int(seconds * WIRE_BYTES_PER_S * FRAME_PAYLOAD / FRAME_WIRE / 256)
    with testing.Dtu(quiet=True, echo=echo) as dtu:
        async with await zeldtu.aio.open(dtu.device) as link:
            got = 0

            async def collect():
                nonlocal got
                async for chunk in link:
                    got += len(chunk)
                    if got >= len(payload):
                        return

            # The loop's own timer, every 10 ms: its largest gap is how long
            # the loop was held up at most while the line was full.
            ticks = []

            async def tick():
                while True:
                    ticks.append(time.monotonic())
                    await asyncio.sleep(0.01)

            ticker = asyncio.create_task(tick())
            receiving = asyncio.create_task(collect()) if echo else None
            wall, cpu = time.monotonic(), cpu_seconds()
            await link.send(payload)
            if receiving is not None:
                await asyncio.wait_for(receiving, 10)
            wall, cpu = time.monotonic() - wall, cpu_seconds() - cpu
            ticker.cancel()
    line_s = len(payload) * FRAME_WIRE / FRAME_PAYLOAD / WIRE_BYTES_PER_S
    gap = max(b - a for a, b in zip(ticks, ticks[1:]))
    return wall, cpu, line_s, got, gap


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
    os.environ.setdefault("ZELDTU_LIBRARY", os.path.join(build, "src", "libzeldtu.so.1"))
    os.environ.setdefault("ZELDTU_SIM", os.path.join(build, "tools", "zeldtu-sim"))
    receiving_calls()
    results = {}
    for echo in (True, False):
        wall, cpu, line_s, got, gap = asyncio.run(full_line(echo, seconds))
        results[echo] = cpu / line_s
        print("%s: %.1f s of line in %.1f s, %d bytes back; CPU %.3f s, %.2f%% of a core per line-second;"
              " the loop's largest gap %.1f ms (aim: under 50 ms)"
              % ("sent and echoed (line full both ways)" if echo else "sent only (no echo)    ",
                 line_s, wall, got, cpu, 100 * cpu / line_s, 1000 * gap))
    print("receiving a full line through zeldtu.aio: %.2f%% of a core (the difference; aim: under 5%%)"
          % (100 * (results[True] - results[False])))


if __name__ == "__main__":
    main()
