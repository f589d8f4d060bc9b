# SPDX-License-Identifier: MIT
"""The checks every argument passes before it reaches ctypes or the
simulator's control channel: ctypes truncates integers and takes an int for a
buffer size without a word, so a mistake would go out as some other value."""
from __future__ import annotations

import math
import operator
import os
from typing import Optional, Union

__all__ = ["whole", "payload", "timeout", "path", "text"]

Buffer = Union[bytes, bytearray, memoryview]
PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


def whole(name: str, value: object, lo: int, hi: int) -> int:
    """value as an int from lo to hi, or TypeError/ValueError naming the
    parameter and its range.  A bool is no integer here: True is a mistake
    for a number far more often than it is the number 1."""
    if isinstance(value, bool) or not hasattr(type(value), "__index__"):
        raise TypeError("%s must be an int from %d to %d, not %s" % (name, lo, hi, type(value).__name__))
    n = operator.index(value)  # type: ignore[arg-type]
    if not lo <= n <= hi:
        raise ValueError("%s must be from %d to %d, not %d" % (name, lo, hi, n))
    return n


def payload(name: str, data: object) -> bytes:
    """data as bytes, from any bytes-like object; a str or an int is a
    TypeError (bytes(5) would be five NUL bytes)."""
    if isinstance(data, bytes):
        return data
    if isinstance(data, (str, int)):
        raise TypeError("%s must be bytes-like (bytes, bytearray, memoryview), not %s%s" % (
            name, type(data).__name__, "; encode the text first" if isinstance(data, str) else ""))
    try:
        return bytes(memoryview(data))  # type: ignore[arg-type]
    except TypeError:
        raise TypeError("%s must be bytes-like (bytes, bytearray, memoryview), not %s"
                        % (name, type(data).__name__)) from None


def timeout(name: str, value: object) -> Optional[float]:
    """None (wait without end), 0 (do not wait) or a positive finite number
    of seconds; anything else is refused rather than read as "at once"."""
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError("%s must be None or a number of seconds, not %s" % (name, type(value).__name__))
    seconds = float(value)
    if math.isnan(seconds) or math.isinf(seconds) or seconds < 0:
        raise ValueError("%s must be None (no limit), 0 (do not wait) or a positive finite number of seconds, not %r"
                         % (name, value))
    return seconds


def path(name: str, value: object) -> bytes:
    """A file system path as bytes for C, which would end it at a NUL."""
    try:
        raw = os.fsencode(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError("%s must be a path (str, bytes or os.PathLike), not %s" % (name, type(value).__name__)) from None
    if not raw or b"\0" in raw:
        raise ValueError("%s must be a path with no NUL byte, not %r" % (name, value))
    return raw


def text(name: str, value: object) -> Optional[bytes]:
    """None, or text (UTF-8) or bytes for a C string, which a NUL would end."""
    if value is None:
        return None
    if isinstance(value, str):
        raw = value.encode()
    elif isinstance(value, (bytes, bytearray)):
        raw = bytes(value)
    else:
        raise TypeError("%s must be None, str or bytes, not %s" % (name, type(value).__name__))
    if b"\0" in raw:
        raise ValueError("%s must hold no NUL byte (the library's text ends at the first)" % name)
    return raw
