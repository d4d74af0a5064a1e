"""The Python module kestrum against kestrum.h, and against the library when one is given.

    python3 test_kestrum.py HEADER [LIBRARY]

The module's prototypes and codes are checked against the header's declarations, and a Board's
calls from two threads against a stand-in library whose calls block. With LIBRARY
(libkestrum.so of a build), the module loads it and meets it with no board attached: every
no-board path, the version, the texts, values that must not reach the library, and lists from
several threads at once."""

import ast
import ctypes
import inspect
import os
import re
import sys
import threading
import unittest

# The modules imported here are the source tree's: their bytecode is not left beside them.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python"))
import kestrum  # noqa: E402

HEADER = None
LIBRARY = None

# A C type of the header as the module's prototype must give it.
C_TYPES = {
    "int": ctypes.c_int,
    "uint32_t": ctypes.c_uint32,
    "uint32_t *": ctypes.POINTER(ctypes.c_uint32),
    "char *": ctypes.c_char_p,
    "const char *": ctypes.c_char_p,
    "kestrum_board *": ctypes.c_void_p,
    "kestrum_board **": ctypes.POINTER(ctypes.c_void_p),
    "const kestrum_board_list *": ctypes.c_void_p,
    "kestrum_board_list **": ctypes.POINTER(ctypes.c_void_p),
}


def header_text():
    with open(HEADER, encoding="utf-8") as header:
        return header.read()


def declared_functions():
    """{name: (result type, [parameter types])} of every function the header declares."""
    functions = {}
    pattern = re.compile(r"^KESTRUM_API ([^\n]*?)\s*KESTRUM_CALL (\w+)\(([^;]*)\);", re.M)
    for result, name, parameters in pattern.findall(header_text()):
        types = []
        for parameter in " ".join(parameters.split()).split(","):
            # The type is all but the parameter's name; stars go with the type.
            match = re.fullmatch(r"\s*(.*?)\s*(\**)\s*\w+\s*", parameter)
            types.append((match.group(1) + (" " + match.group(2) if match.group(2) else "")))
        functions[name] = (" ".join(result.split()), types)
    return functions


class ModuleMatchesHeader(unittest.TestCase):
    def test_every_function_with_its_types(self):
        declared = declared_functions()
        self.assertEqual(sorted(declared), sorted(kestrum.PROTOTYPES))
        for name, (result, parameters) in declared.items():
            with self.subTest(function=name):
                module_result, module_parameters = kestrum.PROTOTYPES[name]
                self.assertIs(module_result, C_TYPES[result])
                self.assertEqual(module_parameters, [C_TYPES[p] for p in parameters])

    def test_codes_and_sizes(self):
        defined = dict(re.findall(r"#define KESTRUM_(\w+) (\d+)", header_text()))
        codes = {k: v for k, v in defined.items() if k == "OK" or k.startswith("ERROR_")}
        self.assertGreater(len(codes), 5)
        for name, value in codes.items():
            with self.subTest(code=name):
                self.assertEqual(getattr(kestrum, name), int(value))
        self.assertEqual(kestrum.PATH_SIZE, int(defined["PATH_SIZE"]))
        self.assertEqual(kestrum.NAME_SIZE, int(defined["NAME_SIZE"]))

    def test_a_value_ctypes_would_cut_is_refused_before_the_library(self):
        board = kestrum.Board.__new__(kestrum.Board)
        board._handle = ctypes.c_void_p(1)   # never passed on: the check comes first
        for value in (-1, 2 ** 32, 2 ** 32 + 0xA5, 1.5, "0xA5"):
            with self.subTest(value=value):
                with self.assertRaises(kestrum.KestrumError) as raised:
                    board.exchange(j1_output=value)
                self.assertEqual(raised.exception.code, kestrum.ERROR_INVALID_ARGUMENT)
        board._handle = ctypes.c_void_p()


class BlockingLibrary:
    """Stands in for the module's ctypes library: kestrum_open gives one handle, and a board
    call blocks until released, as an exchange with a slow board does. It notes when each call
    begins and ends, and whether a call found its handle freed when its wait was over."""

    HANDLE = 0x5EED
    BOARD_CALLS = ("kestrum_exchange", "kestrum_read_config", "kestrum_write_config")

    def __init__(self):
        self.events = []
        self.open_handles = set()
        self.call_begun = threading.Event()
        self.release = threading.Event()
        self._events_lock = threading.Lock()

    def note(self, event):
        with self._events_lock:
            self.events.append(event)

    def kestrum_open(self, number, handle):
        handle._obj.value = self.HANDLE
        self.open_handles.add(self.HANDLE)
        return kestrum.OK

    def _board_call(self, name, handle, outputs):
        value = handle.value
        self.note(name + " begins")
        self.call_begun.set()
        self.release.wait(10)
        # After its wait the C function goes on with the handle's buffers.
        if value not in self.open_handles:
            self.note(name + " on a freed handle")
        for output in outputs:
            output._obj.value = 0x5A
        self.note(name + " ends")
        return kestrum.OK

    def kestrum_exchange(self, handle, j1_output, j2_output, j1_input, j2_input):
        return self._board_call("kestrum_exchange", handle, (j1_input, j2_input))

    def kestrum_read_config(self, handle, j1_direction, j2_direction, pullup):
        return self._board_call("kestrum_read_config", handle,
                                (j1_direction, j2_direction, pullup))

    def kestrum_write_config(self, handle, j1_direction, j2_direction, pullup):
        return self._board_call("kestrum_write_config", handle, ())

    def kestrum_close(self, handle):
        self.note("kestrum_close")
        self.open_handles.discard(handle._obj.value)
        handle._obj.value = None
        return kestrum.OK

    def kestrum_error_text(self, code):
        return b"stand-in error"


