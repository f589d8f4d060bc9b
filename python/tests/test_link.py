# SPDX-License-Identifier: MIT
"""zeldtu.Link against the simulator: the library's calls from Python."""
import ctypes
import os
import random
import re
import shutil
import stat
import subprocess
import threading
import time
from pathlib import Path

import pytest

import zeldtu
from zeldtu import _library, testing

HEADER = Path(__file__).resolve().parents[2] / "include" / "zeldtu.h"


def payload(n, seed=22):
    """Every byte value, sync bytes among them."""
    return random.Random(seed).randbytes(n)


def receive_exactly(link, n, timeout=20.0):
    return link.receive_exactly(n, timeout)


def ports_open_on(device):
    """This process's descriptors open on the device."""
    rdev = os.stat(device).st_rdev
    found = []
    for name in os.listdir("/proc/self/fd"):
        try:
            st = os.stat("/proc/self/fd/" + name)
        except OSError:
            continue
        if st.st_rdev == rdev and stat.S_ISCHR(st.st_mode):
            found.append(int(name))
    return found


def start_ups_running():
    return [t.name for t in threading.enumerate() if t.name.startswith("zeldtu start-up")]


@pytest.mark.skipif(not HEADER.exists(), reason="needs the source tree's include/zeldtu.h")
def test_constants_are_the_headers():
    defines = dict(re.findall(r"^#define (DTU_\w+|PROTO_\w+)\s+(0x[0-9A-Fa-f]+|\d+)", HEADER.read_text(), re.M))
    assert defines, "no constants found in the header"
    for name, value in defines.items():
        assert getattr(zeldtu.constants, name) == int(value, 0), name


@pytest.mark.skipif(not HEADER.exists() or shutil.which("cc") is None, reason="needs the header and a C compiler")
def test_structures_are_laid_out_as_in_c(tmp_path):
    fields = {"dtu_line_format": _library.LineFormat, "struct dtu_param": _library.Param,
              "struct zeldtu_counters": _library.Counters}
    prints = []
    for cname, cls in fields.items():
        prints.append('printf("%%zu\\n", sizeof(%s));' % cname)
        prints += ['printf("%%zu\\n", offsetof(%s, %s));' % (cname, f) for f, _ in cls._fields_]
    src = tmp_path / "layout.c"
    src.write_text("#include <stddef.h>\n#include <stdio.h>\n#include <zeldtu.h>\nint main(void) {\n%s\nreturn 0;\n}\n"
                   % "\n".join(prints))
    subprocess.run(["cc", "-I", str(HEADER.parent), "-o", str(tmp_path / "layout"), str(src)], check=True)
    got = [int(x) for x in subprocess.run([str(tmp_path / "layout")], capture_output=True, check=True).stdout.split()]
    want = []
    for cls in fields.values():
        want.append(ctypes.sizeof(cls))
        want += [getattr(cls, f).offset for f, _ in cls._fields_]
    assert got == want


@pytest.mark.parametrize("given, env, found, says", [
    ("/nowhere/libzeldtu.so.1", None, None, ["the path given /nowhere/libzeldtu.so.1"]),
    (None, "/nowhere/else.so", None, ["no path given", "ZELDTU_LIBRARY /nowhere/else.so"]),
    (None, None, None, ["no path given", "ZELDTU_LIBRARY not set", "find_library('zeldtu') found none"]),
    (None, None, "libnothing-here.so.9", ["ZELDTU_LIBRARY not set", "find_library('zeldtu') libnothing-here.so.9"]),
])
def test_library_not_found_says_what_was_tried(monkeypatch, given, env, found, says):
    if env is None:
        monkeypatch.delenv("ZELDTU_LIBRARY", raising=False)
    else:
        monkeypatch.setenv("ZELDTU_LIBRARY", env)
    monkeypatch.setattr(ctypes.util, "find_library", lambda name: found)
    with pytest.raises(zeldtu.LibraryNotFound) as e:
        zeldtu.load(given)
    for words in says:
        assert words in str(e.value)


def test_library_from_environment():
    lib = zeldtu.load()
    assert lib.found_by == "ZELDTU_LIBRARY" and lib is zeldtu.load(os.environ["ZELDTU_LIBRARY"])


def test_a_device_that_does_not_open_is_the_librarys_failure(tmp_path):
    with pytest.raises(zeldtu.LinkError) as e:
        zeldtu.Link(str(tmp_path / "no-such-tty"))
    assert e.value.call == "zeldtu_create" and e.value.result == -1
    assert not isinstance(e.value, zeldtu.LineGone)


