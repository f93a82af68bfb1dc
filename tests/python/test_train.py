import contextlib
import importlib.util
import os
import re
import select
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

import processes

pytestmark = pytest.mark.numpy


def run_example(*args, env=None):
    script, data = os.environ.get("QUORL_TRAIN_SCRIPT"), os.environ.get("QUORL_FASHION_MNIST_DIR")
    assert script and data, "CTest passes the example and the unpacked Fashion-MNIST folder"
    return processes.run([sys.executable, script, "--data", data, *args], timeout=600, env=env)


def start_example(*args):
    """Starts a run, as a context that ends it and all it started should the test leave it running."""
    script, data = os.environ.get("QUORL_TRAIN_SCRIPT"), os.environ.get("QUORL_FASHION_MNIST_DIR")
    return processes.started([sys.executable, script, "--data", data, *args], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)


def wait_for_training(process, bar):
    """Reads the run's stderr until its progress bar `bar` shows, as it does once the run holds its checkpoint
    and trains."""
    seen, deadline = b"", time.monotonic() + 300
    while bar.encode() not in seen and time.monotonic() < deadline:
        if select.select([process.stderr], [], [], 1)[0]:
            chunk = os.read(process.stderr.fileno(), 1 << 16)
            if not chunk:
                break
            seen += chunk
    assert bar.encode() in seen, seen.decode(errors="replace")


def listing(folder):
    return sorted(path.name for path in folder.iterdir())


def assert_left_nothing(temporary):
    """MPI's helper process removes its session folder just after the process ends, later on a busy machine."""
    deadline = time.monotonic() + 60
    while any(temporary.iterdir()) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert not any(temporary.iterdir()), [str(path) for path in temporary.rglob("*")]


def test_example_learns_saves_and_resumes(tmp_path):
    checkpoint = str(tmp_path / "net.ckpt")
    first = run_example("--epochs", "2", "--steps", "150", "--checkpoint", checkpoint)
    assert first.returncode == 0, first.stderr
    accuracy = float(re.search(r"epoch 1: loss [\d.]+, test accuracy ([\d.]+), [\d.]+ s", first.stdout)[1])
    assert accuracy > 0.75
    # Both epochs are done, so a resumed run trains nothing more, on either device, and says why.
    for device in ("cpu", "gpu"):
        resumed = run_example("--epochs", "2", "--steps", "5", "--checkpoint", checkpoint, "--resume",
                              "--device", device)
        assert resumed.returncode == 0 and resumed.stdout == (
            f"nothing left to train: {checkpoint} holds 2 epochs, and --epochs 2 is the total, counting the "
            "checkpoint's (--epochs 3 trains one more)\n"), resumed.stderr
    trained = (tmp_path / "net.ckpt").read_bytes()
    # Without --resume a run would replace that training, and so refuses; --epochs 0 replaces nothing.
    for args, status, stdout, stderr in [
        ((), 1, "", f"train.py: {checkpoint} holds 2 epochs of training, which this run would replace: continue "
                    "with --resume, save elsewhere with --checkpoint FILE, or pass --fresh (or remove the file) to "
                    "start afresh\n"),
        (("--epochs", "0"), 0, "nothing to train: --epochs is 0\n", ""),
    ]:
        result = run_example(*args, "--steps", "1", "--checkpoint", checkpoint)
        assert (result.returncode, result.stdout, result.stderr) == (status, stdout, stderr)
        assert (tmp_path / "net.ckpt").read_bytes() == trained
    # What a run killed by SIGKILL leaves: a lock file that locks nothing, and its save's temporary file. The
    # next run that holds the checkpoint removes both, and only the checkpoint's own temporary files.
    leftovers = ["net.ckpt.lock", "net.ckpt.0123abcd.partial", "net.ckpt.backup.partial", "other.ckpt.0123abcd.partial"]
    for name in leftovers:
        (tmp_path / name).write_bytes(b"left")
    fresh = run_example("--fresh", "--epochs", "1", "--steps", "1", "--checkpoint", checkpoint)
    assert fresh.returncode == 0 and fresh.stdout.startswith("epoch 1: "), fresh.stderr
    resumed = run_example("--resume", "--epochs", "1", "--checkpoint", checkpoint)
    assert resumed.stdout.startswith(f"nothing left to train: {checkpoint} holds 1 epoch, and"), resumed.stderr
    assert listing(tmp_path) == ["net.ckpt", "net.ckpt.backup.partial", "other.ckpt.0123abcd.partial"]


