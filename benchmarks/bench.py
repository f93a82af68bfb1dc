#!/usr/bin/env python3
"""Prints the benchmark table: our time on a piece of work, a reference's time on the same work, their ratio
and the target ratio.

    bench.py --build DIR [--data DIR] [--quick] [--machine-only] [--markdown FILE]

Times are medians after a warm-up. The two sides of a row are sampled in turn, so that the machine's noise
falls on both alike. Our side runs from Python; the BLAS reference is the sgemm_reference program, and the
plain parallel loops are the elementwise_reference library, called on the buffers of our own operands.
"""
import argparse
import ctypes
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

from quorl import quorlpy as q
from quorl.quorlpy import nn

# A sample lasts at least this long, so that the clock's resolution and one-off stalls do not show.
MIN_SAMPLE_SECONDS = 0.02


def per_call(function, calls):
    start = time.perf_counter()
    for _ in range(calls):
        function()
    return (time.perf_counter() - start) / calls


def calls_per_sample(function):
    calls = 1
    while per_call(function, calls) * calls < MIN_SAMPLE_SECONDS:
        calls *= 4
    return calls


def median_time(function, samples):
    function()
    calls = calls_per_sample(function)
    return statistics.median(per_call(function, calls) for _ in range(samples))


def median_times(functions, samples):
    """The median seconds per call of each function, sampled in turn after a warm-up of all."""
    for function in functions:
        function()
    calls = [calls_per_sample(function) for function in functions]
    times = [[] for _ in functions]
    for _ in range(samples):
        for function, count, kept in zip(functions, calls, times):
            kept.append(per_call(function, count))
    return [statistics.median(kept) for kept in times]


def median_pair(ours, reference, samples):
    """The median seconds per call of each side, sampled in turn after a warm-up of both."""
    return tuple(median_times((ours, reference), samples))


class Table:
    def __init__(self):
        self.rows = []

    def add(self, work, ours, reference_name, reference, target):
        """A row held to `target`, or shown beside its reference for what it tells of another row (None)."""
        ratio = ours / reference if reference else None
        met = ratio is not None and target is not None and ratio <= target
        self.rows.append((work, ms(ours), reference_name, ms(reference), f"{ratio:.2f}" if ratio else "-",
                          "" if target is None else f"{target:g}",
                          "-" if target is None else ("yes" if met else "NO")))
        print_row(self.rows[-1])

    def note(self, work, value, target, met):
        self.rows.append((work, value, "", "", "", target, "yes" if met else ("-" if met is None else "NO")))
        print_row(self.rows[-1])

    def markdown(self):
        lines = ["| work | ours | reference | reference's | ratio | target | met |",
                 "| --- | ---: | --- | ---: | ---: | ---: | :---: |"]
        lines += ["| " + " | ".join(row) + " |" for row in self.rows]
        return "\n".join(lines) + "\n"


def ms(seconds):
    if seconds is None:
        return "-"
    return f"{seconds * 1e3:.3f} ms" if seconds < 0.01 else f"{seconds * 1e3:.1f} ms"


def print_row(row):
    work, ours, reference_name, reference, ratio, target, met = row
    print(f"{work:<52} {ours:>12} {reference_name:<28} {reference:>12} {ratio:>6} {target:>6} {met:>4}",
          flush=True)


# The networks --------------------------------------------------------------------------------------------

class Mlp(nn.Module):
    LAYERS = (784, 256, 128, 10)

    def __init__(self):
        super().__init__("Mlp")
        self.fc1 = nn.Linear(784, 256)
        self.fc2 = nn.Linear(256, 128)
        self.fc3 = nn.Linear(128, 10)

    def __call__(self, x):
        return self.fc3(nn.relu(self.fc2(nn.relu(self.fc1(x)))))


# The network of scripts/train, from its own script.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples", "python"))
from train import Net as ConvNet  # noqa: E402


