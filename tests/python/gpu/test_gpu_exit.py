"""A process that used the GPU ends cleanly whatever is left at its exit: work recorded and not waited for,
tensors in module globals, layers holding GPU tensors, hooks, reference cycles, an exception in flight, a
forked child, a daemon thread inside a call or inside a gradient hook, exit callbacks registered before the
import. Each state ends many short processes of its own, since a fault at teardown depends on timing, and on
what the driver's shader cache already holds."""
import os
import signal
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

import pytest

import processes

RUNS_PER_STATE = 10
EXIT_PROGRAM = os.environ.get("QUORL_GPU_EXIT_PROGRAM")
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")

PRELUDE = """
from quorl import quorlpy as q
from quorl.quorlpy import Shape, Tensor, TensorProperties, Variable, nn

def gpu_tensor(shape, dtype=q.Float32):
    count = 1
    for size in shape:
        count *= size
    return Tensor([float(i % 7) for i in range(count)], TensorProperties(Shape(shape), q.CPU, dtype)).gpu()
"""

# The first use of the device, as every state makes it; a cache that holds only its shaders makes the driver
# build the rest while the process runs, and again for work left at exit.
FIRST_USE = """
(gpu_tensor([7, 5]) + gpu_tensor([7, 5])).cpu()
"""

# Each ends with work in flight; what it leaves is named by its key.
STATES = {
    "work recorded and never read": FIRST_USE + """
a = gpu_tensor([7, 5])
(a * a).cpu()
a.transpose(0, 1).contiguous()
""",
    "everything read back": FIRST_USE + """
a = gpu_tensor([7, 5])
(a * a - 1.0).transpose(0, 1).contiguous().cpu()
""",
    "work batched and not synced": """
x = gpu_tensor([64, 64])
for _ in range(40):
    x = (x * 0.5 + 1.0).transpose(0, 1).contiguous()
y = x.matmul(x)
""",
    "tensors in module globals": """
kept = [gpu_tensor([256, 256]) for _ in range(8)]
views = [t.transpose(0, 1) for t in kept]
noise = Tensor.uniform(0.0, 1.0, TensorProperties(Shape([1 << 20]), q.GPU, q.Float32))
""",
    "layers holding GPU tensors mid-step": """
conv, linear = nn.Conv2d(1, 4, 3, padding=1), nn.Linear(64, 3)
conv.gpu()
linear.gpu()
optimizer = nn.Adam(conv.parameters() + linear.parameters(), lr=0.01)
x = Variable(gpu_tensor([2, 1, 4, 4]), False)
loss = linear(nn.relu(conv(x)).flatten(1)).sum()
loss.backward()
optimizer.step()
""",
    "hooks and reference cycles": """
class Holder:
    pass

seen = []
a, b = Holder(), Holder()
a.other, b.other = b, a
a.variable = Variable(gpu_tensor([32, 32]), True)
a.variable.register_hook(lambda grad: seen.append(grad))
(a.variable * a.variable).sum().backward()
b.tensor = a.variable.grad().transpose(0, 1)
b.self_hook = lambda: b
""",
    "a library error in flight": """
x = gpu_tensor([16, 16])
y = x + 1.0
try:
    x.matmul(gpu_tensor([3, 5]))
except RuntimeError as error:
    kept = (x, y, error)
    raise SystemExit(0) from error
""",
    "refused calls, then work left recorded": """
x = gpu_tensor([8, 8])
for refused in (lambda: x.matmul(gpu_tensor([3, 5])), lambda: x.gpu(4), lambda: q.gpu.sync(3),
                lambda: x.expand(Shape([2, 8])), lambda: x + gpu_tensor([3])):
    try:
        refused()
    except (RuntimeError, IndexError, ValueError):
        pass
y = (x * 3.0).transpose(0, 1).contiguous() - 1.0
""",
    "an uncaught error": """
x = gpu_tensor([16, 16]) * 2.0
x.matmul(gpu_tensor([3, 5]))
""",
}

# The uncaught error ends the interpreter with status 1 and its traceback; every other state with 0.
STATUS = {"an uncaught error": 1}


def run(command, cache, validation=False):
    env = dict(os.environ, MESA_SHADER_CACHE_DIR=cache)
    if not validation:
        # These children test teardown, and are many.
        env.pop("VK_INSTANCE_LAYERS", None)
        env.pop("VK_LAYER_SETTINGS_PATH", None)
    return processes.run(command, timeout=120, env=env)