def test_a_run_that_trains_holds_the_file_under_every_name_of_it(tmp_path):
    runs = tmp_path / "runs"
    runs.mkdir()
    (tmp_path / "link").symlink_to(runs)
    (runs / "link.ckpt").symlink_to("net.ckpt")
    checkpoint = str(runs / "net.ckpt")
    names = [str(runs / "link.ckpt"), os.path.relpath(tmp_path / "link" / "net.ckpt")]
    with contextlib.ExitStack() as runs_started:
        first = runs_started.enter_context(start_example("--epochs", "1", "--steps", "600", "--checkpoint",
                                                         checkpoint))
        wait_for_training(first, "epoch 1/1")
        # While it trains: runs on the same file through a link to it and, relatively, through a link to its
        # folder, each of which would otherwise train; and a run on another checkpoint in the same folder. The
        # first stays stopped, holding the file, until the refused runs end, however long they take to start.
        first.send_signal(signal.SIGSTOP)
        others = [runs_started.enter_context(start_example("--fresh", "--epochs", "1", "--steps", "1",
                                                           "--checkpoint", name)) for name in names]
        others.append(runs_started.enter_context(start_example("--epochs", "1", "--steps", "100", "--checkpoint",
                                                               str(runs / "other.ckpt"))))
        refused = [process.communicate(timeout=300) for process in others[:2]]
        first.send_signal(signal.SIGCONT)
        outputs = [process.communicate(timeout=300) for process in (first, others[2])]
    for name, process, (stdout, stderr) in zip(names, others, refused):
        assert (process.returncode, stdout, stderr) == (
            1, "", f"train.py: another run is training on {name}: wait for it to end, or save elsewhere with "
                   "--checkpoint FILE\n")
    for process, (stdout, stderr) in zip((first, others[2]), outputs):
        assert process.returncode == 0 and stdout.startswith("epoch 1: loss"), stderr
    # A save through the link replaces the file that it names, and the link stays.
    through_link = run_example("--fresh", "--epochs", "2", "--steps", "1", "--checkpoint", str(runs / "link.ckpt"))
    assert through_link.returncode == 0 and "\nepoch 2: loss" in through_link.stdout, through_link.stderr
    assert os.readlink(runs / "link.ckpt") == "net.ckpt"
    resumed = run_example("--resume", "--epochs", "2", "--checkpoint", checkpoint)
    assert resumed.stdout.startswith(f"nothing left to train: {checkpoint} holds 2 epochs"), resumed.stderr
    assert listing(runs) == ["link.ckpt", "net.ckpt", "other.ckpt"]


def test_runs_refused_for_the_checkpoints_training_say_so_whatever_else_runs(tmp_path):
    checkpoint = str(tmp_path / "net.ckpt")
    assert run_example("--epochs", "1", "--steps", "1", "--checkpoint", checkpoint).returncode == 0
    # Two plain runs at once on it: neither trains, and both for the checkpoint's own training, not the other.
    with contextlib.ExitStack() as runs_started:
        runs = [runs_started.enter_context(start_example("--epochs", "2", "--steps", "1", "--checkpoint", checkpoint))
                for _ in range(2)]
        outputs = [process.communicate(timeout=300) for process in runs]
    for process, (stdout, stderr) in zip(runs, outputs):
        assert (process.returncode, stdout) == (1, "") and stderr.startswith(
            f"train.py: {checkpoint} holds 1 epoch of training, which this run would replace:"), stderr
    assert listing(tmp_path) == ["net.ckpt"]


