"""The kestrum USB I/O board from Python: a thin layer over libkestrum's C API (kestrum.h).

    import kestrum
    for info in kestrum.list_boards():
        print(info.number, hex(info.vendor_id), hex(info.product_id), info.name, info.path)
    with kestrum.Board(0) as board:
        print(board.read_config())
        print(board.exchange(j1_output=0xA5, j2_output=0x03))

It loads kestrum.dll (Windows, stdcall, through ctypes.WinDLL) or libkestrum.so.1 (Linux): the
file named by the environment variable KESTRUM_LIBRARY if set, else the one beside this module,
else the system's. Every failure raises KestrumError with the library's code and English text.
"""

import collections
import ctypes
import os
import sys
import threading

OK = 0
ERROR_INVALID_ARGUMENT = 1
ERROR_NO_SUCH_BOARD = 2
ERROR_OPEN_FAILED = 3
ERROR_NO_ANSWER = 4
ERROR_CLOSED = 5
ERROR_BUFFER_TOO_SMALL = 6
ERROR_OUT_OF_MEMORY = 7
ERROR_NO_ACCESS = 8
ERROR_IN_USE = 9

PATH_SIZE = 512
NAME_SIZE = 128

# name: the board's name, which stays the same from plug to plug (its USB serial number, else
# where it is plugged in); None where the call that made it tells none.
BoardInfo = collections.namedtuple("BoardInfo", "number vendor_id product_id path name",
                                   defaults=(None,))
Config = collections.namedtuple("Config", "j1_direction j2_direction pullup")
Inputs = collections.namedtuple("Inputs", "j1_input j2_input")

_u32 = ctypes.c_uint32
_p_u32 = ctypes.POINTER(ctypes.c_uint32)
_p_handle = ctypes.POINTER(ctypes.c_void_p)

# Each function of kestrum.h: its result type and its parameters, in the header's order.
PROTOTYPES = {
    "kestrum_version": (ctypes.c_int, [_p_u32, _p_u32, _p_u32]),
    "kestrum_error_text": (ctypes.c_char_p, [ctypes.c_int]),
    "kestrum_count_boards": (ctypes.c_int, [_p_u32]),
    "kestrum_list_boards": (ctypes.c_int, [_p_handle, _p_u32]),
    "kestrum_describe_listed": (ctypes.c_int, [ctypes.c_void_p, _u32, _p_u32, _p_u32,
                                               ctypes.c_char_p, _u32, _p_u32]),
    "kestrum_listed_name": (ctypes.c_int, [ctypes.c_void_p, _u32, ctypes.c_char_p, _u32]),
    "kestrum_free_list": (ctypes.c_int, [_p_handle]),
    "kestrum_describe_board": (ctypes.c_int, [_u32, _p_u32, _p_u32, ctypes.c_char_p, _u32, _p_u32]),
    "kestrum_open": (ctypes.c_int, [_u32, _p_handle]),
    "kestrum_open_path": (ctypes.c_int, [ctypes.c_char_p, _p_handle]),
    "kestrum_open_name": (ctypes.c_int, [ctypes.c_char_p, _p_handle]),
    "kestrum_read_config": (ctypes.c_int, [ctypes.c_void_p, _p_u32, _p_u32, _p_u32]),
    "kestrum_write_config": (ctypes.c_int, [ctypes.c_void_p, _u32, _u32, _u32]),
    "kestrum_exchange": (ctypes.c_int, [ctypes.c_void_p, _u32, _u32, _p_u32, _p_u32]),
    "kestrum_close": (ctypes.c_int, [_p_handle]),
}

_library = None


class KestrumError(Exception):
    """A call of the library failed: code is its error code, text its English text."""

    def __init__(self, code, text):
        super().__init__("%s (kestrum error %d)" % (text, code))
        self.code = code
        self.text = text


def _library_file():
    chosen = os.environ.get("KESTRUM_LIBRARY")
    if chosen:
        return chosen
    name = "kestrum.dll" if sys.platform == "win32" else "libkestrum.so.1"
    beside = os.path.join(os.path.dirname(os.path.abspath(__file__)), name)
    return beside if os.path.exists(beside) else name


def library():
    """The loaded library, with every function's prototype set; loaded at the first call."""
    global _library
    if _library is None:
        loader = ctypes.WinDLL if sys.platform == "win32" else ctypes.CDLL
        loaded = loader(_library_file())
        for name, (result, parameters) in PROTOTYPES.items():
            function = getattr(loaded, name)
            function.restype = result
            function.argtypes = parameters
        _library = loaded
    return _library


def error_text(code):
    """The library's English text for an error code."""
    return library().kestrum_error_text(code).decode("ascii")


def _value(value):
    """value as the uint32_t it is passed as; ctypes itself would cut a larger one silently."""
    if not isinstance(value, int) or not 0 <= value <= 0xFFFFFFFF:
        raise KestrumError(ERROR_INVALID_ARGUMENT,
                           "an output pointer is NULL or a value is out of range")
    return value