def python(source):
    return [sys.executable, "-c", PRELUDE + source]


def assert_exited(result, status=0):
    assert result.returncode >= 0, f"ended by {signal.Signals(-result.returncode).name}:\n{result.stderr}"
    assert result.returncode == status, result.stderr


def new_cache(holding, state, folder):
    """A new shader cache in `folder` that holds nothing, the shaders of the first use, or those of the whole
    state."""
    cache = tempfile.mkdtemp(prefix="shader_cache_", dir=folder)
    if holding == "the first use":
        assert_exited(run(python(FIRST_USE), cache))
    elif holding == "the whole state":
        assert_exited(run(python(STATES[state]), cache), STATUS.get(state, 0))
    return cache


@pytest.mark.parametrize("cache", ["nothing", "the first use", "the whole state"])
@pytest.mark.parametrize("state", STATES)
def test_a_process_with_gpu_work_left_ends_cleanly(state, cache, tmp_path):
    expected = STATUS.get(state, 0)
    with ThreadPoolExecutor(max_workers=4) as pool:
        # Without a cache each process starts from an empty one; otherwise all share the filled one.
        caches = [new_cache(cache, state, tmp_path) for _ in range(RUNS_PER_STATE)] if cache == "nothing" else \
            [new_cache(cache, state, tmp_path)] * RUNS_PER_STATE
        results = list(pool.map(lambda folder: run(python(STATES[state]), folder), caches))
    for result in results:
        assert_exited(result, expected)
        if expected:
            assert "Traceback" in result.stderr


# Work left recorded at exit, on a cache that holds only the shaders of the device's first use: the driver
# builds a shader for that work at exit. The first run of each pair fills the cache.
RECORDED_AT_EXIT = {
    "python": (python(FIRST_USE), python(STATES["work recorded and never read"])),
    "c++": ([EXIT_PROGRAM, "first"], [EXIT_PROGRAM, "pending"]),
}


@pytest.mark.parametrize("language", RECORDED_AT_EXIT)
def test_work_recorded_at_exit_on_a_cache_of_the_first_use(language, tmp_path):
    assert EXIT_PROGRAM, "QUORL_GPU_EXIT_PROGRAM names no program"
    first, whole = RECORDED_AT_EXIT[language]
    for _ in range(3):
        cache = tempfile.mkdtemp(prefix="shader_cache_", dir=tmp_path)
        assert_exited(run(first, cache, validation=True))
        assert_exited(run(whole, cache, validation=True))


# Forks again and again just after the driver built a new shader, while its threads run and write to the
# shader cache. The address sanitizer of this toolchain takes no lock of its allocator around a fork, and a
# child forked while one of the driver's threads allocated waits for good on that lock as Python ends (seen
# in Py_FinalizeEx, once in about 9,000 forks under load); so there each fork waits, up to a minute, until
# every other thread of the process sleeps.
FORKED = """
import os, threading, time

def quiet():
    own = str(threading.get_native_id())
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        states = []
        for thread in os.listdir("/proc/self/task"):
            if thread == own:
                continue
            try:
                with open(f"/proc/self/task/{thread}/stat") as stat:
                    line = stat.read()
            except FileNotFoundError:
                continue
            states.append(line[line.rindex(")") + 2])
        if all(state == "S" for state in states):
            return
        time.sleep(0.001)

a = gpu_tensor([7, 5])
OPERATIONS = [lambda: a + a, lambda: a * 0.5, lambda: a - 2, lambda: a.exp(), lambda: a.sqrt(), lambda: a.atan(),
              lambda: a.clamp(0.5, 2.0), lambda: a.softmax(0), lambda: a.sum(), lambda: a.amax(0),
              lambda: a.to(q.Int32), lambda: a.transpose(0, 1).contiguous(), lambda: a.pow(2.0),
              lambda: a.maximum(a), lambda: a.matmul(a.transpose(0, 1))]
for operation in OPERATIONS:
    operation().cpu()
    if SANITIZED:
        quiet()
    pid = os.fork()
    if pid == 0:
        if CALL:
            try:
                (a + a).cpu()
            except RuntimeError as error:
                assert "can't be used in a process forked after the GPU was set up" in str(error), error
                raise SystemExit(3)
            raise SystemExit(4)
        raise SystemExit(3)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 3, status
    # The parent goes on as before.
    assert (a + a).cpu()[6, 4].item() == 12.0
"""


