"""A process that used the GPU ends cleanly whatever is left at its exit: work recorded and not waited for,
tensors in module globals, layers holding GPU tensors, hooks, reference cycles, an exception in flight.
Each state ends many short processes of its own, since a fault at teardown depends on timing."""
import os
import signal
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

RUNS_PER_STATE = 20

PRELUDE = """
from quorl import quorlpy as q
from quorl.quorlpy import Shape, Tensor, TensorProperties, Variable, nn

def gpu_tensor(shape, dtype=q.Float32):
    count = 1
    for size in shape:
        count *= size
    return Tensor([float(i % 7) for i in range(count)], TensorProperties(Shape(shape), q.CPU, dtype)).gpu()
"""

# Each ends with work in flight; what it leaves is named by its key.
STATES = {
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


def run(source):
    env = dict(os.environ)
    # The children need no validation layer: they test teardown, and are many.
    env.pop("VK_INSTANCE_LAYERS", None)
    env.pop("VK_LAYER_SETTINGS_PATH", None)
    return subprocess.run([sys.executable, "-c", PRELUDE + source], env=env, capture_output=True, text=True,
                          timeout=120)


@pytest.mark.parametrize("state", STATES)
def test_a_process_with_gpu_work_left_ends_cleanly(state):
    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(run, [STATES[state]] * RUNS_PER_STATE))
    expected = STATUS.get(state, 0)
    for result in results:
        assert result.returncode >= 0, f"ended by {signal.Signals(-result.returncode).name}:\n{result.stderr}"
        assert result.returncode == expected, result.stderr
        if expected:
            assert "Traceback" in result.stderr