def mlp_flops(batch):
    """Products forward, and backward for the weights and for every input but the images'."""
    layers = Mlp.LAYERS
    forward = sum(2 * batch * a * b for a, b in zip(layers, layers[1:]))
    first_input = 2 * batch * layers[0] * layers[1]
    return forward, 3 * forward - first_input


def conv_flops(batch):
    conv1 = 2 * batch * 28 * 28 * 32 * 1 * 9
    conv2 = 2 * batch * 14 * 14 * 64 * 32 * 9
    linear = 2 * batch * (64 * 7 * 7 * 128 + 128 * 10)
    forward = conv1 + conv2 + linear
    return forward, 3 * forward - conv1


def train_step(model, images, labels):
    optimizer = nn.Adam(model.parameters(), lr=1e-3)
    x, y = q.Variable(images, False), q.Variable(labels, False)

    def step():
        optimizer.zero_grad()
        q.loss.cross_entropy_with_logits(model(x), y).backward()
        optimizer.step()

    return step


def batch_of(shape, batch, device=q.CPU):
    rng = np.random.default_rng(0)
    images = q.tensor(rng.standard_normal((batch, *shape), dtype=np.float32))
    labels = q.tensor(rng.integers(0, 10, (batch, 1), dtype=np.int32))
    if device != q.CPU:
        images, labels = images.gpu(), labels.gpu()
    return images, labels


# The rows ------------------------------------------------------------------------------------------------

def reference_sgemm(program, samples):
    """Median milliseconds of the direct BLAS product per transposition, (ta, tb) -> seconds."""
    times = {}
    for _ in range(samples):
        output = subprocess.run([program, "--benchmark_format=json", "--benchmark_min_time=0.1"],
                                capture_output=True, text=True, check=True).stdout
        for run in json.loads(output)["benchmarks"]:
            key = tuple(int(v) for v in re.findall(r"t[ab]:(\d)", run["name"]))
            times.setdefault(key, []).append(run["real_time"] / 1e3)
    return {key: statistics.median(values) for key, values in times.items()}


def gemm_rows(table, program, samples):
    n = 1024
    rng = np.random.default_rng(1)
    a = q.tensor(rng.standard_normal((n, n), dtype=np.float32))
    b = q.tensor(rng.standard_normal((n, n), dtype=np.float32))
    ours = {}
    for ta in (0, 1):
        for tb in (0, 1):
            left, right = (a.transpose2d() if ta else a), (b.transpose2d() if tb else b)
            ours[(ta, tb)] = median_time(lambda: left.matmul(right), samples)
    reference = reference_sgemm(program, 3)
    for key in sorted(ours):
        table.add(f"1024³ product, transpositions {key}", ours[key], "direct cblas_sgemm", reference[key], 1.1)
    return 2 * n ** 3 / reference[(0, 0)]