def test_a_failed_save_keeps_the_old_checkpoint_and_leaves_no_other_file(tmp_path):
    spec = importlib.util.spec_from_file_location("train", os.environ["QUORL_TRAIN_SCRIPT"])
    train = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(train)

    class FailingModel:
        def save(self, out):
            out.write("weight", 1.0)
            raise RuntimeError("no room left")

    checkpoint = tmp_path / "net.ckpt"
    checkpoint.write_bytes(b"saved before")
    with pytest.raises(RuntimeError, match="no room left"):
        train.save_checkpoint(str(checkpoint), FailingModel(), None, 1)
    assert [path.name for path in tmp_path.iterdir()] == ["net.ckpt"]
    assert checkpoint.read_bytes() == b"saved before"


def test_two_ranks_learn_as_one_model(tmp_path):
    script, data = os.environ.get("QUORL_TRAIN_SCRIPT"), os.environ.get("QUORL_FASHION_MNIST_DIR")
    checkpoint = str(tmp_path / "net.ckpt")
    # mpi_run.sh bounds the job's time and ends it should a rank hang. Under the address sanitizer beside a
    # build on the same CPUs the hundred steps took past 120 s.
    result = processes.run(["sh", os.environ["QUORL_MPI_RUN"], "600", os.environ["QUORL_MPIEXEC"], "2", sys.executable,
                            script, "--data", data, "--epochs", "1", "--steps", "100", "--checkpoint", checkpoint],
                           timeout=660)
    assert result.returncode == 0, result.stderr
    # Rank 0 alone reports and saves.
    reports = re.findall(r"epoch 1: loss [\d.]+, test accuracy ([\d.]+), [\d.]+ s", result.stdout)
    assert len(reports) == 1 and float(reports[0]) > 0.75, result.stdout
    assert os.path.isfile(checkpoint)
    # A refusal under mpirun is rank 0's one line, with mpirun's notices kept out as scripts/train's -q does.
    quiet = dict(os.environ, OMPI_MCA_orte_execute_quiet="1")
    for args, line in [
        ((), f"train.py: {checkpoint} holds 1 epoch of training, which this run would replace: continue with "
             "--resume, save elsewhere with --checkpoint FILE, or pass --fresh (or remove the file) to start afresh"),
        (("--data", str(tmp_path / "none")),
         f"train.py: no Fashion-MNIST file {tmp_path / 'none'}/train-images-idx3-ubyte (see --data)"),
    ]:
        refused = processes.run(["sh", os.environ["QUORL_MPI_RUN"], "120", os.environ["QUORL_MPIEXEC"], "2",
                                 sys.executable, script, "--data", data, "--epochs", "1", "--steps", "1",
                                 "--checkpoint", checkpoint, *args], timeout=180, env=quiet)
        assert (refused.returncode, refused.stdout, refused.stderr) == (1, "", line + "\n")
    assert listing(tmp_path) == ["net.ckpt"]


def test_missing_or_damaged_files_give_one_line_and_leave_no_files(tmp_path):
    damaged = tmp_path / "damaged.ckpt"
    damaged.write_bytes(b"\x40" + b"\0" * 20)
    notes = tmp_path / "notes.txt"
    notes.write_text("not a checkpoint\n")
    temporary = tmp_path / "temporary"
    temporary.mkdir()
    # A file that is no checkpoint is not replaced either, and a place that takes none is refused before training.
    # Missing data comes first, before what the checkpoint would refuse.
    for args, pattern in [
        (("--resume", "--checkpoint", str(damaged)), ".+"),
        (("--resume", "--checkpoint", str(tmp_path / "none")), ".+"),
        (("--checkpoint", str(damaged)),
         fr"{damaged} is no checkpoint that train\.py reads \(.*\), and this run would replace it: save elsewhere "
         r"with --checkpoint FILE, or pass --fresh .*"),
        (("--checkpoint", str(notes)), fr"{notes} is no checkpoint that train\.py reads .*"),
        (("--checkpoint", str(tmp_path / "none" / "net.ckpt")), f"no folder {tmp_path / 'none'} to save .*"),
        (("--fresh", "--checkpoint", str(temporary)), f"the checkpoint {temporary} is a folder .*"),
        (("--data", str(tmp_path / "none"), "--checkpoint", str(damaged)),
         fr"no Fashion-MNIST file {tmp_path / 'none'}/train-images-idx3-ubyte \(see --data\)"),
    ]:
        result = run_example(*args, env=dict(os.environ, TMPDIR=str(temporary)))
        assert result.returncode != 0
        assert re.fullmatch(fr"train\.py: {pattern}\n", result.stderr), result.stderr
    assert damaged.read_bytes() == b"\x40" + b"\0" * 20
    assert listing(tmp_path) == ["damaged.ckpt", "notes.txt", "temporary"]
    assert_left_nothing(temporary)


