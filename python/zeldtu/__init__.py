# SPDX-License-Identifier: MIT
"""libzeldtu from Python: zeldtu.Link (the library through ctypes),
zeldtu.aio (the same under asyncio) and zeldtu.testing (simulated DTUs,
replays and taps for test benches, with a pytest plugin)."""
from ._library import LibraryNotFound, LineFormat, Param, load
from .constants import *  # noqa: F401,F403
from .link import (DataTimeout, LineGone, Link, LinkError, NotATerminal, Receiver, StartUpTimeout, line_format,
                   receiver_state)

__all__ = ["Link", "LinkError", "LineGone", "StartUpTimeout", "NotATerminal", "DataTimeout", "LibraryNotFound",
           "LineFormat", "Param", "Receiver", "line_format", "load", "receiver_state"]
__version__ = "1.0.0"
