# SPDX-License-Identifier: MIT
"""The simulator driven by a test: its event stream and control channel."""
import json
import time

import pytest

import zeldtu
from zeldtu import testing


def test_a_scripted_scenario(dtu):
    d = dtu()
    with zeldtu.Link(d.device, baud=9600, line="8E1", flag=1, word1=50, word2=200) as link:
        config = d.expect("config")
        assert {k: config[k] for k in ("baud", "data_bits", "parity", "stop_bits", "word1", "word2")} == \
            {"baud": 9600, "data_bits": 8, "parity": "even", "stop_bits": 1, "word1": 50, "word2": 200}
        # Data of the DTU's own, on command.
        d.send(b"from the DTU")
        assert link.receive(timeout=5) == b"from the DTU"
        sent = d.expect("frame", dir="out", name="data")
        assert bytes.fromhex(sent["payload"]) == b"from the DTU" and sent["len"] == 12
        # A header with a wrong check byte, then a whole frame: the event
        # stream names the fault, the application gets the frame only.
        d.frame(bytes.fromhex("55ffaa0101030009") + b"abc" + bytes.fromhex("55ffaa0101040004") + b"abcd")
        fault = d.expect("fault", dir="out", name="bad check byte")
        assert "09" in fault["detail"]
        assert link.receive(timeout=5) == b"abcd"
        # Silence: what comes meanwhile is not answered; after it, the echo
        # again.  The waits go by the simulator's clock.
        d.silent(2)
        began = d.expect("silent", seconds=2)["t"]
        link.send(b"unheard")
        heard_at = d.expect("frame", dir="in", name="data")["t"]
        assert heard_at < began + 2
        assert link.receive(timeout=0.5) == b""
        time.sleep(began + 2 - heard_at)
        link.send(b"heard")
        assert link.receive(timeout=5) == b"heard"
        # A fault option switched on by command: noise before every frame.
        d.fault("noise")
        d.send(b"through the noise")
        assert link.receive(timeout=5) == b"through the noise"
        d.expect("frame", dir="out", name="data", payload=b"through the noise".hex())


def test_unplug_and_replug_seen_by_the_link(dtu):
    d = dtu()
    with zeldtu.Link(d.device) as link:
        d.unplug()
        assert d.expect("unplug")["seconds"] is None
        with pytest.raises(zeldtu.LineGone):
            link.receive(timeout=5)
    # While the line is away, a command for the DTU is refused, said.
    with pytest.raises(testing.CommandRefused, match="'send': the line is unplugged"):
        d.send(b"nobody")
    gone = d.device
    d.replug(new_name=True)
    assert d.expect("replug")["device"] == d.device != gone
    with zeldtu.Link(d.device) as link:
        link.send(b"back")
        assert link.receive(timeout=5) == b"back"
        # The commands go to the DTU plugged in now, not to the one unplugged.
        d.send(b"from the new one")
        assert link.receive(timeout=5) == b"from the new one"


LONG = "00" * 20473


@pytest.mark.parametrize("line, command, reason", [
    pytest.param("this is not JSON", None, "not JSON", id="not-json"),
    pytest.param('["send"]', None, "not a JSON object", id="not-an-object"),
    pytest.param('{"command": "dance"}', "dance", "unknown command", id="unknown"),
    pytest.param('{"data": "6869"}', None, "no command", id="no-command"),
    pytest.param('{"command": "send", "data": "6g"}', "send", "bad hex", id="bad-hex"),
    pytest.param('{"command": "send", "data": "686"}', "send", "bad hex", id="odd-hex"),
    pytest.param('{"command": "send", "data": "%s"}' % LONG, "send", "too long", id="send-too-long"),
    pytest.param('{"command": "frame", "bytes": "%s"}' % ("00" * 20481), "frame", "too long", id="frame-too-long"),
    pytest.param('{"command": "send", "id": 300, "data": ""}', "send", "id", id="id-range"),
    pytest.param('{"command": "silent"}', "silent", "seconds", id="no-seconds"),
    pytest.param('{"command": "probes", "answer": "yes"}', "probes", "answer", id="answer-kind"),
    pytest.param('{"command": "fault", "name": "gremlins", "on": true}', "fault", "gremlins", id="fault-name"),
])
def test_a_bad_command_fails_its_call_and_the_simulator_goes_on(dtu, line, command, reason):
    d = dtu()
    with pytest.raises(testing.CommandRefused) as e:
        d.control(line)
    assert e.value.line == line and reason in e.value.reason, e.value.event
    if command is not None:
        assert e.value.command == command and command in str(e.value)
    assert e.value.event == d.expect("error")
    assert d.control('{"command": "send", "data": "%s"}' % b"still here".hex())["command"] == "send"
    assert d.expect("frame", dir="out")["payload"] == b"still here".hex()


def test_events_are_lines_of_json_with_stable_fields(dtu):
    d = dtu(noise=True)
    with zeldtu.Link(d.device):
        d.expect("config")
    start = d.events[0]
    assert start["event"] == "start" and start["device"] == d.device and start["link"] is None
    for e in d.events:
        assert isinstance(e["t"], (int, float)) and e["t"] >= 0
    kinds = {e["event"] for e in d.events}
    assert {"start", "frame", "startup", "answered", "config"} <= kinds
    d.close()
    assert d.events[-1]["event"] == "stop"
    # one object a line, as written
    for line in d.events_text().splitlines():
        json.loads(line)
