#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The tools' bounds under faults, as figures: the simulator's memory over
30 s of echoes never read and of an event reader taking 64 KiB/s, the CPU a
30-day replay delay costs while it waits, a tap whose standard error nobody
reads (a 256 KiB round trip, then SIGTERM), and unplugs mid-stream through
the tap (what the library said went out whole against what the DTU got).

usage: tools_bounds.py BUILD-DIR [SECONDS]   (SECONDS: each memory run, 30)
"""
import os
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty

BUILD = sys.argv[1]
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 30.0
TOOLS = os.path.join(BUILD, "tools")
WORK = tempfile.mkdtemp(prefix="zeldtu-bounds-")
CHILDREN = []


def tool(name):
    return os.path.join(TOOLS, name)


def start(argv, **kw):
    p = subprocess.Popen(argv, **kw)
    CHILDREN.append(p)
    return p


def stop_all():
    for p in CHILDREN:
        if p.poll() is None:
            p.kill()
        p.wait()


def frame(cmd, payload=b""):
    lo, hi = len(payload) & 0xFF, len(payload) >> 8
    return bytes([0x55, 0xFF, 0xAA, cmd, 0x01, lo, hi, (lo + hi) & 0xFF]) + payload


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_s(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def open_raw(path):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    tty.setraw(fd)
    return fd


def first_line(p):
    return p.stdout.readline().decode().strip()


def sim(*args, events_fd=None):
    fds = (events_fd,) if events_fd is not None else ()
    p = start([tool("zeldtu-sim"), "--quiet", "--die-with-parent"] + list(args), stdout=subprocess.PIPE,
              stderr=open(os.path.join(WORK, "sim-%d.err" % len(CHILDREN)), "wb"), pass_fds=fds)
    return p, first_line(p)


def memory_run(what, app, events_reader=None, events_fd=None):
    args = ["--events", str(events_fd)] if events_fd is not None else []
    p, line = sim(*args, events_fd=events_fd)
    if events_fd is not None:
        os.close(events_fd)
    fd = open_raw(line)
    base = rss_kib(p.pid)
    top = base
    stop = threading.Event()
    t = threading.Thread(target=app, args=(fd, stop), daemon=True)
    t.start()
    if events_reader is not None:
        threading.Thread(target=events_reader, args=(stop,), daemon=True).start()
    end = time.monotonic() + SECONDS
    while time.monotonic() < end:
        time.sleep(0.25)
        top = max(top, rss_kib(p.pid))
    stop.set()
    t.join()
    print("%s: simulator RSS %d KiB at the start, %d KiB at most over %g s (+%.1f MB)"
          % (what, base, top, SECONDS, (top - base) / 1024))
    os.close(fd)
    p.terminate()
    p.wait()


def never_read(fd, stop):
    """Valid frames of the largest size, the echoes never read."""
    data = frame(1, b"q" * 20472)
    sent = 0
    while not stop.is_set():
        try:
            sent += os.write(fd, data[sent % len(data):])
        except BlockingIOError:
            time.sleep(0.01)
    print("  the application wrote %d bytes (the DTU held the line from then on)" % sent)


def read_echoes(fd, stop):
    """Frames sent and their echoes read, as fast as the line goes."""
    data = frame(1, b"q" * 250)
    pending = b""
    while not stop.is_set():
        try:
            if not pending:
                pending = data
            pending = pending[os.write(fd, pending):]
        except BlockingIOError:
            time.sleep(0.001)
        try:
            while os.read(fd, 65536):
                pass
        except (BlockingIOError, OSError):
            pass


def slow_events(events_r):
    def reader(stop):
        got = 0
        t0 = time.monotonic()
        while not stop.is_set():
            got += len(os.read(events_r, 6554))  # 64 KiB/s in tenths of a second
            time.sleep(0.1)
        print("  the events' reader took %d KiB in %.0f s" % (got // 1024, time.monotonic() - t0))
    return reader


def replay_delay():
    """A capture whose first DTU record comes 30 days after the frame it
    followed, replayed under --max-delay of a year: the CPU while it waits."""
    cap = os.path.join(WORK, "field.pcap")
    s, line = sim()
    spy = start([tool("zeldtu-spy"), "--die-with-parent", "--pcap", cap, line], stdout=subprocess.PIPE,
                stderr=subprocess.DEVNULL)
    tap = first_line(spy)
    subprocess.run([tool("zeldtu-cat"), "--linger", "0.5", tap], input=b"x", stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=60)
    spy.terminate()
    spy.wait()
    s.terminate()
    s.wait()
    with open(cap, "rb") as f:
        head, rest = f.read(24), f.read()
    out, shifted, off = [], False, 0
    while off < len(rest):
        sec, usec, incl, orig = struct.unpack_from("<IIII", rest, off)
        data = rest[off + 16:off + 16 + incl]
        shifted = shifted or (data[0] & 1) == 1
        out.append(struct.pack("<IIII", sec + (30 * 86400 if shifted else 0), usec, incl, orig) + data)
        off += 16 + incl
    with open(cap, "wb") as f:
        f.write(head + b"".join(out))
    r, line = sim("--replay", cap, "--max-delay", str(365 * 86400))
    client = start([tool("zeldtu-cat"), line], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    time.sleep(1)
    before = cpu_s(r.pid)
    time.sleep(5)
    print("30-day replay delay (--max-delay a year): the simulator took %.2f s of CPU in 5 s of waiting"
          % (cpu_s(r.pid) - before))
    client.kill()
    client.wait()
    r.terminate()
    r.wait()


def nested_brackets():
    """A control line of a million nested brackets: refused, not a crash."""
    events_r, events_w = os.pipe()
    control_r, control_w = os.pipe()
    p = start([tool("zeldtu-sim"), "--quiet", "--die-with-parent", "--events", str(events_w), "--control", str(control_r)],
              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, pass_fds=(events_w, control_r))
    os.close(events_w)
    os.close(control_r)
    first_line(p)
    os.write(control_w, b"[" * 1000000 + b"\n")
    said = b""
    end = time.monotonic() + 20
    while b'"error"' not in said and time.monotonic() < end and p.poll() is None:
        said += os.read(events_r, 65536)
    print("a million nested brackets: %s" % ("refused with an error event, the simulator running" if b'"error"' in said and p.poll() is None
                                             else "simulator status %s" % p.poll()))
    os.close(control_w)
    os.close(events_r)
    p.terminate()
    p.wait()


def unread_timeline():
    """A tap whose standard error is a pipe nobody reads: a 256 KiB round
    trip, then SIGTERM."""
    s, line = sim()
    err_r, err_w = os.pipe()
    spy = start([tool("zeldtu-spy"), "--die-with-parent", "--raw", line], stdout=subprocess.PIPE, stderr=err_w)
    os.close(err_w)
    tap = first_line(spy)
    data = os.urandom(262144)
    got = subprocess.run([tool("zeldtu-cat"), tap], input=data, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         timeout=120).stdout
    t0 = time.monotonic()
    spy.terminate()
    rc = spy.wait(timeout=30)
    print("unread timeline: 256 KiB round trip %s; SIGTERM to exit %.0f ms (status %d)"
          % ("exact" if got == data else "NOT exact (%d bytes back)" % len(got), (time.monotonic() - t0) * 1000, rc))
    os.close(err_r)
    s.terminate()
    s.wait()


def unplug_runs(runs=5):
    """250-byte frames through the tap to a DTU unplugged 8 s in (after the
    start-up): the bytes
    the client said went out whole against the data the DTU got."""
    for n in range(runs):
        link = os.path.join(WORK, "dtu-%d" % n)
        s = start([tool("zeldtu-sim"), "--die-with-parent", "--link", link, "--unplug", "8"],
                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        first_line(s)
        events = os.path.join(WORK, "spy-%d.events" % n)
        spy = start([tool("zeldtu-spy"), "--die-with-parent", "--events", events, link], stdout=subprocess.PIPE,
                    stderr=subprocess.DEVNULL)
        tap = first_line(spy)
        c = subprocess.run([tool("zeldtu-cat"), tap], input=os.urandom(400000), stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, timeout=120)
        said = c.stderr.decode()
        whole = [w for w in said.split() if w.isdigit()]
        spy.terminate()
        spy.wait()
        s.terminate()
        log = s.communicate()[1].decode()
        s.wait()
        got = sum(int(l.split()[3]) for l in log.splitlines() if l.startswith("dtu: <- data "))
        sent = int(whole[0]) if whole else -1
        print("unplug run %d: the client said %d bytes went out whole, the DTU got %d: %s"
              % (n + 1, sent, got, "all there" if got == sent else "MISSING %d" % (sent - got)))
        if got != sent:
            # Where it was lost: the tap's account and the DTU's.
            with open(events) as f:
                for line in f:
                    if '"event":"unplug"' in line or '"event":"stop"' in line:
                        print("  spy: " + line.strip())
            passed = 0
            with open(events) as f:
                for line in f:
                    if '"dir":"app>dtu","cmd":1,' in line:
                        passed += int(line.split('"len":')[1].split(",")[0])
            print("  spy: data passed on to the DTU: %d bytes" % passed)
            for l in log.splitlines():
                if "FAULT" in l or "unplugged" in l:
                    print("  dtu: " + l)


def main():
    try:
        memory_run("echoes never read", never_read)
        events_r, events_w = os.pipe()
        memory_run("events read at 64 KiB/s", read_echoes, slow_events(events_r), events_w)
        os.close(events_r)
        replay_delay()
        nested_brackets()
        unread_timeline()
        unplug_runs()
    finally:
        stop_all()


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    main()