def network_rows(table, rate, samples):
    for name, model, shape, batch, flops in (
            ("Adam step, 784-256-128-10, batch 128", Mlp(), (784,), 128, mlp_flops),
            ("Adam step, network of scripts/train, batch 64", ConvNet(), (1, 28, 28), 64, conv_flops)):
        step = train_step(model, *batch_of(shape, batch))
        table.add(name, median_time(step, samples), "its GEMM floor", flops(batch)[1] / rate, 2.5)

    model = ConvNet()
    model.eval()
    images, _ = batch_of((1, 28, 28), 64)
    x = q.Variable(images, False)

    def evaluate():
        with q.no_grad():
            model(x)

    table.add("network of scripts/train, evaluation, batch 64", median_time(evaluate, samples),
              "its forward GEMM floor", conv_flops(64)[0] / rate, 2.5)

    per_image = {}
    for batch in (16, 256):
        step = train_step(ConvNet(), *batch_of((1, 28, 28), batch))
        per_image[batch] = median_time(step, max(3, samples // 3)) / batch
    growth = per_image[16] and per_image[256] / per_image[16]
    table.note("time per image of that step, batch 256 over batch 16", f"{growth:.2f}", "1.25", growth <= 1.25)


def elementwise_rows(table, samples):
    rng = np.random.default_rng(2)
    na = rng.standard_normal((2048, 2048), dtype=np.float32)
    nb = rng.standard_normal((2048, 2048), dtype=np.float32)
    nrow = rng.standard_normal((2048,), dtype=np.float32)
    a, b, row = q.tensor(na), q.tensor(nb), q.tensor(nrow)

    def numpy_softmax():
        shifted = na - na.max(axis=-1, keepdims=True)
        e = np.exp(shifted)
        return e / e.sum(axis=-1, keepdims=True)

    for work, ours, reference, target in (
            ("2048²: a + b", lambda: a + b, lambda: na + nb, 0.25),
            ("2048²: a * row", lambda: a * row, lambda: na * nrow, 0.25),
            ("2048²: exp", lambda: a.exp(), lambda: np.exp(na), 0.25),
            ("2048²: sum()", lambda: a.sum(), lambda: na.sum(), 0.25),
            ("2048²: sum(0)", lambda: a.sum(0), lambda: na.sum(axis=0), 0.6),
            ("2048²: softmax(-1)", lambda: a.softmax(-1), numpy_softmax, 0.1),
            ("2048²: contiguous copy of the transpose", lambda: a.transpose2d().contiguous(),
             lambda: np.ascontiguousarray(na.T), 0.05)):
        ours_time, reference_time = median_pair(ours, reference, samples)
        table.add(work, ours_time, "NumPy", reference_time, target)

    small_a, small_b = q.tensor(na[0, :16].copy()), q.tensor(nb[0, :16].copy())
    na16, nb16 = na[0, :16].copy(), nb[0, :16].copy()
    ours_time, reference_time = median_pair(lambda: small_a + small_b, lambda: na16 + nb16, samples)
    table.add("a + b of 16 elements", ours_time, "NumPy", reference_time, 2.5)


def plain_loops(build):
    """The plain parallel loops of elementwise_reference.cpp, each taking float buffers, counts and whether
    its pieces are balanced (1) or fixed shares (0)."""
    loops = ctypes.CDLL(os.path.join(build, "benchmarks", "libelementwise_reference.so"))
    floats, count, flag = ctypes.POINTER(ctypes.c_float), ctypes.c_long, ctypes.c_int
    for name, arguments in (("reference_add", (floats, floats, floats, count)),
                            ("reference_mul_row", (floats, floats, floats, count, count)),
                            ("reference_copy", (floats, floats, count)),
                            ("reference_column_sum", (floats, floats, count, count)),
                            ("reference_column_max", (floats, floats, count, count)),
                            ("reference_transpose", (floats, floats, count, count))):
        function = getattr(loops, name)
        function.argtypes, function.restype = arguments + (flag,), ctypes.c_float
    return loops


def aligned_empty(shape):
    """A Float32 array that starts on a pair of cache lines, as our tensors do. NumPy starts a large one 16
    bytes into a page, and the C library's copy into it from a buffer that starts on a page took ten times
    as long here: its stores alias its loads."""
    count = int(np.prod(shape))
    raw = np.empty(count + 32, dtype=np.float32)
    skip = (-raw.ctypes.data % 128) // 4
    return raw[skip:skip + count].reshape(shape)


def buffer_of(t):
    """The elements of a contiguous Float32 tensor, where they lie, as the loops take them."""
    return np.asarray(t).ctypes.data_as(ctypes.POINTER(ctypes.c_float))


# Sizes of the rows held to plain loops: from a quarter of a mebibyte an operand to sizes no cache holds.
MACHINE_SIZES = (256, 1024, 2048, 4096)
# Rows at these sizes and above are held to their best plain loop; smaller ones cost a few microseconds of
# calling from Python beside loops of a few microseconds.
HELD_FROM_SIZE = 1024
PLAIN_LOOP_TARGET = 1.1
# 1 GiB an operand, past what any cache holds, for the work whose result may be streamed past the caches.
STREAMED_SIZE = 16384
STREAMED_WORK = ("a + b", "c.copy_from(a)")


def machine_rows(table, build, samples):
    """Rows held to what this machine does: the better of two plain parallel loops over the same buffers on
    the same cores, one with fixed shares and one balanced, both printed; our own sum(0) for the extrema along
    a dimension, and our own contiguous copy of a transposed view for the element-wise work on that view."""
    loops = plain_loops(build)
    rng = np.random.default_rng(2)
    for n in MACHINE_SIZES + (STREAMED_SIZE,):
        a = q.tensor(rng.standard_normal((n, n), dtype=np.float32))
        b = q.tensor(rng.standard_normal((n, n), dtype=np.float32))
        c = q.tensor(rng.standard_normal((n, n), dtype=np.float32))
        row = q.tensor(rng.standard_normal((n,), dtype=np.float32))
        pa, pb, prow = buffer_of(a), buffer_of(b), buffer_of(row)
        # The loops write into buffers of their own, the same on every call.
        out, out_row = aligned_empty((n, n)), aligned_empty((n,))
        pout, pout_row = buffer_of(out), buffer_of(out_row)
        x = a.transpose(0, 1)
        # Our side as a user calls it: with its result allocated, or into a tensor that exists. A copy's
        # plain loop copies each of its pieces with the C library's memcpy.
        for work, ours, reference_name, reference in (
                ("a + b", lambda: a + b, "plain loop", lambda m: loops.reference_add(pa, pb, pout, n * n, m)),
                ("a * row", lambda: a * row, "plain loop",
                 lambda m: loops.reference_mul_row(pa, prow, pout, n, n, m)),
                ("c.copy_from(a)", lambda: c.copy_from(a), "memcpy pieces",
                 lambda m: loops.reference_copy(pa, pout, n * n, m)),
                ("sum(0)", lambda: a.sum(0), "plain loop",
                 lambda m: loops.reference_column_sum(pa, pout_row, n, n, m)),
                ("amax(0)", lambda: a.amax(0), "plain loop",
                 lambda m: loops.reference_column_max(pa, pout_row, n, n, m)),
                ("copy of the transpose", lambda: x.contiguous(), "plain loop",
                 lambda m: loops.reference_transpose(pa, pout, n, n, m))):
            if n == STREAMED_SIZE and work not in STREAMED_WORK:
                continue
            ours_time, fixed, balanced = median_times((ours, lambda: reference(0), lambda: reference(1)), samples)
            name = f"{reference_name}: fixed {fixed * 1e3:.3f} / bal. {balanced * 1e3:.3f}"
            table.add(f"{n}²: {work}", ours_time, name, min(fixed, balanced),
                      PLAIN_LOOP_TARGET if n >= HELD_FROM_SIZE else None)
        del a, b, c, x, out

    n = 2048
    a = q.tensor(rng.standard_normal((n, n), dtype=np.float32))
    for name in ("amax", "amin", "argmax", "argmin"):
        extremum = getattr(a, name)
        ours_time, reference_time = median_pair(lambda: extremum(0), lambda: a.sum(0), samples)
        table.add(f"2048²: {name}(0)", ours_time, "our sum(0)", reference_time, 1.2)

    x = a.transpose(0, 1)
    for work, ours in (("x * 2", lambda: x * 2), ("x.exp()", lambda: x.exp()), ("x > 0.5", lambda: x > 0.5),
                       ("x.to(Float64)", lambda: x.to(q.Float64)),
                       ("x.clamp(-0.5, 0.5)", lambda: x.clamp(-0.5, 0.5)), ("x.softmax(-1)", lambda: x.softmax(-1))):
        ours_time, reference_time = median_pair(ours, lambda: x.contiguous(), samples)
        table.add(f"2048², x = a transposed: {work}", ours_time, "our x.contiguous()", reference_time, 1.3)
    # The same work on the contiguous a, beside the same copy: what the bar above leaves for the transposition.
    for work, ours in (("a.exp()", lambda: a.exp()), ("a.to(Float64)", lambda: a.to(q.Float64)),
                       ("a.softmax(-1)", lambda: a.softmax(-1))):
        ours_time, reference_time = median_pair(ours, lambda: x.contiguous(), samples)
        table.add(f"2048², contiguous: {work}", ours_time, "our x.contiguous()", reference_time, None)


def loader_row(table, data, quick):
    images = os.path.join(data, "train-images-idx3-ubyte")
    labels = os.path.join(data, "train-labels-idx1-ubyte")
    dataset = q.data.MNISTDataset(images, labels)
    steps = 100 if quick else None

    def epoch(body):
        start = time.perf_counter()
        for index, (x, y) in enumerate(q.data.DataLoader(dataset, 64)):
            if steps is not None and index == steps:
                break
            body(x, y)
        return time.perf_counter() - start

    model = ConvNet()
    optimizer = nn.Adam(model.parameters(), lr=1e-3)

    def train(x, y):
        optimizer.zero_grad()
        q.loss.cross_entropy_with_logits(model(q.Variable(x, False)), q.Variable(y, False)).backward()
        optimizer.step()

    loader_alone = epoch(lambda x, y: None)
    training = epoch(train)
    table.add("an epoch of DataLoader alone" + (" (100 batches)" if quick else ""), loader_alone,
              "an epoch of training", training, 0.03)


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


# Starts the command given to it and prints its pid and, once it has ended, its peak in KiB. A process
# started straight from this one would report this one's peak as well: the kernel carries the high-water mark
# of the parent's memory into the child's across exec.
PEAK_LAUNCHER = """import resource, subprocess, sys
child = subprocess.Popen(sys.argv[1:])
print("pid", child.pid, flush=True)
child.wait()
print("peak", resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, flush=True)
"""


def training_memory_row(table, root, data, quick):
    """Peak resident memory of the training process and its growth after the first epoch."""
    steps = ["--steps", "150"] if quick else []
    folder = tempfile.TemporaryDirectory(prefix="quorl_bench_")
    command = [sys.executable, os.path.join(root, "examples/python/train.py"), "--data", data, "--epochs", "3",
               "--checkpoint", os.path.join(folder.name, "bench.ckpt"), *steps]
    process = subprocess.Popen([sys.executable, "-c", PEAK_LAUNCHER, *command], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)
    pid, peak = None, 0.0
    at_epoch_end = []
    for line in process.stdout:
        if line.startswith("pid "):
            pid = int(line.split()[1])
        elif line.startswith("epoch "):
            at_epoch_end.append(rss_mib(pid))
        elif line.startswith("peak "):
            peak = int(line.split()[1]) / 1024
    process.wait()
    folder.cleanup()
    table.note("scripts/train: peak resident memory", f"{peak:.0f} MiB", "300 MiB", 0 < peak < 300)
    if len(at_epoch_end) == 3:
        growth = at_epoch_end[2] - at_epoch_end[1]
        table.note("scripts/train: growth from epoch 2 to 3", f"{growth:+.1f} MiB", "0", growth <= 1.0)


def footprint_rows(table, build):
    times = []
    for _ in range(5):
        output = subprocess.run(
            [sys.executable, "-c",
             "import time; t = time.perf_counter(); import quorl.quorlpy; print(time.perf_counter() - t)"],
            capture_output=True, text=True, check=True).stdout
        times.append(float(output))
    seconds = statistics.median(times)
    table.note("import quorl.quorlpy", ms(seconds), "150 ms", seconds < 0.15)

    library = next(os.path.join(build, name) for name in sorted(os.listdir(build))
                   if re.fullmatch(r"libquorl\.so\.\d+\.\d+\.\d+", name))
    stripped = os.path.join(tempfile.gettempdir(), f"libquorl.stripped.{os.getpid()}.so")
    subprocess.run(["strip", "-o", stripped, library], check=True)
    size = os.path.getsize(stripped) / 2 ** 20
    os.remove(stripped)
    # About 25 MiB of it is the library's own copy of OpenBLAS, with the kernels of every processor it knows.
    table.note("stripped libquorl", f"{size:.1f} MiB", "40 MiB", size < 40)


def gpu_rows(table, samples):
    if not q.gpu.is_available():
        table.note("GPU: Adam step, network of scripts/train, batch 64", "no device", "", None)
        return
    try:
        model = ConvNet()
        model.gpu()
        step = train_step(model, *batch_of((1, 28, 28), 64, q.GPU))

        def synced():
            step()
            q.gpu.sync()

        seconds = median_time(synced, max(3, samples // 3))
        table.note("GPU: Adam step, network of scripts/train, batch 64", ms(seconds), "", None)
    except RuntimeError as error:
        table.note("GPU: Adam step, network of scripts/train, batch 64", f"fails: {error}"[:60], "", None)


def ranks_rows(table, root, data):
    def seconds_per_step(ranks):
        with tempfile.TemporaryDirectory(prefix="quorl_bench_") as folder:
            command = [os.path.join(root, "scripts/train"), "--ranks", str(ranks), "--epochs", "1", "--steps",
                       "100", "--data", data, "--checkpoint", os.path.join(folder, "ranks.ckpt")]
            output = subprocess.run(command, capture_output=True, text=True, check=True).stdout
        return float(re.search(r", ([0-9.]+) s$", output.strip().splitlines()[-1]).group(1)) / 100

    one = seconds_per_step(1)
    table.note("scripts/train, 1 process: time per step", ms(one), "", None)
    for ranks in (2, 3):
        many = seconds_per_step(ranks)
        table.note(f"scripts/train, --ranks {ranks}: time per step", f"{ms(many)} ({many / one:.2f}×)", "",
                   None)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="the release build folder")
    parser.add_argument("--data", help="the unpacked Fashion-MNIST folder (default: in --build)")
    parser.add_argument("--quick", action="store_true", help="fewer samples and shorter epochs")
    parser.add_argument("--markdown", help="also write the table here as Markdown")
    parser.add_argument("--machine-only", action="store_true",
                        help="only the rows held to plain loops, the extrema and the transposed view")
    args = parser.parse_args()
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    data = args.data or os.path.join(args.build, "data", "fashion-mnist")
    samples = 5 if args.quick else 15
    program = os.path.join(args.build, "benchmarks", "sgemm_reference")

    info = subprocess.run([program, "--info"], capture_output=True, text=True, check=True).stdout
    print(info, end="")
    print(f"{'work':<52} {'ours':>12} {'reference':<28} {'theirs':>12} {'ratio':>6} {'target':>6} {'met':>4}")
    table = Table()
    if args.machine_only:
        machine_rows(table, args.build, samples)
        if args.markdown:
            with open(args.markdown, "w") as out:
                out.write(info.replace("\n", "  \n") + "\n" + table.markdown())
        return
    rate = gemm_rows(table, program, samples)
    print(f"(GEMM floor at {rate / 1e9:.0f} GFLOP/s)", flush=True)
    network_rows(table, rate, samples)
    elementwise_rows(table, samples)
    machine_rows(table, args.build, samples)
    loader_row(table, data, args.quick)
    training_memory_row(table, root, data, args.quick)
    footprint_rows(table, args.build)
    gpu_rows(table, samples)
    ranks_rows(table, root, data)
    if args.markdown:
        with open(args.markdown, "w") as out:
            out.write(info.replace("\n", "  \n") + f"GEMM floor at {rate / 1e9:.0f} GFLOP/s\n\n")
            out.write(table.markdown())


if __name__ == "__main__":
    main()