@pytest.mark.parametrize("command", [
    python(f"CALL, SANITIZED = False, {SANITIZED}" + FORKED),
    python(f"CALL, SANITIZED = True, {SANITIZED}" + FORKED),
    [EXIT_PROGRAM, "fork"],
    [EXIT_PROGRAM, "fork-call"],
], ids=["python exits", "python calls the GPU", "c++ exits", "c++ calls the GPU"])
def test_a_child_forked_after_the_gpu_was_set_up_leaves_the_gpu_alone(command, tmp_path):
    assert EXIT_PROGRAM, "QUORL_GPU_EXIT_PROGRAM names no program"
    for _ in range(3):
        assert_exited(run(command, tempfile.mkdtemp(prefix="shader_cache_", dir=tmp_path), validation=True))


DAEMON = """
import threading, time

def loop():
    while True:
        WORK

threading.Thread(target=loop, daemon=True).start()
time.sleep(0.3)
raise SystemExit(5)
"""


@pytest.mark.parametrize("work", [
    "a.clone()",
    "a.gpu().cpu()",
])
def test_a_daemon_thread_inside_a_call_leaves_the_exit_status_alone(work, tmp_path):
    setup = "a = Tensor.ones(TensorProperties(Shape([4000, 4000]), q.CPU, q.Float32))\n" if work == "a.clone()" \
        else "a = gpu_tensor([256, 256]).cpu()\n"
    command = python(setup + DAEMON.replace("WORK", work))
    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda _: run(command, tempfile.mkdtemp(prefix="shader_cache_", dir=tmp_path),
                                              validation=True), range(8)))
    for result in results:
        assert_exited(result, 5)
        # The thread never meets the released devices: it is stopped before they go.
        assert not result.stderr, result.stderr


# The hook gives up the interpreter lock (a sleep, or the interpreter's own switch between threads) while the
# main thread exits, so the interpreter ends the daemon thread inside the hook's Python code, or inside the
# finalizer that its argument runs as the library drops it.
HOOK_AT_EXIT = """
import sys, threading, time, weakref
x = Tensor.ones(TensorProperties(Shape([16, 16]), q.CPU, q.Float32))
if ON_GPU:
    x = x.gpu()

def hook(grad):
    HOOK

def loop():
    while True:
        v = Variable(x, True)
        v.register_hook(hook)
        (v * v).sum().backward()

threading.Thread(target=loop, daemon=True).start()
time.sleep(0.2)
sys.exit(3)
"""


@pytest.mark.parametrize("hook", ["time.sleep(0.01)", "pass", "weakref.finalize(grad, time.sleep, 0.01)"],
                         ids=["sleeping hook", "trivial hook", "argument sleeping as it goes"])
@pytest.mark.parametrize("on_gpu", [False, True], ids=["cpu", "gpu"])
def test_a_daemon_thread_in_a_gradient_hook_leaves_the_exit_alone(on_gpu, hook, tmp_path):
    command = python(f"ON_GPU = {on_gpu}\n" + HOOK_AT_EXIT.replace("HOOK", hook))
    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda _: run(command, tempfile.mkdtemp(prefix="shader_cache_", dir=tmp_path)),
                                range(RUNS_PER_STATE)))
    for result in results:
        assert_exited(result, 3)
        assert not result.stderr, result.stderr


# Callbacks registered before the module is imported run after any that it could register itself: the
# devices must still be there for them, and the exit adds nothing to what the script prints.
LAZY_IMPORT = """
import atexit, sys
if LOGGING:
    import logging
    logging.basicConfig(level=logging.INFO, stream=sys.stdout)
kept = []
atexit.register(lambda: print(kept[0].cpu()[1, 1].item()))

def main():
    from quorl import quorlpy as q
    from quorl.quorlpy import Shape, Tensor, TensorProperties
    kept.append(Tensor.ones(TensorProperties(Shape([4, 4]), q.CPU, q.Float32)).gpu() * 2.0)
    if LOGGING:
        logging.info("ready")

main()
"""


@pytest.mark.parametrize("logging", [False, True], ids=["plain", "logging configured first"])
def test_an_exit_callback_registered_before_the_import_reads_a_gpu_tensor(logging, tmp_path):
    command = [sys.executable, "-c", f"LOGGING = {logging}\n" + LAZY_IMPORT]
    expected = ("INFO:root:ready\n" if logging else "") + "2.0\n"
    for _ in range(3):
        result = run(command, tempfile.mkdtemp(prefix="shader_cache_", dir=tmp_path), validation=True)
        assert_exited(result)
        assert (result.stdout, result.stderr) == (expected, "")
