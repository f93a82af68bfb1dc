import sys
import textwrap

import pytest

import processes


def pytest_configure(config):
    config.addinivalue_line("markers", "numpy: needs NumPy, which not every interpreter here has")


@pytest.fixture
def run_python():
    """Runs a snippet in a fresh interpreter, for checks that may end the process."""

    def run(code, timeout=120):
        return processes.run([sys.executable, "-c", textwrap.dedent(code)], timeout)

    return run


PyBUF_WRITABLE = 0x0001
PyBUF_STRIDES = 0x0018
PyBUF_C_CONTIGUOUS = 0x0020 | PyBUF_STRIDES
PyBUF_F_CONTIGUOUS = 0x0040 | PyBUF_STRIDES
PyBUF_ANY_CONTIGUOUS = 0x0080 | PyBUF_STRIDES


def request_buffer(obj, flags):
    """Asks `obj` for a buffer with exactly `flags`, as a C consumer would, and gives it back."""
    import ctypes

    view = ctypes.create_string_buffer(256)
    get = ctypes.pythonapi.PyObject_GetBuffer
    get.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_int]
    get(obj, ctypes.addressof(view), flags)
    ctypes.pythonapi.PyBuffer_Release.argtypes = [ctypes.c_void_p]
    ctypes.pythonapi.PyBuffer_Release(ctypes.addressof(view))
