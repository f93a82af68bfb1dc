#!/usr/bin/env python3
"""Trains a small convolutional network on Fashion-MNIST and reports its test accuracy.

    train.py --data DIR [--epochs 3] [--batch-size 64] [--steps N] [--checkpoint FILE] [--resume | --fresh]
             [--device cpu|gpu]

A run without --resume refuses to replace a checkpoint that holds training, unless told --fresh. A run that
trains holds its checkpoint's file, under every name of it, by a lock on that file's real path with .lock
added, which it removes at its end; a second run that would train on it is refused at once.

Under mpirun rank 0 alone judges whether the run can train, and says why not; each rank trains on its share
of every batch and the ranks average their gradients; rank 0 alone evaluates, prints and saves.
"""
import argparse
import contextlib
import fcntl
import itertools
import os
import re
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


# What each save adds to the checkpoint's name for its temporary file.
PARTIAL_SUFFIX = r"\.[0-9a-f]{8}\.partial"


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
    """Saves to `path`, which is a file's real path: a link there would be replaced by a file."""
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


def names_file(path, descriptor):
    """Whether `path` still names the file open as `descriptor`."""
    try:
        named = os.stat(path)
    except FileNotFoundError:
        return False
    held = os.fstat(descriptor)
    return (named.st_dev, named.st_ino) == (held.st_dev, held.st_ino)


class CheckpointHold:
    """A run's hold on the file that its checkpoint names, under whatever name: a lock on the file's real path
    with .lock added. Its holder alone saves there, and removes the lock's file while it still holds it, so
    that no run ever locks a file that has lost its name."""

    def __init__(self, path):
        self.checkpoint = os.path.realpath(path)
        self.path = self.checkpoint + ".lock"
        while True:
            # Python opens it uninheritable, so no program that the run starts keeps the lock past it.
            descriptor = os.open(self.path, os.O_RDWR | os.O_CREAT, 0o666)
            try:
                fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                os.close(descriptor)
                raise RuntimeError(f"another run is training on {path}: wait for it to end, or save elsewhere with "
                                   "--checkpoint FILE") from None
            if names_file(self.path, descriptor):
                break
            # Its holder removed it between the open and the lock; the name may lock another file by now.
            os.close(descriptor)
        self.descriptor = descriptor
        self.remove_partials()

    def remove_partials(self):
        """Removes the temporary files that killed saves of the checkpoint left: only its holder saves there."""
        folder, name = os.path.split(self.checkpoint)
        leftover = re.compile(re.escape(name) + PARTIAL_SUFFIX)
        for entry in os.listdir(folder):
            if leftover.fullmatch(entry):
                with contextlib.suppress(OSError):
                    os.unlink(os.path.join(folder, entry))

    def release(self):
        with contextlib.suppress(FileNotFoundError):
            os.unlink(self.path)
        os.close(self.descriptor)


def folder_of(path):
    """The folder of the file that `path` names: as given, unless a link leads elsewhere."""
    folder = os.path.dirname(os.path.realpath(path))
    given = os.path.dirname(path) or "."
    return given if os.path.realpath(given) == folder else folder


def check_place(path):
    """Raises where no checkpoint could be saved at `path`."""
    folder = folder_of(path)
    if not os.path.isdir(folder):
        raise FileNotFoundError(f"no folder {folder} to save the checkpoint {path} in (see --checkpoint)")
    if os.path.isdir(path):
        raise IsADirectoryError(f"the checkpoint {path} is a folder (see --checkpoint)")


def check_writable(path):
    """Raises where the folder of `path`, in which each save and the lock make their files, takes none."""
    folder = folder_of(path)
    if not os.access(folder, os.W_OK):
        raise PermissionError(f"the folder {folder} is not writable, so this run could not save {path}: save "
                              "elsewhere with --checkpoint FILE")


def check_can_replace(path, fresh):
    """Raises where a run would replace a file at `path` that holds training (unless `fresh`) or is no
    checkpoint at all."""
    if fresh or not os.path.exists(path):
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


def judge_checkpoint(args):
    """The line of a run that its checkpoint leaves nothing to train, or None for one that would train; raises
    where the checkpoint refuses the run."""
    if not args.resume:
        if args.epochs == 0:
            return "nothing to train: --epochs is 0"
        check_can_replace(args.checkpoint, args.fresh)
        return None
    if not os.path.isfile(args.checkpoint):
        raise FileNotFoundError(f"no checkpoint {args.checkpoint} to resume from")
    trained = read_state(args.checkpoint, q.serialize.FileInput(args.checkpoint))["epoch"]
    if trained < args.epochs:
        return None
    return (f"nothing left to train: {args.checkpoint} holds {epochs_text(trained)}, and --epochs {args.epochs} "
            f"is the total, counting the checkpoint's (--epochs {trained + 1} trains one more)")


def load_both(data_dir):
    """The training and the test set."""
    return load(data_dir, "train"), load(data_dir, "t10k")