def in_read_only_folder(folder, *args):
    """Runs the example in a mount namespace of its own, in which `folder` is read-only; skips where this
    system makes none."""
    root = ["unshare", "-m"] if os.geteuid() == 0 else ["unshare", "-rm"]
    probe = processes.run([*root, "mount", "--bind", "-o", "ro", str(folder), str(folder)], timeout=60)
    if probe.returncode != 0:
        pytest.skip(f"no private read-only mount here: {probe.stderr.strip()}")
    script, data = os.environ.get("QUORL_TRAIN_SCRIPT"), os.environ.get("QUORL_FASHION_MNIST_DIR")
    return processes.run([*root, "sh", "-c", 'mount --bind -o ro "$0" "$0" && exec "$@"', str(folder),
                          sys.executable, script, "--data", data, *args], timeout=300)


def test_a_read_only_folder_trains_nothing_and_says_why(tmp_path):
    checkpoint = tmp_path / "net.ckpt"
    assert run_example("--epochs", "1", "--steps", "1", "--checkpoint", str(checkpoint)).returncode == 0
    trained = checkpoint.read_bytes()
    not_writable = (f"train.py: the folder {tmp_path} is not writable, so this run could not save {checkpoint}: "
                    "save elsewhere with --checkpoint FILE\n")
    for args, status, stdout, stderr in [
        (("--resume", "--epochs", "1"), 0, f"nothing left to train: {checkpoint} holds 1 epoch, and --epochs 1 is "
                                           "the total, counting the checkpoint's (--epochs 2 trains one more)\n", ""),
        (("--resume", "--epochs", "2"), 1, "", not_writable),
        (("--fresh", "--epochs", "1"), 1, "", not_writable),
    ]:
        result = in_read_only_folder(tmp_path, *args, "--steps", "1", "--checkpoint", str(checkpoint))
        assert (result.returncode, result.stdout, result.stderr) == (status, stdout, stderr)
    assert checkpoint.read_bytes() == trained
    assert listing(tmp_path) == ["net.ckpt"]


def test_help_explains_each_option_with_its_default():
    result = run_example("--help")
    assert result.returncode == 0, result.stderr
    # Each option's entry, from its first line to the next option's, its lines joined.
    entries = re.findall(r"^  (?:-h, )?(--[a-z-]+)(.*?)(?=^  -|\Z)", result.stdout.split("options:\n")[1],
                         re.MULTILINE | re.DOTALL)
    helps = {option: " ".join(entry.split()) for option, entry in entries}
    defaults = {option: re.search(r"\(default: ([^)]*)\)$", help)[1] for option, help in helps.items()
                if option != "--help"}
    assert defaults == {"--data": "data/fashion-mnist", "--epochs": "3", "--batch-size": "64", "--steps": "0",
                        "--checkpoint": "fashion-mnist.ckpt", "--resume": "False", "--fresh": "False",
                        "--device": "cpu"}
    assert "counting those that a resumed checkpoint holds" in helps["--epochs"]
    # It names the files that scripts/train passes.
    source = (Path(os.environ["QUORL_TRAIN_SCRIPT"]).parents[2] / "scripts/train").read_text()
    passed = {"--data": re.search(r"^data=(\S+)$", source, re.MULTILINE)[1],
              "--checkpoint": re.search(r"--checkpoint (build/\S+)", source)[1]}
    for option, path in passed.items():
        assert f"scripts/train passes {path}" in helps[option], helps[option]


