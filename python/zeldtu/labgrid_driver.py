# SPDX-License-Identifier: MIT
"""labgrid's resource and driver for a DTU, so that a labgrid environment
file names the DTU a bench runs against:

    targets:
      main:
        resources:
          ZeldtuPort:
            port: /dev/ttyUSB0
            baud: 9600
        drivers:
          ZeldtuDriver:
            timeout: 30.0
    imports:
      - zeldtu.labgrid_driver

``target.get_driver("ZeldtuDriver")`` then starts the link up on the
port (zeldtu.Link, within the driver's timeout) and gives the driver, whose
send(), send_with_id(), keepalive(), receive(), receive_exactly() and
expect_data() are the link's; deactivating it closes the link.  The
resource may as well be a simulated DTU's terminal (zeldtu.testing.Dtu's
device).  Needs labgrid (the ``labgrid`` extra; Debian's python3-labgrid).
"""
from __future__ import annotations

from typing import Any, Optional

import attr
from labgrid.driver.common import Driver
from labgrid.factory import target_factory
from labgrid.resource.common import Resource

from .link import Link

__all__ = ["ZeldtuPort", "ZeldtuDriver"]

_optional_str = attr.validators.optional(attr.validators.instance_of(str))


@target_factory.reg_resource
@attr.s(eq=False)
class ZeldtuPort(Resource):
    """A DTU on a serial device: ``port`` is its path; ``baud``, ``line``,
    ``flag``, ``word1``, ``word2`` and ``init`` are what the start-up
    configures the DTU with (zeldtu.Link's arguments)."""

    port = attr.ib(default=None, validator=_optional_str)
    baud = attr.ib(default=115200, validator=attr.validators.instance_of(int))
    line = attr.ib(default="8N1", validator=attr.validators.instance_of(str))
    flag = attr.ib(default=0, validator=attr.validators.instance_of(int))
    word1 = attr.ib(default=0, validator=attr.validators.instance_of(int))
    word2 = attr.ib(default=0, validator=attr.validators.instance_of(int))
    init = attr.ib(default=None, validator=_optional_str)

    def __attrs_post_init__(self) -> None:
        super().__attrs_post_init__()
        if self.port is None:
            raise ValueError("ZeldtuPort must be configured with a port")


@target_factory.reg_driver
@attr.s(eq=False)
class ZeldtuDriver(Driver):
    """The link to the DTU of a ZeldtuPort: started up on activation (within
    ``timeout`` seconds, zeldtu.StartUpTimeout otherwise), closed on
    deactivation; ``link`` is the zeldtu.Link while active."""

    bindings = {"port": "ZeldtuPort"}
    timeout = attr.ib(default=30.0, validator=attr.validators.instance_of((int, float)))

    def __attrs_post_init__(self) -> None:
        super().__attrs_post_init__()
        self.link: Optional[Link] = None

    def on_activate(self) -> None:
        p = self.port
        self.link = Link(p.port, baud=p.baud, line=p.line, flag=p.flag, word1=p.word1, word2=p.word2, init=p.init,
                         timeout=self.timeout)

    def on_deactivate(self) -> None:
        link, self.link = self.link, None
        if link is not None:
            link.close()

    @Driver.check_active
    def send(self, data: Any) -> int:
        """zeldtu.Link.send()."""
        return self.link.send(data)  # type: ignore[union-attr]

    @Driver.check_active
    def send_with_id(self, frame_id: int, data: Any) -> int:
        """zeldtu.Link.send_with_id()."""
        return self.link.send_with_id(frame_id, data)  # type: ignore[union-attr]

    @Driver.check_active
    def keepalive(self) -> int:
        """zeldtu.Link.keepalive()."""
        return self.link.keepalive()  # type: ignore[union-attr]

    @Driver.check_active
    def receive(self, timeout: Optional[float] = 0.0) -> bytes:
        """zeldtu.Link.receive()."""
        return self.link.receive(timeout)  # type: ignore[union-attr]

    @Driver.check_active
    def receive_exactly(self, n: int, timeout: Optional[float] = 5.0) -> bytes:
        """zeldtu.Link.receive_exactly()."""
        return self.link.receive_exactly(n, timeout)  # type: ignore[union-attr]

    @Driver.check_active
    def expect_data(self, pattern: Any, timeout: Optional[float] = 5.0) -> Any:
        """zeldtu.Link.expect_data()."""
        return self.link.expect_data(pattern, timeout)  # type: ignore[union-attr]
