#!/usr/bin/env python3
"""Trains a small convolutional network on Fashion-MNIST and reports its test accuracy.

    train.py --data DIR [--epochs 3] [--batch-size 64] [--steps N] [--checkpoint FILE] [--resume | --fresh]
             [--device cpu|gpu]

A run without --resume refuses to replace a checkpoint that holds training, unless told --fresh. A run holds
its checkpoint while it trains (a lock on FILE.lock, which stays behind), and a second run on the same file
is refused at once.

Under mpirun each rank trains on its share of every batch and the ranks average their gradients; rank 0
alone evaluates, prints and saves.
"""
import argparse
import contextlib
import fcntl
import itertools
import os
import secrets
import signal
import sys
import time

import numpy as np
from tqdm import tqdm

from quorl import quorlpy as q
from quorl.quorlpy import distributed as dist
from quorl.quorlpy import nn

LEARNING_RATE = 1e-3
# The last epoch fine-tunes at a fifth of the learning rate.
LAST_EPOCH_FACTOR = 0.2


class Net(nn.Module):
    def __init__(self):
        super().__init__("Net")
        self.conv1 = nn.Conv2d(1, 32, 3, padding=1)
        self.bn1 = nn.BatchNorm2d(32)
        self.pool1 = nn.MaxPool2d(2, 2)
        self.conv2 = nn.Conv2d(32, 64, 3, padding=1)
        self.bn2 = nn.BatchNorm2d(64)
        self.pool2 = nn.MaxPool2d(2, 2)
        self.fc1 = nn.Linear(64 * 7 * 7, 128)
        self.fc2 = nn.Linear(128, 10)

    def __call__(self, x):
        x = self.pool1(nn.relu(self.bn1(self.conv1(x))))
        x = self.pool2(nn.relu(self.bn2(self.conv2(x))))
        x = nn.relu(self.fc1(x.flatten(1)))
        return self.fc2(x)


def load(data_dir, prefix):
    images = os.path.join(data_dir, prefix + "-images-idx3-ubyte")
    labels = os.path.join(data_dir, prefix + "-labels-idx1-ubyte")
    for path in (images, labels):
        if not os.path.isfile(path):
            raise FileNotFoundError(f"no Fashion-MNIST file {path} (see --data)")
    return q.data.MNISTDataset(images, labels)


def on_device(tensor, device):
    return tensor.gpu() if device == "gpu" else tensor


def evaluate(model, loader, device):
    model.eval()
    correct = total = 0
    with q.no_grad():
        for images, labels in loader:
            logits = model(q.Variable(on_device(images, device), False)).data()
            predicted = logits.argmax(dim=1, keepdim=True).cpu()
            labels = np.asarray(labels)
            correct += np.count_nonzero(np.asarray(predicted) == labels)
            total += len(labels)
    model.train()
    return correct / total


def create_partial(path):
    """Creates an empty file of this save's own beside `path` and gives its name. Unlike mkstemp's, its mode is
    that of any new file, so that the checkpoint keeps it."""
    while True:
        partial = f"{path}.{secrets.token_hex(4)}.partial"
        try:
            os.close(os.open(partial, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))
            return partial
        except FileExistsError:
            pass


def save_checkpoint(path, model, optimizer, epoch):
    partial = create_partial(path)
    try:
        out = q.serialize.FileOutput(partial)
        model.save(out)
        out.write_dict({"optimizer": optimizer.state_dict(), "epoch": epoch})
        # The file is complete only once its writer is gone; the rename then replaces the old one whole.
        del out
        os.replace(partial, path)
    except BaseException:
        # The save's own error is the one to report.
        with contextlib.suppress(OSError):
            os.unlink(partial)
        raise


def read_state(path, checkpoint):
    """The records of `checkpoint`, read from `path`, the model's among them, with its epoch and the optimizer's
    state checked."""
    state = checkpoint.read_dict()
    if "optimizer" not in state or not isinstance(state.get("epoch"), int):
        raise RuntimeError(f"{path} holds no optimizer state or epoch")
    return state


def resume(path, model):
    """Loads the model, which must still be on the CPU, and gives the epoch and the optimizer's state."""
    checkpoint = q.serialize.FileInput(path)
    state = read_state(path, checkpoint)
    model.load(checkpoint)
    return state["epoch"], state["optimizer"]


def epochs_text(count):
    return f"{count} epoch" + ("" if count == 1 else "s")


