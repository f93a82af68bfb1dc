"""Python threads that compute on the GPU at once, with gradient hooks that call the GPU themselves: each
thread's results are those of a serial run, and nothing deadlocks with the interpreter lock. Each case runs in
child processes, since a fault here ends the process."""
import sys

import pytest

import processes

CHILD = """
import sys, threading, time
from quorl import quorlpy as q
from quorl.quorlpy import Shape, Tensor, TensorProperties, Variable

def gpu_tensor(seed):
    values = [float((i * 7 + seed) % 13) * 0.25 for i in range(256)]
    return Tensor(values, TensorProperties(Shape([16, 16]), q.CPU, q.Float32)).gpu()

def values(t):
    host = t.cpu()
    return [host[i, j].item() for i in range(16) for j in range(16)]

def chain(seed):
    t = gpu_tensor(seed)
    seen = []
    for step in range(12):
        t = (t * 0.5 + 1.0).transpose(0, 1).contiguous()
        v = Variable(t, True)
        # The hook sleeps, so that the other threads run meanwhile, and reads its gradient from the GPU.
        v.register_hook(lambda grad: (time.sleep(0.001), seen.append(grad.cpu()))[1])
        (v * v).sum().backward()
        t = v.grad() * 0.25
    return values(t), len(seen)

count = int(sys.argv[1])
serial = [chain(i) for i in range(count)]
parallel = [None] * count
threads = [threading.Thread(target=lambda i=i: parallel.__setitem__(i, chain(i))) for i in range(count)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
assert parallel == serial
"""


@pytest.mark.parametrize("threads", [2, 3])
def test_threads_on_the_gpu_give_the_results_of_a_serial_run(threads):
    for _ in range(3):
        result = processes.run([sys.executable, "-c", CHILD, str(threads)], timeout=300)
        assert result.returncode == 0, result.stderr
