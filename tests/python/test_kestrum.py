"""The Python module kestrum against kestrum.h, and against the library when one is given.

    python3 test_kestrum.py HEADER [LIBRARY]

The module's prototypes and codes are checked against the header's declarations. With LIBRARY
(libkestrum.so of a build), the module loads it and meets it with no board attached: every
no-board path, the version, the texts, and values that must not reach the library."""

import ast
import ctypes
import inspect
import os
import re
import sys
import unittest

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


if __name__ == "__main__":
    HEADER = sys.argv[1]
    LIBRARY = sys.argv[2] if len(sys.argv) > 2 else None
    unittest.main(argv=sys.argv[:1])