def check_place(path):
    """Raises where no checkpoint could be saved at `path`."""
    folder = os.path.dirname(path) or "."
    if not os.path.isdir(folder):
        raise FileNotFoundError(f"no folder {folder} to save the checkpoint {path} in (see --checkpoint)")
    if os.path.isdir(path):
        raise IsADirectoryError(f"the checkpoint {path} is a folder (see --checkpoint)")


def hold_checkpoint(path):
    """Locks `path` against other runs for the rest of the process, or raises at once where one holds it.

    The lock is on `<path>.lock`, since each save swaps the checkpoint's own file. That file stays: a run that
    removed it could leave the next two runs each locking a file of its own."""
    check_place(path)
    # Never closed: the lock goes with the process. Python opens it uninheritable, so no program it starts
    # keeps the lock past the run.
    descriptor = os.open(path + ".lock", os.O_RDWR | os.O_CREAT, 0o666)
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        os.close(descriptor)
        raise RuntimeError(f"another run is training on {path}: wait for it to end, or save elsewhere with "
                           "--checkpoint FILE") from None


def check_can_save(path, fresh):
    """Raises, before any training, where a run could not save at `path`, or would replace a file there that
    holds training (unless `fresh`) or is no checkpoint at all."""
    check_place(path)
    if fresh or not os.path.lexists(path):
        return
    afresh = "pass --fresh (or remove the file) to start afresh"
    try:
        epochs = read_state(path, q.serialize.FileInput(path))["epoch"]
    except RuntimeError as error:
        raise RuntimeError(f"{path} is no checkpoint that train.py reads ({error}), and this run would replace it: "
                           f"save elsewhere with --checkpoint FILE, or {afresh}") from None
    if epochs > 0:
        raise RuntimeError(f"{path} holds {epochs_text(epochs)} of training, which this run would replace: "
                           f"continue with --resume, save elsewhere with --checkpoint FILE, or {afresh}")


def nothing_to_train(args, trained):
    """The line of a run that trains nothing: none asked for, or the resumed checkpoint holds them all."""
    if not args.resume:
        return "nothing to train: --epochs is 0"
    return (f"nothing left to train: {args.checkpoint} holds {epochs_text(trained)}, and --epochs {args.epochs} "
            f"is the total, counting the checkpoint's (--epochs {trained + 1} trains one more)")


def moments_on(state, device):
    """Adam's state with its moments on the parameters' device; its settings stay CPU numbers."""
    return {key: on_device(value, device) if key.startswith("exp_avg") else value for key, value in state.items()}


def shard_batches(dataset, batch_size, epoch):
    """This rank's part of each batch: the sampler deals every rank its own indices, a new order each epoch."""
    sampler = q.data.DistributedSampler(len(dataset), dist.get_world_size(), dist.get_rank())
    sampler.set_epoch(epoch)
    indices = sampler.indices()
    for start in range(0, len(indices), batch_size):
        items = [dataset.item(i) for i in indices[start:start + batch_size]]
        yield q.Tensor.stack([item[0] for item in items], 0), q.Tensor.stack([item[1] for item in items], 0)


