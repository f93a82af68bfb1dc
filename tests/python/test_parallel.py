"""The threads of a process that imports the module, and the CPU pool in processes that fork while it works
and under CPU masks."""

import os
import sys
import textwrap

import processes

# The threads of a fresh interpreter before and after it imports the module, and after a product small enough
# for one call to BLAS on the calling thread.
THREADS_OF_IMPORT = """
    import os

    def threads():
        return len(os.listdir("/proc/self/task"))

    before = threads()
    from quorl import quorlpy as q

    imported = threads()
    product = q.Tensor.ones([64, 64]).matmul(q.Tensor.ones([64, 64])).sum().item()
    print(before, imported, threads(), product)
"""


def test_importing_the_module_starts_no_thread(run_python):
    # The module's BLAS starts no thread, at the import or at a product.
    result = run_python(THREADS_OF_IMPORT)
    assert (result.returncode, result.stdout) == (0, "1 1 1 262144.0\n"), result.stderr


# Three threads keep the pool busy with many short loops, in calls that release the interpreter lock, while
# the main thread forks; each child repeats the parent's results on large tensors and leaves with the number
# that differ. A child takes well under a second; one still there after a minute is stuck, and writes where
# to standard error before it is killed. The address sanitizer of this toolchain takes no lock of its
# allocator around a fork, and a child forked while another thread held one waits for good in its first
# allocation (seen 5 in about 4,500 forks under load), so there each fork waits until no thread is inside a
# call, as tests/parallel_test.cpp does.
FORKS_UNDER_LOAD = """
    import contextlib, faulthandler, multiprocessing, os, signal, sys, threading, time
    from quorl import quorlpy as q
    from quorl.quorlpy import Tensor

    a = Tensor.uniform(-1.0, 1.0, [1024, 2048])
    b = Tensor.uniform(-1.0, 1.0, [2048, 64])
    small = Tensor.uniform(-1.0, 1.0, [32, 2048])

    def results():
        return [bytes(memoryview(t)) for t in (a.sum(0), a.softmax(1), a.transpose2d().contiguous(), a.matmul(b))]

    expected = results()

    def differing(_=None):
        return sum(got != want for got, want in zip(results(), expected))

    stop = threading.Event()
    sanitized = "libasan" in os.environ.get("LD_PRELOAD", "")
    gate = threading.Condition()
    inside = 0
    forking = False

    def load():
        global inside
        while not stop.is_set():
            if sanitized:
                with gate:
                    gate.wait_for(lambda: not forking)
                    inside += 1
            small.clone()
            small.transpose2d().contiguous()
            small.to(q.Float64)
            if sanitized:
                with gate:
                    inside -= 1
                    gate.notify_all()

    @contextlib.contextmanager
    def between_calls():
        global forking
        if sanitized:
            with gate:
                forking = True
                gate.wait_for(lambda: inside == 0)
        try:
            yield
        finally:
            if sanitized:
                with gate:
                    forking = False
                    gate.notify_all()

    threads = [threading.Thread(target=load) for _ in range(3)]
    for thread in threads:
        thread.start()
    faulthandler.register(signal.SIGUSR1)

    def report_stuck(pid):
        with open(f"/proc/{pid}/status") as status, open(f"/proc/{pid}/wchan") as wchan:
            state = next(line for line in status if line.startswith("State:")).split(None, 1)[1].strip()
            print(f"child {pid} stuck, {state}, in {wchan.read() or '-'}:", file=sys.stderr, flush=True)
        os.kill(pid, signal.SIGUSR1)
        time.sleep(1)

    hung = wrong = 0
    for fork in range(FORKS):
        time.sleep(0.001 * (fork % 3))
        sys.stdout.flush()
        with between_calls():
            pid = os.fork()
            if pid == 0:
                os._exit(differing())
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                wrong += os.waitstatus_to_exitcode(status) != 0
                break
            time.sleep(0.01)
        else:
            report_stuck(pid)
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            hung += 1
    with between_calls():
        pool = multiprocessing.get_context("fork").Pool(4)
    with pool:
        pooled = pool.map_async(differing, range(8)).get(timeout=60)
    stop.set()
    for thread in threads:
        thread.join()
    print(hung, wrong, pooled)
"""


def test_children_forked_under_load_finish_with_the_parents_bits(run_python):
    result = run_python(FORKS_UNDER_LOAD.replace("FORKS", "100"), timeout=600)
    assert (result.returncode, result.stdout) == (0, "0 0 [0, 0, 0, 0, 0, 0, 0, 0]\n"), result.stderr


# A product, the inference convolutions of both kinds (Winograd for 3×3 at stride 1, columns otherwise) and
# three Adam steps of an MLP, a hash of each on a line.
UNDER_MASK = """
    import hashlib
    from quorl import quorlpy as q
    from quorl.quorlpy import Shape, Tensor, TensorProperties, Variable, nn

    def digest(*tensors):
        hashed = hashlib.sha256()
        for tensor in tensors:
            hashed.update(bytes(memoryview(tensor.contiguous())))
        print(hashed.hexdigest()[:16])

    digest(Tensor.uniform(-1.0, 1.0, [1000, 300]).matmul(Tensor.uniform(-1.0, 1.0, [300, 17])))
    images = Variable(Tensor.uniform(-1.0, 1.0, [20, 32, 14, 14]), False)
    with q.no_grad():
        digest(nn.Conv2d(32, 48, 3, padding=1)(images).data())
        digest(nn.Conv2d(32, 64, 5, padding=2)(images).data())

    layers = [nn.Linear(300, 128), nn.Linear(128, 10)]
    optimizer = nn.Adam(layers[0].parameters() + layers[1].parameters(), lr=0.01)
    x = Variable(Tensor.uniform(-1.0, 1.0, [1000, 300]), False)
    labels = [i % 10 for i in range(1000)]
    y = Variable(Tensor(labels, TensorProperties(Shape([1000, 1]), q.CPU, q.Int32)), False)
    for _ in range(3):
        optimizer.zero_grad()
        q.loss.cross_entropy_with_logits(layers[1](nn.relu(layers[0](x))), y).backward()
        optimizer.step()
    digest(*[parameter.data() for layer in layers for parameter in layer.parameters()])
"""


def test_results_have_one_set_of_bits_under_any_cpu_mask():
    allowed = sorted(os.sched_getaffinity(0))

    def hash_on(count):
        cpus = allowed[:count]
        run = processes.run([sys.executable, "-c", textwrap.dedent(UNDER_MASK)], 300,
                            preexec_fn=lambda: os.sched_setaffinity(0, cpus))
        assert run.returncode == 0, run.stderr
        return run.stdout.split()

    hashes = {count: hash_on(count) for count in sorted({1, 2, 7, len(allowed)})}
    assert all(hashed == hashes[1] for hashed in hashes.values()), hashes