@pytest.mark.parametrize("args, command, message", [
    (("--steps", "-1"), "train.py", "argument --steps: must be at least 0, got -1"),
    (("--batch-size", "0"), "train.py", "argument --batch-size: must be at least 1, got 0"),
    (("--epochs", "two"), "train.py", "argument --epochs: must be a whole number, got 'two'"),
    (("--resume", "--fresh"), "train.py", "argument --fresh: not allowed with argument --resume"),
    (("--epochs", "two"), "scripts/train", "argument --epochs: must be a whole number, got 'two'"),
], ids=["steps", "batch size", "epochs", "resume and fresh", "named by scripts/train"])
def test_bad_options_are_refused_before_training(args, command, message, tmp_path):
    env = dict(os.environ, QUORL_TRAIN_COMMAND=command) if command != "train.py" else None
    result = run_example(*args, "--checkpoint", str(tmp_path / "net.ckpt"), env=env)
    assert result.returncode == 2, result.stderr
    assert result.stderr.startswith(f"usage: {command} [-h]") and result.stderr.endswith(
        f"{command}: error: {message}\n"), result.stderr
    assert not any(tmp_path.iterdir())


def test_a_bad_option_under_mpirun_is_refused_once(tmp_path):
    script, data = os.environ.get("QUORL_TRAIN_SCRIPT"), os.environ.get("QUORL_FASHION_MNIST_DIR")
    # Every rank parses the options; rank 0 alone says what is wrong, and every rank ends with argparse's 2.
    result = processes.run(["sh", os.environ["QUORL_MPI_RUN"], "120", os.environ["QUORL_MPIEXEC"], "2",
                            sys.executable, script, "--data", data, "--epochs", "abc", "--checkpoint",
                            str(tmp_path / "net.ckpt")], timeout=180,
                           env=dict(os.environ, OMPI_MCA_orte_execute_quiet="1"))
    error = "train.py: error: argument --epochs: must be a whole number, got 'abc'\n"
    assert (result.returncode, result.stdout) == (2, ""), result.stderr
    assert result.stderr.startswith("usage: train.py [-h]") and result.stderr.endswith(error), result.stderr
    assert (result.stderr.count("usage:"), result.stderr.count(error)) == (1, 1), result.stderr
    assert not any(tmp_path.iterdir())


@pytest.mark.parametrize("args, message", [
    (("--ranks",), "--ranks needs a count"),
    (("--epochs", "1", "--ranks", "0"), "--ranks takes a positive count, not 0"),
], ids=["no count", "zero"])
def test_scripts_train_refuses_a_bad_rank_count_in_one_line(args, message):
    script = Path(os.environ["QUORL_TRAIN_SCRIPT"]).parents[2] / "scripts/train"
    result = processes.run([str(script), *args], timeout=60)
    assert (result.returncode, result.stdout, result.stderr) == (1, "", f"scripts/train: {message}\n")


@pytest.mark.parametrize("signal_number", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_signal_ends_the_run_by_that_signal_and_leaves_no_files(signal_number, tmp_path):
    script, data = os.environ.get("QUORL_TRAIN_SCRIPT"), os.environ.get("QUORL_FASHION_MNIST_DIR")
    temporary = tmp_path / "temporary"
    temporary.mkdir()
    # Python turns SIGINT into KeyboardInterrupt only where the parent does not ignore it.
    with processes.started([sys.executable, script, "--data", data, "--epochs", "1", "--checkpoint",
                            str(tmp_path / "net.ckpt")], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                           env=dict(os.environ, TMPDIR=str(temporary)),
                           preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL)) as process:
        # The progress bar shows once MPI has started and the epoch runs, well before it ends.
        wait_for_training(process, "epoch 1/1")
        process.send_signal(signal_number)
        stderr = process.communicate(timeout=60)[1].decode(errors="replace")
    assert process.returncode == -signal_number, stderr[-2000:]
    assert_left_nothing(temporary)
    # The lock went with the run.
    assert listing(tmp_path) == ["temporary"]