def train(args):
    world, leader = dist.get_world_size(), dist.get_rank() == 0
    if args.resume and not os.path.isfile(args.checkpoint):
        raise FileNotFoundError(f"no checkpoint {args.checkpoint} to resume from")
    # Rank 0 alone saves, so it alone holds the checkpoint, or ranks on one host would refuse each other. It
    # does so before reading it, so that no other run replaces what this one resumes.
    if leader and (args.resume or args.epochs > 0):
        hold_checkpoint(args.checkpoint)
    model = Net()
    first_epoch, optimizer_state = 0, None
    # A checkpoint reads into CPU tensors only, so the model loads before it moves.
    if args.resume:
        first_epoch, optimizer_state = resume(args.checkpoint, model)
    if first_epoch >= args.epochs:
        if leader:
            print(nothing_to_train(args, first_epoch))
        return
    if not args.resume:
        check_can_save(args.checkpoint, args.fresh)
    train_set = load(args.data, "train")
    train_loader = q.data.DataLoader(train_set, args.batch_size)
    # --batch-size is the batch of all ranks together, so that more ranks learn as one process would.
    shard = -(-args.batch_size // world)
    batches = -(-len(train_set) // (shard * world))
    test_loader = q.data.DataLoader(load(args.data, "t10k"), args.batch_size)
    if args.device == "gpu":
        model.gpu()
    optimizer = nn.Adam(model.parameters(), lr=LEARNING_RATE)
    if optimizer_state is not None:
        optimizer.load_state_dict(moments_on(optimizer_state, args.device))
    # Starts every rank from rank 0's weights and averages the gradients as the backward pass forms them.
    replica = dist.DistributedModule(model) if world > 1 else None

    for epoch in range(first_epoch, args.epochs):
        last = epoch == args.epochs - 1
        optimizer.set_lr(LEARNING_RATE * (LAST_EPOCH_FACTOR if last else 1.0))
        start = time.perf_counter()
        losses = []
        steps = min(args.steps or batches, batches)
        epoch_batches = shard_batches(train_set, shard, epoch) if replica else train_loader
        bar = tqdm(itertools.islice(epoch_batches, steps), desc=f"epoch {epoch + 1}/{args.epochs}", total=steps,
                   leave=False, disable=not leader)
        for step, (images, labels) in enumerate(bar):
            optimizer.zero_grad()
            images, labels = on_device(images, args.device), on_device(labels, args.device)
            loss = q.loss.cross_entropy_with_logits(model(q.Variable(images, False)), q.Variable(labels, False))
            loss.backward()
            optimizer.step()
            losses.append(loss.data().cpu().item())
            if step % 20 == 0:
                bar.set_postfix(loss=f"{losses[-1]:.3f}")
        seconds = time.perf_counter() - start
        if not leader:
            continue
        accuracy = evaluate(model, test_loader, args.device)
        save_checkpoint(args.checkpoint, model, optimizer, epoch + 1)
        print(f"epoch {epoch + 1}: loss {np.mean(losses):.4f}, test accuracy {accuracy:.4f}, "
              f"{seconds:.3f} s")


class Terminated(BaseException):
    """SIGTERM, raised where the script is, as SIGINT raises KeyboardInterrupt, so that MPI can end first."""


def raise_terminated(signal_number, frame):
    raise Terminated()


def count(minimum):
    """An argparse type for a whole number of at least `minimum`."""
    def parse(text):
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"must be a whole number, got {text!r}") from None
        if value < minimum:
            raise argparse.ArgumentTypeError(f"must be at least {minimum}, got {value}")
        return value
    return parse


def main():
    parser = argparse.ArgumentParser(description="Train a small convolutional network on Fashion-MNIST.",
                                     formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    parser.add_argument("--data", default="data/fashion-mnist",
                        help="folder of the unpacked IDX files; scripts/train passes build/release/data/fashion-mnist")
    parser.add_argument("--epochs", type=count(0), default=3,
                        help="epochs in all, counting those that a resumed checkpoint holds")
    parser.add_argument("--batch-size", type=count(1), default=64, help="images per step, of all ranks together")
    parser.add_argument("--steps", type=count(0), default=0, help="stop each epoch after this many steps; 0 for all")
    parser.add_argument("--checkpoint", default="fashion-mnist.ckpt",
                        help="where to save after each epoch, and to resume from; scripts/train passes "
                             "build/release/fashion-mnist.ckpt")
    start = parser.add_mutually_exclusive_group()
    start.add_argument("--resume", action="store_true", help="continue the training that --checkpoint holds")
    start.add_argument("--fresh", action="store_true",
                       help="start afresh and replace --checkpoint, which a run otherwise refuses to do where it "
                            "holds training")
    parser.add_argument("--device", choices=("cpu", "gpu"), default="cpu", help="where the model trains")
    args = parser.parse_args()
    if args.device == "gpu" and not q.gpu.is_available():
        sys.exit("train.py: no GPU device is available; train with --device cpu")
    signal.signal(signal.SIGTERM, raise_terminated)
    try:
        # Alone, without mpirun, this is one rank of one.
        dist.init_process_group()
        train(args)
    except BaseException as error:
        # A process alone ends MPI on every way out, a signal's too, or MPI's session folder stays in the
        # temporary folder; among ranks, ending it would wait for the others.
        if dist.get_world_size() == 1:
            dist.destroy_process_group()
        if isinstance(error, (OSError, RuntimeError)):
            sys.exit(f"train.py: {error}")
        raise
    # Only on success: it waits for every rank, and a failed rank must not keep the others waiting.
    dist.destroy_process_group()


def end_by_sigterm():
    """Ends the process by SIGTERM once its output is out, as it would have ended without the handler."""
    sys.stdout.flush()
    sys.stderr.flush()
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    os.kill(os.getpid(), signal.SIGTERM)


if __name__ == "__main__":
    try:
        main()
    except Terminated:
        # An uncaught KeyboardInterrupt ends the process by SIGINT in the same way.
        end_by_sigterm()
