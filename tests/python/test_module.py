import sys

import pytest

from quorl import quorlpy as q


def test_submodules_are_attributes_and_modules():
    for name in ["nn", "data", "loss", "serialize", "gpu", "logging", "distributed"]:
        sub = getattr(q, name)
        assert sys.modules[q.__name__ + "." + name] is sub
        assert sub.__file__ == q.__file__
        if name != "distributed":
            assert sub.__doc__ is None


def test_library_failures_are_runtime_errors_with_the_library_text():
    with pytest.raises(RuntimeError, match=r"^[\w/]+\.\w+: \d+: Tensor is not defined!$"):
        q.Tensor().shape()
