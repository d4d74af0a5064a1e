"""Modbus TCP clients that nobody here wrote, behind one small interface for kestrumd's tests:
Debian's mbpoll (run once per request), python3-pymodbus (3.0 on Debian 12, 3.8 on Debian 13:
only the keyword arguments that both take) and libmodbus's own client calls through ctypes.

Each client's read(function, unit, address, count) gives the list of values read, or the
exception code as an int; write(function, unit, address, values) gives None when done, or the
exception code. Functions: 1 coils, 2 discrete inputs, 3 holding, 4 input registers; writes 5, 6
(one value), 15, 16 (several)."""

import ctypes
import ctypes.util
import errno
import subprocess

TIMEOUT = 3   # seconds a client waits for a reply

# The exceptions by the text libmodbus (and so mbpoll) gives them.
EXCEPTION_TEXTS = {"Illegal function": 1, "Illegal data address": 2, "Illegal data value": 3,
                   "Slave device or server failure": 4, "Gateway path unavailable": 10,
                   "Target device failed to respond": 11}


class Mbpoll:
    name = "mbpoll"

    def __init__(self, port, host="127.0.0.1"):
        self.port, self.host = port, host

    def _run(self, function, unit, address, count, values=()):
        # mbpoll's types: 0 coils, 1 discrete inputs, 4 holding registers, 3 input registers.
        kind = {1: "0", 2: "1", 3: "4", 4: "3", 5: "0", 15: "0", 6: "4", 16: "4"}[function]
        command = ["mbpoll", "-m", "tcp", "-p", str(self.port), "-a", str(unit), "-0", "-1",
                   "-o", str(TIMEOUT), "-t", kind, "-r", str(address)]
        # A write counts its values itself.
        command += ["-c", str(count), self.host] if not values else \
            [self.host] + [str(v) for v in values]
        done = subprocess.run(command, capture_output=True, text=True, timeout=TIMEOUT + 10)
        for text, code in EXCEPTION_TEXTS.items():
            if text in done.stderr:
                return code
        if done.returncode != 0:
            raise AssertionError("mbpoll failed (%d): %s" % (done.returncode, done.stderr))
        return done.stdout

    def read(self, function, unit, address, count):
        out = self._run(function, unit, address, count)
        if isinstance(out, int):
            return out
        values = [int(line.split(":")[1]) for line in out.splitlines()
                  if line.startswith("[") and "]:" in line]
        if len(values) != count:
            raise AssertionError("mbpoll read %d values: %s" % (len(values), out))
        return values

    def write(self, function, unit, address, values):
        out = self._run(function, unit, address, len(values), values)
        return out if isinstance(out, int) else None

    def close(self):
        pass


class Pymodbus:
    name = "pymodbus"

    def __init__(self, port, host="127.0.0.1"):
        from pymodbus.client import ModbusTcpClient
        self.client = ModbusTcpClient(host, port=port, timeout=TIMEOUT)
        if not self.client.connect():
            raise AssertionError("pymodbus could not connect to port %d" % port)

    @staticmethod
    def _result(response, take):
        if response.isError():
            code = getattr(response, "exception_code", None)
            if code is None:
                raise AssertionError("pymodbus: %r" % (response,))
            return code
        return take(response)

    def read(self, function, unit, address, count):
        call = {1: self.client.read_coils, 2: self.client.read_discrete_inputs,
                3: self.client.read_holding_registers, 4: self.client.read_input_registers}
        response = call[function](address, count=count, slave=unit)
        if function in (1, 2):
            return self._result(response, lambda r: [int(b) for b in r.bits[:count]])
        return self._result(response, lambda r: list(r.registers))

    def write(self, function, unit, address, values):
        if function == 5:
            response = self.client.write_coil(address, bool(values[0]), slave=unit)
        elif function == 15:
            response = self.client.write_coils(address, [bool(v) for v in values], slave=unit)
        elif function == 6:
            response = self.client.write_register(address, values[0], slave=unit)
        else:
            response = self.client.write_registers(address, list(values), slave=unit)
        return self._result(response, lambda r: None)

    def close(self):
        self.client.close()


class LibModbus:
    """libmodbus's client calls (modbus_read_bits and the rest) through ctypes; they let go of
    the GIL, so that threads of these are clients at once."""
    name = "libmodbus"
    ENOBASE = 112345678
    library = None

    def __init__(self, port, host="127.0.0.1"):
        if LibModbus.library is None:
            library = ctypes.CDLL(ctypes.util.find_library("modbus") or "libmodbus.so.5",
                                  use_errno=True)
            library.modbus_new_tcp_pi.restype = ctypes.c_void_p
            library.modbus_new_tcp_pi.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
            for call in ("modbus_connect", "modbus_close", "modbus_free"):
                getattr(library, call).argtypes = [ctypes.c_void_p]
            library.modbus_set_slave.argtypes = [ctypes.c_void_p, ctypes.c_int]
            library.modbus_set_response_timeout.argtypes = [ctypes.c_void_p, ctypes.c_uint32,
                                                            ctypes.c_uint32]
            for call in ("modbus_read_bits", "modbus_read_input_bits", "modbus_write_bits"):
                getattr(library, call).argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                                   ctypes.POINTER(ctypes.c_uint8)]
            for call in ("modbus_read_registers", "modbus_read_input_registers",
                         "modbus_write_registers"):
                getattr(library, call).argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                                   ctypes.POINTER(ctypes.c_uint16)]
            library.modbus_write_bit.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
            library.modbus_write_register.argtypes = [ctypes.c_void_p, ctypes.c_int,
                                                      ctypes.c_uint16]
            LibModbus.library = library
        self.lib = LibModbus.library
        self.context = self.lib.modbus_new_tcp_pi(host.encode(), str(port).encode())
        self.lib.modbus_set_response_timeout(self.context, TIMEOUT, 0)
        if self.lib.modbus_connect(self.context) != 0:
            self.lib.modbus_free(self.context)
            raise AssertionError("libmodbus could not connect to port %d" % port)

    def _failed(self):
        code = ctypes.get_errno()
        if code > self.ENOBASE and code <= self.ENOBASE + 11:
            return code - self.ENOBASE
        raise AssertionError("libmodbus: %s" % errno.errorcode.get(code, code))

    def read(self, function, unit, address, count):
        self.lib.modbus_set_slave(self.context, unit)
        if function in (1, 2):
            values = (ctypes.c_uint8 * count)()
            call = self.lib.modbus_read_bits if function == 1 else self.lib.modbus_read_input_bits
        else:
            values = (ctypes.c_uint16 * count)()
            call = (self.lib.modbus_read_registers if function == 3 else
                    self.lib.modbus_read_input_registers)
        if call(self.context, address, count, values) != count:
            return self._failed()
        return list(values)

    def write(self, function, unit, address, values):
        self.lib.modbus_set_slave(self.context, unit)
        if function == 5:
            done = self.lib.modbus_write_bit(self.context, address, int(bool(values[0])))
        elif function == 6:
            done = self.lib.modbus_write_register(self.context, address, values[0])
        elif function == 15:
            done = self.lib.modbus_write_bits(self.context, address, len(values),
                                              (ctypes.c_uint8 * len(values))(*values))
        else:
            done = self.lib.modbus_write_registers(self.context, address, len(values),
                                                   (ctypes.c_uint16 * len(values))(*values))
        return None if done == 1 or done == len(values) else self._failed()

    def close(self):
        self.lib.modbus_close(self.context)
        self.lib.modbus_free(self.context)


CLIENTS = (Mbpoll, Pymodbus, LibModbus)