def take_checkpoint(args):
    """Judges a run whose data has loaded, each reason in the order in which a user would see to it: gives the
    hold of a run that will train, or the line of one with nothing to train, and raises with the reason of one
    that can't train."""
    if args.device == "gpu" and not q.gpu.is_available():
        raise RuntimeError("no GPU device is available; train with --device cpu")
    check_place(args.checkpoint)
    # The checkpoint's own reasons come first, whatever other run holds it, and again once this one holds it,
    # since a run that held it may have saved there meanwhile.
    line = judge_checkpoint(args)
    if line is not None:
        return line
    check_writable(args.checkpoint)
    hold = CheckpointHold(args.checkpoint)
    try:
        line = judge_checkpoint(args)
    except BaseException:
        hold.release()
        raise
    if line is not None:
        hold.release()
        return line
    return hold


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


class Refused(RuntimeError):
    """A run that every rank has agreed not to train, so that they end MPI together; rank 0's carries the
    reason."""


# What rank 0 judges a run to be, for every rank.
TRAIN, NOTHING_TO_TRAIN, REFUSED = 0, 1, 2


def agree(verdict):
    """Rank 0's verdict, given to every rank."""
    if dist.get_world_size() == 1:
        return verdict
    shared = q.Tensor(np.array([verdict], dtype=np.int32))
    dist.broadcast(shared, 0)
    return shared.item()


def train(args):
    leader = dist.get_rank() == 0
    # Rank 0 alone judges the run, so that one line says why it can't train; it alone saves, and so alone
    # holds the checkpoint, or ranks on one host would refuse each other.
    verdict, outcome, sets = TRAIN, None, None
    if leader:
        try:
            # The data's errors come first, and rank 0 trains on what it loaded here.
            sets = load_both(args.data)
            outcome = take_checkpoint(args)
            verdict = NOTHING_TO_TRAIN if isinstance(outcome, str) else TRAIN
        except (OSError, RuntimeError) as error:
            verdict, outcome = REFUSED, error
    try:
        verdict = agree(verdict)
        if verdict == REFUSED:
            raise Refused(outcome)
        if verdict == NOTHING_TO_TRAIN:
            if leader:
                print(outcome)
            return
        fit(args, outcome.checkpoint if leader else None, sets or load_both(args.data))
    finally:
        if isinstance(outcome, CheckpointHold):
            outcome.release()


def fit(args, checkpoint, sets):
    """Trains the run that rank 0 judged on `sets`, the training and the test set, rank 0 saving to `checkpoint`
    after each epoch."""
    world, leader = dist.get_world_size(), dist.get_rank() == 0
    model = Net()
    first_epoch, optimizer_state = 0, None
    # A checkpoint reads into CPU tensors only, so the model loads before it moves.
    if args.resume:
        first_epoch, optimizer_state = resume(args.checkpoint, model)
    train_set, test_set = sets
    train_loader = q.data.DataLoader(train_set, args.batch_size)
    # --batch-size is the batch of all ranks together, so that more ranks learn as one process would.
    shard = -(-args.batch_size // world)
    batches = -(-len(train_set) // (shard * world))
    test_loader = q.data.DataLoader(test_set, args.batch_size)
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
        save_checkpoint(checkpoint, model, optimizer, epoch + 1)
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


class Parser(argparse.ArgumentParser):
    """Options, which every rank parses before MPI starts. Under mpirun a rank that ended on its error at once
    would end the others, rank 0 among them, before it said why: the ranks start MPI, rank 0 alone prints the
    usage and the error, and they all end MPI together and then the run, with argparse's status."""

    def error(self, message):
        if os.environ.get("OMPI_COMM_WORLD_SIZE", "1") == "1":
            super().error(message)
        dist.init_process_group()
        if dist.get_rank() == 0:
            self.print_usage(sys.stderr)
            sys.stderr.write(f"{self.prog}: error: {message}\n")
            sys.stderr.flush()
        dist.destroy_process_group()
        self.exit(2)


def main():
    # scripts/train names itself, so that usage and errors name the command that the user typed.
    parser = Parser(prog=os.environ.get("QUORL_TRAIN_COMMAND") or None,
                    description="Train a small convolutional network on Fashion-MNIST.",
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
    signal.signal(signal.SIGTERM, raise_terminated)
    try:
        # Alone, without mpirun, this is one rank of one.
        dist.init_process_group()
        train(args)
    except BaseException as error:
        # A process alone ends MPI on every way out, a signal's too, or MPI's session folder stays in the
        # temporary folder; ranks that agreed on a refusal end it together; among ranks otherwise, ending it
        # would wait for the others.
        refused = isinstance(error, Refused)
        # Rank 0 alone says why.
        silent = refused and dist.get_rank() != 0
        if refused or dist.get_world_size() == 1:
            dist.destroy_process_group()
        if silent:
            sys.exit(1)
        if isinstance(error, (OSError, RuntimeError)):
            sys.exit(f"{parser.prog}: {error}")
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