def _check(code):
    if code != OK:
        raise KestrumError(code, error_text(code))


def version():
    """The library's version, "MAJOR.MINOR.PATCH"."""
    parts = [_u32(), _u32(), _u32()]
    _check(library().kestrum_version(*[ctypes.byref(part) for part in parts]))
    return ".".join(str(part.value) for part in parts)


def count_boards():
    """The number of boards attached now."""
    count = _u32()
    _check(library().kestrum_count_boards(ctypes.byref(count)))
    return count.value


def _describe(describe, number):
    """BoardInfo from describe(path buffer, its size, where the size needed goes)."""
    vendor, product, length = _u32(), _u32(), _u32()
    path = ctypes.create_string_buffer(PATH_SIZE)
    code = describe(ctypes.byref(vendor), ctypes.byref(product), path, PATH_SIZE,
                    ctypes.byref(length))
    if code == ERROR_BUFFER_TOO_SMALL:
        path = ctypes.create_string_buffer(length.value)
        code = describe(ctypes.byref(vendor), ctypes.byref(product), path, length.value,
                        ctypes.byref(length))
    _check(code)
    return BoardInfo(number, vendor.value, product.value, path.value.decode("utf-8"))


def describe_board(number):
    """BoardInfo of board number (counted from 0 in the platform's order), without its name
    (list_boards() tells it)."""
    number = _value(number)
    return _describe(lambda *out: library().kestrum_describe_board(number, *out), number)


def _listed(listed, number):
    """BoardInfo of entry number of a list, with its name."""
    info = _describe(lambda *out: library().kestrum_describe_listed(listed, number, *out), number)
    name = ctypes.create_string_buffer(NAME_SIZE)
    _check(library().kestrum_listed_name(listed, number, name, NAME_SIZE))
    return info._replace(name=name.value.decode("ascii"))


def list_boards():
    """BoardInfo of every board attached now, with its name, all from one enumeration."""
    listed, count = ctypes.c_void_p(), _u32()
    _check(library().kestrum_list_boards(ctypes.byref(listed), ctypes.byref(count)))
    try:
        return [_listed(listed, number) for number in range(count.value)]
    finally:
        library().kestrum_free_list(ctypes.byref(listed))


class Board:
    """An open board: Board(number), Board(path=...) or Board(name=...), a context manager that
    closes it.

    After write_config the board's connection is closed (the board takes the configuration
    after a replug): every later call raises KestrumError with ERROR_CLOSED, as after close.
    close() may be called any number of times.

    One call on a board runs at a time: a call from another thread (close() during an
    exchange(), say) waits for the one under way, so the handle is never freed under a call.
    The board is opened for this program alone: while another program has it open, opening it
    raises KestrumError with ERROR_IN_USE."""

    def __init__(self, number=0, path=None, name=None):
        self._lock = threading.Lock()
        self._handle = ctypes.c_void_p()
        if name is not None:
            _check(library().kestrum_open_name(name.encode("utf-8"), ctypes.byref(self._handle)))
        elif path is not None:
            _check(library().kestrum_open_path(path.encode("utf-8"), ctypes.byref(self._handle)))
        else:
            number = _value(number)
            _check(library().kestrum_open(number, ctypes.byref(self._handle)))

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()
        return False

    def __del__(self):
        if getattr(self, "_lock", None) is not None:
            self.close()

    @property
    def closed(self):
        """True once close() was called."""
        return not self._handle.value

    def close(self):
        """Closes the board, once a call under way on another thread has ended; nothing
        happens when it is closed already."""
        with self._lock:
            if self._handle.value:
                _check(library().kestrum_close(ctypes.byref(self._handle)))

    def read_config(self):
        """The configuration in effect: Config(j1_direction, j2_direction, pullup); a set
        direction bit is an input, pullup bit 0 is 0 for pull-ups on."""
        values = [_u32(), _u32(), _u32()]
        with self._lock:
            _check(library().kestrum_read_config(self._handle,
                                                 *[ctypes.byref(v) for v in values]))
        return Config(*[v.value for v in values])

    def write_config(self, j1_direction, j2_direction, pullup):
        """Writes a configuration; the board takes it after a replug, and this handle's
        connection is closed."""
        values = [_value(v) for v in (j1_direction, j2_direction, pullup)]
        with self._lock:
            _check(library().kestrum_write_config(self._handle, *values))

    def exchange(self, j1_output=0xFF, j2_output=0x0F):
        """Sends the output levels (J1 0 to 0xFF, J2 0 to 0x0F) and returns Inputs(j1_input,
        j2_input)."""
        outputs = _value(j1_output), _value(j2_output)
        j1, j2 = _u32(), _u32()
        with self._lock:
            _check(library().kestrum_exchange(self._handle, *outputs, ctypes.byref(j1),
                                              ctypes.byref(j2)))
        return Inputs(j1.value, j2.value)