def echoed(link, data, piece=1000):
    """Sends data in pieces, receiving between them (so that the echo never
    fills the port while a send runs), and gives what came back."""
    got = bytearray()
    for off in range(0, len(data), piece):
        assert link.send(data[off:off + piece]) == len(data[off:off + piece])
        got += link.receive()
    try:
        got += link.receive_exactly(len(data) - len(got), 20)
    except zeldtu.DataTimeout as e:
        got += e.received
    return bytes(got)


def round_trip(d, link, data):
    """The echo of data, whole.  A round trip that lost data is judged by
    what the DTU said: one that met a fault it named (a frame cut short by a
    stall of either side on a busy machine) runs once more, said; one that
    lost data with nothing said fails, telling which way it was lost."""
    for attempt in (1, 2):
        d.skip_events()
        got = echoed(link, data)
        if got == data:
            return
        events = d.events[d._cursor:]
        said = [e for e in events if e["event"] == "fault"]
        heard = sum(e["len"] for e in events if e["event"] == "frame" and e["dir"] == "in" and e["name"] == "data")
        assert said, "%d of %d bytes came back and the DTU said no fault; it heard %d" % (len(got), len(data), heard)
        print("attempt %d: %d of %d bytes came back; the DTU said %s: once more" % (
            attempt, len(got), len(data), "; ".join("%s %s" % (e["name"], e.get("detail", "")) for e in said)))
        link.receive(timeout=0.2)  # what is left of it
    pytest.fail("twice the round trip met a fault the DTU said")


def test_round_trip_64k_byte_exact(dtu):
    d = dtu()
    with zeldtu.Link(d.device, baud=9600, line="7E2", flag=1, word1=50, word2=200, init="AT\r") as link:
        assert link.param.baud == 9600 and link.param.init_string == b"AT\r"
        assert link.receive_exactly(3) == b"AT\r"  # the init text is data too, and echoed
        round_trip(d, link, payload(64 * 1024))
        # An id frame is echoed with its id byte leading.
        assert link.send_with_id(0x5A, b"id frame") == 8 + 9
        assert receive_exactly(link, 9) == b"\x5aid frame"
        assert link.keepalive() == 8


def stopped_during(call, at=0.2, hold=0.3):
    """Runs call() while this process is stopped for hold seconds, at
    seconds after the call began (SIGSTOP from a process of its own).
    Returns when the stop came and how long the call took, in ms from the
    call's start (the stopper says the time of its stop, on the clock of
    /proc/uptime, which nobody sets)."""
    r, w = os.pipe()
    stopper = subprocess.Popen(["sh", "-c", "read go; sleep %g; cut -d' ' -f1 /proc/uptime; kill -STOP %d; sleep %g; kill -CONT %d"
                                % (at, os.getpid(), hold, os.getpid())], stdin=r, stdout=subprocess.PIPE)
    os.close(r)
    began = time.clock_gettime(time.CLOCK_BOOTTIME)
    try:
        os.write(w, b"go\n")
        os.close(w)
        call()
        took = time.clock_gettime(time.CLOCK_BOOTTIME) - began
    finally:
        said, _ = stopper.communicate()
    return (float(said) - began) * 1000, took * 1000


@pytest.mark.parametrize("send, n, echo", [
    pytest.param(lambda link, data: link.send(data), 32 * 1024, lambda data: data, id="data-frames"),
    pytest.param(lambda link, data: link.send_with_id(7, data), 20471, lambda data: b"\x07" + data, id="id-frame"),
])
def test_a_send_split_by_a_stopped_process_arrives_once_whole(dtu, send, n, echo):
    # The process is stopped for 300 ms while a long send runs: the frame
    # it was writing is split on the line, the DTU drops its half (and says
    # it cut short), and the binding sends that frame again.
    data = payload(n, seed=5)
    d = dtu()
    unjudged = []
    with zeldtu.Link(d.device) as link:
        for attempt in (1, 2):
            d.skip_events()
            since = d._cursor
            again = link.frames_sent_again
            stop_ms, send_ms = stopped_during(lambda: send(link, data))
            try:
                got = link.receive_exactly(len(echo(data)), 20)
            except zeldtu.DataTimeout as e:
                got = e.received
            try:
                # The events come through a thread of this process, which a
                # busy machine can leave behind the line: the split's is
                # waited for, not looked for once.
                d.expect("fault", name="cut short", timeout=2)
            except testing.ExpectTimeout:
                # The stop fell between two frames, or after the send (the
                # stopper ran late): no frame was split, nothing to judge.
                unjudged.append((stop_ms, send_ms))
                print("attempt %d: the stop split no frame (the DTU cut none short): it came %.0f ms into a send of "
                      "%.0f ms; once more" % (attempt, stop_ms, send_ms))
                continue
            faults = [f for f in d.events[since:] if f["event"] == "fault"]
            said = "; ".join(f["detail"] for f in faults)
            if got == echo(data):
                assert link.frames_sent_again > again, said
                return
            if len(faults) > 1:
                # More than the stop's split: a busy machine stalled a side
                # again, and the DTU said so.
                print("attempt %d: %d of %d bytes came back; the DTU said: %s; once more" % (
                    attempt, len(got), len(echo(data)), said))
                link.receive(timeout=0.5)
                continue
            pytest.fail("%d of %d bytes came back; the DTU said %s; the library counted %s and the binding sent "
                        "%d frames again" % (len(got), len(echo(data)), said,
                                             {k: v for k, v in link.counters().items() if "frames" in k},
                                             link.frames_sent_again - again))
        if len(unjudged) == 2 and all(stop_ms >= send_ms for stop_ms, send_ms in unjudged):
            pytest.skip("not judged: the machine held the stopper past the end of the send twice (%s)"
                        % "; ".join("the stop came %.0f ms into a send of %.0f ms" % t for t in unjudged))
        pytest.fail("twice the stop split no frame, or the round trip met more stalls than the stop's")


