# SPDX-License-Identifier: MIT
"""The labgrid resource and driver, against the simulator, as labgrid's own
tests drive theirs: a target made by hand, and one from an environment file."""
import pytest

import zeldtu

labgrid = pytest.importorskip("labgrid", reason="needs labgrid (Debian's python3-labgrid)")
from labgrid import Environment, Target  # noqa: E402
from labgrid.binding import StateError  # noqa: E402

from zeldtu.labgrid_driver import ZeldtuDriver, ZeldtuPort  # noqa: E402


def test_a_target_made_by_hand(dtu):
    d = dtu()
    target = Target("Test")
    ZeldtuPort(target, name=None, port=d.device, baud=9600, word1=50)
    driver = ZeldtuDriver(target, name=None, timeout=30.0)
    with pytest.raises(StateError):
        driver.send(b"before")
    target.activate(driver)
    try:
        assert d.expect("config")["baud"] == 9600
        assert driver.send(b"via labgrid") == 11
        assert driver.expect_data(b"labgrid").string.endswith(b"via labgrid")
    finally:
        target.deactivate(driver)
    assert driver.link is None
    # Deactivated, the port is free for the next link.
    with zeldtu.Link(d.device, timeout=30) as link:
        link.send(b"next")
        assert link.receive_exactly(4) == b"next"
    target.cleanup()


def test_a_target_from_an_environment_file(dtu, tmp_path):
    d = dtu()
    config = tmp_path / "env.yaml"
    config.write_text("""
targets:
  main:
    resources:
      ZeldtuPort:
        port: %s
    drivers:
      ZeldtuDriver:
        timeout: 30.0
imports:
  - zeldtu.labgrid_driver
""" % d.device)
    target = Environment(str(config)).get_target("main")
    try:
        driver = target.get_driver("ZeldtuDriver")
        assert driver.send_with_id(7, b"id") == 11
        assert driver.receive_exactly(3) == b"\x07id"
    finally:
        target.cleanup()


def test_a_port_with_no_path_is_refused():
    with pytest.raises(ValueError, match="configured with a port"):
        ZeldtuPort(Target("Test"), name=None)
