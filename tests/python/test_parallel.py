"""The CPU pool in processes that fork while it works."""

# Three threads keep the pool busy with many short loops, in calls that release the interpreter lock, while
# the main thread forks; each child repeats the parent's results on large tensors and leaves with the number
# that differ.
FORKS_UNDER_LOAD = """
    import multiprocessing, os, sys, threading, time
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

    def load():
        while not stop.is_set():
            small.clone()
            small.transpose2d().contiguous()
            small.to(q.Float64)

    threads = [threading.Thread(target=load) for _ in range(3)]
    for thread in threads:
        thread.start()
    hung = wrong = 0
    for fork in range(FORKS):
        time.sleep(0.001 * (fork % 3))
        sys.stdout.flush()
        pid = os.fork()
        if pid == 0:
            os._exit(differing())
        for _ in range(1000):
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                wrong += os.waitstatus_to_exitcode(status) != 0
                break
            time.sleep(0.01)
        else:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            hung += 1
    with multiprocessing.get_context("fork").Pool(4) as pool:
        pooled = pool.map_async(differing, range(8)).get(timeout=60)
    stop.set()
    for thread in threads:
        thread.join()
    print(hung, wrong, pooled)
"""


def test_children_forked_under_load_finish_with_the_parents_bits(run_python):
    result = run_python(FORKS_UNDER_LOAD.replace("FORKS", "100"))
    assert (result.returncode, result.stdout) == (0, "0 0 [0, 0, 0, 0, 0, 0, 0, 0]\n"), result.stderr