def test_start_up_against_a_dtu_answering_only_the_third_probe(dtu):
    d = dtu()
    d.command("probes", answer=True, skip=2)
    with zeldtu.Link(d.device) as link:
        assert link.receiver == (0, 0, 0, 0, 0, 0)
    probes = [e["dir"] for e in d.events if e["event"] == "frame" and e["name"] == "probe"]
    assert probes[:4] == ["in", "in", "in", "out"], d.events_text()


def test_receiver_globals_readable(dtu):
    with zeldtu.Link(dtu(empty=3).device) as link:
        deadline = time.monotonic() + 10
        while link.receiver.readError < 3 and time.monotonic() < deadline:
            assert link.receive(timeout=0.2) == b""
        assert link.receiver.readError == 3
        link.send(b"abc")
        assert receive_exactly(link, 3) == b"abc"
        r = link.receiver
        assert (r.proto_state, r.head_num, r.mode, r.readError) == (zeldtu.PROTO_SYNC, 0, zeldtu.DTU_CMD_DATA, 0)
        assert zeldtu.receiver_state() == r
        with pytest.raises(AttributeError):
            link.receiver.mode = 5


@pytest.mark.parametrize("call", [
    lambda link: link.receive(timeout=5),
    lambda link: link.send(b"x" * 1000),
    lambda link: link.keepalive(),
])
def test_a_gone_line_raises_its_own_exception(dtu, call):
    d = dtu()
    with zeldtu.Link(d.device) as link:
        d.kill()
        with pytest.raises(zeldtu.LineGone):
            call(link)
        with pytest.raises(zeldtu.LineGone):
            link.receive()


def test_a_start_up_that_runs_out_of_time_is_stopped_and_the_port_released(dtu):
    d = dtu()
    d.probes(False)
    began = time.monotonic()
    with pytest.raises(zeldtu.StartUpTimeout, match="no DTU answered on .* within 1 s"):
        zeldtu.Link(d.device, timeout=1)
    assert time.monotonic() - began >= 1.0
    # Stopped, not abandoned: no start-up runs on, and no descriptor is
    # left on the device.
    assert start_ups_running() == [] and ports_open_on(d.device) == []
    d.probes(True)
    with zeldtu.Link(d.device, timeout=30) as link:
        link.send(b"next")
        assert link.receive_exactly(4) == b"next"


def test_receive_exactly_and_expect_data_keep_what_follows(dtu):
    d = dtu()
    with zeldtu.Link(d.device) as link:
        d.send(b"T=21.5C\nT=22.0C\nrest")
        m = link.expect_data(re.compile(rb"T=(\d+\.\d)C\n"))
        assert m.group(1) == b"21.5"
        assert link.expect_data(b"22.0").group(0) == b"22.0"
        assert link.receive_exactly(6) == b"C\nrest"
        # What did not match is in the failure, and given to the next call.
        d.send(b"no such thing")
        with pytest.raises(zeldtu.DataTimeout, match=r"no b'temperature' in the data within 0.5 s; "
                                                     r"received meanwhile \(13 bytes\): b'no such thing'"):
            link.expect_data(b"temperature", timeout=0.5)
        with pytest.raises(zeldtu.DataTimeout, match=r"20 bytes did not come .* \(13 bytes\): b'no such thing'"):
            link.receive_exactly(20, timeout=0.2)
        assert link.receive() == b"no such thing"
        assert link.receive_exactly(0) == b""