class BoardCallsFromTwoThreads(unittest.TestCase):
    """close() from another thread while a call on the board is under way waits for it: the
    handle is not freed under the call."""

    def setUp(self):
        loaded = kestrum._library
        self.addCleanup(setattr, kestrum, "_library", loaded)

    def test_close_waits_for_the_call_under_way(self):
        calls = {"kestrum_exchange": lambda board: board.exchange(0xA5, 0x03),
                 "kestrum_read_config": lambda board: board.read_config(),
                 "kestrum_write_config": lambda board: board.write_config(0x0F, 0x03, 1)}
        for name in BlockingLibrary.BOARD_CALLS:
            with self.subTest(call=name):
                stand_in = BlockingLibrary()
                self.addCleanup(stand_in.release.set)
                kestrum._library = stand_in
                board = kestrum.Board(0)
                outcome = {}
                calling = threading.Thread(
                    target=lambda: outcome.setdefault("result", calls[name](board)))
                calling.start()
                self.assertTrue(stand_in.call_begun.wait(10), "the call did not begin")
                closing = threading.Thread(target=board.close)
                closing.start()
                closing.join(0.3)
                self.assertTrue(closing.is_alive(), "close() did not wait for the call")
                stand_in.release.set()
                calling.join(10)
                closing.join(10)
                self.assertFalse(calling.is_alive() or closing.is_alive())
                self.assertEqual(stand_in.events,
                                 [name + " begins", name + " ends", "kestrum_close"])
                self.assertTrue(board.closed)
                self.assertIn("result", outcome, "the call raised")


class ReadmeExample(unittest.TestCase):
    """The README's Python example names only what the module has, called as it takes it."""

    def test_names_and_calls(self):
        readme = os.path.join(os.path.dirname(HEADER), "..", "README.md")
        with open(readme, encoding="utf-8") as text:
            example = re.search(r"\n```python\n(.*?)```", text.read(), re.S).group(1)
        tree = ast.parse(example)
        calls = 0
        for node in ast.walk(tree):
            if isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name):
                owner = {"kestrum": kestrum, "board": kestrum.Board,
                         "error": kestrum.KestrumError(1, "x"),
                         "info": kestrum.BoardInfo(0, 0, 0, "", "")}.get(node.value.id)
                if owner is not None:
                    self.assertTrue(hasattr(owner, node.attr), node.value.id + "." + node.attr)
            if (isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute) and
                    isinstance(node.func.value, ast.Name) and node.func.value.id == "board"):
                signature = inspect.signature(getattr(kestrum.Board, node.func.attr))
                signature.bind(None, *node.args, **{k.arg: k.value for k in node.keywords})
                calls += 1
        self.assertGreaterEqual(calls, 3)


class WithNoBoard(unittest.TestCase):
    def setUp(self):
        if not LIBRARY:
            self.skipTest("no library given")
        os.environ["KESTRUM_LIBRARY"] = LIBRARY

    def test_version_is_the_headers(self):
        defined = dict(re.findall(r"#define KESTRUM_VERSION_(\w+) (\d+)", header_text()))
        self.assertEqual(kestrum.version(),
                         "%s.%s.%s" % (defined["MAJOR"], defined["MINOR"], defined["PATCH"]))

    def test_texts(self):
        texts = {kestrum.error_text(code) for code in range(9)}
        self.assertEqual(len(texts), 9)
        self.assertEqual(kestrum.error_text(99), "unknown error code")

    def test_no_board(self):
        self.assertEqual(kestrum.count_boards(), 0)
        self.assertEqual(kestrum.list_boards(), [])
        for opening in (lambda: kestrum.Board(0), lambda: kestrum.Board(7),
                        lambda: kestrum.Board(path="/dev/null"),
                        lambda: kestrum.Board(path="/no/such/device"),
                        lambda: kestrum.Board(name="0001")):
            with self.assertRaises(kestrum.KestrumError) as raised:
                opening()
            self.assertEqual(raised.exception.code, kestrum.ERROR_NO_SUCH_BOARD)
            self.assertEqual(raised.exception.text, "there is no such board")
        with self.assertRaises(kestrum.KestrumError) as raised:
            kestrum.describe_board(0)
        self.assertEqual(raised.exception.code, kestrum.ERROR_NO_SUCH_BOARD)

    def test_lists_from_threads_at_once(self):
        # ctypes lets go of the interpreter's lock during a call: the library's enumerations
        # run side by side.
        threads, rounds = 4, 100
        start_line = threading.Barrier(threads)
        outcomes = []

        def list_often():
            start_line.wait()
            for _ in range(rounds):
                try:
                    outcomes.append(kestrum.list_boards())
                except kestrum.KestrumError as error:
                    outcomes.append(error)

        listers = [threading.Thread(target=list_often) for _ in range(threads)]
        for lister in listers:
            lister.start()
        for lister in listers:
            lister.join(60)
        self.assertEqual(outcomes, [[]] * (threads * rounds))


if __name__ == "__main__":
    HEADER = sys.argv[1]
    LIBRARY = sys.argv[2] if len(sys.argv) > 2 else None
    unittest.main(argv=sys.argv[:1])
