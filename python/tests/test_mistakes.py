# SPDX-License-Identifier: MIT
"""Mistakes a bench can make are loud: each raises, naming what was wrong,
before anything reaches the library, the line or the simulator."""
import math
import re

import pytest

import zeldtu
from zeldtu import testing

LINK_OPTIONS = [
    # (keywords, exception, words the message holds)
    ({"baud": -1}, ValueError, "baud must be from 1 to 16777215"),
    ({"baud": 10**10}, ValueError, "baud must be from 1 to 16777215"),
    ({"baud": 9600.0}, TypeError, "baud must be an int"),
    ({"baud": "9600"}, TypeError, "baud must be an int"),
    ({"word1": 70000}, ValueError, "word1 must be from 0 to 65535"),
    ({"word2": -5}, ValueError, "word2 must be from 0 to 65535"),
    ({"flag": 300}, ValueError, "flag must be from 0 to 255"),
    ({"flag": True}, TypeError, "flag must be an int"),
    ({"line": "9N1"}, ValueError, "data bits 5-8"),
    ({"line": (0, 9, 1)}, ValueError, "line's data_bits must be from 5 to 8"),
    ({"line": (7, 8, 1)}, ValueError, "line's parity must be from 0 to 4"),
    ({"line": 8}, TypeError, "line must be text"),
    ({"init": "AT\0+X"}, ValueError, "init must hold no NUL"),
    ({"init": 5}, TypeError, "init must be None, str or bytes"),
    ({"timeout": -1}, ValueError, "timeout must be None"),
    ({"timeout": math.nan}, ValueError, "timeout must be None"),
    ({"timeout": math.inf}, ValueError, "timeout must be None"),
    ({"bufsize": 0}, ValueError, "bufsize must be from 1"),
]


@pytest.mark.parametrize("options, exc, says", LINK_OPTIONS,
                         ids=["%s=%r" % next(iter(o.items())) for o, _, _ in LINK_OPTIONS])
def test_link_options_are_checked_before_the_library_sees_them(options, exc, says):
    # No start-up is reached: the device does not exist.
    with pytest.raises(exc, match=re.escape(says)):
        zeldtu.Link("/nonexistent/tty", **options)


@pytest.mark.parametrize("device, exc, says", [
    pytest.param(5, TypeError, "device must be a path", id="int"),
    pytest.param("/dev/tty\0S1", ValueError, "no NUL byte", id="nul"),
    pytest.param("/dev/null", zeldtu.NotATerminal, "/dev/null is not a terminal", id="dev-null"),
])
def test_a_device_that_cannot_be_a_dtus_is_refused_at_once(device, exc, says):
    with pytest.raises(exc, match=re.escape(says)):
        zeldtu.Link(device, timeout=1)


CALLS = [
    # (call on a started link, exception, words the message holds)
    (lambda link: link.send(5), TypeError, "data must be bytes-like"),
    (lambda link: link.send("hello"), TypeError, "not str; encode the text first"),
    (lambda link: link.send([1, 2]), TypeError, "data must be bytes-like"),
    (lambda link: link.send_with_id(300, b"x"), ValueError, "frame_id must be from 0 to 255"),
    (lambda link: link.send_with_id(-1, b"x"), ValueError, "frame_id must be from 0 to 255"),
    (lambda link: link.send_with_id("7", b"x"), TypeError, "frame_id must be an int"),
    (lambda link: link.send_with_id(7, b"x" * 20472), ValueError, "too long for one frame: 20472 bytes, at most 20471"),
    (lambda link: link.receive(timeout=math.inf), ValueError, "timeout must be None"),
    (lambda link: link.receive(timeout=-1), ValueError, "timeout must be None"),
    (lambda link: link.receive(timeout=math.nan), ValueError, "timeout must be None"),
    (lambda link: link.receive(timeout="1"), TypeError, "timeout must be None or a number"),
    (lambda link: link.receive_exactly(-1), ValueError, "n must be from 0"),
    (lambda link: link.expect_data("text"), TypeError, "pattern must be bytes-like"),
    (lambda link: link.expect_data(re.compile("text")), TypeError, "pattern must be a bytes pattern"),
]
CALL_IDS = ["send-int", "send-str", "send-list", "id-300", "id-negative", "id-str", "id-frame-too-long",
            "timeout-inf", "timeout-negative", "timeout-nan", "timeout-str", "exactly-negative", "expect-str",
            "expect-str-regex"]

COMMANDS = [
    # (command on the simulated DTU, words the exception holds: the command and the simulator's reason)
    (lambda d: d.fault("nosie"), "'fault': no fault option \"nosie\""),
    (lambda d: d.fault("delay"), "'fault': delay takes a \"value\""),
    (lambda d: d.fault("delay", value=10**6), "'fault': \"value\" must be a whole number from 0 to 60000"),
    (lambda d: d.send(b"x", frame_id=300), "'send': \"id\" must be a whole number from 0 to 255"),
    (lambda d: d.send(b"x" * 20473), "'send': \"data\" too long"),
    (lambda d: d.silent(-1), "'silent': \"seconds\" must be a number from 0 to 86400"),
    (lambda d: d.command("probes", answer="yes"), "'probes': \"answer\" must be true or false"),
    (lambda d: d.command("probes", answer=True, skipp=2), "'probes': unknown field \"skipp\""),
    (lambda d: d.command("dance"), "'dance': unknown command"),
    (lambda d: d.control("not JSON"), "not JSON"),
]
COMMAND_IDS = ["fault-name", "fault-no-value", "fault-value-range", "send-id-range", "send-too-long",
               "silent-negative", "probes-answer-kind", "unknown-field", "unknown", "not-json"]


@pytest.mark.parametrize("call, exc, says", CALLS, ids=CALL_IDS)
def test_misuses_of_a_link_raise_naming_the_parameter(dtu_link, call, exc, says):
    with pytest.raises(exc, match=re.escape(says)):
        call(dtu_link.link)
    # Nothing went out: the first data frame the DTU hears is the next one.
    dtu_link.link.send(b"after")
    assert dtu_link.link.receive_exactly(5) == b"after"
    if dtu_link.simulated:
        assert dtu_link.dtu.expect("frame", dir="in", name="data")["payload"] == b"after".hex()


@pytest.mark.parametrize("command, says", COMMANDS, ids=COMMAND_IDS)
def test_a_command_the_simulator_refuses_fails_the_call(dtu_link, command, says):
    d = dtu_link.dtu
    with pytest.raises(testing.CommandRefused, match=re.escape(says)):
        command(d)
    # The DTU goes on as before; the link with it.
    dtu_link.link.send(b"after")
    assert dtu_link.link.receive_exactly(5) == b"after"


def test_a_replay_has_no_commands():
    assert not hasattr(testing.Replay, "fault") and not hasattr(testing.Replay, "send")
