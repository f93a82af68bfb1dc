"""The module beside NumPy, whose BLAS is the process's libopenblas.so.0: importing the module neither waits
for nor changes it, and the module's products are right whichever build of it the process took."""

import os
import sys
import textwrap

import pytest

import processes

pytestmark = pytest.mark.numpy

# Debian's single-threaded build, which takes no lock; loaded first, with the BLAS and LAPACK layers over it
# that NumPy links, it is the process's libopenblas.so.0, as where it is the system's default.
SERIAL_OPENBLAS = [f"/usr/lib/x86_64-linux-gnu/openblas-serial/{name}"
                   for name in ("libopenblas.so.0", "libblas.so.3", "liblapack.so.3")]


def run(code, environment=None, timeout=120):
    env = dict(os.environ, **(environment or {}))
    return processes.run([sys.executable, "-c", textwrap.dedent(code)], timeout, env=env)


# The process's threads across the import, NumPy's BLAS threads among them, and what the process's OpenBLAS
# says of its count once the module has multiplied (on the pool, whose threads it starts then).
NUMPY_THREADS = """
    import ctypes, os
    import numpy as np

    blas = ctypes.CDLL("libopenblas.so.0", mode=os.RTLD_NOLOAD)
    a = np.ones((500, 500))
    a @ a

    def threads():
        return len(os.listdir("/proc/self/task"))

    before = threads(), blas.openblas_get_num_threads()
    from quorl import quorlpy as q

    imported = threads()
    q.Tensor.ones([512, 512]).matmul(q.Tensor.ones([512, 512]))
    a @ a
    print(before[0] == imported, before[1] == blas.openblas_get_num_threads(), before[1] > 1)
"""


def test_importing_the_module_leaves_numpy_its_threads():
    result = run(NUMPY_THREADS)
    assert (result.returncode, result.stdout) == (0, "True True True\n"), result.stderr


# A thread keeps NumPy's BLAS busy with products while the main thread imports the module.
IMPORT_WHILE_NUMPY_MULTIPLIES = """
    import threading
    import numpy as np

    a = np.random.default_rng(0).standard_normal((1500, 1500))
    started = threading.Event()
    stop = threading.Event()

    def multiply():
        while not stop.is_set():
            a @ a
            started.set()

    thread = threading.Thread(target=multiply)
    thread.start()
    started.wait()
    from quorl import quorlpy as q

    stop.set()
    thread.join()
    print("imported")
"""


def test_importing_waits_for_no_product_of_numpy():
    # An import that waits on NumPy's product waits for good: the bound is room for a busy machine.
    for _ in range(3):
        result = run(IMPORT_WHILE_NUMPY_MULTIPLIES)
        assert (result.returncode, result.stdout) == (0, "imported\n"), result.stderr


# Products of the module from eight threads at once, against NumPy, with NumPy imported first.
PRODUCTS_FROM_THREADS = """
    import ctypes, os, threading
    import numpy as np
    from quorl import quorlpy as q

    rng = np.random.default_rng(1)
    pairs = [(rng.standard_normal((512, 512), np.float32), rng.standard_normal((512, 512), np.float32))
             for _ in range(8)]
    expected = [a.astype(np.float64) @ b.astype(np.float64) for a, b in pairs]
    wrong = []

    def multiply(k):
        a, b = pairs[k]
        for _ in range(4):
            c = np.asarray(q.Tensor(a).matmul(q.Tensor(b)))
            error = np.abs(c - expected[k]).max() / np.abs(expected[k]).max()
            if error > 1e-5:
                wrong.append(error)

    threads = [threading.Thread(target=multiply, args=(k,)) for k in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    blas = ctypes.CDLL("libopenblas.so.0", mode=os.RTLD_NOLOAD)
    blas.openblas_get_config.restype = ctypes.c_char_p
    print(len(wrong), "wrong,", "single-threaded" if b"SINGLE_THREADED" in blas.openblas_get_config() else "threaded")
"""


@pytest.mark.parametrize("process_blas", ["threaded", "single-threaded"])
def test_products_are_right_whichever_openblas_the_process_has(process_blas):
    environment = {}
    if process_blas == "single-threaded":
        assert all(map(os.path.exists, SERIAL_OPENBLAS)), "scripts/setup installs libopenblas0-serial"
        environment["LD_PRELOAD"] = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), *SERIAL_OPENBLAS]))
    result = run(PRODUCTS_FROM_THREADS, environment)
    assert (result.returncode, result.stdout) == (0, f"0 wrong, {process_blas}\n"), result.stderr
