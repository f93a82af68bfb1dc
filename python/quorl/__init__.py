"""Tensors and deep learning: the Python face of libquorl."""

from . import quorlpy
from .quorlpy import *  # noqa: F401,F403
