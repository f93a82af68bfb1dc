"""The README's code is the code that the tests run, and its output is what that code prints."""

import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
SNIPPETS = {"python": "examples/python/readme_snippet.py", "cpp": "examples/cpp/readme_snippet.cpp"}


def fenced_blocks(text, language):
    return re.findall(rf"^```{language}\n(.*?)^```$", text, re.MULTILINE | re.DOTALL)


def test_each_snippet_appears_once_as_written():
    readme = (ROOT / "README.md").read_text()
    for language, path in SNIPPETS.items():
        assert fenced_blocks(readme, language) == [(ROOT / path).read_text()], f"README.md differs from {path}"


def test_the_python_snippet_prints_what_the_readme_shows():
    run = subprocess.run([sys.executable, str(ROOT / SNIPPETS["python"])], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    shown = fenced_blocks((ROOT / "README.md").read_text(), "text")
    assert run.stdout in shown, f"README.md shows no block of {run.stdout!r}"
