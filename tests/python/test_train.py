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

pytestmark = pytest.mark.numpy


def run_example(*args, env=None):
    script, data = os.environ.get("QUORL_TRAIN_SCRIPT"), os.environ.get("QUORL_FASHION_MNIST_DIR")
    assert script and data, "CTest passes the example and the unpacked Fashion-MNIST folder"
    return subprocess.run([sys.executable, script, "--data", data, *args], capture_output=True, text=True,
                          timeout=600, env=env)


def start_example(*args):
    script, data = os.environ.get("QUORL_TRAIN_SCRIPT"), os.environ.get("QUORL_FASHION_MNIST_DIR")
    return subprocess.Popen([sys.executable, script, "--data", data, *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def assert_left_nothing(temporary):
    """MPI's helper process removes its session folder just after the process ends."""
    deadline = time.monotonic() + 10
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
    fresh = run_example("--fresh", "--epochs", "1", "--steps", "1", "--checkpoint", checkpoint)
    assert fresh.returncode == 0 and fresh.stdout.startswith("epoch 1: "), fresh.stderr
    resumed = run_example("--resume", "--epochs", "1", "--checkpoint", checkpoint)
    assert resumed.stdout.startswith(f"nothing left to train: {checkpoint} holds 1 epoch, and"), resumed.stderr
    assert sorted(path.name for path in tmp_path.iterdir()) == ["net.ckpt", "net.ckpt.lock"]


def test_a_second_run_on_a_checkpoint_that_a_run_holds_is_refused_at_once(tmp_path):
    runs = tmp_path / "runs"
    runs.mkdir()
    (tmp_path / "link").symlink_to(runs)
    # Two runs on one checkpoint, the second naming it relatively through a link to its folder, and one run on
    # another checkpoint in the same folder, all at once.
    names = [str(runs / "net.ckpt"), os.path.relpath(tmp_path / "link" / "net.ckpt"), str(runs / "other.ckpt")]
    processes = [start_example("--epochs", "2", "--steps", "100", "--checkpoint", name) for name in names]
    try:
        while all(process.poll() is None for process in processes[:2]):
            time.sleep(0.05)
        ended = [process.poll() is not None for process in processes[:2]]
        # The refused run ends while the other still trains.
        assert ended.count(True) == 1
        refused = ended.index(True)
        outputs = [process.communicate(timeout=300) for process in processes]
    finally:
        for process in processes:
            process.kill()
            process.wait()
    assert (processes[refused].returncode, *outputs[refused]) == (
        1, "", f"train.py: another run is training on {names[refused]}: wait for it to end, or save elsewhere with "
               "--checkpoint FILE\n")
    for index in (1 - refused, 2):
        assert processes[index].returncode == 0 and "\nepoch 2: loss" in outputs[index][0], outputs[index][1]
    for name in ("net.ckpt", "other.ckpt"):
        resumed = run_example("--resume", "--epochs", "2", "--checkpoint", str(runs / name))
        assert resumed.stdout.startswith(f"nothing left to train: {runs / name} holds 2 epochs"), resumed.stderr
    assert sorted(path.name for path in runs.iterdir()) == ["net.ckpt", "net.ckpt.lock", "other.ckpt",
                                                             "other.ckpt.lock"]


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
    # mpi_run.sh bounds the job's time and ends it should a rank hang.
    result = subprocess.run(["sh", os.environ["QUORL_MPI_RUN"], "120", os.environ["QUORL_MPIEXEC"], "2", sys.executable,
                             script, "--data", data, "--epochs", "1", "--steps", "100", "--checkpoint", checkpoint],
                            capture_output=True, text=True, timeout=180)
    assert result.returncode == 0, result.stderr
    # Rank 0 alone reports and saves.
    reports = re.findall(r"epoch 1: loss [\d.]+, test accuracy ([\d.]+), [\d.]+ s", result.stdout)
    assert len(reports) == 1 and float(reports[0]) > 0.75, result.stdout
    assert os.path.isfile(checkpoint)


def test_missing_or_damaged_files_give_one_line_and_leave_no_files(tmp_path):
    damaged = tmp_path / "damaged.ckpt"
    damaged.write_bytes(b"\x40" + b"\0" * 20)
    temporary = tmp_path / "temporary"
    temporary.mkdir()
    # A file that is no checkpoint is not replaced either, and a place that takes none is refused before training.
    for args, pattern in [
        (("--resume", "--checkpoint", str(damaged)), ".+"),
        (("--resume", "--checkpoint", str(tmp_path / "none")), ".+"),
        (("--checkpoint", str(damaged)),
         fr"{damaged} is no checkpoint that train\.py reads \(.*\), and this run would replace it: save elsewhere "
         r"with --checkpoint FILE, or pass --fresh .*"),
        (("--checkpoint", str(tmp_path / "none" / "net.ckpt")), f"no folder {tmp_path / 'none'} to save .*"),
        (("--fresh", "--checkpoint", str(temporary)), f"the checkpoint {temporary} is a folder .*"),
    ]:
        result = run_example(*args, env=dict(os.environ, TMPDIR=str(temporary)))
        assert result.returncode != 0
        assert re.fullmatch(fr"train\.py: {pattern}\n", result.stderr), result.stderr
    assert damaged.read_bytes() == b"\x40" + b"\0" * 20
    assert_left_nothing(temporary)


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


@pytest.mark.parametrize("args, message", [
    (("--steps", "-1"), "argument --steps: must be at least 0, got -1"),
    (("--batch-size", "0"), "argument --batch-size: must be at least 1, got 0"),
    (("--epochs", "two"), "argument --epochs: must be a whole number, got 'two'"),
    (("--resume", "--fresh"), "argument --fresh: not allowed with argument --resume"),
], ids=["steps", "batch size", "epochs", "resume and fresh"])
def test_bad_options_are_refused_before_training(args, message, tmp_path):
    result = run_example(*args, "--checkpoint", str(tmp_path / "net.ckpt"))
    assert result.returncode == 2 and result.stderr.endswith(f"train.py: error: {message}\n"), result.stderr
    assert not any(tmp_path.iterdir())


@pytest.mark.parametrize("signal_number", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_signal_ends_the_run_by_that_signal_and_leaves_no_files(signal_number, tmp_path):
    script, data = os.environ.get("QUORL_TRAIN_SCRIPT"), os.environ.get("QUORL_FASHION_MNIST_DIR")
    temporary = tmp_path / "temporary"
    temporary.mkdir()
    # Python turns SIGINT into KeyboardInterrupt only where the parent does not ignore it.
    process = subprocess.Popen([sys.executable, script, "--data", data, "--epochs", "1", "--checkpoint",
                                str(tmp_path / "net.ckpt")], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               env=dict(os.environ, TMPDIR=str(temporary)),
                               preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        # The progress bar shows once MPI has started and the epoch runs, well before it ends.
        seen, deadline = b"", time.monotonic() + 120
        while b"epoch 1/1" not in seen and time.monotonic() < deadline:
            if select.select([process.stderr], [], [], 1)[0]:
                chunk = os.read(process.stderr.fileno(), 1 << 16)
                if not chunk:
                    break
                seen += chunk
        assert b"epoch 1/1" in seen, seen.decode(errors="replace")
        process.send_signal(signal_number)
        stderr = process.communicate(timeout=60)[1].decode(errors="replace")
    finally:
        process.kill()
        process.wait()
    assert process.returncode == -signal_number, stderr[-2000:]
    assert_left_nothing(temporary)
