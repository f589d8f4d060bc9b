#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The tools' memory under a flood of garbage: the peak resident size of
zeldtu-spy with random bytes at full speed both ways (an application that
reads fast, then one that reads 10 KB/s), and of zeldtu-sim with random bytes
at full speed from an application, each against its size at the start (from
/proc/PID/status: VmRSS once started, VmHWM at the end).  Then the spy's CPU
time while the application reads nothing and the DTU sends on.

usage: flood.py SIM SPY [SECONDS]   (SECONDS each flood; 60 by default)
"""
import os
import select
import subprocess
import sys
import time
import tty

CHUNK = 65536
GARBAGE = os.urandom(1 << 20)


def status_kb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def start(cmd):
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    path = p.stdout.readline().strip()
    return p, path


def open_raw(path):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    tty.setraw(fd)
    return fd


class Flooder:
    """Writes garbage to fd as fast as it takes it; reads what comes back,
    all of it (fast) or at most `rate` bytes a second (slow)."""

    def __init__(self, fd, rate=None):
        self.fd, self.rate, self.off, self.read_bytes, self.written = fd, rate, 0, 0, 0
        self.t0 = time.monotonic()

    def want_read(self):
        return self.rate is None or self.read_bytes < self.rate * (time.monotonic() - self.t0)

    def turn(self, r, w):
        if self.fd in w:
            try:
                n = os.write(self.fd, GARBAGE[self.off:self.off + CHUNK])
                self.off = (self.off + n) % (len(GARBAGE) - CHUNK)
                self.written += n
            except (BlockingIOError, OSError):
                pass
        if self.fd in r:
            try:
                self.read_bytes += len(os.read(self.fd, CHUNK if self.rate is None else 1024))
            except (BlockingIOError, OSError):
                pass


def flood(flooders, seconds):
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        rs = [f.fd for f in flooders if f.want_read()]
        ws = [f.fd for f in flooders]
        r, w, _ = select.select(rs, ws, [], 0.05)
        for f in flooders:
            f.turn(r, w)


def spy_flood(spy, seconds, rate):
    master, slave = os.openpty()
    tty.setraw(master)
    os.set_blocking(master, False)
    p, app_path = start([spy, "--log", "/dev/null", "--pcap", "/dev/null", os.ttyname(slave)])
    time.sleep(0.3)
    start_kb = status_kb(p.pid, "VmRSS")
    app = open_raw(app_path)
    dtu_side, app_side = Flooder(master), Flooder(app, rate)
    flood([dtu_side, app_side], seconds)
    peak_kb = status_kb(p.pid, "VmHWM")
    end_kb = status_kb(p.pid, "VmRSS")
    p.terminate()
    p.wait()
    for fd in (app, master, slave):
        os.close(fd)
    reader = "fast reader" if rate is None else f"reader of {rate // 1000} KB/s"
    print(f"spy, {reader}: start {start_kb / 1024:.1f} MB, peak {peak_kb / 1024:.1f} MB, end {end_kb / 1024:.1f} MB; "
          f"{dtu_side.written / 1e6:.0f} MB from the DTU side, {app_side.written / 1e6:.0f} MB from the application's, "
          f"in {seconds} s")


def sim_flood(sim, seconds):
    p, path = start([sim, "--quiet"])
    time.sleep(0.3)
    start_kb = status_kb(p.pid, "VmRSS")
    app = open_raw(path)
    app_side = Flooder(app)
    flood([app_side], seconds)
    peak_kb = status_kb(p.pid, "VmHWM")
    end_kb = status_kb(p.pid, "VmRSS")
    p.terminate()
    p.wait()
    os.close(app)
    print(f"simulator: start {start_kb / 1024:.1f} MB, peak {peak_kb / 1024:.1f} MB, end {end_kb / 1024:.1f} MB; "
          f"{app_side.written / 1e6:.0f} MB from the application in {seconds} s")


def spy_waiting(spy, seconds):
    """The DTU sends on, the application reads nothing: the spy's queue
    towards it fills and the spy waits."""
    master, slave = os.openpty()
    tty.setraw(master)
    os.set_blocking(master, False)
    p, app_path = start([spy, "--log", "/dev/null", os.ttyname(slave)])
    app = open_raw(app_path)
    dtu_side = Flooder(master)
    flood([dtu_side], 1)
    before = cpu_seconds(p.pid)
    flood([dtu_side], seconds)
    used = cpu_seconds(p.pid) - before
    p.terminate()
    p.wait()
    for fd in (app, master, slave):
        os.close(fd)
    print(f"spy waiting for a reader: {used:.2f} s of CPU in {seconds} s ({100 * used / seconds:.1f}%)")


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    sim, spy = sys.argv[1], sys.argv[2]
    seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 60
    spy_flood(spy, seconds, None)
    spy_flood(spy, seconds, 10000)
    sim_flood(sim, seconds)
    spy_waiting(spy, min(seconds, 10))


if __name__ == "__main__":
    main()
