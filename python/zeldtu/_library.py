# SPDX-License-Identifier: MIT
"""Finding libzeldtu and declaring its calls and globals to ctypes."""
import ctypes
import ctypes.util
import os
import threading
from typing import Any, Dict, Iterable, List, Optional, Tuple, Union

from . import constants

__all__ = ["Counters", "Library", "LibraryNotFound", "LineFormat", "Param", "load"]


class LibraryNotFound(OSError):
    """No libzeldtu could be loaded; ``tried`` says where it was looked for."""

    def __init__(self, tried: Iterable[str]) -> None:
        self.tried = list(tried)
        super().__init__("libzeldtu not found; tried: " + "; ".join(self.tried))


class LineFormat(ctypes.Structure):
    """dtu_line_format, passed to zeldtu_create() by value."""

    _fields_ = [
        ("parity", ctypes.c_uint8),
        ("data_bits", ctypes.c_uint8),
        ("stop_bits", ctypes.c_uint8),
        ("extra", ctypes.c_uint8),
    ]


class Param(ctypes.Structure):
    """struct dtu_param, the settings record every zeldtu_create() fills."""

    _fields_ = [
        ("cfg_flag", ctypes.c_uint8),
        ("init_string", ctypes.c_char_p),
        ("word1", ctypes.c_uint16),
        ("word2", ctypes.c_uint16),
        ("ack", ctypes.c_uint8 * 2),
        ("cfg_frame", ctypes.c_uint8 * 20),
        ("baud", ctypes.c_int),
        ("parity", ctypes.c_int),
        ("data_bits", ctypes.c_int),
        ("stop_bits", ctypes.c_int),
        ("line_extra", ctypes.c_int),
        ("line_flag", ctypes.c_int),
    ]


class Counters(ctypes.Structure):
    """struct zeldtu_counters, the link's counts since the last start-up."""

    _fields_ = [("size", ctypes.c_uint32), ("serial_counts", ctypes.c_uint32)] + [
        (name, ctypes.c_uint64) for name in (
            "frames_sent", "bytes_sent", "frames_short", "frames_split", "longest_stall_ms",
            "data_frames_received", "payload_bytes_received", "bytes_skipped", "headers_bad_check",
            "headers_bad_command", "empty_data_frames", "restarts_sent", "hangups", "serial_overrun",
            "serial_framing", "serial_parity", "serial_buffer_overrun", "serial_breaks")
    ]


_c_int, _u8, _u16, _void_p, _char_p = ctypes.c_int, ctypes.c_uint8, ctypes.c_uint16, ctypes.c_void_p, ctypes.c_char_p

# The calls, as include/zeldtu.h declares them.
CALLS = {
    "zeldtu_create": (_c_int, [_c_int, LineFormat, _u8, _u16, _u16, _char_p, _char_p]),
    "zeldtu_destroy": (_c_int, [_c_int]),
    "zeldtu_send_data": (_c_int, [_c_int, _void_p, _c_int]),
    "zeldtu_send_withid": (_c_int, [_c_int, _void_p, _c_int, _c_int]),
    "zeldtu_rceive_data": (_c_int, [_c_int, _void_p, _c_int]),
    "serial_read": (_c_int, [_c_int, _void_p, _c_int]),
    "zeldtu_dog": (_c_int, [_c_int]),
    "zeldtu_counters": (_c_int, [ctypes.POINTER(Counters), ctypes.c_size_t]),
}

# The receiver's globals, in the header's order.
RECEIVER_GLOBALS = ("proto_state", "head_num", "len_num", "data_len", "mode", "readError")


class Library:
    """One loaded libzeldtu: its calls with their prototypes, and its globals.

    The library keeps one port's state in process globals, so a Library
    lets one Link at a time hold it open (``claim``/``release``).
    """

    # The calls, set from CALLS (and the counters' call) when it loads.
    zeldtu_create: Any
    zeldtu_destroy: Any
    zeldtu_send_data: Any
    zeldtu_send_withid: Any
    zeldtu_rceive_data: Any
    serial_read: Any
    zeldtu_dog: Any
    zeldtu_counters: Any

    def __init__(self, cdll: ctypes.CDLL, path: str, found_by: str) -> None:
        self.path = path
        self.found_by = found_by
        for name, (restype, argtypes) in CALLS.items():
            fn = getattr(cdll, name)
            fn.restype, fn.argtypes = restype, argtypes
            setattr(self, name, fn)
        # Aliases of the library's own memory: kept private, read through
        # receiver_state() and param() only.
        self._globals = tuple(ctypes.c_int.in_dll(cdll, name) for name in RECEIVER_GLOBALS)
        self._proto_state, self._head_num = self._globals[0], self._globals[1]
        self._param = Param.in_dll(cdll, "param")
        self._holder: Optional[object] = None
        self._lock = threading.Lock()

    def receiver_values(self) -> Tuple[int, ...]:
        """The receiver's globals now, in the header's order."""
        return tuple(g.value for g in self._globals)

    def mid_frame(self) -> bool:
        """A frame half received: the next wait should end after the quiet time."""
        return self._proto_state.value != constants.PROTO_SYNC or self._head_num.value != 0

    def param_copy(self) -> "Param":
        """A copy of the settings record."""
        return Param.from_buffer_copy(self._param)

    def claim(self, holder: object) -> None:
        """Takes the library's one port for holder; RuntimeError while another
        holds it, unless that one gives way (a holder whose give_way() closes
        it: a bench's shared link, which starts up again when next wanted)."""
        with self._lock:
            current = self._holder
        give_way = getattr(current, "give_way", None)
        if give_way is not None:
            give_way()
        with self._lock:
            if self._holder is not None:
                raise RuntimeError(
                    "libzeldtu drives one port per process and %r has it open; close it first" % (self._holder,)
                )
            self._holder = holder

    def release(self, holder: object) -> None:
        """Gives the port up, if holder has it."""
        with self._lock:
            if self._holder is holder:
                self._holder = None


_loaded: Dict[str, Library] = {}
_loaded_lock = threading.Lock()


def _candidates(path: Union[str, "os.PathLike[str]", None]) -> List[Tuple[str, str]]:
    """Where to look, in order, each with how it was named."""
    if path is not None:
        return [(os.fspath(path), "the path given")]
    env = os.environ.get("ZELDTU_LIBRARY")
    if env:
        return [(env, "ZELDTU_LIBRARY")]
    found = ctypes.util.find_library("zeldtu")
    return [(found, "ctypes.util.find_library('zeldtu')")] if found else []


def load(path: Union[str, "os.PathLike[str]", None] = None) -> Library:
    """The library at ``path``; else at $ZELDTU_LIBRARY; else the one
    ctypes.util.find_library finds.  A path that is named but does not load
    is an error of its own: the search does not go on past it to some other
    library than the one asked for."""
    tried = []
    if path is None:
        tried.append("no path given")
        if not os.environ.get("ZELDTU_LIBRARY"):
            tried.append("ZELDTU_LIBRARY not set")
    candidates = _candidates(path)
    if not candidates:
        tried.append("ctypes.util.find_library('zeldtu') found none")
    for where, how in candidates:
        with _loaded_lock:
            key = os.path.realpath(where) if os.sep in where else where
            if key in _loaded:
                return _loaded[key]
            try:
                lib = Library(ctypes.CDLL(where), where, how)
            except (OSError, AttributeError) as e:
                tried.append("%s %s: %s" % (how, where, e))
                continue
            _loaded[key] = lib
            return lib
    raise LibraryNotFound(tried)
