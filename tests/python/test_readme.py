"""The README's code is the code that the tests run, its output is what that code prints, and what it says of
the training options and of printing holds."""

import pathlib
import re
import sys

import pytest

import processes
from quorl import quorlpy as q

ROOT = pathlib.Path(__file__).resolve().parents[2]
SNIPPETS = {"python": "examples/python/readme_snippet.py", "cpp": "examples/cpp/readme_snippet.cpp"}


def fenced_blocks(text, language):
    return re.findall(rf"^```{language}\n(.*?)^```$", text, re.MULTILINE | re.DOTALL)


def test_each_snippet_appears_once_as_written():
    readme = (ROOT / "README.md").read_text()
    for language, path in SNIPPETS.items():
        assert fenced_blocks(readme, language) == [(ROOT / path).read_text()], f"README.md differs from {path}"


def test_the_python_snippet_prints_what_the_readme_shows():
    run = processes.run([sys.executable, str(ROOT / SNIPPETS["python"])], timeout=120)
    assert run.returncode == 0, run.stderr
    shown = fenced_blocks((ROOT / "README.md").read_text(), "text")
    assert run.stdout in shown, f"README.md shows no block of {run.stdout!r}"


@pytest.mark.numpy
def test_the_training_options_it_names_exist():
    # The options of the paragraph on train.py's options, and of every scripts/train command shown.
    readme = (ROOT / "README.md").read_text()
    paragraph = readme[readme.index("Its options go to `examples/python/train.py`"):]
    paragraph = paragraph[:paragraph.index("\n\n")]
    spans = re.findall(r"`([^`]*)`", paragraph) + re.findall(r"`(scripts/train [^`]*)`", readme)
    named = {option for span in spans for option in re.findall(r"--[a-z][a-z-]*", span)}
    run = processes.run([sys.executable, str(ROOT / "examples/python/train.py"), "--help"], timeout=120)
    assert run.returncode == 0, run.stderr
    offered = set(re.findall(r"--[a-z][a-z-]*", run.stdout)) | {"--ranks"}
    assert "--steps" in named and "--device" in named
    assert named <= offered, f"README.md names options that train.py lacks: {sorted(named - offered)}"


def test_a_gpu_tensor_prints_after_cpu():
    t = q.Tensor.ones([2, 3]).gpu()
    for show in (str, repr):
        with pytest.raises(RuntimeError, match=r"Can.t print a GPU tensor: print its copy from cpu\(\)"):
            show(t)
        assert show(t.cpu()).startswith("shape:[2, 3], dtype:Float32, device:CPU")
