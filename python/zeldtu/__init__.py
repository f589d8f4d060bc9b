# SPDX-License-Identifier: MIT
"""libzeldtu from Python: zeldtu.Link (the library through ctypes),
zeldtu.aio (the same under asyncio) and zeldtu.testing (simulated DTUs,
replays and taps for test benches, with a pytest plugin)."""
from ._library import LibraryNotFound, LineFormat, Param, load
from .constants import *  # noqa: F401,F403
from .link import LineGone, Link, LinkError, Receiver, line_format, receiver_state

__all__ = ["Link", "LinkError", "LineGone", "LibraryNotFound", "LineFormat", "Param", "Receiver",
           "line_format", "load", "receiver_state"]
__version__ = "1.0.0"
